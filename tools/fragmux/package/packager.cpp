#include "package/packager.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/error.h>
}

#include "ffmpeg_error.h"
#include "fragmux.h"
#include "package/box_reader.h"
#include "package/dash_manifest.h"
#include "package/finished_lists.h"
#include "package/hls_playlists.h"
#include "package/live_window.h"
#include "package/sound_segments.h"
#include "package/track_lane.h"
#include "tracks/codec_string.h"
#include "tracks/sound_codec_string.h"

namespace fragmux_cli {
namespace {

class Run {
 public:
  Run(FrameSource& source, const PackagerConfig& config) : source_(source), config_(config) {}

  PackageSummary Go() {
    Describe();
    if (!sound_) OpenOutputs();
    std::exception_ptr sourceError = ReadFrames();
    config_.console->ClearProgress();
    if (Interrupted() && !config_.liveStream) throw CliError("interrupted");
    if (summary_.frames == 0) throw CliError("the input has no frames to write");
    EndLanes();
    NoteSegmentsBetweenKeyFrames();
    Tally();
    if (config_.live) config_.live->End();
    if (sourceError) std::rethrow_exception(sourceError);
    if (config_.segments) WriteLists();
    Commit();
    return summary_;
  }

 private:
  // What the summary and the manifests say of the tracks, and which lane takes the sound.
  void Describe() {
    const StreamInfo& info = source_.info();
    if (!info.hasVideo) {
      DescribeSoundAlone(info.audio);
      return;
    }
    summary_.codec =
        VideoCodecString(info.videoCodecId, info.extradata.data(), info.extradata.size());
    if (info.videoCodecId == AV_CODEC_ID_HEVC && config_.segments) {
      config_.console->Note("the video is HEVC (" + summary_.codec +
                            "): a browser without an HEVC decoder does not play it (Chromium on"
                            " Linux has none)");
    }
    frameUnits_ = info.frameUnits;
    summary_.width = info.width;
    summary_.height = info.height;
    const AudioInfo& audio = info.audio;
    if (!audio.present) return;
    summary_.audioCodec = SoundCodecString(audio.codecId, audio.extradata.data(),
                                           audio.extradata.size(), audio.sampleRate);
    summary_.sampleRate = audio.sampleRate;
    summary_.channels = audio.channels;
    soundInFile_ = config_.file != nullptr;
    if (config_.segments) {
      sound_ = std::make_unique<SoundSegments>(audio, info.timeBase, config_.segments);
      gathering_ = true;
    } else if (config_.live && config_.liveSound) {
      sound_ = std::make_unique<SoundSegments>(audio, info.timeBase, config_.live->files());
      sound_->NoIndex();
      LiveSegments* live = config_.live;
      sound_->OnSegment([live](int64_t sequence, const SegmentEntry* entry) {
        live->EndSoundSegment(sequence, entry);
      });
      gathering_ = true;
    } else if (config_.live) {
      config_.console->Note("live segments carry the video alone, without the sound");
      config_.console->LeftOut("the sound of the live segments");
    }
  }

  // Sound alone: one lane of the sound track, in the video's place (its files, playlist and
  // Representation), each of its frames a key frame.
  void DescribeSoundAlone(const AudioInfo& audio) {
    soundAlone_ = true;
    summary_.codec = SoundCodecString(audio.codecId, audio.extradata.data(), audio.extradata.size(),
                                      audio.sampleRate);
    summary_.audioCodec = summary_.codec;
    summary_.sampleRate = audio.sampleRate;
    summary_.channels = audio.channels;
  }

  // The lanes and their init segments.
  void OpenOutputs() {
    const bool separateFile = soundInFile_ && (config_.segments || config_.live);
    if (separateFile) {
      fileLane_ = OpenLane(config_.file, true);
      fileLane_->sink.FileOnly();
    }
    lane_ = OpenLane(separateFile ? nullptr : config_.file, soundInFile_ && !separateFile);
    const std::vector<uint8_t>& init = lane_->sink.init();
    if (config_.segments) config_.segments->WriteFile("init.mp4", init.data(), init.size());
    if (config_.live) {
      config_.live->WriteInit(init.data(), init.size(), Dash(), PartTarget(), RuleTarget());
      if (sound_ && sawAudio_) config_.live->AddSound(LiveSound(), LiveVariant());
    }
    periods_.push_back({"init.mp4", 0, Dash(), 0});
  }

  // What the live manifest and multivariant playlist say of the sound; their rates come from
  // the segments.
  DashSound LiveSound() const {
    const AudioInfo& audio = source_.info().audio;
    DashSound sound;
    sound.timescale = static_cast<uint32_t>(audio.sampleRate);
    sound.codec = summary_.audioCodec;
    sound.sampleRate = audio.sampleRate;
    sound.channels = audio.channels;
    sound.language = audio.language == "und" ? "" : audio.language;
    return sound;
  }
  VariantInfo LiveVariant() const {
    const StreamInfo& info = source_.info();
    VariantInfo variant;
    variant.videoCodec = summary_.codec;
    variant.soundCodec = summary_.audioCodec;
    variant.width = info.width;
    variant.height = info.height;
    variant.frameRate = static_cast<double>(info.rate.num) / info.rate.den;
    variant.channels = info.audio.channels;
    variant.language = info.audio.language == "und" ? "" : info.audio.language;
    // Written before it is known whether every live segment starts with an IDR picture.
    variant.independent = false;
    return variant;
  }

