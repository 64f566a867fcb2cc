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
    {FRAGMUX_PARAM_VIDEO_CODEC, 27, true},
    {FRAGMUX_PARAM_VIDEO_CODEC, 173, true},
    {FRAGMUX_PARAM_VIDEO_CODEC, 226, true},
    {FRAGMUX_PARAM_VIDEO_CODEC, 0, false},
    {FRAGMUX_PARAM_VIDEO_CODEC, 28, false},
    {FRAGMUX_PARAM_VIDEO_CODEC, 86018, false},  // AAC: not a video codec
    {FRAGMUX_PARAM_VIDEO_CODEC, 27 + (int64_t{1} << 32), false},
    {FRAGMUX_PARAM_MESSAGES, 0, true},
    {FRAGMUX_PARAM_MESSAGES, 1, true},
    {FRAGMUX_PARAM_MESSAGES, 2, false},
    {FRAGMUX_PARAM_VIDEO_BITRATE, 0, true},
    {FRAGMUX_PARAM_VIDEO_BITRATE, 1, true},
    {FRAGMUX_PARAM_VIDEO_BITRATE, kMax, true},
    {FRAGMUX_PARAM_VIDEO_BITRATE, -1, false},
    {FRAGMUX_PARAM_VIDEO_BITRATE, kMax + 1, false},
    {FRAGMUX_PARAM_AUDIO_BITRATE, 128000, true},
    {FRAGMUX_PARAM_AUDIO_BITRATE, kMax + 1, false},
    {0, 0, false},  // no such parameter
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
    case FRAGMUX_PARAM_VIDEO_CODEC:
      p.videoCodec = c.value;
      break;
    case FRAGMUX_PARAM_MESSAGES:
      p.messages = c.value;
      break;
    case FRAGMUX_PARAM_VIDEO_BITRATE:
      p.videoBitrate = c.value;
      break;
    case FRAGMUX_PARAM_AUDIO_BITRATE:
      p.audioBitrate = c.value;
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
  EXPECT_EQ(got.videoCodec, want.videoCodec);
  EXPECT_EQ(got.messages, want.messages);
  EXPECT_EQ(got.videoBitrate, want.videoBitrate);
  EXPECT_EQ(got.audioBitrate, want.audioBitrate);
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
  const std::pair<int32_t, int64_t> changes[] = {{FRAGMUX_PARAM_TIMESCALE, 90000},
                                                 {FRAGMUX_PARAM_SAR_NUM, 16},
                                                 {FRAGMUX_PARAM_SAR_DEN, 15},
                                                 {FRAGMUX_PARAM_ROTATION, 90},
                                                 {FRAGMUX_PARAM_INDEX, 0},
                                                 {FRAGMUX_PARAM_ZERO_START, 1},
                                                 {FRAGMUX_PARAM_VIDEO_BITRATE, 500000}};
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
  int64_t gap = 0;        // ticks added to every frame from the second key frame on
};

void PrintTo(const TimescaleCase& c, std::ostream* os) {
  *os << c.clip << " at 1/" << c.timescale << " every " << c.framesPerFragment << " jitter "
      << c.jitter << " gap " << c.gap;
}

// Frame k (in frames of the clip's rate) at k periods of 1/timescale s, moved by a jitter that
// repeats every seven frames and keeps the order, and by a gap from the second key frame on.
int64_t SecondKeyFrame(const Clip& clip) {
  for (size_t i = 1; i < clip.packets.size(); ++i) {
    if (clip.packets[i].key) return clip.packets[i].dts;
  }
  return INT64_MAX;
}

std::function<int64_t(int64_t)> Retime(const Clip& clip, int64_t timescale, int64_t jitter,
                                       int64_t gap) {
  const int64_t gapFrom = SecondKeyFrame(clip);
  return [=, &clip](int64_t k) {
    const int64_t offsets[7] = {0, 3, -2, 1, -3, 2, -1};
    return k * timescale * clip.fpsDen / clip.fpsNum + offsets[((k % 7) + 7) % 7] * jitter / 3 +
           (k >= gapFrom ? gap : 0);
  };
}

class TimescaleTest : public ::testing::TestWithParam<TimescaleCase> {};

