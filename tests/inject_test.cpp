// Fault injection: a host write callback that fails at any byte, a host that parks values in
// the slot from inside its callback, and memory running out after creation or for the
// library's own records. Every case ends with a release; the memory checks run this suite too,
// so a leak on any of these paths fails them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

// Failing nothrow allocation on demand: the library makes its own records with it. Armed per
// thread, so other threads' allocations are never affected.
namespace {
thread_local int g_nothrowCountdown = -1;  // fail the allocation this many calls ahead; -1: never
thread_local int g_nothrowCalls = 0;
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_nothrowCalls++;
  if (g_nothrowCountdown >= 0 && g_nothrowCountdown-- == 0) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace fragmux_test {
namespace {

constexpr char kHeaderError[] = "Writing header error";
constexpr char kPacketError[] = "Writing video frame error";
constexpr char kTrailerError[] = "Writing trailer error";

std::string Repeat(const char* message, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += message;
  return out;
}

// Feeds a clip with a fragment every 25 frames; the hooks run around each kind of call.
struct Hooks {
  virtual ~Hooks() = default;
  virtual void Before(const char* /*call*/) {}
  virtual void After(const char* /*call*/) {}
};

std::vector<int> MuxWithHooks(MuxRun& run, const Clip& clip, Hooks& hooks) {
  std::vector<int> closes;
  hooks.Before("header");
  run.Header();
  hooks.After("header");
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    if (i > 0 && i % 25 == 0) {
      hooks.Before("close");
      closes.push_back(run.Close());
      hooks.After("close");
    }
    hooks.Before("packet");
    run.Packet(clip.packets[i]);
    hooks.After("packet");
  }
  hooks.Before("end");
  run.End();
  hooks.After("end");
  return closes;
}

// The callback fails at byte N, for N swept over the start, the 4096-byte piece boundaries and
// the end of the init segment, of a fragment and of the trailer. The failing call reports it,
// every later call of the stream fails too, exactly N bytes arrive and the callback is never
// called again once it failed.
TEST(WriteFailureSweepTest, FailureAtAnyByteIsReportedAndSticky) {
  const Clip& clip = GetClip("c25");
  ASSERT_EQ(clip.packets.size(), 75u);
  Hooks none;
  MuxRun probe(clip);
  MuxWithHooks(probe, clip, none);
  const auto segments = probe.Segments();  // fragment, fragment, last fragment with the index
  ASSERT_EQ(segments.size(), 3u);
  const int64_t init = static_cast<int64_t>(probe.initEnd());
  const int64_t second = init + static_cast<int64_t>(segments[0].size());
  const int64_t trailer = second + static_cast<int64_t>(segments[1].size());
  const int64_t total = static_cast<int64_t>(probe.bytes().size());
  ASSERT_GT(segments[1].size(), 8192u);  // the sweep crosses piece boundaries inside it

  struct Region {
    const char* name;
    int64_t begin, end;
    int failCode;
    std::vector<int> closes;  // statuses of the two closes
    std::string messages;
  };
  const Region regions[] = {
      {"header",
       0,
       init,
       AVERROR(EIO),
       {AVERROR(EINVAL), AVERROR(EINVAL)},
       kHeaderError + Repeat(kPacketError, 75)},
      {"second fragment",
       second,
       trailer,
       AVERROR(ENOSPC),
       {1, AVERROR(ENOSPC)},
       Repeat(kPacketError, 25) + kTrailerError},
      {"trailer", trailer, total, -1, {1, 1}, kTrailerError},
  };
  for (const Region& region : regions) {
    std::vector<int64_t> points = {region.begin, region.begin + 1, (region.begin + region.end) / 2,
                                   region.end - 1};
    for (int64_t edge = region.begin + 4096; edge < region.end; edge += 4096) {
      points.insert(points.end(), {edge - 1, edge, edge + 1});
    }
    for (int64_t failAt : points) {
      if (failAt < region.begin || failAt >= region.end) continue;
      SCOPED_TRACE(std::string(region.name) + " at byte " + std::to_string(failAt));
      MuxRun run(clip);
      run.recorder().failAfter = failAt;
      run.recorder().failCode = region.failCode;
      testing::internal::CaptureStderr();
      const std::vector<int> closes = MuxWithHooks(run, clip, none);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), region.messages);
      EXPECT_EQ(closes, region.closes);
      EXPECT_EQ(static_cast<int64_t>(run.bytes().size()), failAt);
      const std::vector<int>& pieces = run.recorder().pieces;
      ASSERT_FALSE(pieces.empty());
      const int64_t beforeLast = std::accumulate(pieces.begin(), pieces.end() - 1, int64_t{0});
      EXPECT_LE(beforeLast, failAt);  // the last call is the one that failed
      EXPECT_LT(failAt, beforeLast + pieces.back());
      run.Release();
      EXPECT_EQ(run.recorder().releaseCalls, 1);
    }
  }
}

