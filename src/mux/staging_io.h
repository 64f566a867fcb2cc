// A seekable IO context that FFmpeg's muxer writes into, so that it can patch box sizes
// anywhere in the box it is writing, however large. Its buffer is made large enough, before
// each muxing call, to hold the longest box that call may patch; what FFmpeg passes on from it
// (and a fragment's samples, with no copy) goes straight to the host's write callback in
// pieces of at most 4096 bytes. Internal.
#ifndef FRAGMUX_SRC_MUX_STAGING_IO_H
#define FRAGMUX_SRC_MUX_STAGING_IO_H

#include <cstdint>
#include <memory>

#include "ffmpeg_compat.h"

extern "C" {
#include <libavformat/avio.h>
}

namespace fragmux {

class StagingIo {
 public:
  // The largest piece the host's callback receives.
  static constexpr int kPieceSize = 4096;

  // Null when memory runs out.
  static std::unique_ptr<StagingIo> Create();
  ~StagingIo();
  StagingIo(const StagingIo&) = delete;
  StagingIo& operator=(const StagingIo&) = delete;

  // The context to give FFmpeg as the format context's pb. Its positions are the stream's true
  // positions: position 0 is the first byte the host ever received.
  AVIOContext* context() const { return context_; }

  // The host's IO context, borrowed: its write callback gets the pieces, with its opaque, and
  // its error field records the callback's failure (sticky, as FFmpeg's own writes keep it).
  void Attach(AVIOContext* host) { host_ = host; }

  // Lets the next muxing call write and patch `bytes` bytes before anything is passed on.
  // Call between muxing calls only. False when memory runs out (nothing is changed then).
  bool Reserve(int64_t bytes) {
    // Most calls keep the size in use: the smallest multiple of a piece that holds `bytes`.
    const int inUse = context_->buffer_size;
    return (bytes <= inUse && (inUse == kPieceSize || bytes > inUse - kPieceSize)) || Resize(bytes);
  }

  // For the next muxing call only, when it writes a fragment with samples: its first write
  // must hold a whole moof. With passLarge, FFmpeg's large writes (the samples of the mdat) go
  // to the host's callback without a copy into the buffer, while the moof is still built and
  // patched in the buffer (reserved beforehand). EndFragment() after the call.
  void BeginFragment(bool passLarge) {
    // Bytes a failed call left behind go on first, so that the moof starts the next write.
    if (HasPending()) avio_flush(context_);
    // Without a seek function FFmpeg patches inside its buffer even in direct mode; with one
    // it would flush the moof before patching it.
    context_->direct = passLarge ? 1 : 0;
    context_->seek = passLarge ? nullptr : &StagingIo::Seek;
    expectMoof_ = true;
  }
  void EndFragment() {
    context_->direct = 0;
    context_->seek = &StagingIo::Seek;
    expectMoof_ = false;
  }

  // Passes on what FFmpeg still buffers, so that every byte written so far has reached the
  // host's callback. Returns 0, or a negative FFmpeg error: a staging failure (a patch into
  // bytes already passed on), or the host context's sticky error.
  int Finish() {
    if (HasPending()) avio_flush(context_);
    if (error_ < 0) return error_;
    if (context_->error < 0) return context_->error;
    return host_->error < 0 ? host_->error : 0;
  }

  // Whether FFmpeg has buffered bytes that are not passed on yet.
  bool HasPending() const {
    return context_->buf_ptr != context_->buffer || context_->buf_ptr_max != context_->buffer;
  }

 private:
  StagingIo() = default;
  bool Resize(int64_t bytes);
  static int Write(void* opaque, AvioWriteBytes buf, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
  // The output would be wrong from here on: nothing more reaches the host, and the host
  // context's sticky error makes every later call fail, as after a failed delivery.
  void Fail(int error) {
    error_ = error;
    if (host_->error >= 0) host_->error = error;
  }

  AVIOContext* context_ = nullptr;
  AVIOContext* host_ = nullptr;
  int capacity_ = 0;         // bytes allocated for the buffer; FFmpeg uses buffer_size of them
  bool expectMoof_ = false;  // the next write must hold a whole moof box
  int error_ = 0;            // a patch of bytes already passed on, or a split moof; sticky
};

}  // namespace fragmux

#endif  // FRAGMUX_SRC_MUX_STAGING_IO_H