  // Every frame of the source. A live run that loses its source still ends its playlist with
  // the frames it has: the failure comes back to be thrown once the outputs are ended.
  std::exception_ptr ReadFrames() {
    try {
      SourceFrame frame;
      while (source_.Next(&frame)) {
        if (gathering_ && Gather(frame)) continue;
        if (frame.audio && !soundAlone_) {
          TakeAudio(frame);
        } else {
          Take(frame);
        }
      }
      if (gathering_) StartFromGathered();
    } catch (const CliError&) {
      if (!config_.live || summary_.frames == 0) throw;
      return std::current_exception();
    }
    return nullptr;
  }

  // With the sound in its own files, both muxers need the two tracks' first times before their
  // headers: the frames are held until a frame of each track came (or ten seconds of one).
  // Whether the frame was held.
  bool Gather(const SourceFrame& frame) {
    const StreamInfo& info = source_.info();
    if (frame.audio && !sawAudio_) firstAudio_ = frame.dts;
    if (!frame.audio && !sawVideo_) firstVideo_ = frame.dts;
    (frame.audio ? sawAudio_ : sawVideo_) = true;
    const double span = frame.audio
                            ? static_cast<double>(frame.dts - firstAudio_) / info.audio.sampleRate
                            : static_cast<double>(frame.dts - firstVideo_) * info.tickSeconds();
    if ((!sawAudio_ || !sawVideo_) && span < 10) {
      gathered_.push_back({frame, std::vector<uint8_t>(frame.data, frame.data + frame.size)});
      return true;
    }
    StartFromGathered();
    return false;
  }

  // Seconds from the video's first dts to a sound time, as a fraction over SoundDen().
  __int128 SoundLead(int64_t samples) const {
    const StreamInfo& info = source_.info();
    return static_cast<__int128>(samples) * info.timeBase.den -
           static_cast<__int128>(firstVideo_) * info.timeBase.num * info.audio.sampleRate;
  }
  __int128 SoundDen() const {
    const StreamInfo& info = source_.info();
    return static_cast<__int128>(info.timeBase.den) * info.audio.sampleRate;
  }

  // The tracks' offsets from their common zero, the outputs, then the frames held.
  void StartFromGathered() {
    gathering_ = false;
    const StreamInfo& info = source_.info();
    if (sawAudio_ && sawVideo_) {
      const __int128 lead = SoundLead(firstAudio_);
      const int64_t videoTicks = frameUnits_ ? 12800 : info.timeBase.den;  // the track timescale
      if (lead < 0) videoOffset_ = static_cast<int64_t>(-lead * videoTicks / SoundDen());
      if (lead > 0) audioOffset_ = static_cast<int64_t>(lead * info.audio.sampleRate / SoundDen());
    }
    OpenOutputs();
    if (sawAudio_) sound_->Open(audioOffset_);
    std::deque<Gathered> frames;
    frames.swap(gathered_);
    for (Gathered& held : frames) {
      held.frame.data = held.data.data();
      if (held.frame.audio) {
        TakeAudio(held.frame);
      } else {
        Take(held.frame);
      }
    }
  }

  // The sizes and the timeline, from the first frame to the end of the last: gaps included.
  void Tally() {
    summary_.bytes = endedBytes_ + lane_->sink.bytes();
    if (fileLane_) summary_.bytes = fileLane_->sink.bytes();
    if (sound_ && !config_.file) summary_.bytes += sound_->allBytes();
    if (sound_) summary_.soundSegmentNames = sound_->names();
    summary_.seconds = static_cast<double>(endedTicks_ + streamEnd_ - periodStart_) / timescale_;
  }

  // The muxers are done with the file before it is renamed.
  void Commit() {
    lane_->Release();
    if (fileLane_) fileLane_->Release();
    if (config_.segments) config_.segments->Settle();
    if (config_.file) config_.file->Commit();
    if (config_.segments) config_.segments->Finish();
  }

