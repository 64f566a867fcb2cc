// The sound track of --segments: a muxer of its own (one track per file, as DASH and CMAF ask),
// its segments cut where the video's are: sound segment N starts with the first sound frame at
// or after the start of video segment N, and carries its number (audio-NNNNN.m4s).
#ifndef FRAGMUX_CLI_SOUND_SEGMENTS_H
#define FRAGMUX_CLI_SOUND_SEGMENTS_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input/frame_source.h"
#include "output/file_sink.h"
#include "package/live_window.h"
#include "package/track_lane.h"

namespace fragmux_cli {

class SoundSegments {
 public:
  // videoTimeBase: seconds per tick of the video's dts, which the cuts are given in.
  SoundSegments(const AudioInfo& audio, Rate videoTimeBase, FileSink* segments);

  // Writes the init segment. startOffset: samples from the two tracks' common zero to the
  // first sound frame (FRAGMUX_PARAM_START_OFFSET), so both files share one timeline.
  void Open(int64_t startOffset);
  // A sound frame, copied: it is placed once the video has shown where its segment starts.
  void Hold(const SourceFrame& frame);
  // Video segment `sequence` starts at this video dts. Cuts come in rising order.
  void CutAt(int64_t sequence, int64_t videoDts);
  // The video has been read up to this dts: every cut before it is known, so the sound frames
  // up to it are placed.
  void VideoReached(int64_t videoDts);
  // No more video: every frame held is placed and the last segment ended.
  void End();
  // Live: each segment number is handed here once its sound is written (entry) or known to
  // have none (null), instead of being kept for the finished lists.
  // A live stream's sound: no mfra index either (the muxer then keeps nothing per fragment).
  void NoIndex() { index_ = false; }
  using Listener = std::function<void(int64_t sequence, const SegmentEntry* entry)>;
  void OnSegment(Listener listener) { listener_ = std::move(listener); }

  const std::vector<SegmentEntry>& segments() const { return segments_; }
  std::vector<std::string> names() const;
  uint32_t timescale() const { return static_cast<uint32_t>(audio_.sampleRate); }
  uint64_t bytes() const { return lane_ ? lane_->sink.segmentBytes() : 0; }
  uint64_t allBytes() const { return lane_ ? lane_->sink.bytes() : 0; }  // init included
  int64_t frames() const { return frames_; }

 private:
  struct Held {
    std::vector<uint8_t> data;
    int64_t pts = 0;
  };
  struct Cut {
    int64_t sequence;
    int64_t videoDts;
  };

  // Whether the sound time (samples) lies at or after the video dts.
  bool AtOrAfter(int64_t samples, int64_t videoDts) const;
  void Place(const Held& frame);
  void EndSegment();
  void Check() const;

  AudioInfo audio_;
  Rate videoTimeBase_;
  FileSink* files_;
  std::unique_ptr<Lane> lane_;
  std::deque<Held> held_;
  std::deque<Cut> cuts_;
  int64_t sequence_ = 0;  // of the segment being written
  int64_t pending_ = 0;   // frames in it
  int64_t frames_ = 0;
  std::vector<SegmentEntry> segments_;
  Listener listener_;
  bool index_ = true;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_SOUND_SEGMENTS_H