// FFmpeg drops a packet of size 0; a fragment close with nothing but such packets pending
// writes nothing and succeeds (found by the fuzz target).
TEST(WriteFailureSweepTest, EmptyPacketsLeaveNothingToCloseAndDoNotFail) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.Header();
  const size_t init = run.bytes().size();
  const uint8_t byte = 0;
  const Mp4MuxerPacket empties[] = {{&byte, 0, 0, 0, 1}, {nullptr, 0, INT64_MIN, INT64_MIN, 0}};
  testing::internal::CaptureStderr();
  for (const Mp4MuxerPacket& p : empties) Mp4MuxerWriteDataPacket(run.muxer(), &p);
  EXPECT_EQ(run.Close(), 1);
  EXPECT_EQ(run.bytes().size(), init);
  run.Packet(clip.packets[0]);
  EXPECT_EQ(run.Close(), 1);
  run.End();
  // FFmpeg logs about the unset timestamps; the library itself reports nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Writing"), std::string::npos);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.AllSamples().size(), 1u);
}

// An empty packet used to reach FFmpeg, whose mp4 muxer drops it while its mux layer keeps its
// timestamps; a lower dts after it then aborted the process at the next flush (found by the
// fuzz target). Empty packets are now ignored: the stream goes on as if they never came.
TEST(FuzzRegressionTest, AnEmptyPacketDoesNotLetALowerDtsAbortTheProcess) {
  const Clip& clip = GetClip("c25");
  struct Case {
    const char* name;
    int64_t emptyDts;  // the empty packet's timestamps, in frames
    int64_t nextDts;   // the next packet's
  };
  const Case cases[] = {{"empty at 0, then -2", 0, -2},
                        {"empty without timestamps, then far below", INT64_MIN, -1000000},
                        {"empty at 5, then 3", 5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(clip);
    run.Header();
    const std::vector<uint8_t>& data = clip.packets[0].data;
    const Mp4MuxerPacket empty = {data.data(), 0, c.emptyDts, c.emptyDts, 1};
    const Mp4MuxerPacket next = {data.data(), static_cast<int32_t>(data.size()), c.nextDts,
                                 c.nextDts, 1};
    testing::internal::CaptureStderr();
    Mp4MuxerWriteDataPacket(run.muxer(), &empty);
    Mp4MuxerWriteDataPacket(run.muxer(), &next);
    const int close = run.Close();
    run.End();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Writing"), std::string::npos);
    EXPECT_EQ(close, 1);
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.AllSamples().size(), 1u);
  }
}

// A timestamp at the end of the range (INT64_MAX passes the conversion unchanged) or one whose
// conversion to ticks overflows used to reach FFmpeg, whose muxer then aborted the process on
// wrapped arithmetic at the next flush (found by the fuzz target). Such packets are refused.
TEST(FuzzRegressionTest, TimestampsFFmpegCannotComputeWithAreRefused) {
  const Clip& clip = GetClip("c25");
  struct Case {
    const char* name;
    int64_t pts, dts;
    bool accepted;
  };
  const Case cases[] = {{"dts at the end of the range", 1, INT64_MAX, false},
                        {"pts at the end of the range", INT64_MAX, 1, false},
                        {"dts overflowing the conversion", INT64_MIN + 6, INT64_MIN + 6, false},
                        {"pts overflowing the conversion", int64_t{1} << 60, 1, false},
                        {"no pts", INT64_MIN, 1, true},
                        {"plain", 1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(clip);
    run.Header();
    const std::vector<uint8_t>& data = clip.packets[0].data;
    Mp4MuxerPacket packet = {data.data(), static_cast<int32_t>(data.size()), 0, 0, 1};
    testing::internal::CaptureStderr();
    Mp4MuxerWriteDataPacket(run.muxer(), &packet);
    EXPECT_EQ(run.Close(), 1);
    packet.pts = c.pts;
    packet.dts = c.dts;
    Mp4MuxerWriteDataPacket(run.muxer(), &packet);
    EXPECT_EQ(run.Close(), 1);
    run.End();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.find("Writing") == std::string::npos, c.accepted) << messages;
    if (!c.accepted) {
      EXPECT_EQ(messages, kPacketError);
    }
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.AllSamples().size(), c.accepted ? 2u : 1u);
  }
  // The sequence the fuzz target found; it aborted in the trailer.
  MuxRun run(clip);
  run.Header();
  const std::vector<uint8_t>& data = clip.packets[0].data;
  const Mp4MuxerPacket found[] = {
      {data.data(), static_cast<int32_t>(data.size()), INT64_MAX, 0, 0},
      {data.data(), static_cast<int32_t>(data.size()), INT64_MIN + 6, INT64_MAX, 1}};
  testing::internal::CaptureStderr();
  Mp4MuxerWriteDataPacket(run.muxer(), &found[0]);
  EXPECT_EQ(run.Close(), 1);
  Mp4MuxerWriteDataPacket(run.muxer(), &found[1]);
  run.End();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kPacketError) + kPacketError);
  EXPECT_EQ(ParseMp4(run.bytes()).error, "");
}

