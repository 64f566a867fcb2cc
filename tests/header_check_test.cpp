// The header step: frame periods FFmpeg cannot hold, and memory running out at each of the
// header's allocations, with a retry after each failure.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

// FFmpeg's allocations fail on demand, counted one by one: av_malloc takes its memory from
// posix_memalign and av_realloc from realloc, which this program defines in front of the C
// library's (or a sanitizer's). Armed per thread, so other threads' allocations are never
// affected.
namespace {
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
thread_local int64_t g_ffmpegCountdown = -1;  // fail the allocation this many calls ahead
thread_local int64_t g_ffmpegCalls = 0;

// Not instrumented by a sanitizer: the C library allocates while it sets up a new thread,
// before ThreadSanitizer's state for that thread exists.
#define FRAGMUX_UNINSTRUMENTED __attribute__((no_sanitize("thread")))

// Found at the first call: libraries allocate before this program's constructors run.
template <class Fn>
FRAGMUX_UNINSTRUMENTED Fn Next(const char* name) {
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return next;
}

FRAGMUX_UNINSTRUMENTED bool FailThisAllocation() {
  g_ffmpegCalls++;
  return g_ffmpegCountdown >= 0 && g_ffmpegCountdown-- == 0;
}
}  // namespace

extern "C" FRAGMUX_UNINSTRUMENTED int posix_memalign(void** memory, size_t alignment, size_t size) {
  if (FailThisAllocation()) return ENOMEM;
  return Next<PosixMemalignFn>("posix_memalign")(memory, alignment, size);
}

extern "C" FRAGMUX_UNINSTRUMENTED void* realloc(void* memory, size_t size) {
  if (FailThisAllocation()) return nullptr;
  return Next<ReallocFn>("realloc")(memory, size);
}

namespace fragmux_test {
namespace {

constexpr char kHeaderError[] = "Writing header error";
constexpr char kPacketError[] = "Writing video frame error";

// What the library printed, without FFmpeg's log lines (each ends with a line end, the
// library's messages never do).
std::string LibraryMessages(const std::string& captured) {
  std::string out;
  for (size_t at = 0; at < captured.size();) {
    if (captured[at] == '[' || captured.compare(at, 4, "    ") == 0) {  // an FFmpeg line
      const size_t end = captured.find('\n', at);
      at = end == std::string::npos ? captured.size() : end + 1;
      continue;
    }
    const size_t next = std::min(captured.find('[', at), captured.size());
    out += captured.substr(at, next - at);
    at = next;
  }
  return out;
}

// A frame period of INT_MAX ticks or more made FFmpeg refuse every packet after a header that
// reported nothing; the header refuses it now, before FFmpeg runs, and a header record with
// another rate still works. Up to 2^31 - 2 ticks every packet is taken.
TEST(FramePeriodTest, APeriodFFmpegCannotHoldIsRefusedAtTheHeader) {
  const Clip& clip = GetClip("c25");
  struct Case {
    const char* name;
    int64_t timescale;  // 0: frames
    int32_t rateNum, rateDen;
    bool accepted;
  };
  const Case cases[] = {
      {"2/5 fps in nanoseconds", 1000000000, 2, 5, false},
      {"a period of 2^31 - 1 ticks", INT_MAX, 1, 1, false},
      {"a period of 2^31 - 2 ticks", INT_MAX - 1, 1, 1, true},
      {"frames of 167773 s, 2147494400 ticks of 1/12800 s", 0, 1, 167773, false},
      {"frames of 167772 s, 2147481600 ticks of 1/12800 s", 0, 1, 167772, true},
      {"25 fps in nanoseconds", 1000000000, 25, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(clip);
    ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_TIMESCALE, c.timescale), 0);
    Mp4MuxerParams header = run.params();
    header.frameRateNum = c.rateNum;
    header.frameRateDen = c.rateDen;
    testing::internal::CaptureStderr();
    Mp4MuxerWriteHeader(run.muxer(), &header);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.accepted ? "" : kHeaderError);
    EXPECT_EQ(run.bytes().empty(), !c.accepted);
    if (!c.accepted) {
      header.frameRateNum = 25;  // a rate FFmpeg can hold cures it
      header.frameRateDen = 1;
      Mp4MuxerWriteHeader(run.muxer(), &header);
      ASSERT_FALSE(run.bytes().empty());
    }
    // Ticks of the track timescale, in which a packet's step is one period.
    const int64_t period =
        (c.timescale ? c.timescale : 12800) * header.frameRateDen / header.frameRateNum;
    const int64_t step = c.timescale ? period : 1;  // in the host's units
    testing::internal::CaptureStderr();
    for (int64_t i = 0; i < 3; ++i) {
      ClipPacket p = clip.packets[0];
      p.pts = p.dts = i * step;
      run.Packet(p);
      EXPECT_EQ(run.Close(), 1);
    }
    run.End();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    const std::vector<Sample> samples = info.AllSamples();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[2].decodeTime, static_cast<uint64_t>(2 * period));
    EXPECT_EQ(samples[2].duration, static_cast<uint32_t>(period));
  }
}

// A muxing run of a few frames in two fragments, its header attempted with the k-th of the
// header's allocations failing (k < 0: none).
struct Attempt {
  bool hit = false;  // the k-th allocation came within the header
  std::string headerMessages;
  int headerError = 0;  // Mp4MuxerLastError() after the first attempt
  size_t headerBytes = 0;
  std::string laterMessages;
  std::vector<int> closes;
  std::vector<uint8_t> bytes;
};

