// The built-in source: a moving test pattern encoded with libx264 through libavcodec.
#ifndef FRAGMUX_CLI_TEST_PATTERN_SOURCE_H
#define FRAGMUX_CLI_TEST_PATTERN_SOURCE_H

#include <cstdint>
#include <memory>

#include "input/frame_source.h"

namespace fragmux_cli {

// frames pictures of width x height at rate, a key frame every two seconds, B-frames on.
// Load() starts the encoder; throws CliError when FFmpeg has no libx264.
std::unique_ptr<FrameSource> MakeTestPatternSource(int width, int height, Rate rate,
                                                   int64_t frames);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_TEST_PATTERN_SOURCE_H
