// Frames of the H.264 stream of an input file, read through libavformat.
#ifndef FRAGMUX_CLI_FILE_SOURCE_H
#define FRAGMUX_CLI_FILE_SOURCE_H

#include <memory>
#include <string>

#include "console.h"
#include "frame_source.h"

namespace fragmux_cli {

// Opens path and finds its H.264 stream. Load() then reads it once to learn the frame count,
// the presentation order and the frame rate (see frame_timeline.h). Throws CliError.
std::unique_ptr<FrameSource> OpenFileSource(const std::string& path, Console* console);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FILE_SOURCE_H
