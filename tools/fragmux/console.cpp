/*
 * Writes one-line messages and a status line that overwrites itself, all to standard error.
 * Progress starts its line with a carriage return and ends it without a newline, so the cursor
 * stays on that line until ClearProgress blanks it. The fields shown_ and width_ tell
 * ClearProgress whether a line is there and how many columns to overwrite.
 */
#include "console.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace fragmux_cli {

// Setting last_ one second back lets the first Progress call pass its 250 ms check.
Console::Console(bool quiet, bool progress)
    : quiet_(quiet),
      progress_(progress && !quiet),
      start_(Clock::now()),
      last_(start_ - std::chrono::seconds(1)) {}

void Console::Note(const std::string& text) {
  if (quiet_) return;
  ClearProgress();
  std::fprintf(stderr, "fragmux: note: %s\n", text.c_str());
}

void Console::Warn(const std::string& text) {
  ClearProgress();
  std::fprintf(stderr, "fragmux: %s\n", text.c_str());
}

void Console::Progress(int64_t frames, double seconds, double total) {
  if (!progress_) return;
  const Clock::time_point now = Clock::now();
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  const double wall = std::chrono::duration<double>(now - start_).count();
  const double speed = wall > 0 ? seconds / wall : 0.0;
  char line[160];
  int length =
      std::snprintf(line, sizeof line, "\rfragmux: %" PRId64 " frames, %.1f s of media, %.1fx",
                    frames, seconds, speed);
  if (total > 0 && length > 0 && static_cast<size_t>(length) < sizeof line) {
    const double done = std::min(1.0, std::max(0.0, seconds / total));
    length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length), ", %.0f%%",
                            100 * done);
    if (speed > 0 && static_cast<size_t>(length) < sizeof line) {
      const double left = std::max(0.0, total - seconds) / speed;
      length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length),
                              ", %.0f s left", std::ceil(left));
    }
  }
  if (length > 0) {
    // The width never shrinks, so a shorter line is padded over the tail of a longer one. snprintf
    // returns the length it wanted, hence the cap at 159.
    width_ = std::max(width_, std::min(length, static_cast<int>(sizeof line) - 1));
    std::fprintf(stderr, "%-*s", width_, line);
    std::fflush(stderr);
    shown_ = true;
  }
}

void Console::ClearProgress() {
  if (!shown_) return;
  std::fprintf(stderr, "\r%*s\r", width_, "");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace fragmux_cli
