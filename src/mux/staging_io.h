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

// A copy of what passes on to the host during one call, up to a fixed size, for the writer to
// check afterwards.
class OutputCopy {
 public:
  explicit OutputCopy(int64_t capacity);
  ~OutputCopy();
  OutputCopy(const OutputCopy&) = delete;
  OutputCopy& operator=(const OutputCopy&) = delete;
  bool ok() const { return data_ != nullptr; }
  void Append(AvioWriteBytes buf, int size);
  // The copy, or null when more passed on than it holds.
  const uint8_t* bytes() const { return size_ <= capacity_ ? data_ : nullptr; }
  int64_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  int64_t capacity_ = 0;
  int64_t size_ = 0;  // bytes passed on, also beyond the capacity
};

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

  // Gives back the buffer's memory beyond one piece, between muxing calls: the room for the
  // init segment grows with the codec configuration, and each fragment reserves its own.
  void Trim();

  // For the next muxing call only, when it may write a fragment: its first write must hold a
  // whole moof and the mdat header after it, and the fragment must then reach the host whole.
  // With passLarge, FFmpeg's large writes (the samples of the mdat) go to the host's callback
  // without a copy into the buffer, while the moof is still built and patched in the buffer
  // (reserved beforehand). EndFragment() after the call.
  void BeginFragment(bool passLarge) {
    // Bytes a failed call left behind go on first, so that the moof starts the next write.
    if (HasPending()) avio_flush(context_);
    // Without a seek function FFmpeg patches inside its buffer even in direct mode; with one
    // it would flush the moof before patching it.
    context_->direct = passLarge ? 1 : 0;
    context_->seek = passLarge ? nullptr : &StagingIo::Seek;
    expectMoof_ = true;
    fragmentEnd_ = passed_;  // FFmpeg writes nothing when the samples hold no bytes
  }
  // Passes the fragment on and checks its length: when FFmpeg could not hold the samples in
  // memory (an allocation failed, or its buffer's INT_MAX limit), it still writes the moof and
  // an mdat header that declares them all, with the payload missing or cut short, and reports
  // success. Fewer bytes than the two boxes declare break the stream with AVERROR(EIO).
  void EndFragment();

  // Passes on what FFmpeg still buffers, so that every byte written so far has reached the
  // host's callback. Returns 0, or a negative FFmpeg error: a staging failure (a patch into
  // bytes already passed on), or the host context's sticky error.
  int Finish() {
    if (HasPending()) avio_flush(context_);
    if (error_ < 0) return error_;
    if (context_->error < 0) return context_->error;
    return host_->error < 0 ? host_->error : 0;
  }

  // Copies what passes on to the host into *copy from now on; null stops it.
  void Capture(OutputCopy* copy) { copy_ = copy; }

  // After a failed muxing call: forgets what FFmpeg left in the buffer, which then never reaches
  // the host. True when nothing at all has been passed on yet (position 0 again).
  bool DropPending() {
    context_->buf_ptr = context_->buffer;
    context_->buf_ptr_max = context_->buffer;
    return passed_ == 0;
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
  void CheckFragmentStart(AvioWriteBytes buf, int size);
  // The output would be wrong from here on: nothing more reaches the host, and the host
  // context's sticky error makes every later call fail, as after a failed delivery.
  void Fail(int error) {
    error_ = error;
    if (host_->error >= 0) host_->error = error;
  }

  AVIOContext* context_ = nullptr;
  AVIOContext* host_ = nullptr;
  int capacity_ = 0;         // bytes allocated for the buffer; FFmpeg uses buffer_size of them
  bool expectMoof_ = false;  // the next write must hold a whole moof and the mdat header
  int error_ = 0;  // a patch of bytes already passed on, a split moof, a short fragment; sticky
  int64_t passed_ = 0;       // bytes FFmpeg has passed on so far
  int64_t fragmentEnd_ = 0;  // the value of passed_ at which the fragment written now ends
  OutputCopy* copy_ = nullptr;
};

}  // namespace fragmux

#endif  // FRAGMUX_SRC_MUX_STAGING_IO_H