// A dts must rise from packet to packet, by at most INT_MAX ticks, and a pts lie at most INT_MAX
// ticks after its dts. FFmpeg's own checks let a lower dts through right after a dts of 0, and
// refuse a far pts only after taking the packet in; its muxer then aborted the process at a
// later call (found by the fuzz target). The library refuses such packets itself.
TEST(FuzzRegressionTest, ADtsThatDoesNotRiseIsRefused) {
  const Clip& clip = GetClip("c25");
  struct Case {
    const char* name;
    int64_t firstPts, firstDts;
    bool firstAccepted;
    int64_t secondPts, secondDts;
    bool secondAccepted;
  };
  const int64_t farPts = int64_t{1} << 40;  // pts - dts too large for the muxer: refused
  const int64_t unset = INT64_MIN;
  const Case cases[] = {
      {"lower after 0", 0, 0, true, -2, -2, false},
      {"equal after 0", 0, 0, true, 0, 0, false},
      // The refused packet never reaches FFmpeg now, so what follows is a first packet.
      {"lower after a refused packet", farPts, 0, false, -2, -2, true},
      {"far lower after a refused packet", farPts, 0, false, -(int64_t{1} << 50),
       -(int64_t{1} << 50), true},
      {"lower pts without dts after a refused packet", farPts, 0, false, -2, unset, true},
      {"a step longer than a sample can last", 0, 0, true, (int64_t{1} << 31) / 512,
       (int64_t{1} << 31) / 512, false},
      {"the longest step", 0, 0, true, INT32_MAX / 512, INT32_MAX / 512, true},
      {"lower after 5", 5, 5, true, 3, 3, false},
      {"rising", 0, 0, true, 1, 1, true},
      {"rising pts without dts", 0, 0, true, 1, unset, true},
      {"neither pts nor dts", 0, 0, true, unset, unset, false},
      {"pts 0 without dts after a packet", -5, -5, true, 0, unset, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(clip);
    run.Header();
    const std::vector<uint8_t>& data = clip.packets[0].data;
    const int32_t size = static_cast<int32_t>(data.size());
    const Mp4MuxerPacket first = {data.data(), size, c.firstPts, c.firstDts, 1};
    const Mp4MuxerPacket second = {data.data(), size, c.secondPts, c.secondDts, 1};
    testing::internal::CaptureStderr();
    Mp4MuxerWriteDataPacket(run.muxer(), &first);
    EXPECT_EQ(run.Close(), 1);
    Mp4MuxerWriteDataPacket(run.muxer(), &second);
    EXPECT_EQ(run.Close(), 1);
    run.End();
    const std::string messages = testing::internal::GetCapturedStderr();
    std::string expected;
    if (!c.firstAccepted) expected += kPacketError;
    if (!c.secondAccepted) expected += kPacketError;
    std::string seen;  // the library's messages, without FFmpeg's log lines
    for (size_t at = 0; (at = messages.find(kPacketError, at)) != std::string::npos;
         at += sizeof kPacketError - 1) {
      seen += kPacketError;
    }
    EXPECT_EQ(seen, expected) << messages;
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.AllSamples().size(), size_t{c.firstAccepted} + size_t{c.secondAccepted});
  }
  // The sequence the fuzz target found: with a frame period of 19 hours, the timestamps FFmpeg
  // made up for a packet without any jumped past what a sample can last, and it aborted.
  MuxRun run(clip);
  Mp4MuxerParams header = run.params();
  header.frameRateNum = 23398;
  header.frameRateDen = 1634205451;
  Mp4MuxerWriteHeader(run.muxer(), &header);
  const std::vector<uint8_t>& data = clip.packets[0].data;
  const int32_t size = static_cast<int32_t>(data.size());
  const Mp4MuxerPacket found[] = {{data.data(), size, 0, 0, 1},
                                  {data.data(), size, unset, unset, 0}};
  testing::internal::CaptureStderr();
  Mp4MuxerWriteDataPacket(run.muxer(), &found[0]);
  EXPECT_EQ(run.Close(), 1);
  Mp4MuxerWriteDataPacket(run.muxer(), &found[1]);
  run.End();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kPacketError);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.AllSamples().size(), 1u);
}

