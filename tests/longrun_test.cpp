// Long-run memory: a recorder that runs for months must not grow. 200,000 small frames with a
// fragment every 25 frames; while the muxer lives the heap may grow only by FFmpeg's
// per-fragment index entry (40 bytes, kept for the final mfra), and after the release it is
// back where it was. Without the index (FRAGMUX_PARAM_INDEX 0) it does not grow at all, over a
// million one-frame fragments. Not run under valgrind or a sanitizer: it reads glibc's heap
// counters.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/clip.h"
#include "support/host.h"

namespace fragmux_test {
namespace {

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // arena bytes in use plus mmapped blocks
}

// A sink that keeps nothing, so that only the library's memory is measured.
int CountingWrite(void* opaque, uint8_t*, int size) {
  void* value = nullptr;
  CustomIO* io = static_cast<CustomIO*>(opaque);
  CustomIOGetManagedOpaque(&io, &value);
  *static_cast<int64_t*>(value) += size;
  CustomIOSetManagedOpaque(&io, &value);
  return size;
}
int64_t* g_counter = nullptr;
void CountingCreate(CustomIO** slot) {
  CustomIOCreate(nullptr, slot, 1, &CountingWrite);
  void* value = g_counter;
  CustomIOSetManagedOpaque(slot, &value);
}
void CountingRelease(CustomIO** slot) { CustomIORelease(slot); }

struct Growth {
  size_t fragments = 0;
  int64_t delivered = 0;
  int64_t atFirstMark = 0;  // heap growth over the level before, after kMarkFragments
  int64_t atLastFragment = 0;
  int64_t afterRelease = 0;
};

constexpr int kMarkFragments = 1000;

Growth MuxFrames(int frames, int framesPerFragment = 25, int index = 1) {
  const Clip& clip = GetClip("c25");
  std::vector<uint8_t> payload(100, 0);
  payload[3] = 96;    // one NAL unit of 96 bytes
  payload[4] = 0x65;  // an IDR slice header byte; the muxer does not look further
  int64_t delivered = 0;
  g_counter = &delivered;
  Growth g;
  const int64_t before = static_cast<int64_t>(HeapInUse());
  {
    CustomIoFactory* factory = nullptr;
    CustomIoFactoryCreate(&factory, &CountingCreate, &CountingRelease);
    Mp4MuxerParams params = MuxRun::ParamsFor(clip);
    params.ioFactory = factory;
    Mp4Muxer* muxer = nullptr;
    Mp4MuxerCreate(&muxer, &params);
    if (Mp4MuxerSetParameter(muxer, FRAGMUX_PARAM_INDEX, index) != 0) return g;
    Mp4MuxerWriteHeader(muxer, &params);
    Mp4MuxerPacket packet = {payload.data(), static_cast<int32_t>(payload.size()), 0, 0, 1};
    for (int i = 0; i < frames; ++i) {
      if (i > 0 && i % framesPerFragment == 0) {
        if (Mp4MuxerCloseFragment(muxer) != 1) break;
        g.fragments++;
        if (g.fragments == kMarkFragments) {
          g.atFirstMark = static_cast<int64_t>(HeapInUse()) - before;
        }
      }
      packet.pts = packet.dts = i;
      packet.isKeyFrame = i % framesPerFragment == 0;
      Mp4MuxerWriteDataPacket(muxer, &packet);
    }
    g.fragments++;  // the last one goes out with the trailer
    g.atLastFragment = static_cast<int64_t>(HeapInUse()) - before;
    Mp4MuxerEndWrite(muxer);
    Mp4MuxerRelease(&muxer);
    CustomIoFactoryRelease(&factory);
  }
  g.afterRelease = static_cast<int64_t>(HeapInUse()) - before;
  g.delivered = delivered;
  g_counter = nullptr;
  return g;
}

TEST(LongRunTest, HeapGrowsOnlyByTheFragmentIndexAndReturnsAfterRelease) {
  // A short run first, so that one-time allocations (FFmpeg's tables, stdio) are not counted.
  MuxFrames(500);
  const size_t probe = HeapInUse();
  void* volatile block = malloc(1000);
  const bool counted = HeapInUse() >= probe + 1000;
  free(block);
  if (!counted) GTEST_SKIP() << "the heap counters do not see this allocator";

  const Growth g = MuxFrames(200000);
  ASSERT_EQ(g.fragments, 200000u / 25);
  EXPECT_GT(g.delivered, 200000 * 100);
  const double perFragment = static_cast<double>(g.atLastFragment - g.atFirstMark) /
                             static_cast<double>(g.fragments - kMarkFragments);
  RecordProperty("bytes_per_fragment", std::to_string(perFragment));
  std::printf("heap growth per fragment: %.1f bytes; at the end %lld bytes, after release %lld\n",
              perFragment, static_cast<long long>(g.atLastFragment),
              static_cast<long long>(g.afterRelease));
  // FFmpeg keeps a 40-byte index entry per fragment, grown in steps.
  EXPECT_LE(perFragment, 48.0);
  // The rest of the muxer's state is bounded by one fragment, whatever the run's length.
  EXPECT_LE(g.atFirstMark, 1 << 20);
  // glibc's per-thread cache keeps a few freed blocks counted as in use; CTest turns it off.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool exact = tunables && std::strstr(tunables, "glibc.malloc.tcache_count=0");
  if (exact) {
    EXPECT_EQ(g.afterRelease, 0);
  } else {
    EXPECT_LE(g.afterRelease, 16 << 10);
  }
}

// An endless stream: without the index the heap after a million one-frame fragments is where
// it was after the first thousand.
TEST(LongRunTest, WithoutTheIndexTheHeapStaysFlat) {
  MuxFrames(500, 1, 0);
  const size_t probe = HeapInUse();
  void* volatile block = malloc(1000);
  const bool counted = HeapInUse() >= probe + 1000;
  free(block);
  if (!counted) GTEST_SKIP() << "the heap counters do not see this allocator";

  constexpr int kFragments = 1000000;
  const Growth g = MuxFrames(kFragments, 1, 0);
  ASSERT_EQ(g.fragments, static_cast<size_t>(kFragments));
  const int64_t growth = g.atLastFragment - g.atFirstMark;
  RecordProperty("growth_after_first_mark", std::to_string(growth));
  std::printf("without the index: heap after %d fragments %lld bytes, after %d %lld (%+lld)\n",
              kMarkFragments, static_cast<long long>(g.atFirstMark), kFragments,
              static_cast<long long>(g.atLastFragment), static_cast<long long>(growth));
  EXPECT_LE(growth, 4 << 10);
  EXPECT_LE(g.afterRelease, 16 << 10);
}

}  // namespace
}  // namespace fragmux_test
