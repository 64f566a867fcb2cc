#include "packager.h"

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

#include "box_reader.h"
#include "codec_string.h"
#include "dash_manifest.h"
#include "ffmpeg_error.h"
#include "fragmux.h"
#include "live_window.h"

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

  // The segment of the next fragment is written under this name.
  void NameNextSegment(const std::string& name) { nextSegment_ = name; }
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

class Run {
 public:
  Run(FrameSource& source, const PackagerConfig& config)
      : source_(source), config_(config), sink_(config.file, config.segments, config.live) {}

  PackageSummary Go() {
    StartMuxer();
    // A live run that loses its source still ends its playlist with the frames it has.
    std::exception_ptr sourceError;
    try {
      ReadFrames();
    } catch (const CliError&) {
      if (!config_.live) throw;
      sourceError = std::current_exception();
      config_.console->ClearProgress();
    }
    if (summary_.frames == 0 && sourceError) std::rethrow_exception(sourceError);
    if (Interrupted() && !config_.liveStream) throw CliError("interrupted");
    if (summary_.frames == 0) throw CliError("the input has no frames to write");

    Mp4MuxerEndWrite(handles_.muxer);
    CheckSink();
    FinishTrailer();
    NoteSegmentsBetweenKeyFrames();
    summary_.bytes = sink_.bytes();
    // The timeline, from the first frame to the end of the last: gaps included.
    summary_.seconds = static_cast<double>(streamEnd_ - streamStart_) / timescale_;

    if (config_.live) config_.live->End();
    if (sourceError) std::rethrow_exception(sourceError);
    Commit();
    return summary_;
  }

