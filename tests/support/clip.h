// H.264 clips for the tests: compressed packets with their timestamps in frames.
#ifndef FRAGMUX_TESTS_SUPPORT_CLIP_H
#define FRAGMUX_TESTS_SUPPORT_CLIP_H

#include <cstdint>
#include <string>
#include <string_view>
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
// test program when it cannot. The name is taken by value: the clip outlives the call, which
// GCC 14 cannot tell when a temporary string is bound to a reference parameter.
const Clip& GetClip(std::string_view clipName);

// Reads any file FFmpeg can demux; fps is the clip's nominal rate.
Clip LoadClip(const std::string& path, int fpsNum, int fpsDen);

// The c25 clip's codec configuration with `frames` length-prefixed frames of `size` bytes (one
// NAL unit of pseudo-random bytes each), a key frame every 25, pts = dts = the frame's index.
Clip SyntheticClip(int size, int frames);

// An audio stream's packets with their timestamps in samples (the sample rate's ticks).
struct AudioClip {
  int codecId = 0;
  int sampleRate = 0;
  int channels = 0;
  std::vector<uint8_t> extradata;
  std::vector<ClipPacket> packets;
};

// Reads the first audio stream of any file FFmpeg can demux; aborts the test program when it
// cannot. The audio clips made by the build: "aac48" (stereo, 48 kHz), "aac44" (mono,
// 44.1 kHz), "opus", "mp3" and "flac", in the clip folder.
AudioClip LoadAudioClip(const std::string& path);
const AudioClip& GetAudioClip(std::string_view clipName);

}  // namespace fragmux_test

#endif  // FRAGMUX_TESTS_SUPPORT_CLIP_H
