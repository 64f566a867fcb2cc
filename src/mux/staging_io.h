// A seekable in-memory IO context that FFmpeg's muxer writes into, so that it can patch box
// sizes anywhere in the box it is writing, however large. After each muxing call the staged
// bytes are passed on, in order, through the host's IO context. Internal.
#ifndef FRAGMUX_SRC_MUX_STAGING_IO_H
#define FRAGMUX_SRC_MUX_STAGING_IO_H

#include <cstdint>
#include <memory>

extern "C" {
#include <libavformat/avio.h>
}

namespace fragmux {

class StagingIo {
 public:
  // Null when memory runs out.
  static std::unique_ptr<StagingIo> Create();
  ~StagingIo();
  StagingIo(const StagingIo&) = delete;
  StagingIo& operator=(const StagingIo&) = delete;

  // The context to give FFmpeg as the format context's pb. Its positions are the stream's true
  // positions: position 0 is the first byte the host ever received.
  AVIOContext* context() const { return context_; }

  // Passes every byte staged since the last call through `out` and flushes it, so all of it
  // has reached the host's callback. Returns 0, or a negative FFmpeg error: a staging failure,
  // or the sticky error of `out` (which also reflects earlier failures).
  int DeliverTo(AVIOContext* out);

  // Whether FFmpeg has written bytes that are not yet delivered.
  bool HasPending() const;

  // Whether the bytes not yet delivered begin with a box of this four-character type.
  bool PendingBeginsWith(const char* type);

 private:
  StagingIo() = default;
  static int Write(void* opaque, uint8_t* buf, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  AVIOContext* context_ = nullptr;
  // Bytes [base_, base_ + size_) of the stream, not yet delivered. Kept for the muxer's life so
  // that fragments after the first reuse the memory.
  uint8_t* window_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  int64_t base_ = 0;
  int64_t cursor_ = 0;  // where FFmpeg's next write lands, as a stream position
  int error_ = 0;       // a staging failure (memory, a seek into delivered bytes)
};

}  // namespace fragmux

#endif  // FRAGMUX_SRC_MUX_STAGING_IO_H
