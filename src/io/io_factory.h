// The IO factory's record and the two operations a muxer uses. Internal.
#ifndef FRAGMUX_SRC_IO_IO_FACTORY_H
#define FRAGMUX_SRC_IO_IO_FACTORY_H

#include "fragmux.h"

extern "C" {
#include <libavformat/avio.h>
}

struct CustomIoFactory {
  CustomIoCreateFn create;
  CustomIoReleaseFn release;
};

namespace fragmux {

// Calls the factory's create callback once with an empty slot and stores the IO context of
// the handle it left into *ioContext. Leaves *ioContext null when the callback left no handle,
// or a handle without an IO context or without a write function; such a handle goes straight
// back through release.
void CreateIoContext(CustomIoFactory* factory, AVIOContext** ioContext);

// Hands the handle behind *ioContext back through the factory's release callback, with the
// IO context's opaque field as the slot. *ioContext is null before the callback runs; nothing
// happens when it already was null.
void ReleaseIoContext(CustomIoFactory* factory, AVIOContext** ioContext);

}  // namespace fragmux

#endif  // FRAGMUX_SRC_IO_IO_FACTORY_H