// Annex B configuration with packets that hold no start code: FFmpeg's conversion would leave
// no sample bytes, and it wrote no fragment for them; they are refused now. The trailer then
// starts with the index, which is no torn fragment (found by the fuzz target: the trailer was
// reported failed).
TEST(FuzzRegressionTest, ATrailerWithoutSampleBytesIsNoFailure) {
  const Clip& clip = GetClip("annexb");
  MuxRun run(clip);
  run.Header();
  const std::vector<uint8_t> garbage(60, 7);
  testing::internal::CaptureStderr();
  for (int64_t i = 0; i < 4; ++i) {
    const Mp4MuxerPacket p = {garbage.data(), static_cast<int32_t>(garbage.size()), i, i, i == 0};
    Mp4MuxerWriteDataPacket(run.muxer(), &p);
  }
  run.End();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Repeat(kPacketError, 4));
  const Mp4Info info = ParseMp4(run.bytes());
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.topLevel, (std::vector<std::string>{"ftyp", "moov", "mfra"}));
}

// A host that keeps its state in the slot: every write call takes the value out, checks it is
// the one it parked last, and parks a fresh one; the release callback takes back the last one.
struct Token {
  int serial;
};
struct SlotHost {
  std::vector<uint8_t> bytes;
  int writes = 0;
  int mismatches = 0;
  int finalSerial = -1;
};
SlotHost* g_slotHost = nullptr;

int SlotWrite(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<CustomIO*>(opaque);
  void* value = nullptr;
  CustomIOGetManagedOpaque(&io, &value);
  auto* token = static_cast<Token*>(value);
  void* again = reinterpret_cast<void*>(1);
  CustomIOGetManagedOpaque(&io, &again);  // the slot is empty now
  if (!token || token->serial != g_slotHost->writes || again) g_slotHost->mismatches++;
  delete token;
  void* fresh = new Token{++g_slotHost->writes};
  CustomIOSetManagedOpaque(&io, &fresh);
  g_slotHost->bytes.insert(g_slotHost->bytes.end(), buf, buf + size);
  return size;
}

void SlotCreate(CustomIO** slot) {
  CustomIOCreate(nullptr, slot, 1, &SlotWrite);
  void* first = new Token{0};
  CustomIOSetManagedOpaque(slot, &first);
}

void SlotRelease(CustomIO** slot) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(slot, &value);
  auto* token = static_cast<Token*>(value);
  g_slotHost->finalSerial = token ? token->serial : -2;
  delete token;
  CustomIORelease(slot);
}

TEST(HostSlotTest, ValuesParkedFromInsideTheWriteCallbackSurviveAndComeBack) {
  const Clip& clip = GetClip("c25b");
  MuxRun plain(clip);
  plain.MuxClip(clip, 0);
  SlotHost host;
  g_slotHost = &host;
  CustomIoFactory* factory = nullptr;
  CustomIoFactoryCreate(&factory, &SlotCreate, &SlotRelease);
  Mp4MuxerParams params = MuxRun::ParamsFor(clip);
  params.ioFactory = factory;
  Mp4Muxer* muxer = nullptr;
  ASSERT_NE(Mp4MuxerCreate(&muxer, &params), nullptr);
  Mp4MuxerWriteHeader(muxer, &params);
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    const ClipPacket& p = clip.packets[i];
    if (i > 0 && p.key) {
      EXPECT_EQ(Mp4MuxerCloseFragment(muxer), 1);
    }
    const Mp4MuxerPacket packet = {p.data.data(), static_cast<int32_t>(p.data.size()), p.pts, p.dts,
                                   p.key ? 1 : 0};
    Mp4MuxerWriteDataPacket(muxer, &packet);
  }
  Mp4MuxerEndWrite(muxer);
  Mp4MuxerRelease(&muxer);
  CustomIoFactoryRelease(&factory);
  g_slotHost = nullptr;
  EXPECT_GT(host.writes, 3);
  EXPECT_EQ(host.mismatches, 0);
  EXPECT_EQ(host.finalSerial, host.writes);
  EXPECT_EQ(host.bytes, plain.bytes());
}

