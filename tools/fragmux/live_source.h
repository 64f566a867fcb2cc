// Frames of a live H.264 feed (standard input, a named pipe, or a network URL), read once, as
// they arrive.
#ifndef FRAGMUX_CLI_LIVE_SOURCE_H
#define FRAGMUX_CLI_LIVE_SOURCE_H

#include <memory>
#include <string>

#include "frame_source.h"
#include "input_name.h"

namespace fragmux_cli {

// True for inputs that can only be read once: standard input, a named pipe, a URL.
bool IsLiveInput(const std::string& name);

// Opens the input (reading only as much as FFmpeg needs to know the stream). Throws CliError.
std::unique_ptr<FrameSource> OpenLiveSource(const std::string& name);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_LIVE_SOURCE_H
