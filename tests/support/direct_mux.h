// The same FFmpeg calls the library makes, made directly over a plain write-only 4096-byte IO
// context with no seek function: the reference output for short fragments, and the baseline
// for measurements.
#ifndef FRAGMUX_TESTS_SUPPORT_DIRECT_MUX_H
#define FRAGMUX_TESTS_SUPPORT_DIRECT_MUX_H

#include <cstdint>
#include <vector>

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace fragmux_test {

class DirectMuxer {
 public:
  using WriteFn = int (*)(void* opaque, uint8_t* buf, int size);
  // fps as frames per second fpsNum / fpsDen; extradata is copied.
  DirectMuxer(const std::vector<uint8_t>& extradata, int fpsNum, int fpsDen, int width, int height,
              WriteFn write, void* opaque);
  ~DirectMuxer();
  DirectMuxer(const DirectMuxer&) = delete;
  DirectMuxer& operator=(const DirectMuxer&) = delete;

  int WriteHeader();
  int WritePacket(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key);
  int CloseFragment();
  int EndWrite();

 private:
  AVFormatContext* context_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVStream* stream_ = nullptr;
  int fpsNum_;
  int fpsDen_;
  int64_t duration_ = 0;
};

}  // namespace fragmux_test

#endif  // FRAGMUX_TESTS_SUPPORT_DIRECT_MUX_H