// FFmpeg's allocations fail (av_max_alloc) during one kind of call after a good creation. The
// limited call either succeeds or prints exactly its own message (a close returns a negative
// code and prints nothing); later calls print only the documented messages; a run that
// reported no failure at all is byte for byte the normal output.
TEST(AllocationTest, FFmpegAllocationFailuresAfterCreationAreReportedCleanly) {
  const Clip& clip = GetClip("c25");
  Hooks none;
  MuxRun plain(clip);
  MuxWithHooks(plain, clip, none);

  struct Limiter : Hooks {
    std::string call;
    size_t limit = 0;
    bool limited = false;
    std::string ownMessages;    // what the limited calls printed
    std::string otherMessages;  // what every other call printed
    void Before(const char* c) override {
      testing::internal::CaptureStderr();
      if (call != c) return;
      av_max_alloc(limit);
      limited = true;
    }
    void After(const char* c) override {
      if (call == c) {
        av_max_alloc(INT32_MAX);
        limited = false;
      }
      (call == c ? ownMessages : otherMessages) += testing::internal::GetCapturedStderr();
    }
  };
  struct Phase {
    const char* call;
    const char* message;  // the one message the limited call may print
  };
  const Phase phases[] = {
      {"header", kHeaderError}, {"packet", kPacketError}, {"close", ""}, {"end", kTrailerError}};
  for (const Phase& phase : phases) {
    int failedRuns = 0;
    for (size_t limit : {0, 32, 128, 512, 2048, 8192, 32768, 65536, 131072, 1 << 20}) {
      SCOPED_TRACE(std::string(phase.call) + " under a limit of " + std::to_string(limit));
      MuxRun run(clip);
      ASSERT_NE(run.muxer(), nullptr);
      Limiter limiter;
      limiter.call = phase.call;
      limiter.limit = limit;
      const std::vector<int> closes = MuxWithHooks(run, clip, limiter);
      ASSERT_FALSE(limiter.limited);
      // The limited calls printed nothing but their own message.
      std::string own = limiter.ownMessages;
      const std::string message = phase.message;
      if (!message.empty()) {
        for (size_t at; (at = own.find(message)) != std::string::npos;)
          own.erase(at, message.size());
      }
      EXPECT_EQ(own, "");
      std::string others = limiter.otherMessages;
      for (const char* documented : {kHeaderError, kPacketError, kTrailerError}) {
        const std::string m = documented;
        for (size_t at; (at = others.find(m)) != std::string::npos;) others.erase(at, m.size());
      }
      EXPECT_EQ(others, "");
      bool failed = !limiter.ownMessages.empty() || !limiter.otherMessages.empty();
      for (int status : closes) {
        EXPECT_TRUE(status == 1 || status < 0) << status;
        failed = failed || status < 0;
      }
      if (!failed) {
        EXPECT_EQ(run.bytes(), plain.bytes());
      } else {
        failedRuns++;
        // What reached the host is whole boxes with their right sizes, nothing torn.
        EXPECT_TRUE(run.bytes().empty() || !TopLevelTypes(run.bytes()).empty());
      }
      run.Release();
      EXPECT_EQ(run.recorder().createCalls, run.recorder().releaseCalls);
    }
    EXPECT_GT(failedRuns, 0) << phase.call;
  }
}