  // A muxer whose init segment is written, for the stream as the source now describes it.
  // file: the -o output it feeds too, or null.
  // withAudio: the lane carries the sound track too (the -o file).
  std::unique_ptr<Lane> OpenLane(FileOutput* file, bool withAudio) {
    const StreamInfo& info = source_.info();
    const Lane::Tracks tracks = soundAlone_ ? Lane::kAudioAlone
                                : withAudio ? Lane::kAudio
                                            : Lane::kVideo;
    auto lane = std::make_unique<Lane>(tracks, file, config_.segments, config_.live);
    Mp4MuxerParams params{};
    params.extradata = info.extradata.data();
    params.extradataSize = static_cast<int32_t>(info.extradata.size());
    params.codecId = AV_CODEC_ID_H264;
    params.frameRateNum = info.rate.num;
    params.frameRateDen = info.rate.den;
    params.width = info.width;
    params.height = info.height;
    lane->Create(params);
    if (soundAlone_) {
      if (config_.liveStream) lane->Set(FRAGMUX_PARAM_INDEX, 0);
    } else {
      SetParameters(*lane, info);
    }
    if (withAudio || soundAlone_) lane->AddAudio(info.audio);

    Mp4MuxerWriteHeader(lane->muxer(), &params);
    CheckSink(*lane);
    // Asked before the first frame, so that the first fragment too ends where the next begins.
    Mp4MuxerCloseFragmentAt(lane->muxer(), 0);
    const std::vector<uint8_t>& init = lane->sink.init();
    if (init.empty() || !ReadTrackTiming(init.data(), init.size(), &timescale_, &trexDuration_)) {
      throw CliError("the muxer could not write the stream header", true);
    }
    lane->sink.NameNextSegment(SegmentName(segmentsEnded_));
    return lane;
  }

  // One frame from the source: fragments end and begin around it by the rule.
  void Take(const SourceFrame& frame) {
    if (Interrupted() && !config_.liveStream) throw CliError("interrupted");
    const int64_t arrivalMs = WallClockMs();
    if (frame.idr && summary_.frames > 0) laterIdr_ = true;
    // The frame that closes a fragment tells when its first frame was due, too.
    if (pending_ > 0) NoteArrival(frame.dts, arrivalMs);
    // A fragment of N frames ends once the frame after it is known, where that frame begins.
    if (config_.rule.kind == FragmentRule::kFrames && pending_ == config_.rule.value) {
      CloseFragment(frame.dts);
    }
    if (frame.newConfig && summary_.frames > 0) ChangeConfig(frame.dts);
    if (pending_ > 0 && (StartsFragment(frame) || OverTarget(frame))) {
      CloseFragment(frame.dts);
    } else if (pending_ > 0 && PartDue(frame.dts)) {
      CloseFragment(frame.dts, false);
    }
    if (inSegment_ && frame.discontinuity) segmentDiscontinuity_ = true;
    if (!inSegment_) {
      StartFragment(frame);
      fragmentArrivalMs_ = arrivalMs;
    }
    if (pending_ == 0) {
      partStartDts_ = frame.dts;
      partStartsIdr_ = frame.idr;
    }
    NoteArrival(frame.dts, arrivalMs);
    WriteFrame(frame);
    ++periods_.back().frames;
    ++pending_;
    ++summary_.frames;
    if (frame.nextIdr && config_.rule.kind != FragmentRule::kFrames && LongEnough(frame.nextDts)) {
      // The IDR picture that ends this fragment has begun to arrive: the fragment is whole.
      NoteArrival(frame.nextDts, WallClockMs());
      CloseFragment(frame.nextDts);
    }
    lastVideoDts_ = frame.dts;
    if (sound_) sound_->VideoReached(frame.dts);
    const StreamInfo& info = source_.info();
    const double seconds = static_cast<double>(frame.dts - firstDts_) * info.tickSeconds();
    config_.console->Progress(summary_.frames, seconds, info.durationSeconds);
  }

  // New parameter sets (another picture size): an init segment states one, so the segments go
  // on under a new one from here. An MP4 file holds one: the -o file keeps the first.
  void ChangeConfig(int64_t dts) {
    const StreamInfo& info = source_.info();
    const std::string what =
        "frame " + std::to_string(summary_.frames) + " brings new parameter sets (" +
        std::to_string(info.width) + "x" + std::to_string(info.height) + ", " +
        VideoCodecString(info.videoCodecId, info.extradata.data(), info.extradata.size()) + "): ";
    if (config_.file && !noteFileConfig_) {
      noteFileConfig_ = true;
      config_.console->Note(what + "an MP4 file states one picture size, so '" +
                            config_.file->path() +
                            "' goes on under the first (players may show the rest wrongly);"
                            " --segments starts a new init segment there");
    }
    if (!config_.segments && !config_.live) return;
    if (pending_ > 0) CloseFragment(dts);
    if (config_.file && !fileLane_) {
      fileLane_ = std::move(lane_);
      fileLane_->sink.FileOnly();
    } else {
      Mp4MuxerEndWrite(lane_->muxer());
      CheckSink(*lane_);
      endedBytes_ += lane_->sink.bytes();
    }
    lane_ = OpenLane(nullptr, false);
    segmentBytesMark_ = 0;
    const std::string init = InitName(static_cast<int>(periods_.size()));
    const std::vector<uint8_t>& bytes = lane_->sink.init();
    DashStream stream = Dash();
    stream.codec =
        VideoCodecString(info.videoCodecId, info.extradata.data(), info.extradata.size());
    if (config_.segments) config_.segments->WriteFile(init, bytes.data(), bytes.size());
    if (config_.live) config_.live->NewInit(bytes.data(), bytes.size(), stream);
    endedTicks_ += streamEnd_ - periodStart_;
    newPeriod_ = true;
    periods_.push_back({init, segmentTimes_.size(), stream, 0});
    config_.console->Note(what + "the segments from " + SegmentName(segmentsEnded_) +
                          " on are under a new init segment, " + init);
    summary_.newInits.push_back(init + " (" + std::to_string(info.width) + "x" +
                                std::to_string(info.height) + ", from " +
                                SegmentName(segmentsEnded_) + ")");
  }

