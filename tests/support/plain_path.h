// The plain path: the library's FFmpeg calls made directly (the benchmarks' baseline) over a
// write-only 4096-byte IO context without seek. Its output is the reference where fragments are
// short enough for it to be right.
#ifndef FRAGMUX_TESTS_SUPPORT_PLAIN_PATH_H
#define FRAGMUX_TESTS_SUPPORT_PLAIN_PATH_H

#include <cstdint>
#include <vector>

#include "support/clip.h"

namespace fragmux_test {

struct PlainPathResult {
  std::vector<uint8_t> bytes;
  bool ok = true;  // every FFmpeg call reported success
};

// Muxes the clip, closing a fragment every `framesPerFragment` frames (0: at each key frame
// after the first), as MuxRun::MuxClip does.
PlainPathResult PlainPathOutput(const Clip& clip, int framesPerFragment);

}  // namespace fragmux_test

#endif  // FRAGMUX_TESTS_SUPPORT_PLAIN_PATH_H
