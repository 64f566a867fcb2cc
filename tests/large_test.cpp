// Fragments at the limit of what FFmpeg can hold in memory: its buffer for a fragment's samples
// stops at INT_MAX bytes (64 of them padding) and then cuts the mdat short while its header
// declares every sample. The packet that would go past the limit is refused instead, and the
// host can send it again in the next fragment. Gigabytes of frames: its own program, outside
// valgrind; the frames are one mapping of zero pages, so only FFmpeg's copy takes memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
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

// The limits the public header states.
constexpr int32_t kLargestFragment = 2147483583;        // INT_MAX - 64
constexpr int32_t kLargestAnnexBFragment = 1610612687;  // its conversion may add a third

TEST(LargeFragmentTest, APacketThatWouldGoPastWhatFFmpegCanHoldIsRefused) {
  const size_t mapped = size_t{1} << 31;
  void* zeros = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const auto* data = static_cast<const uint8_t*>(zeros);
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
      // One byte more than the limit never fits; the limit itself does, and then not one byte
      // more; that byte goes in the next fragment.
      {"c25",
       {{kLargestFragment + 1, false, false},
        {kLargestFragment, false, true},
        {1, false, false},
        {0, true, true},
        {1, false, true},
        {0, true, true}},
       {{"moof", 0}, {"mdat", int64_t{kLargestFragment} + 8}, {"moof", 0}, {"mdat", 9}}},
      // Annex B frames of zeros hold no NAL unit: FFmpeg writes no fragment for them, but the
      // limit for what its conversion may make of them holds all the same.
      {"annexb",
       {{kLargestAnnexBFragment + 1, false, false},
        {kLargestAnnexBFragment, false, true},
        {1, false, false},
        {0, true, true}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    BoxSink sink;
    g_sink = &sink;
    CustomIoFactory* factory = nullptr;
    CustomIoFactoryCreate(&factory, &BoxSinkCreate, &BoxSinkRelease);
    Mp4MuxerParams params = MuxRun::ParamsFor(GetClip(c.clip));
    params.ioFactory = factory;
    Mp4Muxer* muxer = nullptr;
    ASSERT_NE(Mp4MuxerCreate(&muxer, &params), nullptr);
    Mp4MuxerWriteHeader(muxer, &params);
    std::string expected;
    int64_t frame = 0;
    testing::internal::CaptureStderr();
    for (const Step& step : c.steps) {
      if (step.close) {
        EXPECT_EQ(Mp4MuxerCloseFragment(muxer), 1);
        continue;
      }
      const Mp4MuxerPacket packet = {data, step.size, frame, frame, 1};
      Mp4MuxerWriteDataPacket(muxer, &packet);
      if (step.accepted) frame++;
      if (!step.accepted) expected += "Writing video frame error";
    }
    Mp4MuxerEndWrite(muxer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    Mp4MuxerRelease(&muxer);
    CustomIoFactoryRelease(&factory);
    g_sink = nullptr;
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

}  // namespace
}  // namespace fragmux_test
