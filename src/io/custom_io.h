// The IO handle's record. Internal: the host sees CustomIO only as an opaque pointer.
#ifndef FRAGMUX_SRC_IO_CUSTOM_IO_H
#define FRAGMUX_SRC_IO_CUSTOM_IO_H

#include <cstdint>

#include "fragmux.h"

extern "C" {
#include <libavformat/avio.h>
}

struct CustomIO {
  void* managedOpaque;     // host value slot; never dereferenced or freed here
  void* userOpaque;        // stored for the host, only handed back to it
  AVIOContext* ioContext;  // owned; its opaque field holds this record
  uint8_t* buffer;         // the buffer as first allocated; ioContext->buffer is the one in use
  int32_t bufferSize;      // kCustomIoBufferSize while the handle lives
  CustomIoWritePacketFn writePacket;
};

namespace fragmux {

// Size of every IO handle's buffer, and so the largest piece the write callback receives.
constexpr int32_t kCustomIoBufferSize = 4096;

}  // namespace fragmux

#endif  // FRAGMUX_SRC_IO_CUSTOM_IO_H
