#include "io/io_factory.h"

#include <new>

#include "io/custom_io.h"

CustomIoFactory* CustomIoFactoryCreate(CustomIoFactory** factory, CustomIoCreateFn create,
                                       CustomIoReleaseFn release) {
  CustomIoFactory* record = new (std::nothrow) CustomIoFactory();
  *factory = record;
  if (!record) return nullptr;
  record->create = create;
  record->release = release;
  return record;
}

void CustomIoFactoryRelease(CustomIoFactory** factory) {
  CustomIoFactory* record = *factory;
  *factory = nullptr;
  if (!record) return;
  record->create = nullptr;
  record->release = nullptr;
  delete record;
}

namespace fragmux {

void CreateIoContext(CustomIoFactory* factory, AVIOContext** ioContext) {
  *ioContext = nullptr;
  CustomIO* slot = nullptr;
  factory->create(&slot);
  if (!slot) return;
  // Every byte of the stream goes to the write function: a handle without one is unusable.
  if (!slot->ioContext || !slot->ioContext->write_packet) {
    factory->release(&slot);
    return;
  }
  *ioContext = slot->ioContext;
}

void ReleaseIoContext(CustomIoFactory* factory, AVIOContext** ioContext) {
  AVIOContext* context = *ioContext;
  if (!context) return;
  // The context's opaque field is the CustomIO itself: the slot the release callback takes.
  CustomIO** slot = reinterpret_cast<CustomIO**>(&context->opaque);
  *ioContext = nullptr;
  factory->release(slot);
}

}  // namespace fragmux
