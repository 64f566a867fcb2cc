#include "package/packager.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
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
#include "package/live_window.h"
#include "tracks/codec_string.h"

extern const unsigned char kPlayerHtml[];
extern const std::size_t kPlayerHtmlSize;

namespace fragmux_cli {
namespace {

// Where a top-level box of the stream belongs.
enum class Part {
  kInit,      // ftyp, moov: the init segment
  kFragment,  // moof, mdat: the current segment
  kIndex,     // mfra: the -o file only (it indexes the whole file, not a segment)
};

Part PartOf(const char* type) {
  if (std::memcmp(type, "ftyp", 4) == 0 || std::memcmp(type, "moov", 4) == 0) return Part::kInit;
  if (std::memcmp(type, "mfra", 4) == 0) return Part::kIndex;
  return Part::kFragment;
}

uint32_t Read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Everything the write callback needs; parked in the IO handle's host value slot. The whole
// stream goes to the -o file as it comes; the top-level boxes are followed across the pieces so
// that each byte also reaches its segment. Only the init segment and the current moof are kept
// (to read the timing and count the samples); no fragment is held in memory.
class Sink {
 public:
  Sink(FileOutput* file, FileSink* segments, LiveSegments* live)
      : file_(file), segments_(segments), live_(live) {}

  int Take(const uint8_t* data, size_t size) {
    if (failed()) return AVERROR(EIO);
    try {
      if (file_) {
        fileError_ = file_->Write(data, size);
        if (fileError_) return AVERROR(fileError_);
      }
      bytes_ += size;
      Route(data, size);
    } catch (const CliError&) {
      error_ = std::current_exception();
      return AVERROR(EIO);
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
      return AVERROR(ENOMEM);
    }
    return static_cast<int>(size);
  }

  // From the next fragment on, the stream goes to the -o file only.
  void FileOnly() {
    segments_ = nullptr;
    live_ = nullptr;
  }
  // The segment of the next fragment is written under this name.
  void NameNextSegment(const std::string& name) { nextSegment_ = name; }
  // A fragment that is a part of the segment, not its last: it is passed on, the segment
  // stays open.
  void EndPart() {
    if (file_) fileError_ = file_->EndFragment();
  }
  // Ends the current segment (if a moof started one) and passes the fragment on.
  // A live segment is ended by the packager, which knows its timing.
  void EndFragment() {
    if (segmentOpen_) {
      segmentOpen_ = false;
      if (segments_) segments_->End();
    }
    if (file_) fileError_ = file_->EndFragment();
  }

  bool failed() const { return fileError_ != 0 || outOfMemory_ || error_; }
  int fileError() const { return fileError_; }
  bool outOfMemory() const { return outOfMemory_; }
  const std::exception_ptr& error() const { return error_; }
  const std::vector<uint8_t>& init() const { return init_; }
  const std::vector<uint8_t>& moof() const { return moof_; }
  void ForgetMoof() { moof_.clear(); }
  bool sawIndex() const { return sawIndex_; }
  uint64_t bytes() const { return bytes_; }

 private:
  void Route(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
      if (headerNeed_ > 0) {
        const size_t n = std::min(headerNeed_, size - at);
        std::memcpy(header_ + headerHave_, data + at, n);
        headerHave_ += n;
        headerNeed_ -= n;
        at += n;
        if (headerNeed_ == 0) StartBox();
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size - at));
      Emit(data + at, n);
      left_ -= n;
      at += n;
      if (left_ == 0) {
        headerHave_ = 0;
        headerNeed_ = 8;
      }
    }
  }

  // The header is complete: its first 8 bytes, or 16 for a box with a 64-bit size.
  void StartBox() {
    const uint32_t size32 = Read32(header_);
    if (size32 == 1 && headerHave_ == 8) {
      headerNeed_ = 8;
      return;
    }
    uint64_t size = size32;
    if (size32 == 1) size = (uint64_t{Read32(header_ + 8)} << 32) | Read32(header_ + 12);
    if (size32 == 0) size = UINT64_MAX;  // to the end of the stream
    if (size < headerHave_) throw CliError("the muxer wrote a malformed box");
    std::memcpy(type_, header_ + 4, 4);
    part_ = PartOf(type_);
    isMoof_ = std::memcmp(type_, "moof", 4) == 0;
    if (part_ == Part::kIndex) sawIndex_ = true;
    if (part_ == Part::kFragment && (segments_ || live_) && !segmentOpen_) {
      if (segments_) segments_->Begin(nextSegment_);
      if (live_) live_->BeginSegment();
      segmentOpen_ = true;
    }
    left_ = size == UINT64_MAX ? size : size - headerHave_;
    Emit(header_, headerHave_);
    if (left_ == 0) {
      headerHave_ = 0;
      headerNeed_ = 8;
    }
  }