  // The last fragments and the trailers. The trailer's bytes are the last fragment (when
  // frames were pending) and the mfra index (none in a live stream).
  void EndLanes() {
    for (Lane* lane : {lane_.get(), fileLane_.get()}) {
      if (!lane) continue;
      Mp4MuxerEndWrite(lane->muxer());
      CheckSink(*lane);
      if (!lane->sink.sawIndex() && !config_.liveStream) {
        throw CliError("the muxer could not end the stream", true);
      }
    }
    if (pending_ > 0) {
      FinishFragment();
    } else {
      // Sound after the last video frame ends in a fragment of its own.
      for (Lane* lane : {lane_.get(), fileLane_.get()}) {
        if (!lane || lane->sink.moof().empty()) continue;
        uint64_t start = 0;
        uint64_t ticks = 0;
        TakeFragment(*lane, &start, &ticks, true);
      }
    }
    // Once the video's last segment is written: the sound's files follow it.
    if (sound_ && sawAudio_) sound_->End();
  }

  // The playlists and the manifest of the finished segments.
  void WriteLists() {
    FinishedRun run;
    run.periods = periods_;
    run.segments = segmentTimes_;
    run.segmentNames = summary_.segmentNames;
    run.timescale = timescale_;
    run.timelineTicks = endedTicks_ + streamEnd_ - periodStart_;
    run.bytes = summary_.bytes;
    run.bitRate = bitRate_;
    run.independent = allSegmentsStartWithIdr_;
    run.seconds = summary_.seconds;
    run.videoCodec = summary_.codec;
    run.width = summary_.width;
    run.height = summary_.height;
    run.rate = source_.info().rate;
    run.sound = sound_.get();
    run.audio = source_.info().audio;
    run.soundCodec = summary_.audioCodec;
    FinishedLists(std::move(run), config_.segments, config_.player).Write();
  }

  DashStream Dash() const {
    DashStream stream;
    stream.timescale = timescale_;
    stream.codec = summary_.codec;
    if (soundAlone_) {
      stream.sampleRate = summary_.sampleRate;
      stream.channels = summary_.channels;
      return stream;
    }
    stream.width = source_.info().width;
    stream.height = source_.info().height;
    // A live manifest is written before the frames: it states the source's nominal rate.
    stream.frameRateNum = static_cast<uint64_t>(source_.info().rate.num);
    stream.frameRateDen = static_cast<uint64_t>(source_.info().rate.den);
    const Rate& sar = source_.info().sar;
    if (sar.num > 0 && sar.den > 0) {
      stream.sarNum = static_cast<uint64_t>(sar.num);
      stream.sarDen = static_cast<uint64_t>(sar.den);
    }
    return stream;
  }

  // The wall-clock time of a fragment's first frame: the earliest time it could have arrived,
  // given when each of its frames and the next fragment's first frame did arrive. A reader
  // hands out the frames it read while probing the stream all at once, late; the frames after
  // them arrive on time.
  void NoteArrival(int64_t dts, int64_t arrivalMs) {
    const Rate& tb = source_.info().timeBase;
    const __int128 since = static_cast<__int128>(dts - fragmentStartDts_) * tb.num * 1000 / tb.den;
    fragmentArrivalMs_ =
        std::min<int64_t>(fragmentArrivalMs_, arrivalMs - static_cast<int64_t>(since));
  }

  // Whether frame, with frames pending, begins a new fragment. Key frames that are not IDR
  // pictures (open GOP, intra refresh) start fragments only while the input shows no IDR
  // picture after its first frame: a fragment that starts at one needs the fragment before it.
  bool StartsFragment(const SourceFrame& frame) {
    if (frame.key && !frame.idr && !noteNotIdr_) {
      noteNotIdr_ = true;
      config_.console->Note("frame " + std::to_string(summary_.frames) +
                            " is a key frame but not an IDR picture (open GOP or intra refresh):"
                            " a fragment that starts at such a frame needs the one before it");
    }
    const bool cut = frame.key && (frame.idr || !laterIdr_);
    // A new timeline starts a new segment where it can, so that its mark is on the right one.
    if (cut && frame.discontinuity && config_.live) return true;
    return cut && config_.rule.kind != FragmentRule::kFrames && LongEnough(frame.dts);
  }

