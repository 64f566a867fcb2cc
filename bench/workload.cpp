// One fixed workload for instruction counting under callgrind:
//   fragmux_bench_workload lib|base|lib-av|base-av FRAME_BYTES FRAMES_PER_FRAGMENT FRAGMENTS
// (-av: with 48 kHz AAC frames beside the video in the same muxer).
// Only the packet and fragment calls run inside Measured*(), the function callgrind collects.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace fragmux_bench {

// Timestamps run on from one fragment to the next, so the result is the number of video frames
// muxed: 25 per fragment over 4 fragments returns 100. Kept out of line so that the loop stays a
// function of its own in the profile.
template <class Stream>
__attribute__((noinline)) int64_t MeasuredRun(Stream& stream, const Frames& frames, int every,
                                              int fragments) {
  int64_t next = 0;
  for (int f = 0; f < fragments; ++f) MuxFragment(stream, frames, every, next);
  return next;
}

// C linkage gives each wrapper a plain, unmangled name that callgrind can be told to collect, and
// noinline keeps the call from vanishing into Run.
extern "C" __attribute__((noinline)) int64_t MeasuredLibrary(LibraryStream& s, const Frames& fr,
                                                             int every, int fragments) {
  return MeasuredRun(s, fr, every, fragments);
}

extern "C" __attribute__((noinline)) int64_t MeasuredBaseline(BaselineStream& s, const Frames& fr,
                                                              int every, int fragments) {
  return MeasuredRun(s, fr, every, fragments);
}

// Sound is muxed inside Packet, so its instructions are collected here too, although the returned
// count covers video frames only.
extern "C" __attribute__((noinline)) int64_t MeasuredLibraryAv(LibraryAvStream& s, const Frames& fr,
                                                               int every, int fragments) {
  return MeasuredRun(s, fr, every, fragments);
}

extern "C" __attribute__((noinline)) int64_t MeasuredBaselineAv(BaselineAvStream& s,
                                                                const Frames& fr, int every,
                                                                int fragments) {
  return MeasuredRun(s, fr, every, fragments);
}

// Construction, header, trailer and destruction stay outside the measured call. The sink belongs
// to the caller and must outlive the stream, which still writes to it in End.
template <class Stream, class Measured>
int64_t Run(CountingSink* sink, const Frames& frames, int every, int fragments, Measured measured) {
  Stream stream(sink);
  stream.Header();
  const int64_t packets = measured(stream, frames, every, fragments);
  stream.End();
  return packets;
}

}  // namespace fragmux_bench

int main(int argc, char** argv) {
  using namespace fragmux_bench;
  const char* mode = argc == 5 ? argv[1] : "";
  const bool known = !std::strcmp(mode, "lib") || !std::strcmp(mode, "base") ||
                     !std::strcmp(mode, "lib-av") || !std::strcmp(mode, "base-av");
  if (!known) {
    std::fprintf(stderr,
                 "usage: %s lib|base|lib-av|base-av FRAME_BYTES FRAMES_PER_FRAGMENT "
                 "FRAGMENTS\n",
                 argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]), every = std::atoi(argv[3]), fragments = std::atoi(argv[4]);
  // atoi yields 0 for text that is not a number, so these limits reject that as well. The minimum
  // of 8 is the one Frames asks for; under 5 bytes MakeFrame would write past its vector.
  if (size < 8 || every < 1 || fragments < 1) return 2;
  // Built before any stream exists, so generating the filler is not measured.
  const Frames frames(size);
  CountingSink sink;
  int64_t packets = 0;
  if (!std::strcmp(mode, "lib")) {
    packets = Run<LibraryStream>(&sink, frames, every, fragments, MeasuredLibrary);
  } else if (!std::strcmp(mode, "base")) {
    packets = Run<BaselineStream>(&sink, frames, every, fragments, MeasuredBaseline);
  } else if (!std::strcmp(mode, "lib-av")) {
    packets = Run<LibraryAvStream>(&sink, frames, every, fragments, MeasuredLibraryAv);
  } else {
    // Only base-av can reach this branch, as unknown modes have already returned.
    packets = Run<BaselineAvStream>(&sink, frames, every, fragments, MeasuredBaselineAv);
  }
  std::printf("%lld packets, %llu bytes\n", static_cast<long long>(packets),
              static_cast<unsigned long long>(sink.bytes));
  // Exits with 1 if a piece was too large or nothing reached the sink, and with 0 otherwise; 2 is
  // kept for bad arguments.
  return sink.oversized || sink.bytes == 0;
}
