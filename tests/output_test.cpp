// What a player reads of the output: box sequence, track, samples, timing, index.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_test {
namespace {

// Ideal decode time in ticks of 1/12800 s of a frame at `frames` frame periods.
double IdealTicks(const Clip& clip, int64_t frames) {
  return static_cast<double>(frames) * clip.fpsDen * 12800.0 / clip.fpsNum;
}

struct TimingCase {
  const char* clip;
  int framesPerFragment;  // 0: a fragment at each key frame
  // Allowed distance from the ideal time, in ticks. With B-frames at a rate whose period is no
  // whole number of ticks, the muxer's start shift is rounded too, and a fragment that starts
  // where the previous one's rounded-down last sample ends may begin one more tick early.
  double tolerance = 1.0;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.clip << " every " << c.framesPerFragment;
}

class TimingTest : public ::testing::TestWithParam<TimingCase> {};

// Every sample is where the host's timestamps put it (within one tick), in a 12800 timescale,
// with its own bytes and key flag, whatever the rate and the fragment length.
TEST_P(TimingTest, SamplesMatchWhatWasFed) {
  const Clip& clip = GetClip(GetParam().clip);
  MuxRun run(clip);
  ASSERT_NE(run.muxer(), nullptr);
  run.MuxClip(clip, GetParam().framesPerFragment);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.timescale, 12800u);
  EXPECT_EQ(info.width, clip.width);
  EXPECT_EQ(info.height, clip.height);
  EXPECT_EQ(info.codec, "avc1");
  EXPECT_EQ(info.avcC, clip.extradata);

  const std::vector<Sample> samples = info.AllSamples();
  ASSERT_EQ(samples.size(), clip.packets.size());
  // The muxer shifts the stream so that the first decode time is 0.
  const int64_t shift = -clip.packets[0].dts;
  for (size_t i = 0; i < samples.size(); ++i) {
    const ClipPacket& fed = clip.packets[i];
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_NEAR(static_cast<double>(samples[i].decodeTime), IdealTicks(clip, fed.dts + shift),
                GetParam().tolerance);
    const double presentation =
        static_cast<double>(samples[i].decodeTime) + samples[i].compositionOffset;
    EXPECT_NEAR(presentation, IdealTicks(clip, fed.pts + shift), GetParam().tolerance);
    EXPECT_EQ(samples[i].size, fed.data.size());
    EXPECT_EQ(samples[i].key, fed.key);
    ASSERT_LE(samples[i].dataOffset + samples[i].size, run.bytes().size());
    EXPECT_TRUE(
        std::equal(fed.data.begin(), fed.data.end(), run.bytes().begin() + samples[i].dataOffset));
  }
  // The last sample lasts a whole frame period (rounded down to the tick).
  EXPECT_NEAR(samples.back().duration, IdealTicks(clip, 1), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndFragments, TimingTest,
    ::testing::Values(TimingCase{"c24", 1}, TimingCase{"c24", 7}, TimingCase{"c24", 25},
                      TimingCase{"c25", 1}, TimingCase{"c25", 7}, TimingCase{"c25", 25},
                      TimingCase{"c30", 1}, TimingCase{"c30", 7}, TimingCase{"c30", 25},
                      TimingCase{"c2997", 1}, TimingCase{"c2997", 7}, TimingCase{"c2997", 25},
                      TimingCase{"c60", 1}, TimingCase{"c60", 7}, TimingCase{"c60", 25},
                      TimingCase{"c25b", 1}, TimingCase{"c25b", 0}, TimingCase{"c30b", 7, 2.0},
                      TimingCase{"c30b", 0, 2.0}),
    [](const ::testing::TestParamInfo<TimingCase>& info) {
      return std::string(info.param.clip) + "_every_" +
             (info.param.framesPerFragment ? std::to_string(info.param.framesPerFragment)
                                           : std::string("key"));
    });

}  // namespace
}  // namespace fragmux_test
