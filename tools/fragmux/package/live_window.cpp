#include "package/live_window.h"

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
  if (std::sscanf(name.c_str(), "seg-%" SCNd64 ".m4s%n", &value, &end) != 1 ||
      static_cast<size_t>(end) != name.size() || SegmentName(value) != name) {
    return false;
  }
  *sequence = value;
  return true;
}

std::string SoundSegmentName(int64_t sequence) {
  char name[32];
  std::snprintf(name, sizeof name, "audio-%05" PRId64 ".m4s", sequence);
  return name;
}

std::string InitName(int index) {
  return index == 0 ? "init.mp4" : "init-" + std::to_string(index) + ".mp4";
}

std::string PartName(int64_t sequence, int64_t index) {
  char name[64];
  std::snprintf(name, sizeof name, "part-%05" PRId64 ".%" PRId64 ".m4s", sequence, index);
  return name;
}

bool PartOfName(const std::string& name, int64_t* sequence, int64_t* index) {
  int64_t s = 0;
  int64_t i = 0;
  int end = 0;
  if (std::sscanf(name.c_str(), "part-%" SCNd64 ".%" SCNd64 ".m4s%n", &s, &i, &end) != 2 ||
      static_cast<size_t>(end) != name.size() || s < 0 || i < 0 || PartName(s, i) != name) {
    return false;
  }
  *sequence = s;
  *index = i;
  return true;
}

uint64_t TargetDurationSeconds(uint64_t longestTicks, uint32_t timescale) {
  // Nearest second, halves up: 1.001 s gives 1, 1.5 s gives 2.
  const uint64_t rounded = (longestTicks * 2 + timescale) / (uint64_t{2} * timescale);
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

// Before the first segment (a playlist of parts), what the fragment rule asks for: the first
// segment keeps it unless it is longer, and the target duration must not change.
uint64_t LiveWindow::ListedTarget() const { return target_ > 0 ? target_ : minTarget_; }

bool LiveWindow::Exceeds(uint64_t ticks) const {
  return target_ > 0 && TargetDurationSeconds(ticks, timescale_) > target_;
}

std::vector<int64_t> LiveWindow::Add(const SegmentEntry& segment) {
  if (target_ == 0)
    target_ = std::max(minTarget_, TargetDurationSeconds(segment.ticks, timescale_));
  const bool otherInit = !kept_.empty() && kept_.back().init != segment.init;
  kept_.push_back(segment);
  if (otherInit) kept_.back().discontinuity = true;
  if (partTarget_ > 0) kept_.back().parts = std::move(writing_);
  writing_.clear();
  next_ = segment.sequence + 1;
  longest_ = std::max(longest_, segment.ticks);
  totalBytes_ += segment.bytes;
  totalTicks_ += segment.ticks;
  std::vector<int64_t> gone;
  while (kept_.size() > 2 * window_) {
    if (kept_.front().discontinuity) ++discontinuitiesDropped_;
    gone.push_back(kept_.front().sequence);
    kept_.pop_front();
  }
  return gone;
}

std::vector<SegmentEntry> LiveWindow::Listed() const {
  size_t first = kept_.size() > window_ ? kept_.size() - window_ : 0;
  while (first < kept_.size() && kept_[first].sequence < listFrom_) ++first;
  return std::vector<SegmentEntry>(kept_.begin() + static_cast<std::ptrdiff_t>(first), kept_.end());
}

namespace {

std::string Seconds(uint64_t ticks, uint32_t timescale, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(ticks) / timescale);
  return text;
}

}  // namespace

// A player holds back three parts from the live edge, the least the low-latency rules allow.
std::string LiveWindow::LowLatencyHead() const {
  std::string text = "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=" +
                     Seconds(3 * partTarget_, timescale_, 3);
  const uint64_t boundary = SkipBoundary();
  if (boundary > 0) text += ",CAN-SKIP-UNTIL=" + Seconds(boundary, timescale_, 3);
  return text + "\n#EXT-X-PART-INF:PART-TARGET=" + Seconds(partTarget_, timescale_, 5) + "\n";
}

// The boundary is the least the rules allow. A window of K segments that keep to the target
// lasts at most K target durations, so with six or fewer no segment lies wholly before the
// boundary: a delta update would leave nothing out, and none is offered.
uint64_t LiveWindow::SkipBoundary() const {
  if (partTarget_ == 0 || window_ <= 6) return 0;
  return 6 * ListedTarget() * timescale_;
}

// The segments that end at least the skip boundary before the end of the last whole one. A
// discontinuity among them stops the skipping there (that segment keeps its tag): a reader
// that skips counts discontinuities from the tags it sees.
size_t LiveWindow::Skippable(const std::vector<SegmentEntry>& listed) const {
  const uint64_t boundary = SkipBoundary();
  if (boundary == 0) return 0;
  size_t skip = listed.size();
  uint64_t after = 0;
  while (skip > 0 && after < boundary) after += listed[--skip].ticks;
  if (after < boundary) return 0;
  for (size_t i = 1; i < skip; ++i) {
    if (listed[i].discontinuity) return i;
  }
  return skip;
}

