#include "packager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/error.h>
}

#include "box_reader.h"
#include "codec_string.h"
#include "dash_manifest.h"
#include "ffmpeg_error.h"
#include "fragmux.h"

extern const unsigned char kPlayerHtml[];
extern const std::size_t kPlayerHtmlSize;

namespace fragmux_cli {
namespace {

// Everything the write callback needs; parked in the IO handle's host value slot.
struct Sink {
  std::vector<uint8_t> chunk;  // bytes since the last muxer call ended
  FileOutput* file = nullptr;
  int fileError = 0;  // errno of a failed write to the -o file
  bool outOfMemory = false;
  uint64_t bytes = 0;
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
  if (sink->fileError) return AVERROR(sink->fileError);
  try {
    sink->chunk.insert(sink->chunk.end(), buf, buf + size);
  } catch (...) {
    sink->outOfMemory = true;
    return AVERROR(ENOMEM);
  }
  if (sink->file) {
    sink->fileError = sink->file->Write(buf, static_cast<size_t>(size));
    if (sink->fileError) return AVERROR(sink->fileError);
  }
  sink->bytes += static_cast<uint64_t>(size);
  return size;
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

class ProgressLine {
 public:
  // The first update shows at once, the rest at most four times a second.
  explicit ProgressLine(bool enabled)
      : enabled_(enabled), start_(Clock::now()), last_(start_ - std::chrono::seconds(1)) {}
  ~ProgressLine() { Clear(); }

  void Update(int64_t frames, double seconds) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double wall = std::chrono::duration<double>(now - start_).count();
    char line[128];
    const int length =
        std::snprintf(line, sizeof line, "\rfragmux: %" PRId64 " frames, %.1f s of media, %.1fx",
                      frames, seconds, wall > 0 ? seconds / wall : 0.0);
    if (length > 0) {
      width_ = std::max(width_, length);
      std::fprintf(stderr, "%-*s", width_, line);
      std::fflush(stderr);
      shown_ = true;
    }
  }

  void Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", width_, "");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  int width_ = 0;
  Clock::time_point start_;
  Clock::time_point last_;
};

class Run {
 public:
  Run(FrameSource& source, const PackagerConfig& config)
      : source_(source), config_(config), progress_(config.progress) {}

