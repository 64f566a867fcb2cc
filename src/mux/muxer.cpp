// The host's muxer handle: one stream writer joined to one IO context from the host's factory.
#include <memory>
#include <new>

#include "fragmux.h"
#include "io/io_factory.h"
#include "mux/stream_writer.h"

extern "C" {
#include <libavutil/error.h>
}

struct Mp4Muxer {
  AVIOContext* ioContext;            // borrowed from the factory's CustomIO; returned at release
  CustomIoFactory* ioFactory;        // borrowed
  fragmux::Mp4StreamWriter* writer;  // owned
};

namespace {

// The writer goes first: it never closes the IO context, and must be gone before the host
// frees it.
void Destroy(Mp4Muxer* muxer) {
  delete muxer->writer;
  muxer->writer = nullptr;
  fragmux::ReleaseIoContext(muxer->ioFactory, &muxer->ioContext);
  muxer->ioContext = nullptr;
  delete muxer;
}

}  // namespace

Mp4Muxer* Mp4MuxerCreate(Mp4Muxer** muxer, const Mp4MuxerParams* params) {
  *muxer = nullptr;
  if (!params || !params->ioFactory || !params->ioFactory->create || !params->ioFactory->release) {
    return nullptr;
  }
  Mp4Muxer* handle = new (std::nothrow) Mp4Muxer();
  if (!handle) return nullptr;
  handle->ioContext = nullptr;
  handle->writer = nullptr;
  handle->ioFactory = params->ioFactory;
  handle->writer = fragmux::Mp4StreamWriter::Create(*params).release();
  if (!handle->writer) {
    Destroy(handle);
    return nullptr;
  }
  fragmux::CreateIoContext(handle->ioFactory, &handle->ioContext);
  if (!handle->ioContext) {
    Destroy(handle);
    return nullptr;
  }
  handle->writer->AttachIo(handle->ioContext);
  *muxer = handle;
  return handle;
}

void Mp4MuxerRelease(Mp4Muxer** muxer) {
  Mp4Muxer* handle = *muxer;
  if (!handle) return;
  // From inside its own write callback the muxer is still in use by the call in progress.
  if (handle->writer->Check(fragmux::WriterCall::kRelease) != fragmux::CallVerdict::kRun) {
    handle->writer->RefuseRelease();
    return;
  }
  *muxer = nullptr;
  Destroy(handle);
}

int32_t FragmuxVersion(void) { return FRAGMUX_VERSION_NUMBER; }

int32_t Mp4MuxerLastError(const Mp4Muxer* muxer) {
  return muxer ? muxer->writer->lastError() : AVERROR(EINVAL);
}

int32_t Mp4MuxerSetParameter(Mp4Muxer* muxer, int32_t parameter, int64_t value) {
  return muxer ? muxer->writer->SetParameter(parameter, value) : AVERROR(EINVAL);
}

void Mp4MuxerWriteHeader(Mp4Muxer* muxer, const Mp4MuxerParams* params) {
  if (muxer) muxer->writer->WriteHeader(params);
}

void Mp4MuxerWriteDataPacket(Mp4Muxer* muxer, const Mp4MuxerPacket* packet) {
  if (muxer) muxer->writer->WriteDataPacket(packet);
}

int32_t Mp4MuxerCloseFragment(Mp4Muxer* muxer) {
  return muxer ? muxer->writer->CloseFragment() : AVERROR(EINVAL);
}

int32_t Mp4MuxerCloseFragmentAt(Mp4Muxer* muxer, int64_t nextDts) {
  return muxer ? muxer->writer->CloseFragmentAt(nextDts) : AVERROR(EINVAL);
}

void Mp4MuxerEndWrite(Mp4Muxer* muxer) {
  if (muxer) muxer->writer->EndWrite();
}

int32_t Mp4MuxerAddAudioTrack(Mp4Muxer* muxer, const Mp4MuxerAudioParams* params) {
  return muxer ? muxer->writer->AddAudioTrack(params) : AVERROR(EINVAL);
}

void Mp4MuxerWriteAudioPacket(Mp4Muxer* muxer, const Mp4MuxerPacket* packet) {
  if (muxer) muxer->writer->WriteAudioPacket(packet);
}
