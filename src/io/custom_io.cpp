#include "io/custom_io.h"

#include <cstring>
#include <new>

#include "ffmpeg_compat.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

// FFmpeg's write function, of exactly the type FFmpeg takes: the host's callback gets FFmpeg's
// arguments unchanged. Its bytes are not to be changed (the public header says so), which is
// what FFmpeg's const promises.
int WriteToHost(void* opaque, fragmux::AvioWriteBytes buf, int size) {
  return static_cast<CustomIO*>(opaque)->writePacket(opaque, const_cast<uint8_t*>(buf), size);
}

}  // namespace

CustomIO* CustomIOCreate(void* userOpaque, CustomIO** io, int32_t writeFlag,
                         CustomIoWritePacketFn writePacket) {
  *io = nullptr;
  CustomIO* handle = new (std::nothrow) CustomIO();
  if (!handle) return nullptr;
  handle->managedOpaque = nullptr;
  handle->userOpaque = userOpaque;
  handle->bufferSize = fragmux::kCustomIoBufferSize;
  handle->buffer = static_cast<uint8_t*>(av_malloc(handle->bufferSize));
  if (!handle->buffer) {
    delete handle;
    return nullptr;
  }
  std::memset(handle->buffer, 0, handle->bufferSize);
  handle->writePacket = writePacket;
  handle->ioContext = avio_alloc_context(handle->buffer, handle->bufferSize, writeFlag, handle,
                                         nullptr, writePacket ? &WriteToHost : nullptr, nullptr);
  if (!handle->ioContext) {
    av_freep(&handle->buffer);
    delete handle;
    return nullptr;
  }
  *io = handle;
  return handle;
}

void CustomIORelease(CustomIO** io) {
  CustomIO* handle = *io;
  *io = nullptr;  // io may point into ioContext (the factory's release slot): write it first
  if (!handle) return;
  handle->ioContext->opaque = nullptr;
  handle->userOpaque = nullptr;
  handle->bufferSize = 0;
  // FFmpeg may have replaced the buffer it was given; the context names the one in use.
  av_freep(&handle->ioContext->buffer);
  av_freep(&handle->ioContext);
  handle->buffer = nullptr;
  delete handle;
}

void CustomIOSetManagedOpaque(CustomIO** io, void** value) { (*io)->managedOpaque = *value; }

void CustomIOGetManagedOpaque(CustomIO** io, void** value) {
  *value = (*io)->managedOpaque;
  (*io)->managedOpaque = nullptr;
}

void* CustomIOGetUserOpaque(const CustomIO* io) { return io ? io->userOpaque : nullptr; }
