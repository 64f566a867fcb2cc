// Streams that need much memory: fragments at the limit of what FFmpeg can hold (its buffer for
// a fragment's samples stops at INT_MAX bytes, 64 of them padding, and then cuts the mdat short
// while its header declares every sample), and a codec configuration of 64 MiB. Gigabytes of
// frames: its own program, outside valgrind; the frames are one mapping of zero pages (a NAL
// unit of zeros after its length prefix or start code), so only FFmpeg's copy takes memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/clip.h"
#include "support/host.h"

namespace fragmux_test {
namespace {

// A sink that keeps only the top-level boxes it sees (type and declared size), read as the
// bytes stream by, and the number of bytes.
struct BoxSink {
  int64_t bytes = 0;
  int64_t nextBox = 0;  // where the next top-level box starts
  std::vector<uint8_t> header;
  std::vector<std::pair<std::string, int64_t>> boxes;
};

int BoxSinkWrite(void* opaque, uint8_t* buf, int size) {
  void* value = nullptr;
  CustomIO* io = static_cast<CustomIO*>(opaque);
  CustomIOGetManagedOpaque(&io, &value);
  CustomIOSetManagedOpaque(&io, &value);
  auto* sink = static_cast<BoxSink*>(value);
  for (int at = 0; at < size;) {
    if (sink->bytes < sink->nextBox) {  // inside a box: skip to its end
      const int64_t skip = std::min<int64_t>(sink->nextBox - sink->bytes, size - at);
      sink->bytes += skip;
      at += static_cast<int>(skip);
      continue;
    }
    sink->header.push_back(buf[at++]);
    sink->bytes++;
    if (sink->header.size() < 8) continue;
    const int64_t boxSize = int64_t{sink->header[0]} << 24 | sink->header[1] << 16 |
                            sink->header[2] << 8 | sink->header[3];
    sink->boxes.emplace_back(std::string(sink->header.begin() + 4, sink->header.end()), boxSize);
    sink->nextBox = sink->bytes - 8 + (boxSize >= 8 ? boxSize : 8);
    sink->header.clear();
  }
  return size;
}

BoxSink* g_sink = nullptr;
void BoxSinkCreate(CustomIO** slot) {
  CustomIOCreate(nullptr, slot, 1, &BoxSinkWrite);
  void* value = g_sink;
  CustomIOSetManagedOpaque(slot, &value);
}
void BoxSinkRelease(CustomIO** slot) { CustomIORelease(slot); }

// A factory and a muxer over a BoxSink, for one test case.
class BoxRun {
 public:
  explicit BoxRun(const Mp4MuxerParams& params) : params_(params) {
    g_sink = &sink_;
    CustomIoFactoryCreate(&factory_, &BoxSinkCreate, &BoxSinkRelease);
    params_.ioFactory = factory_;
    Mp4MuxerCreate(&muxer_, &params_);
  }
  ~BoxRun() {
    Release();
    CustomIoFactoryRelease(&factory_);
    g_sink = nullptr;
  }
  BoxRun(const BoxRun&) = delete;
  BoxRun& operator=(const BoxRun&) = delete;
  void Release() { Mp4MuxerRelease(&muxer_); }
  Mp4Muxer* muxer() { return muxer_; }
  const Mp4MuxerParams& params() const { return params_; }
  const BoxSink& sink() const { return sink_; }