// Every sample's decode and presentation time is the host's own, counted from the first dts,
// in a track timescale that is the host's, whatever the fragments; the last sample lasts the
// nominal period.
TEST_P(TimescaleTest, HostTimestampsComeOutExactly) {
  const TimescaleCase& c = GetParam();
  const Clip& clip = GetClip(c.clip);
  const int64_t period = c.timescale * clip.fpsDen / clip.fpsNum;  // rounded down
  const auto time = Retime(clip, c.timescale, c.jitter, c.gap);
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
                      TimescaleCase{"c30b", 1000, 0, 0}, TimescaleCase{"c60", 90000, 25, 0},
                      // steps of 33 and 34 ticks: a fragment one tick after the end stays
                      TimescaleCase{"c2997", 1000, 1, 0}, TimescaleCase{"c30b", 1000, 1, 0},
                      // variable rate: fragments start early and late
                      TimescaleCase{"c25", 90000, 1000, 900}, TimescaleCase{"c25", 90000, 1, 900},
                      TimescaleCase{"c25", 90000, 7, 900}, TimescaleCase{"c25b", 1000, 1000, 12},
                      TimescaleCase{"c25b", 1000, 1, 12}, TimescaleCase{"c25b", 90000, 0, 1500},
                      TimescaleCase{"c2997", 90000, 1, 1400},
                      // a gap of 1.5 s, with and without jitter
                      TimescaleCase{"c25", 90000, 0, 0, 135000},
                      TimescaleCase{"c25b", 90000, 0, 900, 135000},
                      TimescaleCase{"c25b", 1000, 1, 0, 1500}));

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

// With a pixel aspect ratio the track header's width is the display width, and the matrix's
// translation is in the same units: at 180 and 270 degrees it used the coded width (320 where
// the track is 341.33 wide at 16:15).
TEST(RotationTest, TranslationInTheTrackHeadersUnits) {
  const Clip& clip = GetClip("c25");  // 320x240
  constexpr int32_t k1 = 1 << 16;
  const struct { int64_t num, den; } ratios[] = {{16, 15}, {7, 3}, {1, 3}, {1, 1}};
  for (const auto& r : ratios) {
    for (int64_t degrees : {90, 180, 270}) {
      SCOPED_TRACE(std::to_string(r.num) + ":" + std::to_string(r.den) + " at " +
                   std::to_string(degrees));
      const Mp4Info info = ParseMp4(MuxWith(clip,
                                            {{FRAGMUX_PARAM_SAR_NUM, r.num},
                                             {FRAGMUX_PARAM_SAR_DEN, r.den},
                                             {FRAGMUX_PARAM_ROTATION, degrees}},
                                            0));
      ASSERT_EQ(info.error, "");
      const auto width = static_cast<int32_t>(info.trackWidth * 65536);
      const auto height = static_cast<int32_t>(info.trackHeight * 65536);
      EXPECT_NEAR(info.trackWidth, 320.0 * r.num / r.den, 1.0 / 65536);
      EXPECT_EQ(height, 240 * k1);
      const int32_t x = degrees == 90 ? height : degrees == 180 ? width : 0;
      const int32_t y = degrees == 180 ? height : degrees == 270 ? width : 0;
      EXPECT_EQ(info.matrix[6], x);
      EXPECT_EQ(info.matrix[7], y);
    }
  }
}

