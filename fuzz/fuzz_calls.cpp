// libFuzzer target: the input bytes choose a sequence of interface calls (creation records with
// any rates, sizes and codec configuration, headers, packets with any sizes, timestamps, key
// marks and payloads, fragment closes, ends, releases, parameters with any values, calls out of
// order, audio tracks and frames, a write callback that fails after a chosen byte count or
// calls its own muxer) into an
// in-memory sink. The process must never crash, hang, leak or trip a sanitizer; a call from
// inside the callback must be refused; a run that a host may expect to succeed must give ftyp,
// moov, (moof, mdat)*, mfra (no mfra without the index) with right box sizes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fragmux.h"
#include "support/bmff.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// A real configuration (320x240 High profile from libx264) in both forms the host may use.
const uint8_t kAvcC[] = {0x01, 0x64, 0x00, 0x0d, 0xff, 0xe1, 0x00, 0x17, 0x67, 0x64, 0x00,
                         0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00, 0x00, 0x03,
                         0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8a, 0x15, 0x50, 0x01, 0x00,
                         0x04, 0x68, 0xef, 0x0f, 0xcb, 0xfd, 0xf8, 0xf8, 0x00};
const uint8_t kAnnexB[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f,
                           0xd8, 0x08, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x19, 0x07,
                           0x8a, 0x15, 0x50, 0x00, 0x00, 0x00, 0x01, 0x68, 0xef, 0x0f, 0xcb};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  size_t left() const { return size_ - pos_; }
  uint8_t U8() { return empty() ? 0 : data_[pos_++]; }
  uint64_t U(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | U8();
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(U(4))); }
  int64_t I64() { return static_cast<int64_t>(U(8)); }
  const uint8_t* Take(size_t n) {
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// FRAGMUX_FUZZ_LOG set: FFmpeg's log and a trace of the calls, to read a crash.
bool g_trace = false;
#define TRACE(...) (g_trace ? std::fprintf(stderr, __VA_ARGS__) : 0)

void Abort(const char* what) {
  std::fprintf(stderr, "fuzz_calls: %s\n", what);
  std::abort();
}

struct Sink {
  std::vector<uint8_t> bytes;
  int64_t failAt = -1;  // accept this many bytes in all, then fail
  bool failed = false;
  int pieceTooLarge = 0;
  Mp4Muxer** muxer = nullptr;  // the host's variable
  int64_t callInAt = -1;       // at this byte the callback calls its own muxer
  int callIn = 0;              // which call
};
Sink* g_sink = nullptr;

// A call on the muxer from inside its own write callback: refused, and it changes nothing.
void CallIn(Sink* sink) {
  static const uint8_t kFrame[] = {0, 0, 0, 2, 0x65, 0x88};
  Mp4Muxer* muxer = *sink->muxer;
  Mp4MuxerParams params{};
  params.frameRateNum = 25;
  params.frameRateDen = 1;
  const Mp4MuxerPacket packet = {kFrame, sizeof kFrame, 1 << 20, 1 << 20, 1};
  TRACE("call in %d\n", sink->callIn);
  switch (sink->callIn) {
    case 0:
      Mp4MuxerWriteHeader(muxer, &params);
      break;
    case 1:
      Mp4MuxerWriteDataPacket(muxer, &packet);
      break;
    case 2:
      if (Mp4MuxerCloseFragment(muxer) != -22) Abort("a close from inside the callback ran");
      break;
    case 3:
      Mp4MuxerEndWrite(muxer);
      break;
    case 4:
      Mp4MuxerRelease(sink->muxer);
      if (*sink->muxer != muxer) Abort("a release from inside the callback ran");
      break;
    default:
      if (Mp4MuxerSetParameter(muxer, FRAGMUX_PARAM_INDEX, 1) != -22) {
        Abort("a parameter from inside the callback was taken");
      }
      break;
  }
}

int SinkWrite(void* opaque, uint8_t* buf, int size) {
  Sink* sink = g_sink;
  if (!opaque || size < 1 || size > 4096) sink->pieceTooLarge++;
  if (sink->callInAt >= 0 && static_cast<int64_t>(sink->bytes.size()) + size > sink->callInAt) {
    sink->callInAt = -1;
    CallIn(sink);
  }
  if (sink->failAt >= 0 && static_cast<int64_t>(sink->bytes.size()) + size > sink->failAt) {
    sink->failed = true;
    return -5;  // AVERROR(EIO)
  }
  sink->bytes.insert(sink->bytes.end(), buf, buf + size);
  return size;
}
void SinkCreate(CustomIO** slot) { CustomIOCreate(nullptr, slot, 1, &SinkWrite); }
void SinkRelease(CustomIO** slot) { CustomIORelease(slot); }

int32_t Rate(Input& in, bool* positive) {
  static const int32_t kRates[] = {25,
                                   30,
                                   1,
                                   0,
                                   -1,
                                   1001,
                                   30000,
                                   60,
                                   1 << 30,
                                   std::numeric_limits<int32_t>::max(),
                                   std::numeric_limits<int32_t>::min()};
  const uint8_t choice = in.U8();
  const int32_t rate = choice < sizeof kRates / sizeof kRates[0] ? kRates[choice] : in.I32();
  if (rate <= 0) *positive = false;
  return rate;
}

// The host's arithmetic wraps here; only the library must not misbehave on what comes out.
int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t Timestamp(Input& in, int64_t next) {
  switch (in.U8() % 8) {
    case 0:
      return std::numeric_limits<int64_t>::min();  // AV_NOPTS_VALUE
    case 1:
      return std::numeric_limits<int64_t>::max();
    case 2:
      return in.I64();
    case 3:
      return Add(next, -static_cast<int8_t>(in.U8()));
    default:
      return next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // FFmpeg's own log only when asked for, to read a crash.
  g_trace = std::getenv("FRAGMUX_FUZZ_LOG") != nullptr;
  if (!g_trace) av_log_set_level(AV_LOG_QUIET);
  return 0;
}

// The audio calls: a track (one of each codec's good configurations, or any bytes for any
// codec id), or a frame with any payload and timestamps.
void AudioCall(Input& in, Mp4Muxer* muxer, bool* valid) {
  static const uint8_t kAsc[] = {0x11, 0x90};
  static const uint8_t kOpusHead[19] = {'O',  'p', 'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                                        0x38, 1,   0x80, 0xbb, 0,   0,   0,   0,   0};
  static const uint8_t kStreamInfo[34] = {0x10, 0, 0x10, 0,    0,    0,    0,
                                          0,    0, 0,    0x0b, 0xb8, 0x02, 0xf0};
  static std::vector<uint8_t> bytes;
  const uint8_t choice = in.U8();
  if (choice % 2 == 0) {
    Mp4MuxerAudioParams audio{};
    const int codecs[4] = {86018, 86076, 86017, 86028};
    audio.codecId = codecs[(choice >> 1) % 4];
    audio.sampleRate = 48000;
    audio.channels = 2;
    if ((choice >> 3) % 4 == 0) {
      const size_t n = in.U8() % (in.left() + 1);
      const uint8_t* p = in.Take(n);
      bytes.assign(p, p + n);
      audio.extradata = bytes.data();
      audio.extradataSize = static_cast<int32_t>(n);
      audio.codecId = (choice >> 5) ? audio.codecId : in.I32();
      audio.sampleRate = in.I32();
      audio.channels = in.I32();
      audio.timescale = in.U8() % 2 ? audio.sampleRate : in.I32();
    } else if (audio.codecId == 86018) {
      audio.extradata = kAsc, audio.extradataSize = sizeof kAsc;
    } else if (audio.codecId == 86076) {
      audio.extradata = kOpusHead, audio.extradataSize = sizeof kOpusHead;
    } else if (audio.codecId == 86028) {
      audio.extradata = kStreamInfo, audio.extradataSize = sizeof kStreamInfo;
    }
    const int32_t status = Mp4MuxerAddAudioTrack(muxer, (choice >> 7) ? nullptr : &audio);
    TRACE("audio track codec %d -> %d\n", audio.codecId, status);
    if (status != 0 && status != -22 && status != -12) Abort("an audio track gave another code");
    return;
  }
  const size_t n = static_cast<size_t>(in.U(2)) % (in.left() + 1);
  const uint8_t* p = in.Take(n);
  bytes.assign(p, p + n);
  Mp4MuxerPacket packet{};
  packet.data = bytes.data();
  packet.size = static_cast<int32_t>(n);
  packet.dts = in.I64() >> (in.U8() % 64);
  packet.pts = (choice & 2) ? packet.dts : in.I64() >> (in.U8() % 64);
  TRACE("audio frame size %d pts %lld dts %lld\n", packet.size, static_cast<long long>(packet.pts),
        static_cast<long long>(packet.dts));
  Mp4MuxerWriteAudioPacket(muxer, &packet);
  (void)valid;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Sink sink;
  g_sink = &sink;
  // Whether the host kept every rule so far: then the output must be a whole stream.
  bool valid = true;

  CustomIoFactory* factory = nullptr;
  CustomIoFactoryCreate(&factory, &SinkCreate, &SinkRelease);
  Mp4MuxerParams params{};
  params.ioFactory = factory;
  std::vector<uint8_t> extradata;
  int framing = 0;  // how the configuration frames packets: 4-byte lengths (4), start codes (1)
  switch (in.U8() % 5) {
    case 0:
      params.extradata = kAvcC;
      params.extradataSize = sizeof kAvcC;
      framing = 4;
      break;
    case 1:
      params.extradata = kAnnexB;
      params.extradataSize = sizeof kAnnexB;
      framing = 1;
      break;
    case 2: {
      const size_t n = in.U8() % (in.left() + 1);
      const uint8_t* p = in.Take(n);
      extradata.assign(p, p + n);
      params.extradata = extradata.data();
      params.extradataSize = static_cast<int32_t>(n);
      valid = false;  // FFmpeg may refuse a configuration it cannot read
      break;
    }
    case 3:
      params.extradata = nullptr;
      params.extradataSize = 0;
      valid = false;
      break;
    default:
      params.extradata = nullptr;
      params.extradataSize = in.I32();
      valid = false;
      break;
  }
  params.codecId = in.U8() % 2 ? in.I32() : 27;
  params.frameRateNum = Rate(in, &valid);
  params.frameRateDen = Rate(in, &valid);
  params.width = in.U8() % 2 ? in.I32() : 320;
  params.height = in.U8() % 2 ? in.I32() : 240;

  TRACE("create extradata %d codec %d rate %d/%d size %dx%d\n", params.extradataSize,
        params.codecId, params.frameRateNum, params.frameRateDen, params.width, params.height);
  Mp4Muxer* muxer = nullptr;
  sink.muxer = &muxer;
  if (Mp4MuxerCreate(&muxer, &params) != muxer) Abort("create returned another handle");
  if (!muxer) Abort("create failed with a factory");
  if (!sink.bytes.empty()) Abort("create wrote bytes");

  bool headerDone = false, ended = false, index = true;
  int64_t nextDts = 0;
  std::vector<uint8_t> payload;
  while (!in.empty()) {
    switch (in.U8() % 10) {
      case 0: {  // header, with this record, none, or one with other rates
        Mp4MuxerParams header = params;
        const uint8_t choice = in.U8() % 3;
        if (choice == 2) {
          header.frameRateNum = Rate(in, &valid);
          header.frameRateDen = Rate(in, &valid);
        }
        const size_t before = sink.bytes.size();
        TRACE("header %d rate %d/%d\n", choice, header.frameRateNum, header.frameRateDen);
        Mp4MuxerWriteHeader(muxer, choice == 1 ? nullptr : &header);
        if (muxer && !headerDone && sink.bytes.size() > before) headerDone = true;
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4: {  // a packet
        const uint8_t shape = in.U8();
        const size_t n = static_cast<size_t>(in.U(2)) % (in.left() + 1);
        const uint8_t* p = in.Take(n);
        payload.assign(p, p + n);
        // A payload with an odd first byte gets the configuration's framing, so that mutated
        // packets still reach FFmpeg; the others come as they are (seeds start with a 0).
        if (n >= 5 && (payload[0] & 1) && framing) {
          const uint32_t length = static_cast<uint32_t>(n - 4);
          const uint8_t prefix[2][4] = {
              {0, 0, 0, 1},
              {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}};
          std::copy(prefix[framing == 4], prefix[framing == 4] + 4, payload.begin());
        }
        Mp4MuxerPacket packet{};
        packet.data = payload.data();
        packet.size = static_cast<int32_t>(n);
        if (shape & 1) {  // a record the library must refuse
          if (shape & 2)
            packet.data = nullptr, packet.size = n ? 1 : 7;
          else
            packet.size = -1 - static_cast<int32_t>(n);
        }
        packet.dts = Timestamp(in, nextDts);
        packet.pts = (shape & 4) ? Add(packet.dts, shape >> 5) : Timestamp(in, nextDts);
        packet.isKeyFrame = (shape & 8) ? in.I32() : (shape >> 4) & 1;
        nextDts = Add(packet.dts, 1);
        TRACE("packet size %d pts %lld dts %lld key %d%s\n", packet.size,
              static_cast<long long>(packet.pts), static_cast<long long>(packet.dts),
              packet.isKeyFrame, (shape & 0x90) == 0x90 ? " (null record)" : "");
        Mp4MuxerWriteDataPacket(muxer, (shape & 0x90) == 0x90 ? nullptr : &packet);
        break;
      }
      case 5:
      case 6: {
        const int32_t status = Mp4MuxerCloseFragment(muxer);
        TRACE("close -> %d\n", status);
        if (status != 1 && status >= 0) Abort("close returned a non-negative status other than 1");
        if (status < 0 && muxer && valid && headerDone && !ended && !sink.failed) {
          Abort("close failed on a good stream");
        }
        break;
      }
      case 7:
        TRACE("end\n");
        Mp4MuxerEndWrite(muxer);
        if (muxer && headerDone) ended = true;
        break;
      case 8:
        sink.failAt = static_cast<int64_t>(sink.bytes.size()) + static_cast<int64_t>(in.U(2));
        TRACE("fail at byte %lld\n", static_cast<long long>(sink.failAt));
        break;
      default: {
        const uint8_t choice = in.U8() % 4;
        if (choice == 2) {  // the write callback calls its own muxer at a later byte
          sink.callInAt = static_cast<int64_t>(sink.bytes.size()) + static_cast<int64_t>(in.U(2));
          sink.callIn = in.U8() % 6;
          TRACE("call in %d at byte %lld\n", sink.callIn, static_cast<long long>(sink.callInAt));
        } else if (choice == 0) {
          TRACE("release\n");
          Mp4MuxerRelease(&muxer);
          if (muxer) Abort("release left the handle");
        } else if (choice == 3) {
          AudioCall(in, muxer, &valid);
        } else if (choice == 1) {
          static const int64_t kValues[] = {
              0, 1, 90, 180, 270, 1000, 90000, 12800, -1, std::numeric_limits<int32_t>::max()};
          const int32_t parameter = static_cast<int32_t>(in.U8() % 13);
          const uint8_t pick = in.U8();
          const int64_t value =
              pick < sizeof kValues / sizeof kValues[0] ? kValues[pick] : in.I64();
          const int32_t status = Mp4MuxerSetParameter(muxer, parameter, value);
          TRACE("parameter %d = %lld -> %d\n", parameter, static_cast<long long>(value), status);
          if (status != 0 && status != -22) Abort("a parameter call returned neither 0 nor EINVAL");
          if (status == 0 && (!muxer || headerDone))
            Abort("a parameter was taken after the header");
          if (status == 0 && parameter == FRAGMUX_PARAM_INDEX) index = value == 1;
        }
        break;
      }
    }
  }
  Mp4MuxerRelease(&muxer);
  CustomIoFactoryRelease(&factory);
  g_sink = nullptr;
  if (sink.pieceTooLarge) Abort("a piece outside 1..4096 bytes or without its handle");

  if (valid && headerDone && ended && !sink.failed) {
    const fragmux_test::Mp4Info info = fragmux_test::ParseMp4(sink.bytes);
    if (!info.error.empty()) Abort(("output does not parse: " + info.error).c_str());
    const auto& types = info.topLevel;
    const size_t boxes = types.size() - (index ? 1 : 0);  // before the mfra
    bool shape = types.size() >= 2 && types[0] == "ftyp" && types[1] == "moov" &&
                 (index ? types.back() == "mfra" : types.back() != "mfra") && boxes % 2 == 0;
    for (size_t i = 2; shape && i + 1 < boxes; i += 2) {
      shape = types[i] == "moof" && types[i + 1] == "mdat";
    }
    if (!shape) Abort("output is not ftyp, moov, (moof, mdat)*, mfra (no mfra without the index)");
    TRACE("checked: %zu top-level boxes, %zu samples\n", types.size(), info.AllSamples().size());
  }
  return 0;
}