 private:
  BoxSink sink_;
  Mp4MuxerParams params_;
  CustomIoFactory* factory_ = nullptr;
  Mp4Muxer* muxer_ = nullptr;
};

// The limits the public header states.
constexpr int32_t kLargestFragment = 2147483583;        // INT_MAX - 64
constexpr int32_t kLargestAnnexBFragment = 1610612687;  // its conversion may add a third

// A frame of `size` bytes in the configuration's form at its own page of the mapping: one NAL
// unit of zeros after a 4-byte length prefix (avcC) or a 4-byte start code (Annex B).
const uint8_t* FramedZeros(uint8_t* mapping, int page, int32_t size, bool annexB) {
  uint8_t* frame = mapping + int64_t{page} * 4096;
  const uint32_t length = static_cast<uint32_t>(size) - 4;
  const uint8_t annexBPrefix[4] = {0, 0, 0, 1};
  const uint8_t lengthPrefix[4] = {static_cast<uint8_t>(length >> 24),
                                   static_cast<uint8_t>(length >> 16),
                                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  std::memcpy(frame, annexB ? annexBPrefix : lengthPrefix, 4);
  return frame;
}

TEST(LargeFragmentTest, APacketThatWouldGoPastWhatFFmpegCanHoldIsRefused) {
  constexpr int kPages = 8;  // one per step
  const size_t mapped = (size_t{1} << 31) + kPages * 4096;
  void* zeros = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  auto* mapping = static_cast<uint8_t*>(zeros);
  struct Step {
    int32_t size;
    bool close;  // close the fragment instead of sending a packet
    bool accepted;
  };
  struct Case {
    const char* clip;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, int64_t>> fragments;  // the boxes after the init segment
  };
  const Case cases[] = {
      // One byte more than the limit never fits; the limit itself does, and then not one frame
      // more; that frame goes in the next fragment.
      {"c25",
       {{kLargestFragment + 1, false, false},
        {kLargestFragment, false, true},
        {5, false, false},
        {0, true, true},
        {5, false, true},
        {0, true, true}},
       {{"moof", 0}, {"mdat", int64_t{kLargestFragment} + 8}, {"moof", 0}, {"mdat", 13}}},
      // FFmpeg's conversion turns each 4-byte start code into a 4-byte length: the same size,
      // but the limit for what it may make of a packet holds all the same.
      {"annexb",
       {{kLargestAnnexBFragment + 1, false, false},
        {kLargestAnnexBFragment, false, true},
        {5, false, false},
        {0, true, true}},
       {{"moof", 0}, {"mdat", int64_t{kLargestAnnexBFragment} + 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    BoxRun run(MuxRun::ParamsFor(GetClip(c.clip)));
    Mp4Muxer* muxer = run.muxer();
    ASSERT_NE(muxer, nullptr);
    Mp4MuxerWriteHeader(muxer, &run.params());
    std::string expected;
    int64_t frame = 0;
    int page = 0;
    testing::internal::CaptureStderr();
    for (const Step& step : c.steps) {
      if (step.close) {
        EXPECT_EQ(Mp4MuxerCloseFragment(muxer), 1);
        continue;
      }
      const uint8_t* data = FramedZeros(mapping, page++, step.size, c.clip[0] == 'a');
      const Mp4MuxerPacket packet = {data, step.size, frame, frame, 1};
      Mp4MuxerWriteDataPacket(muxer, &packet);
      if (step.accepted) frame++;
      if (!step.accepted) expected += "Writing video frame error";
    }
    Mp4MuxerEndWrite(muxer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    run.Release();
    const BoxSink& sink = run.sink();
    // Every box came whole: the boxes tile the bytes, and the mdat sizes are the frames'.
    ASSERT_GE(sink.boxes.size(), 3u);
    EXPECT_EQ(sink.boxes.front().first, "ftyp");
    EXPECT_EQ(sink.boxes[1].first, "moov");
    EXPECT_EQ(sink.boxes.back().first, "mfra");
    EXPECT_EQ(sink.nextBox, sink.bytes);
    std::vector<std::pair<std::string, int64_t>> fragments(sink.boxes.begin() + 2,
                                                           sink.boxes.end() - 1);
    for (auto& box : fragments) {
      if (box.first == "moof") box.second = 0;  // its size is not the point here
    }
    EXPECT_EQ(fragments, c.fragments);
  }
  munmap(zeros, mapped);
}

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // arena bytes in use plus mmapped blocks
}

// The muxer keeps what FFmpeg keeps of a codec configuration (its two copies), the pending
// fragment and a fixed amount: the room the init segment needed (twice the configuration) goes
// back after the header.
TEST(LargeConfigurationTest, TheHeadersRoomIsNotKeptForTheMuxersLife) {
  const size_t before = HeapInUse();
  std::vector<uint8_t>* probe = new std::vector<uint8_t>(size_t{1} << 20, 1);
  const bool counted = HeapInUse() >= before + (size_t{1} << 20);
  delete probe;
  // The sanitizers put their own allocator in place of glibc's.
  if (!counted) GTEST_SKIP() << "glibc's heap counters do not see the allocations";

  const Clip& clip = GetClip("c25");
  const size_t kConfig = size_t{64} << 20;
  std::vector<uint8_t> config(clip.extradata);  // a whole avcC record, then bytes after it
  config.resize(kConfig, 0);
  Mp4MuxerParams params = MuxRun::ParamsFor(clip);
  params.extradata = config.data();
  params.extradataSize = static_cast<int32_t>(config.size());
  const size_t start = HeapInUse();
  BoxRun run(params);
  Mp4Muxer* muxer = run.muxer();
  ASSERT_NE(muxer, nullptr);
  testing::internal::CaptureStderr();
  Mp4MuxerWriteHeader(muxer, &run.params());
  const size_t afterHeader = HeapInUse();
  for (int i = 0; i < 25; ++i) {
    const ClipPacket& p = clip.packets[i];
    const Mp4MuxerPacket packet = {p.data.data(), static_cast<int32_t>(p.data.size()), p.pts, p.dts,
                                   p.key};
    Mp4MuxerWriteDataPacket(muxer, &packet);
  }
  EXPECT_EQ(Mp4MuxerCloseFragment(muxer), 1);
  const size_t afterFragment = HeapInUse();
  Mp4MuxerEndWrite(muxer);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  run.Release();
  const BoxSink& sink = run.sink();
  ASSERT_GE(sink.boxes.size(), 2u);
  EXPECT_EQ(sink.boxes[1].first, "moov");
  EXPECT_GT(sink.boxes[1].second, static_cast<int64_t>(kConfig));  // the whole configuration
  const size_t held = 2 * kConfig + (size_t{1} << 20);
  EXPECT_LE(afterHeader - start, held);
  EXPECT_LE(afterFragment - start, held);
}

}  // namespace
}  // namespace fragmux_test
