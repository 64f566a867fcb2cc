// Version 1.1 parameters: the setter's contract, and what each parameter writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mux/stream_writer.h"
#include "support/bmff.h"
#include "support/clip.h"
#include "support/host.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fragmux_test {
namespace {

using fragmux::Mp4StreamWriter;
using fragmux::WriterParameters;

constexpr int64_t kMax = INT_MAX;  // 2^31 - 1

struct SetCase {
  int32_t parameter;
  int64_t value;
  bool accepted;
};

void PrintTo(const SetCase& c, std::ostream* os) {
  *os << "parameter " << c.parameter << " = " << c.value;
}

const SetCase kSetCases[] = {
    {FRAGMUX_PARAM_TIMESCALE, 0, true},
    {FRAGMUX_PARAM_TIMESCALE, 1, true},
    {FRAGMUX_PARAM_TIMESCALE, 90000, true},
    {FRAGMUX_PARAM_TIMESCALE, kMax, true},
    {FRAGMUX_PARAM_TIMESCALE, -1, false},
    {FRAGMUX_PARAM_TIMESCALE, kMax + 1, false},
    {FRAGMUX_PARAM_TIMESCALE, INT64_MIN, false},
    {FRAGMUX_PARAM_SAR_NUM, 0, true},
    {FRAGMUX_PARAM_SAR_NUM, 16, true},
    {FRAGMUX_PARAM_SAR_NUM, kMax, true},
    {FRAGMUX_PARAM_SAR_NUM, -16, false},
    {FRAGMUX_PARAM_SAR_NUM, kMax + 1, false},
    {FRAGMUX_PARAM_SAR_DEN, 0, true},
    {FRAGMUX_PARAM_SAR_DEN, 15, true},
    {FRAGMUX_PARAM_SAR_DEN, kMax, true},
    {FRAGMUX_PARAM_SAR_DEN, -1, false},
    {FRAGMUX_PARAM_SAR_DEN, INT64_MAX, false},
    {FRAGMUX_PARAM_ROTATION, 0, true},
    {FRAGMUX_PARAM_ROTATION, 90, true},
    {FRAGMUX_PARAM_ROTATION, 180, true},
    {FRAGMUX_PARAM_ROTATION, 270, true},
    {FRAGMUX_PARAM_ROTATION, -90, false},
    {FRAGMUX_PARAM_ROTATION, 45, false},
    {FRAGMUX_PARAM_ROTATION, 360, false},
    {FRAGMUX_PARAM_ROTATION, 90 + (int64_t{1} << 32), false},
    {FRAGMUX_PARAM_INDEX, 1, true},
    {FRAGMUX_PARAM_INDEX, 0, true},
    {FRAGMUX_PARAM_INDEX, 2, false},
    {FRAGMUX_PARAM_INDEX, -1, false},
    {FRAGMUX_PARAM_ZERO_START, 0, true},
    {FRAGMUX_PARAM_ZERO_START, 1, true},
    {FRAGMUX_PARAM_ZERO_START, 2, false},
    {FRAGMUX_PARAM_ZERO_START, -1, false},
    {0, 0, false},  // no such parameter
    {7, 0, false},
    {-1, 1, false},
    {INT32_MAX, 1, false},
};

// The writer's record after the case was applied to the defaults.
WriterParameters Expected(const SetCase& c) {
  WriterParameters p;
  if (!c.accepted) return p;
  switch (c.parameter) {
    case FRAGMUX_PARAM_TIMESCALE:
      p.timescale = c.value;
      break;
    case FRAGMUX_PARAM_SAR_NUM:
      p.sarNum = c.value;
      break;
    case FRAGMUX_PARAM_SAR_DEN:
      p.sarDen = c.value;
      break;
    case FRAGMUX_PARAM_ROTATION:
      p.rotation = c.value;
      break;
    case FRAGMUX_PARAM_INDEX:
      p.index = c.value;
      break;
    case FRAGMUX_PARAM_ZERO_START:
      p.zeroStart = c.value;
      break;
  }
  return p;
}

void ExpectSame(const WriterParameters& got, const WriterParameters& want) {
  EXPECT_EQ(got.timescale, want.timescale);
  EXPECT_EQ(got.sarNum, want.sarNum);
  EXPECT_EQ(got.sarDen, want.sarDen);
  EXPECT_EQ(got.rotation, want.rotation);
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.zeroStart, want.zeroStart);
}

class SetParameterTest : public ::testing::TestWithParam<SetCase> {};

