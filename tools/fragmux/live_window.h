// The rolling window of a live stream and its HLS live media playlist.
#ifndef FRAGMUX_CLI_LIVE_WINDOW_H
#define FRAGMUX_CLI_LIVE_WINDOW_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fragmux_cli {

// One media segment, seg-NNNNN.m4s with NNNNN its media sequence number.
struct SegmentEntry {
  int64_t sequence = 0;
  uint64_t start = 0;     // decode time of its first frame, in track ticks
  uint64_t ticks = 0;     // its duration, in track ticks
  uint64_t bytes = 0;     // its size
  int64_t arrivalMs = 0;  // wall clock (ms since 1970) when its first frame arrived
  // Its EXT-X-PROGRAM-DATE-TIME: on the media timeline, from the last clock anchor.
  int64_t dateMs = 0;
  // It does not follow on from the segment before (the source's clock stepped, or segments
  // were left out before it): players must re-align their timeline.
  bool discontinuity = false;
};

// The segment file name of a media sequence number.
std::string SegmentName(int64_t sequence);
// The media sequence number of a segment file name; false for another name.
bool SegmentSequence(const std::string& name, int64_t* sequence);

// HLS: the smallest whole number of seconds that no segment's duration, rounded to the nearest
// second, exceeds; at least 1.
uint64_t TargetDurationSeconds(uint64_t longestTicks, uint32_t timescale);

// UTC, to the millisecond: "2026-12-23T19:20:00.123Z".
std::string IsoTime(int64_t ms);

// Keeps the last `window` segments listed. The target duration is fixed by the first segment
// (at least minTargetSeconds, what the fragment rule asks for), as HLS forbids it to change. A
// segment that left the list stays on disk while `window` more segments are written (players may
// still be fetching it); then it is to be deleted. Nothing else is kept per segment, so memory
// stays flat on an endless stream.
class LiveWindow {
 public:
  LiveWindow(uint32_t timescale, int window, uint64_t minTargetSeconds = 1);

  // Adds the next segment (sequence numbers rise by one); returns the sequence numbers of the
  // segment files to delete now.
  std::vector<int64_t> Add(const SegmentEntry& segment);
  // Whether the segment, rounded to the nearest second, is longer than the target duration.
  bool Exceeds(uint64_t ticks) const;

  // From now on no segment before this sequence number is listed (one that readers cannot
  // have); the window's deletion rule is unchanged.
  void ListFrom(int64_t sequence) { listFrom_ = std::max(listFrom_, sequence); }
  // The listed segments, oldest first.
  std::vector<SegmentEntry> Listed() const;
  // The live media playlist; with ended, closed by #EXT-X-ENDLIST.
  std::string HlsPlaylist(bool ended) const;

  uint32_t timescale() const { return timescale_; }
  int window() const { return static_cast<int>(window_); }
  // 0 before the first segment.
  uint64_t targetSeconds() const { return target_; }
  // Over every segment so far.
  uint64_t longestTicks() const { return longest_; }
  uint64_t totalBytes() const { return totalBytes_; }
  uint64_t totalTicks() const { return totalTicks_; }

 private:
  uint32_t timescale_;
  size_t window_;
  std::deque<SegmentEntry> kept_;  // those waiting for deletion, then the listed ones
  uint64_t minTarget_;
  uint64_t target_ = 0;
  int64_t discontinuitiesDropped_ = 0;  // marked segments no longer kept
  uint64_t longest_ = 0;
  uint64_t totalBytes_ = 0;
  uint64_t totalTicks_ = 0;
  int64_t listFrom_ = 0;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_LIVE_WINDOW_H