  // Live: whether the segment with this frame would last longer than the playlist's fixed
  // target duration (rounded to the nearest second). It is then cut here, between key frames.
  bool OverTarget(const SourceFrame& frame) {
    const uint64_t target = config_.live ? config_.live->targetSeconds() : 0;
    if (target == 0) return false;
    const Rate& tb = source_.info().timeBase;
    const Rate& rate = source_.info().rate;
    // (dts - start) tb + 1 / rate >= target + 1/2, all sides times 2 tb.den rate.num.
    const __int128 elapsed = static_cast<__int128>(frame.dts - fragmentStartDts_) * tb.num;
    const bool over = 2 * elapsed * rate.num + 2 * static_cast<__int128>(rate.den) * tb.den >=
                      static_cast<__int128>(2 * target + 1) * tb.den * rate.num;
    if (over) {
      config_.console->Note(SegmentName(segmentsEnded_) + " is cut between key frames, at" +
                            " frame " + std::to_string(summary_.frames) +
                            ": the source's key frames are further apart than the target" +
                            " duration of " + std::to_string(target) + " s");
    }
    return over;
  }

  // The target duration the fragment rule asks for, in whole seconds (0: the key frames
  // decide).
  uint64_t RuleTarget() const {
    const FragmentRule& rule = config_.rule;
    const Rate& rate = source_.info().rate;
    if (rule.kind == FragmentRule::kMillis) {
      return TargetDurationSeconds(static_cast<uint64_t>(rule.value), 1000);
    }
    if (rule.kind == FragmentRule::kFrames) {
      return TargetDurationSeconds(static_cast<uint64_t>(rule.value) * rate.den,
                                   static_cast<uint32_t>(rate.num));
    }
    return 0;
  }

  // Whether a fragment ending before a frame with this dts is long enough for the rule. In a
  // live stream a key frame less than half a frame period before the boundary counts as on it:
  // a feed's timestamps that jitter by a tick must not skip it and double the segment.
  bool LongEnough(int64_t dts) const {
    const FragmentRule& rule = config_.rule;
    if (rule.kind != FragmentRule::kMillis) return true;
    const Rate& tb = source_.info().timeBase;
    const Rate& rate = source_.info().rate;
    const __int128 elapsed = static_cast<__int128>(dts - fragmentStartDts_) * tb.num;
    if (!config_.liveStream) return elapsed * 1000 >= static_cast<__int128>(rule.value) * tb.den;
    // elapsed (s) > rule (ms) / 1000 - 1 / (2 rate), all sides times 2000 rate.num tb.den.
    return elapsed * 2000 * rate.num >
           (static_cast<__int128>(rule.value) * 2 * rate.num - 1000 * rate.den) * tb.den;
  }

  // Whether the part pending before a frame with this dts is long enough to end.
  bool PartDue(int64_t dts) const {
    if (config_.partMs == 0) return false;
    const Rate& tb = source_.info().timeBase;
    const __int128 elapsed = static_cast<__int128>(dts - partStartDts_) * tb.num;
    return elapsed * 1000 >= static_cast<__int128>(config_.partMs) * tb.den;
  }

  // The longest part, in track ticks: the part length rounded up to whole frames of the
  // nominal rate, which regular frames never exceed.
  uint64_t PartTarget() const {
    if (config_.partMs == 0) return 0;
    const Rate& rate = source_.info().rate;
    const __int128 den = static_cast<__int128>(1000) * rate.den;
    const __int128 frames = (static_cast<__int128>(config_.partMs) * rate.num + den - 1) / den;
    return static_cast<uint64_t>((frames * timescale_ * rate.den + rate.num - 1) / rate.num);
  }

  void StartFragment(const SourceFrame& frame) {
    inSegment_ = true;
    if (summary_.frames == 0) firstDts_ = frame.dts;
    fragmentStartDts_ = frame.dts;
    fragmentStartsIdr_ = frame.idr;
    segmentDiscontinuity_ = frame.discontinuity;
    if (config_.segments && !frame.key) {
      if (betweenKeys_++ == 0) firstBetweenKeys_ = segmentsEnded_;
    }
  }

  // Said once the segments are all written, naming the first and counting the others.
  void NoteSegmentsBetweenKeyFrames() {
    if (betweenKeys_ == 0) return;
    const std::string first = SegmentName(firstBetweenKeys_);
    config_.console->Note((betweenKeys_ == 1 ? first + " starts"
                                             : std::to_string(betweenKeys_) +
                                                   " segments start (the first " + first + ")") +
                          " between key frames: HLS players need each segment to start with a key"
                          " frame (--fragment keyframe or ms:N cut there)");
  }

  // A segment lasts until the next one starts: the one before a segment just ended is checked
  // (the last segment of a stream may be short). Players stumble on very short ones.
  void CheckSegmentLength(uint64_t start) {
    const bool first = segmentsEnded_ == 0 || newPeriod_;
    newPeriod_ = false;
    if ((!config_.segments && !config_.live) || first || noteShort_) return;
    const uint64_t ticks = start - previousStart_;
    if (ticks * 10 >= timescale_) return;
    noteShort_ = true;
    char note[320];
    std::snprintf(note, sizeof note,
                  "%s lasts %.0f ms: HLS players handle segments under 100 ms badly (hls.js takes"
                  " them for overlaps and stalls); use a --fragment rule of 100 ms or more (pieces"
                  " this small are what low-latency HLS parts are for: --live --serve with"
                  " --part)",
                  SegmentName(segmentsEnded_ - 1).c_str(),
                  static_cast<double>(ticks) * 1000 / timescale_);
    config_.console->Note(note);
  }

