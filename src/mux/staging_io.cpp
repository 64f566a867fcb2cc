#include "mux/staging_io.h"

#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux {
namespace {

// The largest piece the host's callback receives.
constexpr int kPieceSize = 4096;
// The buffer in use is a multiple of the piece size, and no larger than the call in progress
// needs: FFmpeg then passes on full pieces, as it does through the host's own context.
constexpr int kInitialBufferSize = kPieceSize;
constexpr int64_t kLargestBuffer = int64_t{1} << 30;

}  // namespace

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

bool StagingIo::Reserve(int64_t bytes) {
  // Past this, a box could not be patched anyway; the seek check reports it.
  if (bytes > kLargestBuffer) bytes = kLargestBuffer;
  if (bytes < kPieceSize) bytes = kPieceSize;
  const int size = static_cast<int>((bytes + kPieceSize - 1) / kPieceSize * kPieceSize);
  if (size == context_->buffer_size) return true;
  unsigned char* grown = nullptr;
  if (size > capacity_) {
    grown = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
    if (!grown) return false;
  }
  // Bytes left by a refused call go on first, in order, as they would have anyway.
  if (HasPending()) avio_flush(context_);
  // The memory is kept for the muxer's life; only the part in use changes.
  if (grown) {
    av_free(context_->buffer);
    context_->buffer = grown;
    capacity_ = size;
  }
  context_->buffer_size = size;
  context_->buf_ptr = context_->buffer;
  context_->buf_ptr_max = context_->buffer;
  context_->buf_end = context_->buffer + size;
  return true;
}

// FFmpeg passes on only bytes it will not patch again: the buffer holds every box a call
// patches. So they go to the host at once, straight from FFmpeg's buffer.
int StagingIo::Write(void* opaque, uint8_t* buf, int size) {
  AVIOContext* host = static_cast<StagingIo*>(opaque)->host_;
  for (int done = 0; done < size;) {
    const int piece = size - done < kPieceSize ? size - done : kPieceSize;
    // As FFmpeg does for its own IO contexts: a failure stops every later write.
    if (host->error >= 0) {
      const int status = host->write_packet(host->opaque, buf + done, piece);
      if (status < 0) {
        host->error = status;
      } else {
        host->bytes_written += piece;
      }
    }
    host->pos += piece;
    done += piece;
  }
  // The staging context itself never fails; the writer reads the host context's error.
  return size;
}

// FFmpeg seeks through here only when the target lies outside its buffer, after passing the
// buffer on. Only the end of the stream is still within reach.
int64_t StagingIo::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<StagingIo*>(opaque);
  AVIOContext* context = self->context_;
  const int64_t end = context->pos + ((context->buf_ptr > context->buf_ptr_max
                                           ? context->buf_ptr
                                           : context->buf_ptr_max) -
                                      context->buffer);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return end;
    case SEEK_SET:
      if (offset == end) return offset;
      // A patch of bytes the host already has: the output would be wrong, so the call fails.
      self->error_ = AVERROR(EINVAL);
      return self->error_;
    default:
      return AVERROR(EINVAL);
  }
}

int StagingIo::Finish() {
  if (HasPending()) avio_flush(context_);
  if (error_ < 0) return error_;
  if (context_->error < 0) return context_->error;
  return host_->error < 0 ? host_->error : 0;
}

}  // namespace fragmux
