// What the tool says on standard error while it works: notes, and a progress line when standard
// error is a terminal. Notes clear the progress line first, so the two never mix.
#ifndef FRAGMUX_CLI_CONSOLE_H
#define FRAGMUX_CLI_CONSOLE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fragmux_cli {

class Console {
 public:
  // quiet: no notes and no progress; progress: a progress line is wanted.
  Console(bool quiet, bool progress);
  ~Console() { ClearProgress(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // "fragmux: note: TEXT" on its own line.
  void Note(const std::string& text);
  // "fragmux: TEXT" on its own line, also when quiet: something failed and the run goes on.
  void Warn(const std::string& text);
  // The first update shows at once, the rest at most four times a second. total: the input's
  // duration in seconds, 0 when unknown.
  void Progress(int64_t frames, double seconds, double total);
  void ClearProgress();
  // What of the input is not written ("audio stream 1 (aac)"), for the summary, which names it
  // again after the notes have scrolled by.
  void LeftOut(const std::string& what) { leftOut_.push_back(what); }
  const std::vector<std::string>& leftOut() const { return leftOut_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool quiet_;
  bool progress_;
  bool shown_ = false;
  int width_ = 0;
  Clock::time_point start_;
  Clock::time_point last_;
  std::vector<std::string> leftOut_;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_CONSOLE_H
