#include "mux/staging_io.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux {
namespace {

constexpr int kPieceSize = StagingIo::kPieceSize;
// The buffer in use is a multiple of the piece size, and no larger than the call in progress
// needs: FFmpeg then passes on full pieces, as it does through the host's own context.
constexpr int kInitialBufferSize = kPieceSize;
constexpr int64_t kLargestBuffer = int64_t{1} << 30;

// One piece to the host's callback, as FFmpeg's own IO context passes it: a failure is recorded
// in the context and stops every later piece. The stream is broken then, and AVERROR(ENOMEM)
// stands for a call to try again: the callback's own AVERROR(ENOMEM) is recorded as
// AVERROR(EIO).
inline void PassPiece(AVIOContext* host, AvioWriteBytes buf, int size) {
  if (host->error >= 0) {
    const int status = host->write_packet(host->opaque, buf, size);
    if (status < 0) {
      host->error = status == AVERROR(ENOMEM) ? AVERROR(EIO) : status;
    } else {
      host->bytes_written += size;
    }
  }
  host->pos += size;
}

uint32_t ReadBe32(AvioWriteBytes p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

OutputCopy::OutputCopy(int64_t capacity)
    : data_(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(capacity)))), capacity_(capacity) {}

OutputCopy::~OutputCopy() { av_free(data_); }

void OutputCopy::Append(AvioWriteBytes buf, int size) {
  if (size_ + size <= capacity_) std::memcpy(data_ + size_, buf, static_cast<size_t>(size));
  size_ += size;
}

std::unique_ptr<StagingIo> StagingIo::Create() {
  std::unique_ptr<StagingIo> staging(new (std::nothrow) StagingIo());
  if (!staging) return nullptr;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kInitialBufferSize));
  if (!buffer) return nullptr;
  staging->capacity_ = kInitialBufferSize;
  staging->context_ = avio_alloc_context(buffer, kInitialBufferSize, 1, staging.get(), nullptr,
                                         &StagingIo::Write, &StagingIo::Seek);
  if (!staging->context_) {
    av_freep(&buffer);
    return nullptr;
  }
  return staging;
}

StagingIo::~StagingIo() {
  if (context_) av_freep(&context_->buffer);
  avio_context_free(&context_);
}

bool StagingIo::Resize(int64_t bytes) {
  // Past this, a box could not be patched anyway; the seek check reports it.
  if (bytes > kLargestBuffer) bytes = kLargestBuffer;
  if (bytes < kPieceSize) bytes = kPieceSize;
  const int size = static_cast<int>((bytes + kPieceSize - 1) / kPieceSize * kPieceSize);
  if (size == context_->buffer_size) return true;
  unsigned char* grown = nullptr;
  int64_t capacity = capacity_;
  if (size > capacity_) {
    // Growing at least twofold keeps fragments that lengthen bit by bit from allocating often.
    capacity = 2 * int64_t{capacity_} < kLargestBuffer ? 2 * int64_t{capacity_} : kLargestBuffer;
    if (capacity < size) capacity = size;
    grown = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(capacity)));
    if (!grown) return false;
  }
  // Bytes left by a refused call go on first, in order, as they would have anyway.
  if (HasPending()) avio_flush(context_);
  // The memory is kept for the muxer's life; only the part in use changes.
  if (grown) {
    av_free(context_->buffer);
    context_->buffer = grown;
    capacity_ = static_cast<int>(capacity);
  }
  context_->buffer_size = size;
  context_->buf_ptr = context_->buffer;
  context_->buf_ptr_max = context_->buffer;
  context_->buf_end = context_->buffer + size;
  return true;
}

void StagingIo::Trim() {
  if (capacity_ <= kInitialBufferSize) return;
  if (HasPending()) avio_flush(context_);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kInitialBufferSize));
  if (!buffer) return;  // the larger buffer serves as well
  av_free(context_->buffer);
  context_->buffer = buffer;
  capacity_ = kInitialBufferSize;
  context_->buffer_size = kInitialBufferSize;
  context_->buf_ptr = context_->buffer;
  context_->buf_ptr_max = context_->buffer;
  context_->buf_end = context_->buffer + kInitialBufferSize;
}

// The first write of a fragment holds the whole moof and the mdat header after it: the buffer
// was reserved for both. A moof cut short still has size 0 at its start; a missing one (FFmpeg
// writes the mdat alone when it cannot allocate the moof) starts with the mdat. The two sizes
// give where the fragment ends.
void StagingIo::CheckFragmentStart(AvioWriteBytes buf, int size) {
  expectMoof_ = false;
  const int64_t moof = size >= 8 ? ReadBe32(buf) : 0;
  const bool whole = size >= 8 && std::memcmp(buf + 4, "moof", 4) == 0 && moof >= 8 &&
                     moof + 8 <= size && std::memcmp(buf + moof + 4, "mdat", 4) == 0 &&
                     ReadBe32(buf + moof) >= 8;
  if (!whole) {
    Fail(AVERROR(EINVAL));
    return;
  }
  fragmentEnd_ = passed_ + moof + ReadBe32(buf + moof);
}

void StagingIo::EndFragment() {
  context_->direct = 0;
  context_->seek = &StagingIo::Seek;
  expectMoof_ = false;
  if (HasPending()) avio_flush(context_);
  if (error_ >= 0 && passed_ != fragmentEnd_) Fail(AVERROR(EIO));
}

// FFmpeg passes on only bytes it will not patch again: the buffer holds every box a call
// patches. So they go to the host at once, straight from FFmpeg's memory.
int StagingIo::Write(void* opaque, AvioWriteBytes buf, int size) {
  // FFmpeg 5.1 passes a negative size on when its fragment buffer failed (7.1 passes nothing):
  // no bytes, which the fragment's length check finds.
  if (size <= 0) return 0;
  auto* self = static_cast<StagingIo*>(opaque);
  AVIOContext* host = self->host_;
  if (self->expectMoof_) self->CheckFragmentStart(buf, size);
  self->passed_ += size;
  if (self->error_ < 0) return size;  // the stream is broken: nothing more reaches the host
  if (self->copy_) self->copy_->Append(buf, size);
  // A write of a whole fragment's samples may come close to INT_MAX bytes: the offset into it
  // must not overflow.
  for (int64_t done = 0; done < size; done += kPieceSize) {
    PassPiece(host, buf + done,
              size - done < kPieceSize ? static_cast<int>(size - done) : kPieceSize);
  }
  // The staging context itself never fails; the writer reads the host context's error.
  return size;
}

// FFmpeg seeks through here only when the target lies outside its buffer, after passing the
// buffer on. Only the end of the stream is still within reach.
int64_t StagingIo::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<StagingIo*>(opaque);
  AVIOContext* context = self->context_;
  const int64_t end =
      context->pos +
      ((context->buf_ptr > context->buf_ptr_max ? context->buf_ptr : context->buf_ptr_max) -
       context->buffer);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return end;
    case SEEK_SET:
      if (offset == end) return offset;
      // A patch of bytes the host already has: the output would be wrong, so the call fails.
      self->Fail(AVERROR(EINVAL));
      return self->error_;
    default:
      return AVERROR(EINVAL);
  }
}

}  // namespace fragmux
