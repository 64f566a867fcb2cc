// H.264 clips for the tests: compressed packets with their timestamps in frames.
#ifndef FRAGMUX_TESTS_SUPPORT_CLIP_H
#define FRAGMUX_TESTS_SUPPORT_CLIP_H

#include <cstdint>
#include <string>
#include <vector>

namespace fragmux_test {

struct ClipPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;  // in frames
  int64_t dts = 0;  // in frames
  bool key = false;
};

struct Clip {
  std::string name;
  int fpsNum = 0;
  int fpsDen = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> extradata;   // avcC, as the container holds it
  std::vector<ClipPacket> packets;  // decoding order, length-prefixed NAL units
};

// Reads a clip made by the build (see tests/CMakeLists.txt) from the clip folder. Aborts the
// test program when it cannot.
const Clip& GetClip(const std::string& name);

// Reads any file FFmpeg can demux; fps is the clip's nominal rate.
Clip LoadClip(const std::string& path, int fpsNum, int fpsDen);

}  // namespace fragmux_test

#endif  // FRAGMUX_TESTS_SUPPORT_CLIP_H