// Parts are listed for the last two whole segments at most, and only while they lie within
// three target durations of the playlist's end: the rules drop older parts, and readers count
// those three durations as the last three segments (the one being written among them).
size_t LiveWindow::FirstWithParts(const std::vector<SegmentEntry>& listed) const {
  const uint64_t limit = 3 * TargetDurationSeconds(longest_, timescale_) * timescale_;
  uint64_t ticks = 0;
  for (const PartEntry& part : writing_) ticks += part.ticks;
  size_t first = listed.size();
  while (first > 0 && listed.size() - first < 2 && ticks + listed[first - 1].ticks < limit) {
    ticks += listed[--first].ticks;
  }
  return first;
}

std::string LiveWindow::PartLines(int64_t sequence, const std::vector<PartEntry>& parts) const {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text += "#EXT-X-PART:DURATION=" + Seconds(parts[i].ticks, timescale_, 5) + ",URI=\"" +
            PartName(sequence, static_cast<int64_t>(i)) + "\"" +
            (parts[i].independent ? ",INDEPENDENT=YES\n" : "\n");
  }
  return text;
}

// Everything before the first segment; a delta update has the same (its media sequence and
// discontinuity sequence count the segments it leaves out).
std::string LiveWindow::Head(const std::vector<SegmentEntry>& listed) const {
  const bool parts = partTarget_ > 0;
  std::string text = parts ? "#EXTM3U\n#EXT-X-VERSION:9\n" : "#EXTM3U\n#EXT-X-VERSION:7\n";
  text += "#EXT-X-TARGETDURATION:" + std::to_string(ListedTarget()) + "\n";
  if (parts) text += LowLatencyHead();
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(listed.empty() ? 0 : listed.front().sequence) +
          "\n";
  // Every discontinuity (a change of init segment among them) up to the first listed segment,
  // whose own is counted here rather than tagged, so that each segment keeps its discontinuity
  // sequence number from one playlist to the next.
  int64_t before = discontinuitiesDropped_;
  for (const SegmentEntry& segment : kept_) {
    if (!listed.empty() && segment.sequence > listed.front().sequence) break;
    if (segment.discontinuity) ++before;
  }
  if (before > 0) text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(before) + "\n";
  return text;
}

// The parts of the segment being written and the hint at the next one.
std::string LiveWindow::Tail(const std::vector<SegmentEntry>& listed) const {
  std::string text;
  // Parts under a newer init segment than the last listed segment's follow a discontinuity.
  const int last = listed.empty() ? 0 : listed.back().init;
  if (writingInit_ != last) {
    text += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"" + InitName(writingInit_) + "\"\n";
  }
  text += PartLines(next_, writing_);
  return text + "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" +
         PartName(next_, static_cast<int64_t>(writing_.size())) + "\"\n";
}

std::string LiveWindow::Playlist(const std::vector<SegmentEntry>& listed, bool ended,
                                 size_t skip) const {
  std::string text = Head(listed);
  if (skip > 0) text += "#EXT-X-SKIP:SKIPPED-SEGMENTS=" + std::to_string(skip) + "\n";
  const size_t firstWithParts = partTarget_ > 0 ? FirstWithParts(listed) : listed.size();
  for (size_t i = skip; i < listed.size(); ++i) {
    const SegmentEntry& segment = listed[i];
    if (i > 0 && segment.discontinuity) text += "#EXT-X-DISCONTINUITY\n";
    // The first segment shown names its init segment, also after the segments left out.
    if (i == skip || segment.init != listed[i - 1].init) {
      text += "#EXT-X-MAP:URI=\"" + (sound_ ? kSoundInit : InitName(segment.init)) + "\"\n";
    }
    text += "#EXT-X-PROGRAM-DATE-TIME:" + IsoTime(segment.dateMs) + "\n";
    if (i >= firstWithParts) text += PartLines(segment.sequence, segment.parts);
    text += "#EXTINF:" + Seconds(segment.ticks, timescale_, 6) + ",\n";
    text += (sound_ ? SoundSegmentName(segment.sequence) : SegmentName(segment.sequence)) + "\n";
  }
  if (listed.empty()) text += "#EXT-X-MAP:URI=\"" + (sound_ ? kSoundInit : InitName(0)) + "\"\n";
  if (ended) return text + "#EXT-X-ENDLIST\n";
  return partTarget_ > 0 ? text + Tail(listed) : text;
}

std::string LiveWindow::HlsPlaylist(bool ended) const { return Playlist(Listed(), ended, 0); }

std::string LiveWindow::HlsDelta(bool ended) const {
  const std::vector<SegmentEntry> listed = Listed();
  const size_t skip = ended ? 0 : Skippable(listed);
  return skip > 0 ? Playlist(listed, false, skip) : std::string();
}

}  // namespace fragmux_cli
