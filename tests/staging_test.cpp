// The staging path with frames of every size: the samples of large fragments reach the host
// without a copy, small ones through the staging buffer; either way the host sees the plain
// path's bytes, in pieces of at most 4096 bytes, each fragment whole when its close returns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"
#include "support/plain_path.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux_test {
namespace {

TEST(StagingTest, EveryFrameSizeGivesThePlainBytesInSmallPieces) {
  struct Case {
    int frameSize;
    int every;
    int frames;
  };
  // Fragments below and above the size that skips the copy, frames below and above a piece.
  const Case cases[] = {{100, 1, 30},  {100, 25, 60},   {5000, 1, 10},  {5000, 25, 60},
                        {70000, 1, 6}, {70000, 25, 50}, {300000, 1, 4}, {300000, 25, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameSize) + " B, every " + std::to_string(c.every));
    const Clip clip = SyntheticClip(c.frameSize, c.frames);
    MuxRun run(clip);
    run.MuxClip(clip, c.every);
    EXPECT_EQ(run.bytes(), PlainPathOutput(clip, c.every).bytes);
    for (int piece : run.recorder().pieces) {
      ASSERT_GT(piece, 0);
      ASSERT_LE(piece, 4096);
    }
    const auto segments = run.Segments();
    ASSERT_EQ(segments.size(), static_cast<size_t>((c.frames + c.every - 1) / c.every));
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      EXPECT_EQ(TopLevelTypes(segments[i]), (std::vector<std::string>{"moof", "mdat"})) << i;
    }
    EXPECT_EQ(TopLevelTypes(segments.back()), (std::vector<std::string>{"moof", "mdat", "mfra"}));
  }
}

// A write failure inside a fragment whose samples skip the copy: the close fails, the failure
// sticks, and nothing past it is accepted by the host.
TEST(StagingTest, FailureInsideLargeSamplesIsSticky) {
  const Clip clip = SyntheticClip(70000, 75);
  MuxRun probe(clip);
  probe.MuxClip(clip, 25);
  const size_t secondFragment = probe.initEnd() + probe.Segments()[0].size();
  for (int64_t into : {int64_t{10}, int64_t{5000}, int64_t{900000}}) {  // moof, samples, late
    SCOPED_TRACE(into);
    MuxRun run(clip);
    run.recorder().failAfter = static_cast<int64_t>(secondFragment) + into;
    testing::internal::CaptureStderr();
    run.Header();
    int failedCloses = 0;
    for (size_t i = 0; i < clip.packets.size(); ++i) {
      if (i > 0 && i % 25 == 0) failedCloses += run.Close() < 0;
      run.Packet(clip.packets[i]);
    }
    run.End();
    std::string expected;
    for (int i = 0; i < 25; ++i) expected += "Writing video frame error";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + "Writing trailer error");
    EXPECT_EQ(failedCloses, 1);
    EXPECT_EQ(run.bytes().size(), static_cast<size_t>(run.recorder().failAfter));
  }
}

// A close refused for want of memory for the moof changes nothing: the frames stay pending and
// a later close writes them all.
TEST(StagingTest, CloseRefusedForMemoryKeepsThePendingFrames) {
  const Clip clip = SyntheticClip(20, 3000);
  MuxRun run(clip);
  run.Header();
  for (const ClipPacket& p : clip.packets) run.Packet(p);
  const size_t delivered = run.bytes().size();
  av_max_alloc(60000);  // the moof of 3000 samples needs more room than this
  const int refused = Mp4MuxerCloseFragment(run.muxer());
  av_max_alloc(INT32_MAX);
  EXPECT_EQ(refused, AVERROR(ENOMEM));
  EXPECT_EQ(run.bytes().size(), delivered);
  EXPECT_EQ(run.Close(), 1);
  run.End();
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  ASSERT_EQ(info.fragments.size(), 1u);
  EXPECT_EQ(info.fragments[0].samples.size(), 3000u);
}

}  // namespace
}  // namespace fragmux_test
