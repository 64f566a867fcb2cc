// A test host: recording callbacks for the IO factory and the write callback, and a muxing run
// that splits what the host received into init segment and fragments.
#ifndef FRAGMUX_TESTS_SUPPORT_HOST_H
#define FRAGMUX_TESTS_SUPPORT_HOST_H

#include <cstdint>
#include <functional>
#include <vector>

#include "fragmux.h"
#include "support/clip.h"

namespace fragmux_test {

// What one IO handle's callbacks saw. The create callback finds the recorder through
// Recorder::Current() (the create callback gets nothing but its slot); the write and release
// callbacks find it in the handle's host value slot.
struct Recorder {
  std::vector<uint8_t> bytes;
  std::vector<int> pieces;          // size of each write call
  std::vector<void*> writeOpaques;  // opaque of each write call
  int createCalls = 0;
  int releaseCalls = 0;
  CustomIO* slotAtCreate = reinterpret_cast<CustomIO*>(1);  // what the slot held on entry
  CustomIO* created = nullptr;                              // the handle the create callback made
  CustomIO* releasedHandle = nullptr;    // the handle the release callback found in its slot
  Mp4Muxer** watchedVariable = nullptr;  // host variable inspected inside release
  Mp4Muxer* watchedAtRelease = reinterpret_cast<Mp4Muxer*>(1);
  void* userOpaque = reinterpret_cast<void*>(0x5eed);
  int64_t failAfter = -1;           // accept this many bytes in all, then fail
  int failCode = -5;                // AVERROR(EIO)
  bool createLeavesNull = false;    // the create callback leaves its slot empty
  bool createWithoutWrite = false;  // the create callback makes a handle with no write function
  std::function<void()> inWrite;    // run once, from inside the next write call
  std::function<int(int)> result;   // what a write call of that size returns, if not size

  // The recorder the create callback uses on this thread.
  static Recorder*& Current();
  static void Create(CustomIO** slot);
  static void Release(CustomIO** slot);
  static int Write(void* opaque, uint8_t* buf, int size);
};

// A factory and a muxer over a recorder, created and released by the test.
class MuxRun {
 public:
  explicit MuxRun(const Mp4MuxerParams& params);
  MuxRun(const Clip& clip);
  ~MuxRun();

  static Mp4MuxerParams ParamsFor(const Clip& clip);

  Mp4Muxer* muxer() { return muxer_; }
  Recorder& recorder() { return recorder_; }
  Mp4MuxerParams& params() { return params_; }

  void Header();
  void Packet(const ClipPacket& packet, int64_t shiftPts = 0);
  int Close();  // records a fragment boundary
  void End();
  void Release();

  // Muxes a whole clip, closing a fragment every `framesPerFragment` frames (0: at each key
  // frame after the first), then ends the stream.
  void MuxClip(const Clip& clip, int framesPerFragment);

  const std::vector<uint8_t>& bytes() const { return recorder_.bytes; }
  std::vector<uint8_t> InitSegment() const;
  std::vector<std::vector<uint8_t>> Segments() const;  // bytes between boundaries after init
  size_t initEnd() const { return initEnd_; }

 private:
  Recorder recorder_;
  Mp4MuxerParams params_{};
  CustomIoFactory* factory_ = nullptr;
  Mp4Muxer* muxer_ = nullptr;
  size_t initEnd_ = 0;
  std::vector<size_t> boundaries_;
};

}  // namespace fragmux_test

#endif  // FRAGMUX_TESTS_SUPPORT_HOST_H
