/*
 * Writes the sound as audio-only segments, cut at the same points in time as the video's. Frames
 * wait in held_ and cuts in cuts_ until the video's progress releases them; Place then closes
 * segments at the cuts and feeds the muxer, and EndSegment checks each closed fragment against its
 * moof. Open creates lane_, so it must come before any other call that reaches the muxer or sink.
 */
#include "package/sound_segments.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ffmpeg_error.h"
#include "package/box_reader.h"

namespace fragmux_cli {

SoundSegments::SoundSegments(const AudioInfo& audio, Rate videoTimeBase, FileSink* segments)
    : audio_(audio), videoTimeBase_(videoTimeBase), files_(segments) {}

void SoundSegments::Open(int64_t startOffset) {
  lane_ = std::make_unique<Lane>(Lane::kAudioAlone, nullptr, files_, nullptr);
  lane_->Create(Mp4MuxerParams{});
  lane_->AddAudio(audio_);
  if (!index_) lane_->Set(FRAGMUX_PARAM_INDEX, 0);
  if (startOffset > 0) lane_->Set(FRAGMUX_PARAM_START_OFFSET, startOffset);
  Mp4MuxerParams header{};
  Mp4MuxerWriteHeader(lane_->muxer(), &header);
  Check();
  const std::vector<uint8_t>& init = lane_->sink.init();
  if (init.empty()) throw CliError("the muxer could not write the sound's header", true);
  files_->WriteFile(kSoundInit, init.data(), init.size());
  lane_->sink.NameNextSegment(SoundSegmentName(sequence_));
}

void SoundSegments::Hold(const SourceFrame& frame) {
  held_.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.size), frame.pts});
}

void SoundSegments::CutAt(int64_t sequence, int64_t videoDts) {
  cuts_.push_back({sequence, videoDts});
}

// Releases frames starting before tick videoDts + 1. A cut at videoDts itself must already be
// queued, or a frame starting there lands in the earlier segment. At 48000 Hz and a 1/25 time
// base, videoDts 10 releases pts below 21120.
void SoundSegments::VideoReached(int64_t videoDts) {
  while (!held_.empty() && !AtOrAfter(held_.front().pts, videoDts + 1)) {
    Place(held_.front());
    held_.pop_front();
  }
}

void SoundSegments::End() {
  for (const Held& frame : held_) Place(frame);
  held_.clear();
  EndSegment();
  Mp4MuxerEndWrite(lane_->muxer());
  Check();
}

std::vector<std::string> SoundSegments::names() const {
  std::vector<std::string> names;
  for (const SegmentEntry& segment : segments_) names.push_back(SoundSegmentName(segment.sequence));
  return names;
}

// Cross-multiplied in 128 bits, so nothing is rounded or overflows: at 48000 Hz and 1/25, tick 50
// is reached at sample 96000, not 95999.
bool SoundSegments::AtOrAfter(int64_t samples, int64_t videoDts) const {
  // samples / rate >= videoDts * num / den
  return static_cast<__int128>(samples) * videoTimeBase_.den >=
         static_cast<__int128>(videoDts) * videoTimeBase_.num * audio_.sampleRate;
}

void SoundSegments::Place(const Held& frame) {
  // One frame may pass several cuts after a gap; each segment skipped this way ends with no
  // frames. Only a frame's start counts, so one straddling a cut stays in the earlier segment.
  while (!cuts_.empty() && AtOrAfter(frame.pts, cuts_.front().videoDts)) {
    EndSegment();
    sequence_ = cuts_.front().sequence;
    lane_->sink.NameNextSegment(SoundSegmentName(sequence_));
    cuts_.pop_front();
  }
  Mp4MuxerPacket packet{};
  packet.data = frame.data.data();
  packet.size = static_cast<int32_t>(frame.data.size());
  packet.pts = frame.pts;
  packet.dts = frame.pts;
  packet.isKeyFrame = 1;
  Mp4MuxerWriteAudioPacket(lane_->muxer(), &packet);
  Check();
  ++pending_;
  ++frames_;
}

// A segment without frames (the sound had not started, or a gap) has no file.
void SoundSegments::EndSegment() {
  if (pending_ == 0) {
    if (listener_) listener_(sequence_, nullptr);
    return;
  }
  const uint64_t bytesBefore = lane_->sink.segmentBytes();
  const int32_t status = Mp4MuxerCloseFragment(lane_->muxer());
  Check();
  if (status < 0) {
    throw CliError("the muxer could not write sound segment " + std::to_string(sequence_) + ": " +
                   ErrorText(status));
  }
  const std::vector<uint8_t>& moof = lane_->sink.moof();
  SegmentEntry entry;
  entry.sequence = sequence_;
  uint64_t samples = 0;
  if (!ReadFragmentSamples(moof.data(), moof.size(), 0, &samples, &entry.ticks) ||
      !ReadFragmentStart(moof.data(), moof.size(), &entry.start)) {
    throw CliError("the muxer wrote a malformed sound segment " + std::to_string(sequence_));
  }
  // Place ignores the muxer's return value, so a refused frame shows up here: 47 placed but 46 in
  // the moof means one refused.
  if (samples != static_cast<uint64_t>(pending_)) {
    throw CliError("the muxer refused " + std::to_string(pending_ - static_cast<int64_t>(samples)) +
                       " of the " + std::to_string(pending_) + " sound frames of segment " +
                       std::to_string(sequence_),
                   true);
  }
  lane_->sink.ForgetMoof();
  lane_->sink.EndFragment();
  Check();
  entry.bytes = lane_->sink.segmentBytes() - bytesBefore;
  pending_ = 0;
  // With a listener nothing is kept, so names() stays empty and memory doesn't grow with the run.
  if (listener_) {
    listener_(sequence_, &entry);
  } else {
    segments_.push_back(entry);
  }
}

// The sink stores a failure rather than throwing it through the muxer, so this must follow the
// muxer calls to raise it.
void SoundSegments::Check() const {
  const Sink& sink = lane_->sink;
  if (!sink.failed()) return;
  if (sink.outOfMemory()) throw CliError("out of memory");
  if (sink.error()) std::rethrow_exception(sink.error());
  throw CliError("cannot write the sound segments");
}

}  // namespace fragmux_cli
