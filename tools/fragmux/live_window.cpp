/*
 * Keeps the recent segments of a live stream and renders them as an HLS media playlist. Add()
 * appends to kept_ and hands back the sequence numbers that fall out of it, Listed() picks the
 * newest part of kept_, and HlsPlaylist() turns that part into text. The first Add() fixes
 * target_, which Exceeds() and the playlist then rely on. The free functions convert sequence
 * numbers to file names and back, ticks to seconds, and milliseconds to UTC text.
 */
#include "live_window.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace fragmux_cli {

std::string SegmentName(int64_t sequence) {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%05" PRId64 ".m4s", sequence);
  return name;
}

bool SegmentSequence(const std::string& name, int64_t* sequence) {
  int64_t value = 0;
  int end = 0;
  // %n is not counted in the result and leaves end at 0 when ".m4s" does not match, so the length
  // test catches that and trailing text. Rebuilding the name rejects other spellings: "seg-7.m4s"
  // parses as 7, but its name is "seg-00007.m4s".
  if (std::sscanf(name.c_str(), "seg-%" SCNd64 ".m4s%n", &value, &end) != 1 ||
      static_cast<size_t>(end) != name.size() || SegmentName(value) != name) {
    return false;
  }
  *sequence = value;
  return true;
}

uint64_t TargetDurationSeconds(uint64_t longestTicks, uint32_t timescale) {
  // Nearest second, halves up: 1.001 s gives 1, 1.5 s gives 2.
  const uint64_t rounded = (longestTicks * 2 + timescale) / (uint64_t{2} * timescale);
  // A segment of 0.3 s rounds to 0 and is lifted to 1, so 0 stays free to mean "no target yet" in
  // target_.
  return std::max<uint64_t>(1, rounded);
}

std::string IsoTime(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

LiveWindow::LiveWindow(uint32_t timescale, int window, uint64_t minTargetSeconds)
    : timescale_(timescale),
      window_(static_cast<size_t>(std::max(1, window))),
      minTarget_(std::max<uint64_t>(1, minTargetSeconds)) {}

bool LiveWindow::Exceeds(uint64_t ticks) const {
  return target_ > 0 && TargetDurationSeconds(ticks, timescale_) > target_;
}

std::vector<int64_t> LiveWindow::Add(const SegmentEntry& segment) {
  if (target_ == 0)
    target_ = std::max(minTarget_, TargetDurationSeconds(segment.ticks, timescale_));
  kept_.push_back(segment);
  longest_ = std::max(longest_, segment.ticks);
  totalBytes_ += segment.bytes;
  totalTicks_ += segment.ticks;
  std::vector<int64_t> gone;
  // With a window of 3, the seventh segment pushes out the first: three stay listed and three
  // wait.
  while (kept_.size() > 2 * window_) {
    if (kept_.front().discontinuity) ++discontinuitiesDropped_;
    gone.push_back(kept_.front().sequence);
    kept_.pop_front();
  }
  return gone;
}

std::vector<SegmentEntry> LiveWindow::Listed() const {
  // With 5 kept and a window of 3, the list starts at index 2; listFrom_ can move it further, even
  // to an empty list.
  size_t first = kept_.size() > window_ ? kept_.size() - window_ : 0;
  while (first < kept_.size() && kept_[first].sequence < listFrom_) ++first;
  return std::vector<SegmentEntry>(kept_.begin() + static_cast<std::ptrdiff_t>(first), kept_.end());
}

std::string LiveWindow::HlsPlaylist(bool ended) const {
  const std::vector<SegmentEntry> listed = Listed();
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
  text += "#EXT-X-TARGETDURATION:" + std::to_string(std::max<uint64_t>(1, target_)) + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(listed.empty() ? 0 : listed.front().sequence) +
          "\n";
  // Every discontinuity before the first listed segment, so that each segment keeps its
  // discontinuity sequence number from one playlist to the next.
  int64_t before = discontinuitiesDropped_;
  for (const SegmentEntry& segment : kept_) {
    // A mark on the first listed segment is not counted, because its own tag appears in the list
    // below. With nothing listed, the marks of all kept segments count.
    if (!listed.empty() && segment.sequence >= listed.front().sequence) break;
    if (segment.discontinuity) ++before;
  }
  if (before > 0) text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(before) + "\n";
  text += "#EXT-X-MAP:URI=\"init.mp4\"\n";
  for (const SegmentEntry& segment : listed) {
    char line[64];
    std::snprintf(line, sizeof line, "#EXTINF:%.6f,\n",
                  static_cast<double>(segment.ticks) / timescale_);
    if (segment.discontinuity) text += "#EXT-X-DISCONTINUITY\n";
    text += "#EXT-X-PROGRAM-DATE-TIME:" + IsoTime(segment.dateMs) + "\n";
    text += line;
    text += SegmentName(segment.sequence) + "\n";
  }
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

}  // namespace fragmux_cli