  // The input's own timestamps go through unchanged, in its time base (a source counting frames
  // of its rate uses the library's frame units). The first frame is shown at 0 even with
  // B-frames, and the picture's aspect ratio and rotation are kept.
  // With the sound beside it, the video's first frame is shown pts - dts after the zero that
  // the two tracks share (signed offsets would move the video off it).
  void SetParameters(Lane& lane, const StreamInfo& info) {
    const auto set = [&lane](int32_t parameter, int64_t value) { lane.Set(parameter, value); };
    // The library numbers the codecs as FFmpeg 5.1 does, whichever FFmpeg the tool runs on.
    if (info.videoCodecId == AV_CODEC_ID_HEVC) set(FRAGMUX_PARAM_VIDEO_CODEC, 173);
    if (info.videoCodecId == AV_CODEC_ID_AV1) set(FRAGMUX_PARAM_VIDEO_CODEC, 226);
    if (!frameUnits_) set(FRAGMUX_PARAM_TIMESCALE, info.timeBase.den);
    if (config_.liveStream) set(FRAGMUX_PARAM_INDEX, 0);
    // The video of a run with sound in other files counts from the same zero as they do.
    if (!lane.hasAudio() && !sound_) set(FRAGMUX_PARAM_ZERO_START, 1);
    if (sound_ && !lane.hasAudio() && videoOffset_ > 0 && periods_.empty()) {
      set(FRAGMUX_PARAM_START_OFFSET, videoOffset_);
    }
    if (info.sar.num > 0 && info.sar.den > 0) {
      set(FRAGMUX_PARAM_SAR_NUM, info.sar.num);
      set(FRAGMUX_PARAM_SAR_DEN, info.sar.den);
    }
    if (info.rotation != 0) set(FRAGMUX_PARAM_ROTATION, info.rotation);
    // The sample entry's btrt box, which WebKit's progressive playback needs. A rate known
    // only once the run is over cannot be in the header written first.
    if (info.bitRate > 0) {
      bitRate_ = std::min<int64_t>(info.bitRate, INT32_MAX);
      set(FRAGMUX_PARAM_VIDEO_BITRATE, bitRate_);
    }
  }

  // A source timestamp in the muxer's units.
  int64_t MuxerTime(int64_t time) const {
    return frameUnits_ ? time : time * source_.info().timeBase.num;
  }

  void WriteFrame(const SourceFrame& frame) {
    Mp4MuxerPacket packet{};
    packet.data = frame.data;
    packet.size = frame.size;
    packet.pts = MuxerTime(frame.pts);
    packet.dts = MuxerTime(frame.dts);
    packet.isKeyFrame = frame.key ? 1 : 0;
    for (Lane* lane : {lane_.get(), fileLane_.get()}) {
      if (!lane) continue;
      if (lane->hasVideo()) {
        Mp4MuxerWriteDataPacket(lane->muxer(), &packet);
      } else {
        Mp4MuxerWriteAudioPacket(lane->muxer(), &packet);
      }
      CheckSink(*lane);
    }
  }

  // A sound frame for the sound's own files. The first one after ten seconds of video without
  // sound opens them; frames before the video's start then have no place and are left out.
  void SoundFrame(const SourceFrame& frame) {
    // A live stream's lists are laid out for one track or two from the first segment on.
    if (!sawAudio_ && config_.live) {
      if (soundAfterStart_++ == 0) {
        config_.console->Note(
            "the sound began more than ten seconds after the picture: the live"
            " segments carry the video alone");
        config_.console->LeftOut("the sound of the live segments");
      }
      return;
    }
    if (!sawAudio_) {
      sawAudio_ = true;
      firstAudio_ = frame.dts;
      const __int128 lead = SoundLead(frame.dts);
      audioOffset_ =
          lead > 0 ? static_cast<int64_t>(lead * source_.info().audio.sampleRate / SoundDen()) : 0;
      sound_->Open(audioOffset_);
    }
    if (videoOffset_ == 0 && SoundLead(frame.dts) < 0) {
      if (soundBeforeVideo_++ == 0) config_.console->LeftOut("sound frames before the picture");
      return;
    }
    sound_->Hold(frame);
    if (summary_.frames > 0) sound_->VideoReached(lastVideoDts_);
  }

  // One sound frame: to the lane that carries the sound, as it comes (the library holds what
  // comes before the other track's first frame, so the two start on one timeline).
  void TakeAudio(const SourceFrame& frame) {
    if (Interrupted() && !config_.liveStream) throw CliError("interrupted");
    ++summary_.audioFrames;
    if (sound_) SoundFrame(frame);
    Lane* lane = fileLane_ && fileLane_->hasAudio() ? fileLane_.get() : lane_.get();
    if (!soundInFile_ || !lane->hasAudio()) return;
    Mp4MuxerPacket packet{};
    packet.data = frame.data;
    packet.size = frame.size;
    packet.pts = frame.pts;
    packet.dts = frame.dts;
    packet.isKeyFrame = 1;
    Mp4MuxerWriteAudioPacket(lane->muxer(), &packet);
    CheckSink(*lane);
    ++lane->pendingAudio;
  }

