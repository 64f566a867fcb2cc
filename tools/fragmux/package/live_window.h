// The rolling window of a live stream and its HLS live media playlist.
#ifndef FRAGMUX_CLI_LIVE_WINDOW_H
#define FRAGMUX_CLI_LIVE_WINDOW_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fragmux_cli {

// A low-latency part: one fragment of a segment.
struct PartEntry {
  uint64_t ticks = 0;
  bool independent = false;  // starts with an IDR picture
};

// One media segment, seg-NNNNN.m4s with NNNNN its media sequence number.
struct SegmentEntry {
  int64_t sequence = 0;
  uint64_t start = 0;     // decode time of its first frame, in track ticks
  uint64_t ticks = 0;     // its duration, in track ticks
  uint64_t bytes = 0;     // its size
  int64_t arrivalMs = 0;  // wall clock (ms since 1970) when its first frame arrived
  // Its EXT-X-PROGRAM-DATE-TIME: on the media timeline, from the last clock anchor.
  int64_t dateMs = 0;
  // It does not follow on from the segment before (the source's clock stepped, segments were
  // left out before it, or its init segment is another): players must re-align.
  bool discontinuity = false;
  std::vector<PartEntry> parts;  // empty when the stream has no parts
  int init = 0;                  // its init segment (InitName); a stream's parameter sets changed
};

// The file name of a stream's init segments: init.mp4, then init-1.mp4, init-2.mp4, ... for
// each change of its parameter sets.
std::string InitName(int index);

// The segment file name of a media sequence number.
std::string SegmentName(int64_t sequence);
// The media sequence number of a segment file name; false for another name.
bool SegmentSequence(const std::string& name, int64_t* sequence);

// audio-NNNNN.m4s, the sound segment cut with video segment NNNNN, and the sound's one init
// segment.
std::string SoundSegmentName(int64_t sequence);
inline constexpr const char* kSoundInit = "audio-init.mp4";

// The low-latency part INDEX (from 0) of segment SEQUENCE: part-NNNNN.K.m4s.
std::string PartName(int64_t sequence, int64_t index);
// The segment and index of a part name; false for another name.
bool PartOfName(const std::string& name, int64_t* sequence, int64_t* index);

// HLS: the smallest whole number of seconds that no segment's duration, rounded to the nearest
// second, exceeds; at least 1.
uint64_t TargetDurationSeconds(uint64_t longestTicks, uint32_t timescale);

// UTC, to the millisecond: "2026-12-23T19:20:00.123Z".
std::string IsoTime(int64_t ms);

// Keeps the last `window` segments listed. A segment that left the list stays on disk while
// `window` more segments are written (players may still be fetching it); then it is to be
// deleted. Nothing else is kept per segment, so memory stays flat on an endless stream.
// The target duration is fixed by the first segment (at least minTargetSeconds, what the
// fragment rule asks for), as HLS forbids it to change.
class LiveWindow {
 public:
  LiveWindow(uint32_t timescale, int window, uint64_t minTargetSeconds = 1);

  // Adds the next segment (sequence numbers rise by one), with the parts added since the last
  // one; returns the sequence numbers of the segment files to delete now.
  std::vector<int64_t> Add(const SegmentEntry& segment);
  // Whether a segment this long, rounded to the nearest second, exceeds the target duration.
  bool Exceeds(uint64_t ticks) const;

  // Low-latency playlists: parts of at most this many ticks (0: none, a plain playlist).
  void SetPartTarget(uint64_t ticks) { partTarget_ = ticks; }
  // A part of the segment being written.
  void AddPart(const PartEntry& part) { writing_.push_back(part); }
  const std::vector<PartEntry>& writing() const { return writing_; }
  uint64_t partTarget() const { return partTarget_; }
  // The window of the sound track: its files are audio-init.mp4 and audio-NNNNN.m4s.
  void NameSound() { sound_ = true; }
  // The segment being written (and its parts) is under this init segment (InitName).
  void SetWritingInit(int init) { writingInit_ = init; }
  int writingInit() const { return writingInit_; }

  // From now on no segment before this sequence number is listed (one that readers cannot
  // have); the window's deletion rule is unchanged.
  void ListFrom(int64_t sequence) { listFrom_ = std::max(listFrom_, sequence); }
  // The listed segments, oldest first.
  std::vector<SegmentEntry> Listed() const;
  // The live media playlist; with ended, closed by #EXT-X-ENDLIST.
  std::string HlsPlaylist(bool ended) const;
  // Delta updates (a request with _HLS_skip): offered with parts when the window can outlast
  // the skip boundary of six target durations, in ticks; 0 when not offered.
  uint64_t SkipBoundary() const;
  // The live playlist with its oldest segments, those wholly before the skip boundary, left
  // out under one EXT-X-SKIP; empty when none can be (not offered, too short, or ended).
  std::string HlsDelta(bool ended) const;

  uint32_t timescale() const { return timescale_; }
  int window() const { return static_cast<int>(window_); }
  // 0 before the first segment.
  uint64_t targetSeconds() const { return target_; }
  // Over every segment so far.
  uint64_t longestTicks() const { return longest_; }
  uint64_t totalBytes() const { return totalBytes_; }
  uint64_t totalTicks() const { return totalTicks_; }

 private:
  std::string LowLatencyHead() const;
  uint64_t ListedTarget() const;
  // The parts of listed segments from the first whose parts are still listed.
  size_t FirstWithParts(const std::vector<SegmentEntry>& listed) const;
  std::string PartLines(int64_t sequence, const std::vector<PartEntry>& parts) const;
  // How many of the listed segments a delta update leaves out.
  size_t Skippable(const std::vector<SegmentEntry>& listed) const;
  std::string Playlist(const std::vector<SegmentEntry>& listed, bool ended, size_t skip) const;
  std::string Head(const std::vector<SegmentEntry>& listed) const;
  std::string Tail(const std::vector<SegmentEntry>& listed) const;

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
  int64_t next_ = 0;  // the sequence number of the segment being written
  uint64_t partTarget_ = 0;
  std::vector<PartEntry> writing_;
  int writingInit_ = 0;
  bool sound_ = false;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_LIVE_WINDOW_H
