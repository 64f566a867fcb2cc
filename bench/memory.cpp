// Heap held by one muxer, measured with glibc's allocator statistics: after its header, per
// pending frame inside a fragment, and growth per fragment over a long run. The baseline's
// figures are printed beside the library's.
#include <malloc.h>

#include <cstdio>

#include "harness.h"

namespace fragmux_bench {
namespace {

// Small blocks in use plus blocks the allocator mapped on their own (large ones).
int64_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

constexpr int kPending = 3000;  // frames pending in one fragment
constexpr int kWarmFragments = 1000;
constexpr int kLongFragments = 20000;

struct Figures {
  int64_t afterHeader = 0;
  double perPendingFrame = 0;
  int64_t heldAfterLongClose = 0;
  double perFragment = 0;
};

template <class Stream>
Figures Measure() {
  Figures figures;
  const Frames frames(100);
  {
    CountingSink sink;
    const int64_t before = HeapInUse();
    Stream stream(&sink);
    stream.Header();
    const int64_t afterHeader = HeapInUse();
    figures.afterHeader = afterHeader - before;
    for (int64_t i = 0; i < kPending; ++i) stream.Packet(frames.data(i == 0), 100, i, i, i == 0);
    figures.perPendingFrame = static_cast<double>(HeapInUse() - afterHeader) / kPending;
    stream.Close();
    figures.heldAfterLongClose = HeapInUse() - afterHeader;
    stream.End();
  }
  {
    CountingSink sink;
    Stream stream(&sink);
    stream.Header();
    int64_t next = 0;
    for (int f = 0; f < kWarmFragments; ++f) MuxFragment(stream, frames, 1, next);
    const int64_t warm = HeapInUse();
    for (int f = 0; f < kLongFragments; ++f) MuxFragment(stream, frames, 1, next);
    figures.perFragment = static_cast<double>(HeapInUse() - warm) / kLongFragments;
    stream.End();
  }
  return figures;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-9s %14lld %19.1f %21.1f %26lld %21.1f\n", name,
              static_cast<long long>(f.afterHeader), f.perPendingFrame, f.perPendingFrame - 100,
              static_cast<long long>(f.heldAfterLongClose), f.perFragment);
}

}  // namespace
}  // namespace fragmux_bench

int main() {
  using namespace fragmux_bench;
  const Figures library = Measure<LibraryStream>();
  const Figures baseline = Measure<BaselineStream>();
  std::printf(
      "Heap held by one muxer (bytes; 100 B frames; %d frames pending; growth over %d "
      "one-frame fragments)\n",
      kPending, kLongFragments);
  std::printf("%-9s %14s %19s %21s %26s %21s\n", "path", "after header", "per pending frame",
              "beyond its payload", "kept after that fragment", "growth per fragment");
  Print("library", library);
  Print("baseline", baseline);
  std::printf("(a pending frame's payload is copied by FFmpeg into the fragment it builds)\n");
  return 0;
}