  PackageSummary Go() {
    const StreamInfo& info = source_.info();
    summary_.codec = CodecString(info.extradata.data(), info.extradata.size());
    sink_.file = config_.file;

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
    // A live stream has no end to index: without the index the muxer keeps nothing per
    // fragment.
    if (config_.liveStream && Mp4MuxerSetParameter(handles_.muxer, FRAGMUX_PARAM_INDEX, 0) != 0) {
      throw CliError("the muxer refused to leave out the index");
    }

    Mp4MuxerWriteHeader(handles_.muxer, &params);
    CheckSink();
    if (sink_.chunk.empty() ||
        !ReadTrackTiming(sink_.chunk.data(), sink_.chunk.size(), &timescale_, &trexDuration_)) {
      throw CliError("the muxer could not write the stream header", true);
    }
    if (config_.segments) {
      config_.segments->WriteFile("init.mp4", sink_.chunk.data(), sink_.chunk.size());
    }
    if (config_.live) config_.live->WriteInit(sink_.chunk.data(), sink_.chunk.size(), Dash());
    sink_.chunk.clear();

    const FragmentRule& rule = config_.rule;
    const Rate rate = info.rate;
    SourceFrame frame;
    while (source_.Next(&frame)) {
      const int64_t arrivalMs = WallClockMs();
      if (Interrupted() && !config_.liveStream) throw CliError("interrupted");
      // The frame that closes a fragment tells when its first frame was due, too.
      if (pending_ > 0) NoteArrival(frame.dts, arrivalMs);
      if (pending_ > 0 && frame.key) {
        const bool byTime = rule.kind == FragmentRule::kMillis &&
                            (frame.dts - fragmentStart_) * 1000 * rate.den >= rule.value * rate.num;
        if (rule.kind == FragmentRule::kKeyFrame || byTime) CloseFragment();
      }
      if (pending_ == 0) {
        fragmentStart_ = frame.dts;
        fragmentStartsKey_ = frame.key;
        fragmentArrivalMs_ = arrivalMs;
      }
      NoteArrival(frame.dts, arrivalMs);
      Mp4MuxerPacket packet{};
      packet.data = frame.data;
      packet.size = frame.size;
      packet.pts = frame.pts;
      packet.dts = frame.dts;
      packet.isKeyFrame = frame.key ? 1 : 0;
      Mp4MuxerWriteDataPacket(handles_.muxer, &packet);
      CheckSink();
      ++pending_;
      ++summary_.frames;
      if (rule.kind == FragmentRule::kFrames && pending_ == rule.value) CloseFragment();
      progress_.Update(summary_.frames, static_cast<double>(summary_.frames) * rate.den / rate.num);
    }
    progress_.Clear();

    Mp4MuxerEndWrite(handles_.muxer);
    CheckSink();
    FinishTrailer();
    summary_.bytes = sink_.bytes;
    summary_.seconds = static_cast<double>(totalTicks_) / timescale_;

    if (config_.live) config_.live->End();
    if (config_.segments) {
      const std::string playlist =
          MediaPlaylist(summary_.segmentNames, segmentTicks_, timescale_, allSegmentsStartWithKey_);
      DashStream stream = Dash();
      stream.bandwidth = Bandwidth(summary_.bytes, totalTicks_, timescale_);
      const std::string manifest = DashManifest(stream, segmentTimes_, nullptr);
      config_.segments->WriteFile("player.html", kPlayerHtml, kPlayerHtmlSize);
      config_.segments->WriteFile("manifest.mpd", reinterpret_cast<const uint8_t*>(manifest.data()),
                                  manifest.size());
      config_.segments->WriteFile("index.m3u8", reinterpret_cast<const uint8_t*>(playlist.data()),
                                  playlist.size());
    }
    // The muxer is done with the file before it is renamed.
    Mp4MuxerRelease(&handles_.muxer);
    if (config_.file) config_.file->Commit();
    if (config_.segments) {
      std::vector<std::string> names{"init.mp4"};
      names.insert(names.end(), summary_.segmentNames.begin(), summary_.segmentNames.end());
      names.push_back("player.html");
      names.push_back("manifest.mpd");
      config_.segments->Commit(names, "index.m3u8");
    }
    return summary_;
  }

  void ClearProgress() { progress_.Clear(); }

 private:
  DashStream Dash() const {
    DashStream stream;
    stream.timescale = timescale_;
    stream.codec = summary_.codec;
    stream.width = source_.info().width;
    stream.height = source_.info().height;
    return stream;
  }

  // Failures of the host's own side, seen in the write callback. The library reports them
  // too, with its own message, except in Mp4MuxerCloseFragment().
  void CheckSink(bool libraryReports = true) {
    if (sink_.fileError) {
      const std::string name = config_.file->isStdout() ? std::string("to standard output")
                                                        : "'" + config_.file->path() + "'";
      throw CliError("cannot write " + name + ": " + std::strerror(sink_.fileError),
                     libraryReports);
    }
    if (sink_.outOfMemory) throw CliError("out of memory", libraryReports);
  }

  void CloseFragment() {
    const int32_t status = Mp4MuxerCloseFragment(handles_.muxer);
    CheckSink(false);
    if (status < 0) {
      throw CliError("the muxer could not write fragment " + std::to_string(summary_.fragments) +
                     ": " + ErrorText(status));
    }
    FinishFragment(sink_.chunk.data(), sink_.chunk.size());
    sink_.chunk.clear();
    // Each fragment reaches a reader of standard output as soon as it is made.
    if (config_.file && config_.file->isStdout()) {
      const int code = config_.file->Flush();
      if (code != 0)
        throw CliError(std::string("cannot write to standard output: ") + std::strerror(code));
    }
  }

