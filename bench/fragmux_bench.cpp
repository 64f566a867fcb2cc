// Throughput of the library against the baseline (the same FFmpeg calls made directly), in the
// same binary and run, both writing to the same kind of counting sink.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace fragmux_bench {
namespace {

struct Row {
  const char* name;
  int frameSize;
  int framesPerFragment;
  int fragmentsPerBlock;  // about 0.2 ms of work per block
};

constexpr Row kRows[] = {
    {"100B/every25", 100, 25, 32},
    {"16KiB/every25", 16384, 25, 4},
    {"256KiB/every25", 262144, 25, 1},
    {"100B/every1", 100, 1, 128},
};

// The same 100-byte video at 30 fps with 48 kHz AAC beside it in the same muxer, a fragment
// each second.
constexpr Row kSound = {"100B+aac48k/every30", 100, 30, 8};

// One live stream: 30 fps, 16 KiB frames (about 4 Mbit/s), a fragment each second. Frames per
// CPU second over 30 is the number of such streams one core carries.
constexpr Row kLive = {"30fps-16KiB-1s", 16384, 30, 4};

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

template <class Stream>
double TimedBlock(Stream& stream, const Frames& frames, const Row& row, int64_t& next,
                  int& failures) {
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < row.fragmentsPerBlock; ++i) {
    failures += MuxFragment(stream, frames, row.framesPerFragment, next) != 1;
  }
  return ThreadCpuSeconds() - start;
}

// The library and the baseline side by side: each iteration runs one block of fragments on
// each, in alternating order, so that both see the same machine at the same moment. Counters
// give each one's frames and payload bytes per CPU second, and their ratio. The control pairs
// the baseline with itself: its ratio shows what the method alone gives.
template <class First, class Second>
void Paired(benchmark::State& state, const Row& row) {
  const Frames frames(row.frameSize);
  CountingSink libSink, baseSink;
  First lib(&libSink);
  Second base(&baseSink);
  if (!lib.ok() || !base.ok()) {
    state.SkipWithError("stream not made");
    return;
  }
  lib.Header();
  base.Header();
  int64_t libNext = 0, baseNext = 0;
  double libTime = 0, baseTime = 0;
  int failures = 0;
  bool libFirst = true;
  for (auto _ : state) {
    if (libFirst) {
      libTime += TimedBlock(lib, frames, row, libNext, failures);
      baseTime += TimedBlock(base, frames, row, baseNext, failures);
    } else {
      baseTime += TimedBlock(base, frames, row, baseNext, failures);
      libTime += TimedBlock(lib, frames, row, libNext, failures);
    }
    libFirst = !libFirst;
  }
  lib.End();
  base.End();
  if (failures || libSink.oversized || baseSink.oversized || libSink.bytes != baseSink.bytes) {
    state.SkipWithError("a fragment failed, or the outputs differ in size");
    return;
  }
  const double libFps = libNext / libTime, baseFps = baseNext / baseTime;
  state.counters["lib_fps"] = libFps;
  state.counters["base_fps"] = baseFps;
  state.counters["lib_MBps"] = libFps * row.frameSize * 1e-6;
  state.counters["base_MBps"] = baseFps * row.frameSize * 1e-6;
  state.counters["ratio"] = libFps / baseFps;
}

// Each iteration muxes one fragment; header and trailer stay outside the timed loop.
template <class Stream>
void Mux(benchmark::State& state, int frameSize, int framesPerFragment) {
  const Frames frames(frameSize);
  CountingSink sink;
  Stream stream(&sink);
  if (!stream.ok()) {
    state.SkipWithError("stream not made");
    return;
  }
  stream.Header();
  int64_t next = 0;
  int failures = 0;
  for (auto _ : state) failures += MuxFragment(stream, frames, framesPerFragment, next) != 1;
  stream.End();
  if (failures || sink.oversized || sink.bytes == 0) {
    state.SkipWithError("a fragment failed");
    return;
  }
  state.SetItemsProcessed(next);
  state.SetBytesProcessed(next * frameSize);
}

// The output of both paths for a row, as a hash and a size: they must agree byte for byte.
template <class Stream>
std::pair<uint64_t, uint64_t> Fingerprint(const Row& row) {
  const Frames frames(row.frameSize);
  CountingSink sink;
  sink.hashing = true;
  {
    Stream stream(&sink);
    stream.Header();
    int64_t next = 0;
    for (int f = 0; f < 4; ++f) MuxFragment(stream, frames, row.framesPerFragment, next);
    stream.End();
  }
  return {sink.hash, sink.bytes};
}

}  // namespace
}  // namespace fragmux_bench

int main(int argc, char** argv) {
  using namespace fragmux_bench;
  for (const Row& row : kRows) {
    if (Fingerprint<LibraryStream>(row) != Fingerprint<BaselineStream>(row)) {
      std::fprintf(stderr, "library and baseline output differ for %s\n", row.name);
      return 1;
    }
  }
  if (Fingerprint<LibraryAvStream>(kSound) != Fingerprint<BaselineAvStream>(kSound)) {
    std::fprintf(stderr, "library and baseline output differ for %s\n", kSound.name);
    return 1;
  }
  std::printf("library and baseline output identical for every row\n");

  for (const Row& row : kRows) {
    benchmark::RegisterBenchmark(
        (std::string("mux/") + row.name).c_str(),
        [row](benchmark::State& s) { Paired<LibraryStream, BaselineStream>(s, row); });
    benchmark::RegisterBenchmark(
        (std::string("control/") + row.name).c_str(),
        [row](benchmark::State& s) { Paired<BaselineStream, BaselineStream>(s, row); });
  }
  benchmark::RegisterBenchmark(
      (std::string("mux/") + kSound.name).c_str(),
      [](benchmark::State& s) { Paired<LibraryAvStream, BaselineAvStream>(s, kSound); });
  benchmark::RegisterBenchmark(
      (std::string("control/") + kSound.name).c_str(),
      [](benchmark::State& s) { Paired<BaselineAvStream, BaselineAvStream>(s, kSound); });
  // N independent muxers on N threads, aggregate frames per second over wall time.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n = 1; n <= cores; n *= 2) counts.push_back(n);
  if (counts.back() != cores) counts.push_back(cores);
  for (int n : counts) {
    benchmark::RegisterBenchmark("scale/lib/16KiB/every25",
                                 [](benchmark::State& s) { Mux<LibraryStream>(s, 16384, 25); })
        ->Threads(n)
        ->UseRealTime();
    benchmark::RegisterBenchmark("scale/base/16KiB/every25",
                                 [](benchmark::State& s) { Mux<BaselineStream>(s, 16384, 25); })
        ->Threads(n)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(
      (std::string("live/") + kLive.name).c_str(),
      [](benchmark::State& s) { Paired<LibraryStream, BaselineStream>(s, kLive); });

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