// FFmpeg's allocations fail while it buffers a fragment's samples, after the fragment's buffer
// was made: it still writes the moof and an mdat header that declares every sample, with no
// payload behind it, and reports success. The fragment call fails instead, with what reached
// the host before it whole: a close returns AVERROR(EIO), a trailer prints its message, and the
// stream fails as after a failed delivery. On both paths: fragments copied through the staging
// buffer (1500-byte frames) and fragments of 16 KiB and more passed on without a copy.
TEST(AllocationTest, SamplesFFmpegFailedToBufferFailTheFragment) {
  for (int frameSize : {1500, 20000}) {
    const Clip clip = SyntheticClip(frameSize, 13);
    for (bool byTrailer : {false, true}) {
      for (size_t limit : {2000, 4000, 8000, 16000}) {
        SCOPED_TRACE(std::to_string(frameSize) + "-byte frames, " +
                     (byTrailer ? "trailer" : "close") + ", limit " + std::to_string(limit));
        MuxRun run(clip);
        run.Header();
        run.Packet(clip.packets[0]);
        ASSERT_EQ(run.Close(), 1);
        const std::vector<uint8_t> whole = run.bytes();
        testing::internal::CaptureStderr();
        av_max_alloc(limit);
        for (int i = 1; i <= 10; ++i) run.Packet(clip.packets[i]);
        av_max_alloc(INT32_MAX);
        std::string expected = kTrailerError;
        if (!byTrailer) {
          EXPECT_EQ(run.Close(), AVERROR(EIO));
          const size_t failed = run.bytes().size();
          run.Packet(clip.packets[11]);
          EXPECT_EQ(run.Close(), AVERROR(EIO));
          run.End();
          EXPECT_EQ(run.bytes().size(), failed);  // nothing more reached the host
          expected = kPacketError + expected;
        } else {
          run.End();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        // What came before is untouched; the broken fragment got no further than its headers.
        ASSERT_GT(run.bytes().size(), whole.size());
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), run.bytes().begin()));
        EXPECT_EQ(TopLevelTypes(whole), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
        EXPECT_LT(run.bytes().size() - whole.size(), 10u * frameSize);
        run.Release();
        EXPECT_EQ(run.recorder().releaseCalls, 1);
      }
    }
  }
}

// The library's own records (factory, IO handle, muxer, writer, staging) cannot be made: each
// maker yields and stores null, and a muxer whose creation failed after the create callback
// gave its handle back.
TEST(AllocationTest, OwnRecordAllocationFailuresYieldNull) {
  const Clip& clip = GetClip("c25");
  const int calls = g_nothrowCalls;
  delete new (std::nothrow) int(0);
  // valgrind puts its own allocator in place of this one; the sanitizer pass runs this case.
  if (g_nothrowCalls == calls) GTEST_SKIP() << "allocation replaced by the memory checker";
  int factoryFailures = 0;
  for (int k = 0;; ++k) {
    CustomIoFactory* factory = reinterpret_cast<CustomIoFactory*>(1);
    g_nothrowCountdown = k;
    CustomIoFactory* made = CustomIoFactoryCreate(&factory, &Recorder::Create, &Recorder::Release);
    g_nothrowCountdown = -1;
    EXPECT_EQ(made, factory);
    CustomIoFactoryRelease(&factory);
    if (made) break;
    factoryFailures++;
  }
  EXPECT_EQ(factoryFailures, 1);

  int ioFailures = 0;
  for (int k = 0;; ++k) {
    CustomIO* io = reinterpret_cast<CustomIO*>(1);
    g_nothrowCountdown = k;
    CustomIO* made = CustomIOCreate(nullptr, &io, 1, &Recorder::Write);
    g_nothrowCountdown = -1;
    EXPECT_EQ(made, made ? io : nullptr);
    EXPECT_EQ(io, made);
    CustomIORelease(&io);
    if (made) break;
    ioFailures++;
  }
  EXPECT_EQ(ioFailures, 1);

  int muxerFailures = 0;
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    Recorder recorder;
    CustomIoFactory* factory = nullptr;
    ASSERT_NE(CustomIoFactoryCreate(&factory, &Recorder::Create, &Recorder::Release), nullptr);
    Mp4MuxerParams params = MuxRun::ParamsFor(clip);
    params.ioFactory = factory;
    Recorder::Current() = &recorder;
    Mp4Muxer* muxer = reinterpret_cast<Mp4Muxer*>(1);
    g_nothrowCountdown = k;
    Mp4Muxer* made = Mp4MuxerCreate(&muxer, &params);
    g_nothrowCountdown = -1;
    Recorder::Current() = nullptr;
    EXPECT_EQ(made, muxer);
    if (made) {
      Mp4MuxerWriteHeader(muxer, &params);
      EXPECT_FALSE(recorder.bytes.empty());
    }
    Mp4MuxerRelease(&muxer);
    EXPECT_LE(recorder.createCalls, 1);
    // A handle the create callback made went back through release, also when creation failed.
    EXPECT_EQ(recorder.releaseCalls, recorder.created ? 1 : 0);
    CustomIoFactoryRelease(&factory);
    if (made) break;
    muxerFailures++;
  }
  // The muxer, its writer, the staging and (inside the create callback) the IO handle.
  EXPECT_GE(muxerFailures, 4);
}

}  // namespace
}  // namespace fragmux_test