// With signed composition offsets FFmpeg's mfra index kept the host's own times while the
// fragments count from the first dts: a stream starting at 10 hours had fragments from 0 and
// index entries from 3240000000 (ticks of 1/90000 s). The stream's bytes, index included, no
// longer depend on where its timestamps start.
TEST(ZeroStartTest, TheIndexCountsFromTheFirstDts) {
  const Clip& clip = GetClip("c25b");
  for (int zero : {0, 1}) {
    const std::vector<std::pair<int32_t, int64_t>> set = {{FRAGMUX_PARAM_TIMESCALE, 90000},
                                                          {FRAGMUX_PARAM_ZERO_START, zero}};
    const std::vector<uint8_t> fromZero = MuxWith(clip, set, 0, Retime(clip, 90000, 0, 0));
    const Mp4Info zeroInfo = ParseMp4(fromZero);
    ASSERT_EQ(zeroInfo.error, "");
    ASSERT_EQ(zeroInfo.randomAccess.size(), zeroInfo.fragments.size());
    for (size_t i = 0; i < zeroInfo.randomAccess.size(); ++i) {
      EXPECT_LE(zeroInfo.randomAccess[i].time, zeroInfo.fragments[i].baseDecodeTime + 90000);
    }
    for (int64_t start : {int64_t{3240000000}, int64_t{-3240000000}, int64_t{1} << 40}) {
      SCOPED_TRACE("zero start " + std::to_string(zero) + " from " + std::to_string(start));
      const auto time = [&](int64_t k) { return Retime(clip, 90000, 0, 0)(k) + start; };
      EXPECT_EQ(MuxWith(clip, set, 0, time), fromZero);
    }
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

// Signed offsets with a variable rate and a gap, in one-frame and key-frame fragments: the first
// frame is shown at 0 and every other where its timestamps say.
TEST(ZeroStartTest, WithVariableRateAndGaps) {
  const Clip& clip = GetClip("c25b");
  const auto time = Retime(clip, 90000, 900, 135000);
  int64_t firstPts = INT64_MAX;
  for (const ClipPacket& p : clip.packets) firstPts = std::min(firstPts, time(p.pts));
  for (int framesPerFragment : {0, 1}) {
    SCOPED_TRACE(framesPerFragment);
    const Mp4Info info =
        ParseMp4(MuxWith(clip, {{FRAGMUX_PARAM_TIMESCALE, 90000}, {FRAGMUX_PARAM_ZERO_START, 1}},
                         framesPerFragment, time));
    ASSERT_EQ(info.error, "");
    const std::vector<Sample> samples = info.AllSamples();
    ASSERT_EQ(samples.size(), clip.packets.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(static_cast<int64_t>(samples[i].decodeTime) + samples[i].compositionOffset,
                time(clip.packets[i].pts) - firstPts)
          << i;
    }
  }
}

// ---- Gaps at fragment boundaries ---------------------------------------------------------

struct GapCase {
  const char* clip;
  int framesPerFragment;  // 0: at each key frame
  int64_t gap;            // frames added to the timestamps from the second key frame on
  double tolerance;       // ticks: rates whose period is no whole number of ticks round
};

void PrintTo(const GapCase& c, std::ostream* os) {
  *os << c.clip << " every " << c.framesPerFragment << " gap " << c.gap;
}

class FrameGapTest : public ::testing::TestWithParam<GapCase> {};

// A host that counts frames (no parameter set) and skips some at a fragment boundary: the
// fragment starts at its first frame's time, not where the previous fragment's durations end.
TEST_P(FrameGapTest, FragmentStartsAtItsFirstFrame) {
  const GapCase& c = GetParam();
  const Clip& clip = GetClip(c.clip);
  const int64_t gapFrom = SecondKeyFrame(clip);
  const auto time = [&](int64_t k) { return k + (k >= gapFrom ? c.gap : 0); };
  const Mp4Info info = ParseMp4(MuxWith(clip, {}, c.framesPerFragment, time));
  ASSERT_EQ(info.error, "");
  const std::vector<Sample> samples = info.AllSamples();
  ASSERT_EQ(samples.size(), clip.packets.size());
  const AVRational period{clip.fpsDen, clip.fpsNum};
  auto ticks = [&](int64_t k) {
    return static_cast<double>(fragmux::ToMuxTicks(time(k), period) -
                               fragmux::ToMuxTicks(time(clip.packets[0].dts), period));
  };
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_NEAR(static_cast<double>(samples[i].decodeTime), ticks(clip.packets[i].dts),
                c.tolerance);
    EXPECT_NEAR(static_cast<double>(samples[i].decodeTime) + samples[i].compositionOffset,
                ticks(clip.packets[i].pts), c.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Gaps, FrameGapTest,
                         ::testing::Values(GapCase{"c25", 0, 1, 0}, GapCase{"c25", 1, 1, 0},
                                           GapCase{"c25", 0, 100, 0}, GapCase{"c25b", 0, 3, 0},
                                           GapCase{"c24", 7, 2, 1}, GapCase{"c60", 0, 1, 0},
                                           GapCase{"c2997", 0, 1, 1}, GapCase{"c2997", 1, 5, 1},
                                           GapCase{"c30b", 0, 2, 2}));

// The measured case: frames 0 to 24, one frame dropped, then 26 on; the second fragment starts
// at 26 frames (13312 ticks), not at 25 (12800).
TEST(FrameGapTest, DroppedFrameAtTheBoundary) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.Header();
  for (size_t i = 0; i < 50; ++i) {
    if (i == 25) {
      ASSERT_EQ(run.Close(), 1);
      continue;
    }
    run.Packet(clip.packets[i]);
  }
  run.End();
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  ASSERT_EQ(info.fragments.size(), 2u);
  EXPECT_EQ(info.fragments[1].baseDecodeTime, 13312u);
  EXPECT_EQ(info.fragments[0].samples.back().duration, 512u);
  EXPECT_EQ(info.fragments[1].samples.back().decodeTime, 49u * 512);
}

// The flag holds for one fragment: the one after it starts where the gapped one ends, and a
// fragment of one frame in between changes nothing.
TEST(FrameGapTest, OnlyTheFragmentAfterTheGap) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  run.Header();
  const int64_t dts[] = {0, 1, 2, -1, 10, 11, -1, 12, 13, -1, 14, -1, 15};
  int packet = 0;
  for (int64_t d : dts) {
    if (d < 0) {
      ASSERT_EQ(run.Close(), 1);
      continue;
    }
    ClipPacket p = clip.packets[packet++];
    p.pts = p.dts = d;
    p.key = true;
    run.Packet(p);
  }
  run.End();
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  std::vector<uint64_t> starts;
  for (const Fragment& f : info.fragments) starts.push_back(f.baseDecodeTime);
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 10 * 512, 12 * 512, 14 * 512, 15 * 512}));
}

