#include "io/custom_io.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/mem.h>
}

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
                                         nullptr, writePacket, nullptr);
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
