/*
 * Drives the library and the baseline with the same parameters and synthetic frames, and collects
 * what they write. The baseline gets its sink directly as the callback's opaque value, while the
 * library's sink is attached to the IO handle when the handle is created and looked up again on
 * each write. The audio-video streams wrap the video-only ones and send the sound that is due
 * before each video packet.
 */
#include "harness.h"

#include <cstring>

namespace fragmux_bench {
namespace {

// avcC of a 1280x720 High-profile stream made by libx264.
constexpr uint8_t kAvcC[] = {0x01, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0x00, 0x1a, 0x67, 0x64, 0x00, 0x1f,
                             0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00,
                             0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60, 0x01, 0x00,
                             0x04, 0x68, 0xef, 0x8f, 0xcb, 0xfd, 0xf8, 0xf8, 0x00};

// Lays out a 4-byte big-endian length, the NAL header byte, then filler. The length leaves out its
// own four bytes: size 100 stores 96, or 00 00 00 60.
std::vector<uint8_t> MakeFrame(int size, uint8_t nalHeader, uint32_t seed) {
  std::vector<uint8_t> frame(size);
  const uint32_t length = static_cast<uint32_t>(size - 4);
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  frame[4] = nalHeader;
  for (int i = 5; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods. A
    // fixed seed gives both paths identical input.
    frame[i] = static_cast<uint8_t>(seed >> 24);
  }
  return frame;
}

// CreateIo receives only a slot, so the sink reaches it through this variable. It is per thread
// because the scaling benchmarks build streams on several threads at once.
thread_local CountingSink* t_sinkForCreate = nullptr;

// Both handle calls run for every piece written, so their cost is part of the library's figures.
CountingSink* SinkOf(CustomIO* io) {
  void* value = nullptr;
  CustomIOGetManagedOpaque(&io, &value);
  CustomIOSetManagedOpaque(&io, &value);
  return static_cast<CountingSink*>(value);
}

int LibraryWrite(void* opaque, uint8_t* buf, int size) {
  return SinkOf(static_cast<CustomIO*>(opaque))->Take(buf, size);
}

int BaselineWrite(void* opaque, uint8_t* buf, int size) {
  return static_cast<CountingSink*>(opaque)->Take(buf, size);
}

// Must run on the constructing thread during Mp4MuxerCreate, the only time t_sinkForCreate is set.
void CreateIo(CustomIO** slot) {
  if (!CustomIOCreate(nullptr, slot, 1, &LibraryWrite)) return;
  void* value = t_sinkForCreate;
  CustomIOSetManagedOpaque(slot, &value);
}

void ReleaseIo(CustomIO** slot) { CustomIORelease(slot); }

Mp4MuxerParams Params(CustomIoFactory* factory) {
  return Mp4MuxerParams{factory,        kAvcC,   static_cast<int32_t>(sizeof kAvcC),
                        27 /* H.264 */, kFpsNum, kFpsDen,
                        kWidth,         kHeight};
}

}  // namespace

int CountingSink::Take(const uint8_t* buf, int size) {
  // Checked before the copy, since a larger piece would overrun the 4096-byte array. A refused
  // piece is not counted in bytes.
  if (size > 4096) {
    oversized = true;
    return -22;  // AVERROR(EINVAL)
  }
  std::memcpy(piece, buf, size);
  bytes += size;
  pieces++;
  if (hashing) {
    // The hash carries over between calls, so it depends on the bytes and not on how they were
    // split into pieces.
    for (int i = 0; i < size; ++i) hash = (hash ^ buf[i]) * 1099511628211ull;
  }
  return size;
}

// The low five bits of the header byte are the NAL type: 0x65 gives 5 (IDR), 0x41 gives 1
// (non-IDR).
Frames::Frames(int size) : key_(MakeFrame(size, 0x65, 1)), delta_(MakeFrame(size, 0x41, 2)) {}

LibraryStream::LibraryStream(CountingSink* sink) {
  if (!CustomIoFactoryCreate(&factory_, &CreateIo, &ReleaseIo)) return;
  const Mp4MuxerParams params = Params(factory_);
  t_sinkForCreate = sink;
  Mp4MuxerCreate(&muxer_, &params);
  t_sinkForCreate = nullptr;
}

LibraryStream::~LibraryStream() {
  // The muxer was created with the factory, so it is released first.
  Mp4MuxerRelease(&muxer_);
  CustomIoFactoryRelease(&factory_);
}

void LibraryStream::Header() {
  const Mp4MuxerParams params = Params(factory_);
  Mp4MuxerWriteHeader(muxer_, &params);
}

BaselineStream::BaselineStream(CountingSink* sink)
    : muxer_(kAvcC, sizeof kAvcC, kFpsNum, kFpsDen, kWidth, kHeight, &BaselineWrite, sink) {}

// AAC LC, 48 kHz, stereo.
constexpr uint8_t kAudioSpecificConfig[] = {0x11, 0x90};

LibraryAvStream::LibraryAvStream(CountingSink* sink) : video_(sink) {
  const Mp4MuxerAudioParams params = {
      kAudioSpecificConfig, sizeof kAudioSpecificConfig, 86018 /* AAC */, SoundTrack::kRate, 2, 0};
  // If the video stream was not made, added_ keeps its -1 and ok() stays false.
  if (video_.ok()) added_ = Mp4MuxerAddAudioTrack(video_.muxer(), &params);
}

void LibraryAvStream::Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key) {
  // Video dts 1 at 30 fps is sample 1600, so sound at 0 and 1024 goes out first and 2048 waits. At
  // dts 0 nothing is due yet.
  sound_.Until(dts, [this](const uint8_t* frame, int64_t at) {
    const Mp4MuxerPacket packet = {frame, SoundTrack::kFrameBytes, at, at, 1};
    Mp4MuxerWriteAudioPacket(video_.muxer(), &packet);
  });
  video_.Packet(data, size, pts, dts, key);
}

BaselineAvStream::BaselineAvStream(CountingSink* sink) : video_(sink) {
  // The check comes first because AddAudio uses the context without testing it.
  added_ = video_.ok() && video_.muxer().AddAudio(kAudioSpecificConfig, sizeof kAudioSpecificConfig,
                                                  SoundTrack::kRate, 2);
}

void BaselineAvStream::Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key) {
  // Same order of sound and picture as in LibraryAvStream, which the byte-for-byte comparison of
  // the two outputs depends on.
  sound_.Until(dts, [this](const uint8_t* frame, int64_t at) {
    video_.muxer().WriteAudioPacket(frame, SoundTrack::kFrameBytes, at);
  });
  video_.Packet(data, size, pts, dts, key);
}

}  // namespace fragmux_bench