  void Emit(const uint8_t* data, size_t size) {
    switch (part_) {
      case Part::kInit:
        init_.insert(init_.end(), data, data + size);
        break;
      case Part::kFragment:
        if (isMoof_) moof_.insert(moof_.end(), data, data + size);
        if (segmentOpen_ && segments_) segments_->Write(data, size);
        if (segmentOpen_ && live_) live_->Write(data, size);
        break;
      case Part::kIndex:
        break;
    }
  }

  FileOutput* file_;
  FileSink* segments_;
  LiveSegments* live_;
  int fileError_ = 0;  // errno of a failed write to the -o file
  bool outOfMemory_ = false;
  std::exception_ptr error_;  // a failed segment write
  uint64_t bytes_ = 0;

  uint8_t header_[16] = {};
  size_t headerHave_ = 0;
  size_t headerNeed_ = 8;
  char type_[4] = {};
  Part part_ = Part::kInit;
  bool isMoof_ = false;
  uint64_t left_ = 0;  // bytes of the current box still to come
  std::vector<uint8_t> init_;
  std::vector<uint8_t> moof_;
  std::string nextSegment_;
  bool segmentOpen_ = false;
  bool sawIndex_ = false;
};

// The factory's create callback has no context argument: the sink travels through this
// variable for the length of Mp4MuxerCreate() only.
thread_local Sink* creatingSink = nullptr;

Sink* SinkOf(CustomIO* io) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(&io, &value);
  CustomIOSetManagedOpaque(&io, &value);
  return static_cast<Sink*>(value);
}

int WritePacket(void* opaque, uint8_t* buf, int size) {
  Sink* sink = SinkOf(static_cast<CustomIO*>(opaque));
  if (!sink) return AVERROR(EINVAL);
  return sink->Take(buf, static_cast<size_t>(size));
}

void CreateIo(CustomIO** slot) {
  if (!CustomIOCreate(nullptr, slot, 1, &WritePacket)) return;
  void* value = creatingSink;
  CustomIOSetManagedOpaque(slot, &value);
}

void ReleaseIo(CustomIO** slot) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(slot, &value);
  CustomIORelease(slot);
}

// Owns the factory and the muxer; releases them in order.
struct MuxerHandles {
  CustomIoFactory* factory = nullptr;
  Mp4Muxer* muxer = nullptr;
  ~MuxerHandles() {
    Mp4MuxerRelease(&muxer);
    CustomIoFactoryRelease(&factory);
  }
};

// One muxer and the sink of its stream.
struct Lane {
  Lane(FileOutput* file, FileSink* segments, LiveSegments* live) : sink(file, segments, live) {}
  Sink sink;
  MuxerHandles handles;
};

// Where a run of segments under one init segment begins.
struct Period {
  std::string init;     // its init segment's file name
  size_t firstSegment;  // index into the segments
  DashStream stream;
  uint64_t frames = 0;  // of its segments
};

class Run {
 public:
  Run(FrameSource& source, const PackagerConfig& config) : source_(source), config_(config) {}

  PackageSummary Go() {
    const StreamInfo& info = source_.info();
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
    lane_ = OpenLane(config_.file);
    const std::vector<uint8_t>& init = lane_->sink.init();
    if (config_.segments) config_.segments->WriteFile("init.mp4", init.data(), init.size());
    if (config_.live) {
      config_.live->WriteInit(init.data(), init.size(), Dash(), PartTarget(), RuleTarget());
    }
    periods_.push_back({"init.mp4", 0, Dash(), 0});

    // A live run that loses its source still ends its playlist with the frames it has.
    std::exception_ptr sourceError;
    try {
      SourceFrame frame;
      while (source_.Next(&frame)) Take(frame);
    } catch (const CliError&) {
      if (!config_.live || summary_.frames == 0) throw;
      sourceError = std::current_exception();
    }
    config_.console->ClearProgress();
    if (Interrupted() && !config_.liveStream) throw CliError("interrupted");
    if (summary_.frames == 0) throw CliError("the input has no frames to write");

    EndLanes();
    NoteSegmentsBetweenKeyFrames();
    summary_.bytes = endedBytes_ + lane_->sink.bytes();
    if (fileLane_) summary_.bytes = fileLane_->sink.bytes();
    // The timeline, from the first frame to the end of the last: gaps included.
    summary_.seconds = static_cast<double>(endedTicks_ + streamEnd_ - periodStart_) / timescale_;

    if (config_.live) config_.live->End();
    if (sourceError) std::rethrow_exception(sourceError);
    if (config_.segments) WriteLists();
    // The muxers are done with the file before it is renamed.
    Mp4MuxerRelease(&lane_->handles.muxer);
    if (fileLane_) Mp4MuxerRelease(&fileLane_->handles.muxer);
    if (config_.segments) config_.segments->Settle();
    if (config_.file) config_.file->Commit();
    if (config_.segments) config_.segments->Finish();
    return summary_;
  }

