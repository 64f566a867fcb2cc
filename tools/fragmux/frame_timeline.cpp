/*
 * Turns decoding-order keys into frame-unit timestamps, and picks the one rate those frames are
 * written at. The two functions share no state: the first ranks the keys and shifts the ranks, the
 * second measures seconds from timestamps its caller has already sorted. An empty input gives no
 * timestamps, a zero delay and a rate not marked variable.
 */
#include "frame_timeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>

extern "C" {
#include <libavutil/rational.h>
}

namespace fragmux_cli {

// Minors 0, 3, 1, 2 in decoding order (equal majors) get those same ranks; frame 2 then sits one
// below its dts, so the delay is 1 and the pts become 1, 4, 2, 3.
FrameTimes BuildFrameTimes(const std::vector<OrderKey>& keys) {
  const size_t count = keys.size();
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
    if (keys[a].major != keys[b].major) return keys[a].major < keys[b].major;
    return keys[a].minor < keys[b].minor;
  });
  FrameTimes times;
  times.pts.resize(count);
  for (size_t rank = 0; rank < count; ++rank) times.pts[order[rank]] = static_cast<int64_t>(rank);
  for (size_t k = 0; k < count; ++k) {
    times.delay = std::max(times.delay, static_cast<int64_t>(k) - times.pts[k]);
  }
  for (int64_t& pts : times.pts) pts += times.delay;
  return times;
}

RateChoice ChooseRate(const std::vector<int64_t>& sortedPts, int64_t timeBaseNum,
                      int64_t timeBaseDen, int64_t lastDuration, Rate guess) {
  RateChoice choice;
  const double tick = static_cast<double>(timeBaseNum) / static_cast<double>(timeBaseDen);
  const size_t count = sortedPts.size();
  const bool guessValid = guess.num > 0 && guess.den > 0;
  const double period = guessValid ? static_cast<double>(guess.den) / guess.num : 0;

  double span = count > 1 ? static_cast<double>(sortedPts.back() - sortedPts.front()) * tick : 0;
  const double last = lastDuration > 0 ? static_cast<double>(lastDuration) * tick
                      : count > 1      ? span / static_cast<double>(count - 1)
                                       : period;
  choice.seconds = span + last;

  // One input tick of slack: containers with coarse time bases round each timestamp.
  bool constant = guessValid;
  // At 30 fps in 1 ms ticks, steps of 33 and 34 both pass against 33.3.
  for (size_t i = 1; constant && i < count; ++i) {
    const double step = static_cast<double>(sortedPts[i] - sortedPts[i - 1]) * tick;
    constant = std::fabs(step - period) <= tick + 1e-9;
  }
  if (constant || count < 2 || choice.seconds <= 0) {
    choice.rate = guessValid ? guess : Rate{25, 1};
    return choice;
  }
  choice.variable = true;
  // Frames at 0, 40 and 120 ms, the last lasting 40, give 3 / 0.16 s = 75/4.
  const AVRational rate = av_d2q(static_cast<double>(count) / choice.seconds, 1000000);
  choice.rate = rate.num > 0 && rate.den > 0 ? Rate{rate.num, rate.den} : Rate{25, 1};
  return choice;
}

}  // namespace fragmux_cli
