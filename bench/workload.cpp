// One fixed workload for instruction counting under callgrind:
//   fragmux_bench_workload lib|base FRAME_BYTES FRAMES_PER_FRAGMENT FRAGMENTS
// Only the packet and fragment calls run inside Measured*(), the function callgrind collects.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace fragmux_bench {

template <class Stream>
__attribute__((noinline)) int64_t MeasuredRun(Stream& stream, const Frames& frames, int every,
                                              int fragments) {
  int64_t next = 0;
  for (int f = 0; f < fragments; ++f) MuxFragment(stream, frames, every, next);
  return next;
}

extern "C" __attribute__((noinline)) int64_t MeasuredLibrary(LibraryStream& s, const Frames& fr,
                                                             int every, int fragments) {
  return MeasuredRun(s, fr, every, fragments);
}

extern "C" __attribute__((noinline)) int64_t MeasuredBaseline(BaselineStream& s, const Frames& fr,
                                                              int every, int fragments) {
  return MeasuredRun(s, fr, every, fragments);
}

}  // namespace fragmux_bench

int main(int argc, char** argv) {
  using namespace fragmux_bench;
  if (argc != 5 || (std::strcmp(argv[1], "lib") != 0 && std::strcmp(argv[1], "base") != 0)) {
    std::fprintf(stderr, "usage: %s lib|base FRAME_BYTES FRAMES_PER_FRAGMENT FRAGMENTS\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]), every = std::atoi(argv[3]), fragments = std::atoi(argv[4]);
  if (size < 8 || every < 1 || fragments < 1) return 2;
  const Frames frames(size);
  CountingSink sink;
  int64_t packets = 0;
  if (argv[1][0] == 'l') {
    LibraryStream stream(&sink);
    stream.Header();
    packets = MeasuredLibrary(stream, frames, every, fragments);
    stream.End();
  } else {
    BaselineStream stream(&sink);
    stream.Header();
    packets = MeasuredBaseline(stream, frames, every, fragments);
    stream.End();
  }
  std::printf("%lld packets, %llu bytes\n", static_cast<long long>(packets),
              static_cast<unsigned long long>(sink.bytes));
  return sink.oversized || sink.bytes == 0;
}