// Before the header: 0 for a value in range, AVERROR(EINVAL) and nothing changed otherwise.
TEST_P(SetParameterTest, BeforeTheHeaderInRangeOnly) {
  const SetCase& c = GetParam();
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  ASSERT_NE(run.muxer(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), c.parameter, c.value),
            c.accepted ? 0 : AVERROR(EINVAL));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::unique_ptr<Mp4StreamWriter> writer = Mp4StreamWriter::Create(MuxRun::ParamsFor(clip));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->SetParameter(c.parameter, c.value), c.accepted ? 0 : AVERROR(EINVAL));
  ExpectSame(writer->parameters(), Expected(c));
}

// After the header (and after the end) every call is refused and nothing changes, whatever
// the value; a null muxer refuses every call.
TEST_P(SetParameterTest, RefusedAfterTheHeaderAndForANullMuxer) {
  const SetCase& c = GetParam();
  EXPECT_EQ(Mp4MuxerSetParameter(nullptr, c.parameter, c.value), AVERROR(EINVAL));
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.Header();
  ASSERT_GT(run.bytes().size(), 0u);
  EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), c.parameter, c.value), AVERROR(EINVAL));
  run.Packet(clip.packets[0]);
  run.End();
  EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), c.parameter, c.value), AVERROR(EINVAL));
  // The stream is the one a host that set nothing gets.
  MuxRun plain(clip);
  plain.Header();
  plain.Packet(clip.packets[0]);
  plain.End();
  EXPECT_EQ(run.bytes(), plain.bytes());
}

INSTANTIATE_TEST_SUITE_P(Cases, SetParameterTest, ::testing::ValuesIn(kSetCases));

// A header refused before anything was written leaves the parameters open; one whose output
// did not reach the host does not.
TEST(SetParameterPhaseTest, OpenUntilAHeaderStepRan) {
  const Clip& clip = GetClip("c25");
  MuxRun refused(clip);
  testing::internal::CaptureStderr();
  Mp4MuxerWriteHeader(refused.muxer(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing header error");
  EXPECT_EQ(Mp4MuxerSetParameter(refused.muxer(), FRAGMUX_PARAM_ROTATION, 90), 0);

  MuxRun failed(clip);
  failed.recorder().failAfter = 0;
  testing::internal::CaptureStderr();
  failed.Header();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing header error");
  EXPECT_EQ(Mp4MuxerSetParameter(failed.muxer(), FRAGMUX_PARAM_ROTATION, 90), AVERROR(EINVAL));
}

// Each parameter set away from its default and back gives the bytes of a host that set
// nothing, at every fragment length.
TEST(SetParameterDefaultsTest, SettingTheDefaultRestoresIt) {
  const Clip& clip = GetClip("c25b");
  MuxRun plain(clip);
  plain.MuxClip(clip, 7);
  const std::pair<int32_t, int64_t> changes[] = {
      {FRAGMUX_PARAM_TIMESCALE, 90000}, {FRAGMUX_PARAM_SAR_NUM, 16}, {FRAGMUX_PARAM_SAR_DEN, 15},
      {FRAGMUX_PARAM_ROTATION, 90},     {FRAGMUX_PARAM_INDEX, 0},    {FRAGMUX_PARAM_ZERO_START, 1}};
  MuxRun run(clip);
  for (auto [parameter, value] : changes) {
    ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), parameter, value), 0);
  }
  for (auto [parameter, value] : changes) {
    ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), parameter, parameter == FRAGMUX_PARAM_INDEX), 0);
  }
  run.MuxClip(clip, 7);
  EXPECT_EQ(run.bytes(), plain.bytes());
}

// A rotation stored for a header that FFmpeg never saw, then set back to 0, leaves the
// identity matrix.
TEST(SetParameterDefaultsTest, RotationResetAfterARefusedHeader) {
  const Clip& clip = GetClip("c25");
  Mp4MuxerParams bad = MuxRun::ParamsFor(clip);
  bad.frameRateNum = 0;
  MuxRun run(clip);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_ROTATION, 90), 0);
  testing::internal::CaptureStderr();
  Mp4MuxerWriteHeader(run.muxer(), &bad);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Writing header error");
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_ROTATION, 0), 0);
  run.MuxClip(clip, 0);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  const int32_t identity[9] = {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(info.matrix[i], identity[i]) << i;
}

// ---- What each parameter writes ------------------------------------------------------------