 private:
  void StartMuxer() {
    const StreamInfo& info = source_.info();
    summary_.codec = CodecString(info.extradata.data(), info.extradata.size());
    frameUnits_ = info.frameUnits;

    if (!CustomIoFactoryCreate(&handles_.factory, &CreateIo, &ReleaseIo)) {
      throw CliError("out of memory");
    }
    Mp4MuxerParams params{};
    params.ioFactory = handles_.factory;
    params.extradata = info.extradata.data();
    params.extradataSize = static_cast<int32_t>(info.extradata.size());
    params.codecId = AV_CODEC_ID_H264;
    params.frameRateNum = info.rate.num;
    params.frameRateDen = info.rate.den;
    params.width = info.width;
    params.height = info.height;
    creatingSink = &sink_;
    Mp4MuxerCreate(&handles_.muxer, &params);
    creatingSink = nullptr;
    if (!handles_.muxer) throw CliError("cannot create the muxer");
    SetParameters(info);

    Mp4MuxerWriteHeader(handles_.muxer, &params);
    CheckSink();
    const std::vector<uint8_t>& init = sink_.init();
    if (init.empty() || !ReadTrackTiming(init.data(), init.size(), &timescale_, &trexDuration_)) {
      throw CliError("the muxer could not write the stream header", true);
    }
    if (config_.segments) config_.segments->WriteFile("init.mp4", init.data(), init.size());
    if (config_.live) config_.live->WriteInit(init.data(), init.size(), Dash(), RuleTarget());
    sink_.NameNextSegment(SegmentName(0));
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

  // The static playlist and manifest of --segments, then every output put in place.
  void Commit() {
    if (config_.segments) {
      // A segment lasts until the next one starts, so that the durations add up to the
      // timeline and players step over a gap in the timestamps instead of stalling at it.
      for (size_t i = 0; i + 1 < segmentTimes_.size(); ++i) {
        segmentTimes_[i].ticks = segmentTimes_[i + 1].start - segmentTimes_[i].start;
      }
      std::vector<uint64_t> ticks;
      for (const SegmentEntry& entry : segmentTimes_) ticks.push_back(entry.ticks);
      const std::string playlist =
          MediaPlaylist(summary_.segmentNames, ticks, timescale_, allSegmentsStartWithIdr_);
      DashStream stream = Dash();
      stream.bandwidth = Bandwidth(summary_.bytes, streamEnd_ - streamStart_, timescale_);
      stream.startsWithSap = allSegmentsStartWithIdr_;
      const std::string manifest = DashManifest(stream, segmentTimes_, nullptr);
      std::vector<std::string> names{"init.mp4"};
      names.insert(names.end(), summary_.segmentNames.begin(), summary_.segmentNames.end());
      if (config_.player) config_.segments->WriteFile("player.html", kPlayerHtml, kPlayerHtmlSize);
      config_.segments->WriteList("manifest.mpd", manifest, names);
      config_.segments->WriteList("index.m3u8", playlist, names);
    }
    // The muxer is done with the file before it is renamed.
    Mp4MuxerRelease(&handles_.muxer);
    if (config_.segments) config_.segments->Settle();
    if (config_.file) config_.file->Commit();
    if (config_.segments) config_.segments->Finish();
  }

  void ReadFrames() {
    const StreamInfo& info = source_.info();
    SourceFrame frame;
    while (source_.Next(&frame)) {
      if (Interrupted() && !config_.liveStream) throw CliError("interrupted");
      const int64_t arrivalMs = WallClockMs();
      if (frame.idr && summary_.frames > 0) laterIdr_ = true;
      // The frame that closes a fragment tells when its first frame was due, too.
      if (pending_ > 0) NoteArrival(frame.dts, arrivalMs);
      if (pending_ > 0 && (StartsFragment(frame) || OverTarget(frame))) CloseFragment();
      if (pending_ > 0 && frame.discontinuity) fragmentDiscontinuity_ = true;
      if (pending_ == 0) {
        StartFragment(frame);
        fragmentArrivalMs_ = arrivalMs;
      }
      NoteArrival(frame.dts, arrivalMs);
      WriteFrame(frame);
      ++pending_;
      ++summary_.frames;
      if (config_.rule.kind == FragmentRule::kFrames && pending_ == config_.rule.value) {
        CloseFragment();
      } else if (frame.nextIdr && config_.rule.kind != FragmentRule::kFrames &&
                 LongEnough(frame.nextDts)) {
        // The IDR picture that ends this fragment has begun to arrive: the fragment is whole.
        NoteArrival(frame.nextDts, WallClockMs());
        CloseFragment();
      }
      const double seconds = static_cast<double>(frame.dts - firstDts_) * info.tickSeconds();
      config_.console->Progress(summary_.frames, seconds, info.durationSeconds);
    }
    config_.console->ClearProgress();
  }

  DashStream Dash() const {
    DashStream stream;
    stream.timescale = timescale_;
    stream.codec = summary_.codec;
    stream.width = source_.info().width;
    stream.height = source_.info().height;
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

  // Live: whether the fragment with this frame would last longer than the playlist's fixed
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
      config_.console->Note(SegmentName(summary_.fragments) + " is cut between key frames, at" +
                            " frame " + std::to_string(summary_.frames) +
                            ": the source's key frames are further apart than the target" +
                            " duration of " + std::to_string(target) + " s");
    }
    return over;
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

  void StartFragment(const SourceFrame& frame) {
    if (summary_.frames == 0) firstDts_ = frame.dts;
    fragmentStartDts_ = frame.dts;
    fragmentDiscontinuity_ = frame.discontinuity;
    fragmentStartsIdr_ = frame.idr;
    if (config_.segments && !frame.key) {
      if (betweenKeys_++ == 0) firstBetweenKeys_ = summary_.fragments;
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
    if ((!config_.segments && !config_.live) || summary_.fragments == 0 || noteShort_) return;
    const uint64_t ticks = start - previousStart_;
    if (ticks * 10 >= timescale_) return;
    noteShort_ = true;
    char note[320];
    std::snprintf(note, sizeof note,
                  "%s lasts %.0f ms: HLS players handle segments under 100 ms badly (hls.js takes"
                  " them for overlaps and stalls); use a --fragment rule of 100 ms or more (pieces"
                  " this small are what low-latency HLS parts are for, which fragmux does not"
                  " write)",
                  SegmentName(summary_.fragments - 1).c_str(),
                  static_cast<double>(ticks) * 1000 / timescale_);
    config_.console->Note(note);
  }

  // The input's own timestamps go through unchanged, in its time base (a source counting frames
  // of its rate uses the library's frame units). The first frame is shown at 0 even with
  // B-frames, and the picture's aspect ratio and rotation are kept.
  void SetParameters(const StreamInfo& info) {
    const auto set = [this](int32_t parameter, int64_t value) {
      if (Mp4MuxerSetParameter(handles_.muxer, parameter, value) < 0) {
        throw CliError("the muxer refused parameter " + std::to_string(parameter) + " = " +
                       std::to_string(value));
      }
    };
    if (!frameUnits_) set(FRAGMUX_PARAM_TIMESCALE, info.timeBase.den);
    if (config_.liveStream) set(FRAGMUX_PARAM_INDEX, 0);
    set(FRAGMUX_PARAM_ZERO_START, 1);
    if (info.sar.num > 0 && info.sar.den > 0) {
      set(FRAGMUX_PARAM_SAR_NUM, info.sar.num);
      set(FRAGMUX_PARAM_SAR_DEN, info.sar.den);
    }
    if (info.rotation != 0) set(FRAGMUX_PARAM_ROTATION, info.rotation);
  }

  void WriteFrame(const SourceFrame& frame) {
    Mp4MuxerPacket packet{};
    packet.data = frame.data;
    packet.size = frame.size;
    const int64_t scale = frameUnits_ ? 1 : source_.info().timeBase.num;
    packet.pts = frame.pts * scale;
    packet.dts = frame.dts * scale;
    packet.isKeyFrame = frame.key ? 1 : 0;
    Mp4MuxerWriteDataPacket(handles_.muxer, &packet);
    CheckSink();
  }

  // Failures of the host's own side, seen in the write callback. The library reports them
  // too, with its own message, except in Mp4MuxerCloseFragment().
  void CheckSink(bool libraryReports = true) {
    if (!sink_.failed()) return;
    if (Interrupted()) throw CliError("interrupted", libraryReports);
    if (sink_.fileError()) {
      throw CliError(
          "cannot write '" + config_.file->path() + "': " + std::strerror(sink_.fileError()),
          libraryReports);
    }
    if (sink_.outOfMemory()) throw CliError("out of memory", libraryReports);
    try {
      std::rethrow_exception(sink_.error());
    } catch (const CliError& error) {
      throw CliError(error.what(), libraryReports);
    }
  }

  void CloseFragment() {
    const int32_t status = Mp4MuxerCloseFragment(handles_.muxer);
    CheckSink(false);
    if (status < 0) {
      throw CliError("the muxer could not write fragment " + std::to_string(summary_.fragments) +
                     ": " + ErrorText(status));
    }
    FinishFragment();
  }

  // Checks that the fragment holds every frame given for it, and ends its segment.
  void FinishFragment() {
    uint64_t samples = 0;
    uint64_t ticks = 0;
    const std::vector<uint8_t>& moof = sink_.moof();
    if (!ReadFragmentSamples(moof.data(), moof.size(), trexDuration_, &samples, &ticks)) {
      throw CliError("the muxer wrote a malformed fragment " + std::to_string(summary_.fragments));
    }
    if (samples != static_cast<uint64_t>(pending_)) {
      throw CliError("the muxer refused " +
                         std::to_string(pending_ - static_cast<int64_t>(samples)) + " of the " +
                         std::to_string(pending_) + " frames of fragment " +
                         std::to_string(summary_.fragments),
                     true);
    }
    uint64_t start = 0;
    if (!ReadFragmentStart(moof.data(), moof.size(), &start)) {
      throw CliError("the muxer wrote a malformed fragment " + std::to_string(summary_.fragments));
    }
    if (summary_.fragments == 0) streamStart_ = start;
    streamEnd_ = start + ticks;
    CheckSegmentLength(start);
    previousStart_ = start;
    sink_.ForgetMoof();
    sink_.EndFragment();
    CheckSink(false);
    if (config_.live && !fragmentStartsIdr_) config_.live->ClaimNoSap();
    if (config_.live) {
      config_.live->EndSegment(start, ticks, fragmentArrivalMs_, fragmentDiscontinuity_);
    }
    if (config_.segments) {
      summary_.segmentNames.push_back(SegmentName(summary_.fragments));
      SegmentEntry entry;
      entry.sequence = summary_.fragments;
      entry.start = start;
      entry.ticks = ticks;
      segmentTimes_.push_back(entry);
    }
    allSegmentsStartWithIdr_ = allSegmentsStartWithIdr_ && fragmentStartsIdr_;
    ++summary_.fragments;
    sink_.NameNextSegment(SegmentName(summary_.fragments));
    pending_ = 0;
  }

  // The trailer's bytes are the last fragment (when frames were pending) and the mfra index
  // (none in a live stream).
  void FinishTrailer() {
    if (!sink_.sawIndex() && !config_.liveStream) {
      throw CliError("the muxer could not end the stream", true);
    }
    if (pending_ > 0 || !sink_.moof().empty()) FinishFragment();
  }

  FrameSource& source_;
  const PackagerConfig& config_;
  Sink sink_;
  MuxerHandles handles_;
  PackageSummary summary_;
  bool frameUnits_ = true;
  uint32_t timescale_ = 0;
  uint32_t trexDuration_ = 0;
  int64_t pending_ = 0;
  int64_t firstDts_ = 0;
  int64_t fragmentStartDts_ = 0;
  bool fragmentStartsIdr_ = true;
  // The fragment's first frame, or one after it, follows a step of the source's clock.
  bool fragmentDiscontinuity_ = false;
  bool allSegmentsStartWithIdr_ = true;
  bool laterIdr_ = false;
  bool noteNotIdr_ = false;
  int64_t betweenKeys_ = 0;  // segments that start between key frames
  int64_t firstBetweenKeys_ = 0;
  bool noteShort_ = false;
  uint64_t previousStart_ = 0;              // decode time of the last fragment ended
  uint64_t streamStart_ = 0;                // decode time of the first fragment, in track ticks
  uint64_t streamEnd_ = 0;                  // where the last fragment's durations end
  int64_t fragmentArrivalMs_ = 0;           // wall clock when the fragment's first frame was due
  std::vector<SegmentEntry> segmentTimes_;  // for the static manifest
};

}  // namespace

std::string MediaPlaylist(const std::vector<std::string>& names, const std::vector<uint64_t>& ticks,
                          uint32_t timescale, bool independent) {
  // Every EXTINF, rounded to the nearest second, must not exceed the target duration.
  uint64_t longest = 0;
  for (uint64_t t : ticks) longest = std::max(longest, t);
  const uint64_t target = TargetDurationSeconds(longest, timescale);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
  text += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (independent) text += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  text += "#EXT-X-MAP:URI=\"init.mp4\"\n";
  for (size_t i = 0; i < names.size(); ++i) {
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