  // Failures of the host's own side, seen in the write callback. The library reports them
  // too, with its own message, except in Mp4MuxerCloseFragment().
  void CheckSink(const Lane& lane, bool libraryReports = true) {
    const Sink& sink = lane.sink;
    if (!sink.failed()) return;
    if (Interrupted()) throw CliError("interrupted", libraryReports);
    if (sink.fileError()) {
      throw CliError(
          "cannot write '" + config_.file->path() + "': " + std::strerror(sink.fileError()),
          libraryReports);
    }
    if (sink.outOfMemory()) throw CliError("out of memory", libraryReports);
    try {
      std::rethrow_exception(sink.error());
    } catch (const CliError& error) {
      throw CliError(error.what(), libraryReports);
    }
  }

  // Ends the fragment where the next one begins, at nextDts (source units): its last frame
  // lasts until then, so fragments tile the timeline across dropped frames and rate changes.
  // endsSegment false: a part of the segment, not its last.
  void CloseFragment(int64_t nextDts, bool endsSegment = true) {
    for (Lane* lane : {lane_.get(), fileLane_.get()}) {
      if (!lane) continue;
      int32_t status = Mp4MuxerCloseFragmentAt(lane->muxer(), MuxerTime(nextDts));
      // Refused with nothing changed (a step of 2^31 ticks or more): the last frame then lasts
      // one frame period, as before.
      if (status == AVERROR(EINVAL)) status = Mp4MuxerCloseFragment(lane->muxer());
      CheckSink(*lane, false);
      if (status < 0) {
        throw CliError("the muxer could not write fragment " + std::to_string(summary_.fragments) +
                       ": " + ErrorText(status));
      }
    }
    FinishFragment(endsSegment);
    // The sound's segment of the same number starts at the same time.
    if (endsSegment && sound_ && (sawAudio_ || !config_.live)) {
      sound_->CutAt(segmentsEnded_, nextDts);
    }
  }

  // Checks that a lane's fragment holds every frame given for it and passes it on; the decode
  // time and duration of its video, in ticks (left as they are without video in it).
  void TakeFragment(Lane& lane, uint64_t* start, uint64_t* ticks, bool endsSegment) {
    const std::vector<uint8_t>& moof = lane.sink.moof();
    uint64_t samples = 0;
    uint64_t videoTicks = 0;
    uint64_t audioSamples = 0;
    uint64_t audioTicks = 0;
    // The track the frames of Take() go to: the sound's in a lane of sound alone.
    const uint32_t main = lane.hasVideo() ? lane.videoTrack() : lane.audioTrack();
    const bool beside = lane.hasVideo() && lane.hasAudio();
    if (!ReadFragmentSamples(moof.data(), moof.size(), trexDuration_, &samples, &videoTicks,
                             main) ||
        (beside && !ReadFragmentSamples(moof.data(), moof.size(), 0, &audioSamples, &audioTicks,
                                        lane.audioTrack())) ||
        (pending_ > 0 && !ReadFragmentStart(moof.data(), moof.size(), start, main))) {
      throw CliError("the muxer wrote a malformed fragment " + std::to_string(summary_.fragments));
    }
    if (pending_ > 0) *ticks = videoTicks;
    CheckCount(samples, pending_, "frames");
    CheckCount(audioSamples, lane.pendingAudio, "sound frames");
    lane.pendingAudio = 0;
    lane.sink.ForgetMoof();
    if (endsSegment) {
      lane.sink.EndFragment();
    } else {
      lane.sink.EndPart();
    }
    CheckSink(lane, false);
  }

  void CheckCount(uint64_t samples, int64_t given, const char* what) const {
    if (samples == static_cast<uint64_t>(given)) return;
    throw CliError("the muxer refused " + std::to_string(given - static_cast<int64_t>(samples)) +
                       " of the " + std::to_string(given) + " " + what + " of fragment " +
                       std::to_string(summary_.fragments),
                   true);
  }

  // Passes the fragment on and ends its part or its segment.
  void FinishFragment(bool endsSegment = true) {
    uint64_t start = 0;
    uint64_t ticks = 0;
    if (fileLane_) TakeFragment(*fileLane_, &start, &ticks, endsSegment);
    TakeFragment(*lane_, &start, &ticks, endsSegment);
    if (summary_.fragments == 0 || newPeriod_) periodStart_ = start;
    streamEnd_ = start + ticks;
    if (partsInSegment_++ == 0) segmentStart_ = start;
    segmentTicks_ += ticks;
    if (config_.live && config_.partMs > 0) {
      config_.live->EndPart(ticks, partStartsIdr_, endsSegment);
    }
    ++summary_.fragments;
    pending_ = 0;
    if (endsSegment) FinishSegment();
  }