// A muxing run with parameters, the clip's frames retimed by `time` (frames to host units).
std::vector<uint8_t> MuxWith(const Clip& clip, const std::vector<std::pair<int32_t, int64_t>>& set,
                             int framesPerFragment,
                             const std::function<int64_t(int64_t)>& time = nullptr) {
  MuxRun run(clip);
  for (auto [parameter, value] : set) {
    EXPECT_EQ(Mp4MuxerSetParameter(run.muxer(), parameter, value), 0);
  }
  run.Header();
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    const bool boundary =
        framesPerFragment > 0 ? i > 0 && i % framesPerFragment == 0 : i > 0 && clip.packets[i].key;
    if (boundary) {
      EXPECT_EQ(run.Close(), 1);
    }
    ClipPacket packet = clip.packets[i];
    if (time) {
      packet.pts = time(packet.pts);
      packet.dts = time(packet.dts);
    }
    run.Packet(packet);
  }
  run.End();
  return run.bytes();
}

struct TimescaleCase {
  const char* clip;
  int64_t timescale;
  int framesPerFragment;  // 0: at each key frame
  int64_t jitter;         // each frame lands up to this many ticks off its nominal time
};

void PrintTo(const TimescaleCase& c, std::ostream* os) {
  *os << c.clip << " at 1/" << c.timescale << " every " << c.framesPerFragment << " jitter "
      << c.jitter;
}

class TimescaleTest : public ::testing::TestWithParam<TimescaleCase> {};

// Every sample's decode and presentation time is the host's own, counted from the first dts,
// in a track timescale that is the host's; the last sample lasts the nominal period.
TEST_P(TimescaleTest, HostTimestampsComeOutExactly) {
  const TimescaleCase& c = GetParam();
  const Clip& clip = GetClip(c.clip);
  const int64_t period = c.timescale * clip.fpsDen / clip.fpsNum;  // rounded down
  // Frame k at k periods (exact at the clip's rate), moved by a jitter that repeats every
  // seven frames and keeps the order.
  auto time = [&](int64_t k) {
    const int64_t nominal = k * c.timescale * clip.fpsDen / clip.fpsNum;
    const int64_t offsets[7] = {0, 3, -2, 1, -3, 2, -1};
    return nominal + offsets[((k % 7) + 7) % 7] * c.jitter / 3;
  };
  const std::vector<uint8_t> bytes =
      MuxWith(clip, {{FRAGMUX_PARAM_TIMESCALE, c.timescale}}, c.framesPerFragment, time);
  const Mp4Info info = ParseMp4(bytes);
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.timescale, static_cast<uint32_t>(c.timescale));
  const std::vector<Sample> samples = info.AllSamples();
  ASSERT_EQ(samples.size(), clip.packets.size());
  const int64_t origin = time(clip.packets[0].dts);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_EQ(static_cast<int64_t>(samples[i].decodeTime), time(clip.packets[i].dts) - origin);
    EXPECT_EQ(static_cast<int64_t>(samples[i].decodeTime) + samples[i].compositionOffset,
              time(clip.packets[i].pts) - origin);
    EXPECT_EQ(samples[i].key, clip.packets[i].key);
  }
  EXPECT_EQ(samples.back().duration, static_cast<uint32_t>(period));
}

INSTANTIATE_TEST_SUITE_P(
    Timescales, TimescaleTest,
    ::testing::Values(TimescaleCase{"c25", 90000, 0, 0}, TimescaleCase{"c25b", 90000, 0, 0},
                      TimescaleCase{"c2997", 30000, 7, 0}, TimescaleCase{"c2997", 90000, 1, 0},
                      TimescaleCase{"c30b", 1000, 0, 0}, TimescaleCase{"c25", 90000, 1000, 900},
                      TimescaleCase{"c25b", 1000, 1000, 12}, TimescaleCase{"c60", 90000, 25, 0}));

struct AspectCase {
  int64_t num;
  int64_t den;
  uint32_t paspH;  // 0: no pasp box
  uint32_t paspV;
  double trackWidth;
};