Attempt MuxWithHeaderAllocationFailing(const Clip& clip, int64_t k, int firstZeroStart,
                                       int retryZeroStart) {
  Attempt out;
  MuxRun run(clip);
  EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_ZERO_START, firstZeroStart), 0);
  testing::internal::CaptureStderr();
  g_ffmpegCountdown = k;
  run.Header();
  out.hit = k >= 0 && g_ffmpegCountdown < 0;
  g_ffmpegCountdown = -1;
  out.headerMessages = LibraryMessages(testing::internal::GetCapturedStderr());
  out.headerError = Mp4MuxerLastError(run.muxer());
  out.headerBytes = run.bytes().size();
  testing::internal::CaptureStderr();
  if (!out.headerMessages.empty()) {
    // The retry; parameters may change before it when the failed attempt wrote nothing.
    Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_ZERO_START, retryZeroStart);
    run.Header();
  }
  for (size_t i = 0; i < 12; ++i) {
    if (i == 6) out.closes.push_back(run.Close());
    run.Packet(clip.packets[i]);
  }
  out.closes.push_back(run.Close());
  run.End();
  out.laterMessages = LibraryMessages(testing::internal::GetCapturedStderr());
  out.bytes = run.bytes();
  return out;
}

// What a player reads of two streams is the same: the track, its fragments and samples.
void ExpectSameStream(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& expected) {
  const Mp4Info info = ParseMp4(bytes);
  const Mp4Info want = ParseMp4(expected);
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.topLevel, want.topLevel);
  EXPECT_EQ(info.timescale, want.timescale);
  EXPECT_EQ(info.codec, want.codec);
  EXPECT_EQ(info.avcC, want.avcC);
  EXPECT_EQ(info.width, want.width);
  EXPECT_EQ(info.trunVersion, want.trunVersion);
  const std::vector<Sample> samples = info.AllSamples();
  const std::vector<Sample> wanted = want.AllSamples();
  ASSERT_EQ(samples.size(), wanted.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].decodeTime, wanted[i].decodeTime) << i;
    EXPECT_EQ(samples[i].duration, wanted[i].duration) << i;
    EXPECT_EQ(samples[i].size, wanted[i].size) << i;
    EXPECT_EQ(samples[i].compositionOffset, wanted[i].compositionOffset) << i;
    EXPECT_EQ(samples[i].key, wanted[i].key) << i;
  }
}

// Every allocation of the header fails once, in turn, with B-frames at 30 fps. A header that prints
// nothing delivered exactly the header asked for (FFmpeg dropped its options when the copy of
// them failed, and wrote a header without fragments or in another timescale as if all was
// well). A header that printed its message either wrote nothing, and then a retry starts
// afresh, with a changed parameter too, and gives exactly the stream of a run that never
// failed (FFmpeg's failed step left its context half made: the first packet crashed, or the
// retry itself, or the frames came out late); or the host holds what it wrote, and then
// nothing more is accepted or written.
TEST(HeaderAllocationTest, EachAllocationOfTheHeaderFailsOnceThenTheHeaderIsRetried) {
  const Clip& clip = GetClip("c30b");  // FFmpeg's own timescale would be 15360, not 12800
  g_ffmpegCalls = 0;
  av_free(av_malloc(64));
  if (g_ffmpegCalls == 0) GTEST_SKIP() << "allocation replaced by the memory checker";
  const Attempt unchanged = MuxWithHeaderAllocationFailing(clip, -1, 0, 0);
  for (int retryZeroStart : {0, 1}) {
    const Attempt plain = MuxWithHeaderAllocationFailing(clip, -1, retryZeroStart, 0);
    ASSERT_EQ(plain.headerMessages + plain.laterMessages, "");
    ASSERT_EQ(ParseMp4(plain.bytes).error, "");
    int retried = 0;
    for (int64_t k = 0;; ++k) {
      SCOPED_TRACE("zero start 0 then " + std::to_string(retryZeroStart) + ", allocation " +
                   std::to_string(k));
      const Attempt a = MuxWithHeaderAllocationFailing(clip, k, 0, retryZeroStart);
      if (!a.hit) break;  // the header makes fewer allocations
      if (a.headerMessages.empty()) {
        // FFmpeg may leave out its encoder tag, nothing else.
        ExpectSameStream(a.bytes, unchanged.bytes);
        EXPECT_EQ(a.headerError, 0);
        EXPECT_EQ(a.laterMessages, "");
      } else if (a.headerBytes == 0) {
        retried++;
        EXPECT_EQ(a.headerMessages, kHeaderError);
        EXPECT_LT(a.headerError, 0);
        EXPECT_EQ(a.laterMessages, "");
        EXPECT_EQ(a.closes, (std::vector<int>{1, 1}));
        EXPECT_EQ(a.bytes, plain.bytes);
      } else {
        // The host holds a header that is not the one asked for.
        EXPECT_EQ(a.headerMessages, kHeaderError);
        EXPECT_EQ(a.headerError, AVERROR(EINVAL));
        std::string refused = kHeaderError;
        for (int i = 0; i < 12; ++i) refused += kPacketError;
        EXPECT_EQ(a.laterMessages, refused);
        EXPECT_EQ(a.closes, (std::vector<int>{AVERROR(EINVAL), AVERROR(EINVAL)}));
        EXPECT_EQ(a.bytes.size(), a.headerBytes);
      }
    }
    EXPECT_GT(retried, 0);
  }
}

}  // namespace
}  // namespace fragmux_test
