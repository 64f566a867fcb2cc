// What every benchmark shares: synthetic H.264 frames, the counting sink both paths write to,
// and one muxing interface over the library and over the baseline.
#ifndef FRAGMUX_BENCH_HARNESS_H
#define FRAGMUX_BENCH_HARNESS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "baseline_mux.h"
#include "fragmux.h"

namespace fragmux_bench {

constexpr int kFpsNum = 30;
constexpr int kFpsDen = 1;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A host's sink: copies each piece into a reused buffer, as a real host would copy it out.
struct CountingSink {
  alignas(64) uint8_t piece[4096];
  uint64_t bytes = 0;
  uint64_t pieces = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a of the stream, when hashing is on
  bool hashing = false;
  bool oversized = false;  // a piece over 4096 bytes was seen

  int Take(const uint8_t* buf, int size);
};

// Two length-prefixed access units of `size` bytes (an IDR and a non-IDR slice) with
// deterministic filler; size at least 8.
class Frames {
 public:
  explicit Frames(int size);
  const uint8_t* data(bool key) const { return key ? key_.data() : delta_.data(); }
  int size() const { return static_cast<int>(key_.size()); }

 private:
  std::vector<uint8_t> key_;
  std::vector<uint8_t> delta_;
};

// The library through its C interface, with a factory and an IO handle of its own.
class LibraryStream {
 public:
  explicit LibraryStream(CountingSink* sink);
  ~LibraryStream();
  LibraryStream(const LibraryStream&) = delete;
  LibraryStream& operator=(const LibraryStream&) = delete;

  bool ok() const { return muxer_ != nullptr; }
  void Header();
  void Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key) {
    const Mp4MuxerPacket packet = {data, size, pts, dts, key ? 1 : 0};
    Mp4MuxerWriteDataPacket(muxer_, &packet);
  }
  int Close() { return Mp4MuxerCloseFragment(muxer_); }
  void End() { Mp4MuxerEndWrite(muxer_); }
  Mp4Muxer* muxer() { return muxer_; }

 private:
  CustomIoFactory* factory_ = nullptr;
  Mp4Muxer* muxer_ = nullptr;
};

// The baseline, with the same shape.
class BaselineStream {
 public:
  explicit BaselineStream(CountingSink* sink);
  bool ok() const { return muxer_.ok(); }
  void Header() { muxer_.WriteHeader(); }
  void Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key) {
    muxer_.WritePacket(data, size, pts, dts, key);
  }
  int Close() { return muxer_.CloseFragment(); }
  void End() { muxer_.EndWrite(); }
  BaselineMuxer& muxer() { return muxer_; }

 private:
  BaselineMuxer muxer_;
};

// 48 kHz AAC beside the video (frames of 1024 samples, 340 bytes, about 128 kbit/s), each
// written once the video reaches its time, as a host interleaves them.
struct SoundTrack {
  static constexpr int kRate = 48000;
  static constexpr int kFrameBytes = 340;
  uint8_t frame[kFrameBytes] = {0x21, 0x1b, 0x94};
  int64_t next = 0;  // the next frame's dts in samples
  template <class Write>
  void Until(int64_t videoDts, Write write) {
    for (; next * kFpsNum < videoDts * kFpsDen * kRate; next += 1024) write(frame, next);
  }
};

// The library with the video and an audio track, one muxer.
class LibraryAvStream {
 public:
  explicit LibraryAvStream(CountingSink* sink);
  bool ok() const { return video_.ok() && added_ == 0; }
  void Header() { video_.Header(); }
  void Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key);
  int Close() { return video_.Close(); }
  void End() { video_.End(); }

 private:
  LibraryStream video_;
  SoundTrack sound_;
  int added_ = -1;
};

// The baseline with the same two tracks.
class BaselineAvStream {
 public:
  explicit BaselineAvStream(CountingSink* sink);
  bool ok() const { return video_.ok() && added_; }
  void Header() { video_.Header(); }
  void Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key);
  int Close() { return video_.Close(); }
  void End() { video_.End(); }

 private:
  BaselineStream video_;
  SoundTrack sound_;
  bool added_ = false;
};

// One fragment: `count` frames, the first a key frame, then a fragment close. `next` is the
// next frame's timestamp in frames. Returns the close's status.
template <class Stream>
inline int MuxFragment(Stream& stream, const Frames& frames, int count, int64_t& next) {
  for (int i = 0; i < count; ++i, ++next) {
    stream.Packet(frames.data(i == 0), frames.size(), next, next, i == 0);
  }
  return stream.Close();
}

}  // namespace fragmux_bench

#endif  // FRAGMUX_BENCH_HARNESS_H
