#include "mux/staging_io.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux {
namespace {

// FFmpeg's own buffer in front of the window: seeks that stay inside it (most size patches)
// cost no callback.
constexpr int kStagingContextBufferSize = 32768;

}  // namespace

std::unique_ptr<StagingIo> StagingIo::Create() {
  std::unique_ptr<StagingIo> staging(new (std::nothrow) StagingIo());
  if (!staging) return nullptr;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kStagingContextBufferSize));
  if (!buffer) return nullptr;
  staging->context_ = avio_alloc_context(buffer, kStagingContextBufferSize, 1, staging.get(),
                                         nullptr, &StagingIo::Write, &StagingIo::Seek);
  if (!staging->context_) {
    av_freep(&buffer);
    return nullptr;
  }
  return staging;
}

StagingIo::~StagingIo() {
  if (context_) av_freep(&context_->buffer);
  avio_context_free(&context_);
  av_freep(&window_);
}

int StagingIo::Write(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<StagingIo*>(opaque);
  const int64_t offset = self->cursor_ - self->base_;
  if (offset < 0 || offset > self->size_) {
    // The muxer only rewinds into the box it is writing, which is never delivered yet.
    self->error_ = AVERROR(EINVAL);
    return self->error_;
  }
  const int64_t end = offset + size;
  if (end > self->capacity_) {
    int64_t capacity = self->capacity_ ? self->capacity_ : 65536;
    while (capacity < end) capacity *= 2;
    void* grown = av_realloc(self->window_, capacity);
    if (!grown) {
      self->error_ = AVERROR(ENOMEM);
      return self->error_;
    }
    self->window_ = static_cast<uint8_t*>(grown);
    self->capacity_ = capacity;
  }
  std::memcpy(self->window_ + offset, buf, size);
  if (end > self->size_) self->size_ = end;
  self->cursor_ += size;
  return size;
}

int64_t StagingIo::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<StagingIo*>(opaque);
  const int64_t end = self->base_ + self->size_;
  int64_t target;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return end;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = self->cursor_ + offset;
      break;
    case SEEK_END:
      target = end + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < self->base_ || target > end) return AVERROR(EINVAL);
  self->cursor_ = target;
  return target;
}

bool StagingIo::HasPending() const {
  return size_ > 0 || context_->buf_ptr != context_->buffer ||
         context_->buf_ptr_max != context_->buffer;
}

bool StagingIo::PendingBeginsWith(const char* type) {
  avio_flush(context_);
  return size_ >= 8 && std::memcmp(window_ + 4, type, 4) == 0;
}

int StagingIo::DeliverTo(AVIOContext* out) {
  avio_flush(context_);
  if (error_ < 0) return error_;
  if (context_->error < 0) return context_->error;
  if (size_ > 0) {
    // avio_write takes int; a fragment over 2 GiB goes in parts.
    for (int64_t done = 0; done < size_;) {
      const int64_t left = size_ - done;
      const int part = left > (1 << 30) ? (1 << 30) : static_cast<int>(left);
      avio_write(out, window_ + done, part);
      done += part;
    }
  }
  avio_flush(out);
  base_ += size_;
  cursor_ = base_;
  size_ = 0;
  return out->error < 0 ? out->error : 0;
}

}  // namespace fragmux