 private:
  // A muxer whose init segment is written, for the stream as the source now describes it.
  // file: the -o output it feeds too, or null.
  std::unique_ptr<Lane> OpenLane(FileOutput* file) {
    const StreamInfo& info = source_.info();
    auto lane = std::make_unique<Lane>(file, config_.segments, config_.live);
    MuxerHandles& handles = lane->handles;
    if (!CustomIoFactoryCreate(&handles.factory, &CreateIo, &ReleaseIo)) {
      throw CliError("out of memory");
    }
    Mp4MuxerParams params{};
    params.ioFactory = handles.factory;
    params.extradata = info.extradata.data();
    params.extradataSize = static_cast<int32_t>(info.extradata.size());
    params.codecId = AV_CODEC_ID_H264;
    params.frameRateNum = info.rate.num;
    params.frameRateDen = info.rate.den;
    params.width = info.width;
    params.height = info.height;
    creatingSink = &lane->sink;
    Mp4MuxerCreate(&handles.muxer, &params);
    creatingSink = nullptr;
    if (!handles.muxer) throw CliError("cannot create the muxer");
    SetParameters(*lane, info);

    Mp4MuxerWriteHeader(handles.muxer, &params);
    CheckSink(*lane);
    // Asked before the first frame, so that the first fragment too ends where the next begins.
    Mp4MuxerCloseFragmentAt(handles.muxer, 0);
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
      Mp4MuxerEndWrite(lane_->handles.muxer);
      CheckSink(*lane_);
      endedBytes_ += lane_->sink.bytes();
    }
    lane_ = OpenLane(nullptr);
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
      Mp4MuxerEndWrite(lane->handles.muxer);
      CheckSink(*lane);
      if (!lane->sink.sawIndex() && !config_.liveStream) {
        throw CliError("the muxer could not end the stream", true);
      }
    }
    if (pending_ > 0 || !lane_->sink.moof().empty()) FinishFragment();
  }

  // The playlist and the manifest of the finished segments.
  void WriteLists() {
    std::vector<std::string> inits(segmentTimes_.size());
    std::vector<std::string> names;
    for (size_t p = 0; p < periods_.size(); ++p) {
      const size_t end = p + 1 < periods_.size() ? periods_[p + 1].firstSegment : inits.size();
      names.push_back(periods_[p].init);
      // A segment lasts until the next one starts, so that the durations add up to the
      // timeline and players step over a gap in the timestamps instead of stalling at it.
      for (size_t i = periods_[p].firstSegment; i < end; ++i) {
        inits[i] = periods_[p].init;
        if (i + 1 < end)
          segmentTimes_[i].ticks = segmentTimes_[i + 1].start - segmentTimes_[i].start;
      }
    }
    names.insert(names.end(), summary_.segmentNames.begin(), summary_.segmentNames.end());
    std::vector<uint64_t> ticks;
    for (const SegmentEntry& entry : segmentTimes_) ticks.push_back(entry.ticks);
    const std::string playlist =
        MediaPlaylist(summary_.segmentNames, ticks, timescale_, allSegmentsStartWithIdr_, inits);
    std::vector<DashPeriod> periods;
    for (size_t p = 0; p < periods_.size(); ++p) {
      const size_t end = p + 1 < periods_.size() ? periods_[p + 1].firstSegment : inits.size();
      DashPeriod period{periods_[p].stream, periods_[p].init, {}};
      // The rate the sample entry states, else the one measured over the run.
      period.stream.bandwidth =
          bitRate_ > 0
              ? static_cast<uint64_t>(bitRate_)
              : Bandwidth(summary_.bytes, endedTicks_ + streamEnd_ - periodStart_, timescale_);
      period.stream.startsWithSap = allSegmentsStartWithIdr_;
      period.segments.assign(
          segmentTimes_.begin() + static_cast<std::ptrdiff_t>(periods_[p].firstSegment),
          segmentTimes_.begin() + static_cast<std::ptrdiff_t>(end));
      uint64_t ticks = 0;
      for (const SegmentEntry& segment : period.segments) ticks += segment.ticks;
      if (ticks > 0) {
        period.stream.frameRateNum = periods_[p].frames * timescale_;
        period.stream.frameRateDen = ticks;
      }
      // A Period follows on where the one before it ends.
      if (!periods.empty() && !period.segments.empty()) {
        const DashPeriod& before = periods.back();
        period.offset = before.offset + before.segments.back().start +
                        before.segments.back().ticks - period.segments.front().start;
      }
      periods.push_back(period);
    }
    const std::string manifest = DashManifest(periods, nullptr);
    if (config_.player) config_.segments->WriteFile("player.html", kPlayerHtml, kPlayerHtmlSize);
    config_.segments->WriteList("manifest.mpd", manifest, names);
    config_.segments->WriteList("index.m3u8", playlist, names);
  }

  DashStream Dash() const {
    DashStream stream;
    stream.timescale = timescale_;
    stream.codec = summary_.codec;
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
  void SetParameters(Lane& lane, const StreamInfo& info) {
    const auto set = [&lane](int32_t parameter, int64_t value) {
      if (Mp4MuxerSetParameter(lane.handles.muxer, parameter, value) < 0) {
        throw CliError("the muxer refused parameter " + std::to_string(parameter) + " = " +
                       std::to_string(value));
      }
    };
    // The library numbers the codecs as FFmpeg 5.1 does, whichever FFmpeg the tool runs on.
    if (info.videoCodecId == AV_CODEC_ID_HEVC) set(FRAGMUX_PARAM_VIDEO_CODEC, 173);
    if (info.videoCodecId == AV_CODEC_ID_AV1) set(FRAGMUX_PARAM_VIDEO_CODEC, 226);
    if (!frameUnits_) set(FRAGMUX_PARAM_TIMESCALE, info.timeBase.den);
    if (config_.liveStream) set(FRAGMUX_PARAM_INDEX, 0);
    set(FRAGMUX_PARAM_ZERO_START, 1);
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
      Mp4MuxerWriteDataPacket(lane->handles.muxer, &packet);
      CheckSink(*lane);
    }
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
      int32_t status = Mp4MuxerCloseFragmentAt(lane->handles.muxer, MuxerTime(nextDts));
      // Refused with nothing changed (a step of 2^31 ticks or more): the last frame then lasts
      // one frame period, as before.
      if (status == AVERROR(EINVAL)) status = Mp4MuxerCloseFragment(lane->handles.muxer);
      CheckSink(*lane, false);
      if (status < 0) {
        throw CliError("the muxer could not write fragment " + std::to_string(summary_.fragments) +
                       ": " + ErrorText(status));
      }
    }
    FinishFragment(endsSegment);
  }

  // Checks that a lane's fragment holds every frame given for it and passes it on; its decode
  // time and duration, in ticks.
  void TakeFragment(Lane& lane, uint64_t* start, uint64_t* ticks, bool endsSegment) {
    uint64_t samples = 0;
    const std::vector<uint8_t>& moof = lane.sink.moof();
    if (!ReadFragmentSamples(moof.data(), moof.size(), trexDuration_, &samples, ticks) ||
        !ReadFragmentStart(moof.data(), moof.size(), start)) {
      throw CliError("the muxer wrote a malformed fragment " + std::to_string(summary_.fragments));
    }
    if (samples != static_cast<uint64_t>(pending_)) {
      throw CliError("the muxer refused " +
                         std::to_string(pending_ - static_cast<int64_t>(samples)) + " of the " +
                         std::to_string(pending_) + " frames of fragment " +
                         std::to_string(summary_.fragments),
                     true);
    }
    lane.sink.ForgetMoof();
    if (endsSegment) {
      lane.sink.EndFragment();
    } else {
      lane.sink.EndPart();
    }
    CheckSink(lane, false);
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
  std::unique_ptr<Lane> lane_;      // feeds the segments, and the -o file unless fileLane_ does
  std::unique_ptr<Lane> fileLane_;  // the -o file once the segments took new parameter sets
  std::vector<Period> periods_;     // of the segments, one per init segment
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

std::string MediaPlaylist(const std::vector<std::string>& names, const std::vector<uint64_t>& ticks,
                          uint32_t timescale, bool independent,
                          const std::vector<std::string>& inits) {
  // Every EXTINF, rounded to the nearest second, must not exceed the target duration.
  uint64_t longest = 0;
  for (uint64_t t : ticks) longest = std::max(longest, t);
  const uint64_t target = TargetDurationSeconds(longest, timescale);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
  text += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (independent) text += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  text += "#EXT-X-MAP:URI=\"" + (inits.empty() ? std::string("init.mp4") : inits[0]) + "\"\n";
  for (size_t i = 0; i < names.size(); ++i) {
    // Segments under another init segment follow a discontinuity.
    if (i > 0 && i < inits.size() && inits[i] != inits[i - 1]) {
      text += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"" + inits[i] + "\"\n";
    }
    char line[64];
    std::snprintf(line, sizeof line, "#EXTINF:%.6f,\n", static_cast<double>(ticks[i]) / timescale);
    text += line;
    text += names[i] + "\n";
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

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
