// Turning input timestamps into the frame units the library takes.
#ifndef FRAGMUX_CLI_FRAME_TIMELINE_H
#define FRAGMUX_CLI_FRAME_TIMELINE_H

#include <cstdint>
#include <vector>

#include "cli_options.h"

namespace fragmux_cli {

// Where a frame comes in presentation order: by (major, minor), ties by decoding order.
// major counts IDR periods when minor is a picture order count, and is 0 for timestamps.
struct OrderKey {
  int64_t major = 0;
  int64_t minor = 0;
};

// Output timestamps in frames: frame k (decoding order) has dts k and pts[k]; pts[k] is its
// presentation rank plus the reorder delay, so that pts >= dts everywhere.
struct FrameTimes {
  std::vector<int64_t> pts;
  int64_t delay = 0;
};

FrameTimes BuildFrameTimes(const std::vector<OrderKey>& keys);

// The constant rate the frames are written at.
struct RateChoice {
  Rate rate;
  bool variable = false;  // the input's frames are not spaced one period of `guess` apart
  double seconds = 0;     // the input's duration, first presentation to end of the last frame
};

// sortedPts: presentation timestamps in ascending order, in units of timeBaseNum/timeBaseDen
// seconds; lastDuration: the last frame's duration in the same units (0 if unknown); guess: the
// stream's nominal rate (num 0 if unknown). A constant-rate input keeps its rate; otherwise the
// rate is frames / duration, so the output lasts as long as the input.
RateChoice ChooseRate(const std::vector<int64_t>& sortedPts, int64_t timeBaseNum,
                      int64_t timeBaseDen, int64_t lastDuration, Rate guess);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FRAME_TIMELINE_H