  // The wall-clock time of a fragment's first frame: the earliest time it could have arrived,
  // given when each of its frames and the next fragment's first frame did arrive. A reader
  // hands out the frames it read while probing the stream all at once, late; the frames after
  // them arrive on time.
  void NoteArrival(int64_t dts, int64_t arrivalMs) {
    const Rate rate = source_.info().rate;
    const int64_t sinceFirstMs = (dts - fragmentStart_) * 1000 * rate.den / rate.num;
    fragmentArrivalMs_ = std::min(fragmentArrivalMs_, arrivalMs - sinceFirstMs);
  }

  // Checks that the fragment holds every frame given for it, and stores it as a segment.
  void FinishFragment(const uint8_t* data, size_t size) {
    uint64_t samples = 0;
    uint64_t ticks = 0;
    if (!ReadFragmentSamples(data, size, trexDuration_, &samples, &ticks)) {
      throw CliError("the muxer wrote a malformed fragment " + std::to_string(summary_.fragments));
    }
    if (samples != static_cast<uint64_t>(pending_)) {
      throw CliError("the muxer refused " +
                         std::to_string(pending_ - static_cast<int64_t>(samples)) + " of the " +
                         std::to_string(pending_) + " frames of fragment " +
                         std::to_string(summary_.fragments),
                     true);
    }
    if (config_.segments || config_.live) {
      uint64_t start = 0;
      if (!ReadFragmentStart(data, size, &start)) {
        throw CliError("the muxer wrote a malformed fragment " +
                       std::to_string(summary_.fragments));
      }
      if (config_.live) config_.live->AddSegment(data, size, start, ticks, fragmentArrivalMs_);
      if (config_.segments) {
        const std::string name = SegmentName(summary_.fragments);
        config_.segments->WriteFile(name, data, size);
        summary_.segmentNames.push_back(name);
        segmentTicks_.push_back(ticks);
        SegmentEntry entry;
        entry.sequence = summary_.fragments;
        entry.start = start;
        entry.ticks = ticks;
        entry.bytes = size;
        segmentTimes_.push_back(entry);
      }
    }
    allSegmentsStartWithKey_ = allSegmentsStartWithKey_ && fragmentStartsKey_;
    totalTicks_ += ticks;
    ++summary_.fragments;
    pending_ = 0;
  }

  // The trailer's bytes are the last fragment (when frames were pending) and the mfra index,
  // which stays out of the segments: it indexes the whole file, not a segment.
  void FinishTrailer() {
    std::vector<BoxSpan> boxes;
    const std::vector<uint8_t>& chunk = sink_.chunk;
    if (!SplitBoxes(chunk.data(), chunk.size(), &boxes) ||
        (!config_.liveStream && (boxes.empty() || boxes.back().type != "mfra"))) {
      throw CliError("the muxer could not end the stream", true);
    }
    const size_t fragmentBytes = config_.liveStream ? chunk.size() : boxes.back().offset;
    if (pending_ > 0 || fragmentBytes > 0) FinishFragment(chunk.data(), fragmentBytes);
    sink_.chunk.clear();
  }

  FrameSource& source_;
  const PackagerConfig& config_;
  ProgressLine progress_;
  Sink sink_;
  MuxerHandles handles_;
  PackageSummary summary_;
  uint32_t timescale_ = 0;
  uint32_t trexDuration_ = 0;
  int64_t pending_ = 0;
  int64_t fragmentStart_ = 0;
  bool fragmentStartsKey_ = true;
  bool allSegmentsStartWithKey_ = true;
  uint64_t totalTicks_ = 0;
  int64_t fragmentArrivalMs_ = 0;  // wall clock when the fragment's first frame arrived
  std::vector<uint64_t> segmentTicks_;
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
    run.ClearProgress();
    throw;
  }
}

}  // namespace fragmux_cli