// An earlier start needs a tick between the two packets: a first packet one tick after the
// previous one, but before the previous fragment's end, is refused; the next one is taken.
TEST(TimescaleGapTest, EarlierStartOneTickAfterThePreviousPacketIsRefused) {
  const Clip& clip = GetClip("c25");
  MuxRun run(clip);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_TIMESCALE, 90000), 0);
  run.Header();
  ClipPacket p = clip.packets[0];
  for (int64_t d : {0, 3600}) {
    p.pts = p.dts = d;
    run.Packet(p);
  }
  ASSERT_EQ(run.Close(), 1);
  p.pts = p.dts = 3601;
  testing::internal::CaptureStderr();
  run.Packet(p);
  const std::string refused = testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("Writing video frame error"), std::string::npos) << refused;
  p.pts = p.dts = 3602;
  testing::internal::CaptureStderr();
  run.Packet(p);
  const std::string taken = testing::internal::GetCapturedStderr();
  EXPECT_EQ(taken.find("Writing video frame error"), std::string::npos) << taken;
  run.End();
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  ASSERT_EQ(info.fragments.size(), 2u);
  EXPECT_EQ(info.fragments[1].baseDecodeTime, 3602u);
  EXPECT_EQ(info.fragments[1].samples.size(), 1u);
}

// The timestamp rules hold in ticks of the host's timescale, unconverted: the longest dts step
// is 2^31 - 2 ticks, a pts at most 2^31 - 1 ticks after its dts, INT64_MAX and values beyond
// 2^62 are refused.
TEST(TimescaleRulesTest, RulesInTheHostsTicks) {
  const Clip& clip = GetClip("c25");
  constexpr int64_t kStep = INT_MAX;  // 2^31 - 1
  const struct {
    int64_t pts;
    int64_t dts;
    bool taken;
  } cases[] = {
      {kStep - 1, kStep - 1, true},                // the longest step
      {kStep, kStep, false},                       // one tick longer
      {kStep - 1 + kStep, kStep - 1, true},        // pts 2^31 - 1 after its dts
      {kStep - 1 + kStep + 1, kStep - 1, false},   // one tick more
      {INT64_MAX, kStep - 1, false},               // never a timestamp
      {(int64_t{1} << 62) + 1, kStep - 1, false},  // beyond 2^62
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pts) + " / " + std::to_string(c.dts));
    MuxRun run(clip);
    ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_TIMESCALE, 90000), 0);
    run.Header();
    ClipPacket p = clip.packets[0];
    p.pts = p.dts = 0;
    run.Packet(p);
    p.pts = c.pts;
    p.dts = c.dts;
    testing::internal::CaptureStderr();
    run.Packet(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.taken ? "" : "Writing video frame error");
    run.End();
    const Mp4Info info = ParseMp4(run.bytes());
    ASSERT_EQ(info.error, "");
    const std::vector<Sample> samples = info.AllSamples();
    ASSERT_EQ(samples.size(), c.taken ? 2u : 1u);
    if (c.taken) {
      EXPECT_EQ(static_cast<int64_t>(samples[1].decodeTime), c.dts);
      EXPECT_EQ(static_cast<int64_t>(samples[1].decodeTime) + samples[1].compositionOffset, c.pts);
    }
  }
}

}  // namespace
}  // namespace fragmux_test
