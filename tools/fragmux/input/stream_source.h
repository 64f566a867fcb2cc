// Frames of the H.264 stream of an input, read once, through libavformat, as they come.
#ifndef FRAGMUX_CLI_STREAM_SOURCE_H
#define FRAGMUX_CLI_STREAM_SOURCE_H

#include <memory>
#include <string>

#include "console.h"
#include "input/audio_track.h"
#include "input/frame_source.h"

namespace fragmux_cli {

struct SourceOptions {
  // A URL input that ends or fails is opened again for up to this long (0: never); its frames
  // then follow on as after a discontinuity.
  double reconnectSeconds = 0;
  AudioSettings audio;   // how the sound is written (mode kNone: it is left out)
  int audioStream = -1;  // the input's stream N as the sound; -1: FFmpeg's best choice
};

// name: a path or "-" (standard input). Opens it and finds its H.264 stream and its sound;
// frames then come in one pass, with the input's own timestamps in its stream time base (raw
// H.264, which has none, gets them from the frame durations FFmpeg's parser gives and the
// picture order counts), the sound's in samples on the same clock. An input with sound and no
// video gives sound alone. rate: the frame rate of raw H.264 input, or null. Notes go to
// console. live: frames are written as they come (a live MPEG-TS input then tells of each IDR
// picture as soon as it begins to arrive: SourceFrame::nextIdr). Throws CliError (UsageError
// for a rate given with another format, or sound that --audio copy cannot copy).
std::unique_ptr<FrameSource> OpenStreamSource(const std::string& name, const Rate* rate,
                                              Console* console, bool live,
                                              const SourceOptions& options);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_STREAM_SOURCE_H