  void FinishSegment() {
    CheckSegmentLength(segmentStart_);
    previousStart_ = segmentStart_;
    if (config_.live && !fragmentStartsIdr_) config_.live->ClaimNoSap();
    if (config_.live) {
      config_.live->EndSegment(segmentStart_, segmentTicks_, fragmentArrivalMs_,
                               segmentDiscontinuity_);
    }
    if (config_.segments) {
      summary_.segmentNames.push_back(SegmentName(segmentsEnded_));
      SegmentEntry entry;
      entry.sequence = segmentsEnded_;
      entry.start = segmentStart_;
      entry.ticks = segmentTicks_;
      entry.bytes = lane_->sink.segmentBytes() - segmentBytesMark_;
      segmentBytesMark_ = lane_->sink.segmentBytes();
      segmentTimes_.push_back(entry);
    }
    allSegmentsStartWithIdr_ = allSegmentsStartWithIdr_ && fragmentStartsIdr_;
    ++segmentsEnded_;
    lane_->sink.NameNextSegment(SegmentName(segmentsEnded_));
    segmentTicks_ = 0;
    partsInSegment_ = 0;
    inSegment_ = false;
  }

  FrameSource& source_;
  const PackagerConfig& config_;
  std::unique_ptr<Lane> lane_;  // feeds the segments, and the -o file unless fileLane_ does
  // The -o file once the segments took new parameter sets, or from the start when it has the
  // sound and the segments do not.
  std::unique_ptr<Lane> fileLane_;
  bool soundInFile_ = false;              // the -o file carries the sound track
  std::unique_ptr<SoundSegments> sound_;  // the sound's own files (--segments), or null
  struct Gathered {
    SourceFrame frame;
    std::vector<uint8_t> data;
  };
  std::deque<Gathered> gathered_;  // the first frames, until both tracks' starts are known
  bool gathering_ = false;
  bool sawVideo_ = false;
  bool sawAudio_ = false;
  int64_t firstVideo_ = 0;   // dts, source units
  int64_t firstAudio_ = 0;   // samples
  int64_t videoOffset_ = 0;  // FRAGMUX_PARAM_START_OFFSET of the video lane, track ticks
  int64_t audioOffset_ = 0;  // the same of the sound's lane, samples
  bool soundAlone_ = false;  // the input has sound and no video: one lane, of the sound
  int64_t lastVideoDts_ = 0;
  uint64_t segmentBytesMark_ = 0;  // the video lane's segment bytes before the current one
  int64_t soundBeforeVideo_ = 0;
  int64_t soundAfterStart_ = 0;  // live sound frames after the lists were laid out without it
  std::vector<SegmentPeriod> periods_;  // of the segments, one per init segment
  PackageSummary summary_;
  bool frameUnits_ = true;
  int64_t bitRate_ = 0;  // bit/s, as the sample entry states it; 0: not stated
  uint32_t timescale_ = 0;
  uint32_t trexDuration_ = 0;
  int64_t pending_ = 0;
  int64_t firstDts_ = 0;
  int64_t fragmentStartDts_ = 0;
  bool fragmentStartsIdr_ = true;
  // The segment's first frame, or one after it, follows a step of the source's clock.
  bool segmentDiscontinuity_ = false;
  bool allSegmentsStartWithIdr_ = true;
  bool laterIdr_ = false;
  bool noteNotIdr_ = false;
  bool noteFileConfig_ = false;
  int64_t betweenKeys_ = 0;  // segments that start between key frames
  int64_t firstBetweenKeys_ = 0;
  bool noteShort_ = false;
  bool newPeriod_ = false;         // the next fragment is the first under a new init segment
  uint64_t previousStart_ = 0;     // decode time of the last fragment ended
  uint64_t periodStart_ = 0;       // decode time of the first fragment under this init segment
  uint64_t streamEnd_ = 0;         // where the last fragment's durations end
  uint64_t endedTicks_ = 0;        // the timeline under earlier init segments
  uint64_t endedBytes_ = 0;        // the streams of earlier muxers without a file
  int64_t fragmentArrivalMs_ = 0;  // wall clock when the fragment's first frame was due
  // With parts, the "fragment" members above are of the segment; these of the current part.
  bool inSegment_ = false;
  int64_t partStartDts_ = 0;
  bool partStartsIdr_ = true;
  int64_t segmentsEnded_ = 0;
  uint64_t segmentStart_ = 0;
  uint64_t segmentTicks_ = 0;  // of its fragments so far
  int64_t partsInSegment_ = 0;
  std::vector<SegmentEntry> segmentTimes_;  // for the static manifest
};

}  // namespace

PackageSummary Package(FrameSource& source, const PackagerConfig& config) {
  Run run(source, config);
  try {
    return run.Go();
  } catch (...) {
    config.console->ClearProgress();
    // Players stop polling a playlist that says it has ended, whatever ended it.
    if (config.live) config.live->Abandon();
    throw;
  }
}

}  // namespace fragmux_cli
