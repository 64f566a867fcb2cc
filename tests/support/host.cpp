/*
 * Plays the host's side of the muxer: callbacks record what the library sends them, and a run
 * object makes the library's calls and notes byte offsets. The create callback stores the
 * recorder's address in the new handle, and writes and release recover it from there, so the
 * recorder must outlive the handle. All output lands in one growing byte vector. The offsets taken
 * after the header and after each close or end later cut it into init segment and fragments.
 */
#include "support/host.h"

#include <algorithm>

namespace fragmux_test {
namespace {

Recorder* FromHandle(CustomIO* handle) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(&handle, &value);
  // Puts the value back after reading it, so the next write and the release still find the
  // recorder in the handle.
  CustomIOSetManagedOpaque(&handle, &value);
  return static_cast<Recorder*>(value);
}

}  // namespace

Recorder*& Recorder::Current() {
  thread_local Recorder* current = nullptr;
  return current;
}

void Recorder::Create(CustomIO** slot) {
  Recorder* self = Current();
  self->createCalls++;
  self->slotAtCreate = *slot;
  if (self->createLeavesNull) return;
  CustomIoWritePacketFn write = self->createWithoutWrite ? nullptr : &Recorder::Write;
  if (!CustomIOCreate(self->userOpaque, slot, 1, write)) return;  // out of memory
  void* value = self;
  CustomIOSetManagedOpaque(slot, &value);
  self->created = *slot;
}

void Recorder::Release(CustomIO** slot) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(slot, &value);
  auto* self = static_cast<Recorder*>(value);
  self->releaseCalls++;
  self->releasedHandle = *slot;
  if (self->watchedVariable) self->watchedAtRelease = *self->watchedVariable;
  CustomIORelease(slot);
}

int Recorder::Write(void* opaque, uint8_t* buf, int size) {
  Recorder* self = FromHandle(static_cast<CustomIO*>(opaque));
  if (self->inWrite) {
    const std::function<void()> call = std::move(self->inWrite);
    // Cleared before the call: a moved-from function has no guaranteed state, and a write nested
    // inside the call must not run it again.
    self->inWrite = nullptr;
    call();
  }
  self->pieces.push_back(size);
  self->writeOpaques.push_back(opaque);
  int take = size;
  if (self->failAfter >= 0) {
    const int64_t room = self->failAfter - static_cast<int64_t>(self->bytes.size());
    // With failAfter 100 and 90 bytes held, a write of 20 keeps 10 and returns failCode; one of
    // exactly 10 still succeeds.
    take = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(room, size)));
  }
  self->bytes.insert(self->bytes.end(), buf, buf + take);
  if (take < size) return self->failCode;
  return self->result ? self->result(size) : size;
}

Mp4MuxerParams MuxRun::ParamsFor(const Clip& clip) {
  Mp4MuxerParams p{};
  p.extradata = clip.extradata.data();
  p.extradataSize = static_cast<int32_t>(clip.extradata.size());
  p.codecId = 27;  // AV_CODEC_ID_H264
  p.frameRateNum = clip.fpsNum;
  p.frameRateDen = clip.fpsDen;
  p.width = clip.width;
  p.height = clip.height;
  return p;
}

MuxRun::MuxRun(const Clip& clip) : MuxRun(ParamsFor(clip)) {}

MuxRun::MuxRun(const Mp4MuxerParams& params) : params_(params) {
  CustomIoFactoryCreate(&factory_, &Recorder::Create, &Recorder::Release);
  params_.ioFactory = factory_;
  // Set only around creation, the one callback that cannot reach its recorder through the handle.
  Recorder::Current() = &recorder_;
  recorder_.watchedVariable = &muxer_;
  Mp4MuxerCreate(&muxer_, &params_);
  Recorder::Current() = nullptr;
}

MuxRun::~MuxRun() {
  // The muxer goes before the factory it was created with, and while recorder_ is still alive for
  // the release callback.
  Release();
  CustomIoFactoryRelease(&factory_);
}

void MuxRun::Header() {
  Mp4MuxerWriteHeader(muxer_, &params_);
  initEnd_ = recorder_.bytes.size();
}

void MuxRun::Packet(const ClipPacket& packet, int64_t shiftPts) {
  Mp4MuxerPacket p{};
  p.data = packet.data.data();
  p.size = static_cast<int32_t>(packet.data.size());
  p.pts = packet.pts + shiftPts;
  p.dts = packet.dts + shiftPts;
  p.isKeyFrame = packet.key ? 1 : 0;
  Mp4MuxerWriteDataPacket(muxer_, &p);
}

int MuxRun::Close() {
  const int status = Mp4MuxerCloseFragment(muxer_);
  boundaries_.push_back(recorder_.bytes.size());
  return status;
}

void MuxRun::End() {
  Mp4MuxerEndWrite(muxer_);
  boundaries_.push_back(recorder_.bytes.size());
}

void MuxRun::Release() { Mp4MuxerRelease(&muxer_); }

void MuxRun::MuxClip(const Clip& clip, int framesPerFragment) {
  Header();
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    const bool boundary =
        framesPerFragment > 0 ? i > 0 && i % framesPerFragment == 0 : i > 0 && clip.packets[i].key;
    // With 75 packets and 25 per fragment this closes before packets 25 and 50; End() finishes the
    // third fragment.
    if (boundary) Close();
    Packet(clip.packets[i]);
  }
  End();
}

std::vector<uint8_t> MuxRun::InitSegment() const {
  return std::vector<uint8_t>(recorder_.bytes.begin(), recorder_.bytes.begin() + initEnd_);
}

std::vector<std::vector<uint8_t>> MuxRun::Segments() const {
  std::vector<std::vector<uint8_t>> segments;
  size_t start = initEnd_;
  // With initEnd_ 100 and boundaries 300 and 450, the pieces are bytes 100 to 299 and 300 to 449.
  // The piece that End() bounds also holds whatever the trailer wrote.
  for (size_t end : boundaries_) {
    segments.emplace_back(recorder_.bytes.begin() + start, recorder_.bytes.begin() + end);
    start = end;
  }
  return segments;
}

}  // namespace fragmux_test