// A pasp box only when both are set; the track header's width is the display width.
TEST(AspectRatioTest, PaspWhenBothAreSet) {
  const Clip& clip = GetClip("c25");  // 320x240
  const AspectCase cases[] = {{0, 0, 0, 0, 320.0},         {16, 15, 16, 15, 320.0 * 16 / 15},
                              {4, 3, 4, 3, 320.0 * 4 / 3}, {1, 1, 1, 1, 320.0},
                              {16, 0, 0, 0, 320.0},        {0, 15, 0, 0, 320.0}};
  for (const AspectCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + ":" + std::to_string(c.den));
    const Mp4Info info = ParseMp4(
        MuxWith(clip, {{FRAGMUX_PARAM_SAR_NUM, c.num}, {FRAGMUX_PARAM_SAR_DEN, c.den}}, 0));
    ASSERT_EQ(info.error, "");
    EXPECT_EQ(info.paspH, c.paspH);
    EXPECT_EQ(info.paspV, c.paspV);
    EXPECT_NEAR(info.trackWidth, c.trackWidth, 1.0 / 65536);
    EXPECT_EQ(info.trackHeight, 240.0);
    EXPECT_EQ(info.width, 320);  // the coded size stays
  }
}

// The track header's matrix turns the picture clockwise by the rotation (16.16; translation
// back into view).
TEST(RotationTest, TrackHeaderMatrix) {
  const Clip& clip = GetClip("c25");  // 320x240
  constexpr int32_t k1 = 1 << 16;
  const struct {
    int64_t degrees;
    int32_t matrix[9];
  } cases[] = {
      {0, {k1, 0, 0, 0, k1, 0, 0, 0, 1 << 30}},
      {90, {0, k1, 0, -k1, 0, 0, 240 * k1, 0, 1 << 30}},
      {180, {-k1, 0, 0, 0, -k1, 0, 320 * k1, 240 * k1, 1 << 30}},
      {270, {0, -k1, 0, k1, 0, 0, 0, 320 * k1, 1 << 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.degrees));
    const Mp4Info info = ParseMp4(MuxWith(clip, {{FRAGMUX_PARAM_ROTATION, c.degrees}}, 0));
    ASSERT_EQ(info.error, "");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(info.matrix[i], c.matrix[i]) << "entry " << i;
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.trackWidth, 320.0);
  }
}

// Without the index the trailer still writes the last fragment, and no mfra.
TEST(IndexTest, NoMfraButEveryFragment) {
  const Clip& clip = GetClip("c25b");
  for (int index : {1, 0}) {
    SCOPED_TRACE(index);
    const Mp4Info info = ParseMp4(MuxWith(clip, {{FRAGMUX_PARAM_INDEX, index}}, 7));
    ASSERT_EQ(info.error, "");
    const size_t fragments = (clip.packets.size() + 6) / 7;
    std::vector<std::string> boxes = {"ftyp", "moov"};
    for (size_t i = 0; i < fragments; ++i) boxes.insert(boxes.end(), {"moof", "mdat"});
    if (index) boxes.push_back("mfra");
    EXPECT_EQ(info.topLevel, boxes);
    EXPECT_EQ(info.AllSamples().size(), clip.packets.size());
    EXPECT_EQ(info.randomAccess.empty(), index == 0);
  }
}

// With B-frames the first frame is shown at 0 with signed offsets, pts - dts after 0 without;
// every frame keeps its distance to the first.
TEST(ZeroStartTest, FirstFrameAtZero) {
  for (const char* name : {"c25b", "c30b", "c25"}) {
    const Clip& clip = GetClip(name);
    int64_t firstPts = clip.packets[0].pts;
    for (const ClipPacket& p : clip.packets) firstPts = std::min(firstPts, p.pts);
    const double period = 12800.0 * clip.fpsDen / clip.fpsNum;
    for (int zero : {0, 1}) {
      SCOPED_TRACE(std::string(name) + " zero start " + std::to_string(zero));
      const Mp4Info info = ParseMp4(MuxWith(clip, {{FRAGMUX_PARAM_ZERO_START, zero}}, 0));
      ASSERT_EQ(info.error, "");
      EXPECT_EQ(info.trunVersion, zero);
      const std::vector<Sample> samples = info.AllSamples();
      ASSERT_EQ(samples.size(), clip.packets.size());
      std::vector<double> shown;
      for (const Sample& s : samples) {
        shown.push_back(static_cast<double>(s.decodeTime) + s.compositionOffset);
      }
      const double first = *std::min_element(shown.begin(), shown.end());
      const double startGap = (firstPts - clip.packets[0].dts) * period;
      EXPECT_NEAR(first, zero ? 0.0 : startGap, 1.0);
      for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_NEAR(shown[i] - first, (clip.packets[i].pts - firstPts) * period, 1.0) << i;
      }
    }
  }
}

}  // namespace
}  // namespace fragmux_test
