// The baseline: the FFmpeg calls the library makes, made directly over a plain write-only
// 4096-byte IO context, with the same options (fragment flags, track timescale, durations), a
// packet made once and a write function that forwards to the host's, like the library's. No
// checks beyond what FFmpeg does itself.
#ifndef FRAGMUX_BENCH_BASELINE_MUX_H
#define FRAGMUX_BENCH_BASELINE_MUX_H

#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace fragmux_bench {

class BaselineMuxer {
 public:
  // The host's write callback type, as the library takes it.
  using WriteFn = int (*)(void* opaque, uint8_t* buf, int size);
  BaselineMuxer(const uint8_t* extradata, int extradataSize, int fpsNum, int fpsDen, int width,
                int height, WriteFn write, void* opaque);
  ~BaselineMuxer();
  BaselineMuxer(const BaselineMuxer&) = delete;
  BaselineMuxer& operator=(const BaselineMuxer&) = delete;

  bool ok() const { return context_ && io_ && packet_; }
  // An AAC track beside the video, before the header: the options and calls the library uses
  // for two tracks (each track's own dts, no shift or edit list of FFmpeg's).
  bool AddAudio(const uint8_t* config, int configSize, int sampleRate, int channels);
  int WriteHeader();
  // Timestamps in frames, as the library takes them.
  int WritePacket(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key);
  // Timestamps in samples; a frame lasts 1024.
  int WriteAudioPacket(const uint8_t* data, int size, int64_t dts);
  int CloseFragment();
  int EndWrite();
  // What FFmpeg's write function calls: the host's callback with its opaque value.
  int Write(uint8_t* buf, int size) { return write_(opaque_, buf, size); }

 private:
  AVFormatContext* context_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVPacket* packet_ = nullptr;
  WriteFn write_;
  void* opaque_;
  int fpsNum_;
  int fpsDen_;
  int64_t duration_ = 0;
  bool audio_ = false;
  bool fragmentOpen_ = false;  // a packet went in since the last fragment
  // Every fragment of two tracks starts at each track's first dts, as the library does.
  void OpenFragment();
};

}  // namespace fragmux_bench

#endif  // FRAGMUX_BENCH_BASELINE_MUX_H
