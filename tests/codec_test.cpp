// The video codecs other than H.264 (FRAGMUX_PARAM_VIDEO_CODEC): which configurations the header
// takes, what the init segment declares, and the frames as they come out; and the btrt box of
// FRAGMUX_PARAM_VIDEO_BITRATE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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

constexpr int kH264 = 27, kHevc = 173, kAv1 = 226;
using Bytes = std::vector<uint8_t>;

const Bytes kStartCode = {0, 0, 0, 1};

// The NAL units of an hvcC's arrays, each after a start code: the Annex B form of the same
// configuration. `skipType` leaves out the units of that NAL type.
Bytes HvcCToAnnexB(const Bytes& hvcC, int skipType = -1) {
  Bytes out;
  size_t at = 23;
  for (int array = 0; array < hvcC[22]; ++array) {
    const int type = hvcC[at] & 0x3f;
    const int count = hvcC[at + 1] << 8 | hvcC[at + 2];
    at += 3;
    for (int i = 0; i < count; ++i) {
      const size_t length = hvcC[at] << 8 | hvcC[at + 1];
      if (type != skipType) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), hvcC.begin() + at + 2, hvcC.begin() + at + 2 + length);
      }
      at += 2 + length;
    }
  }
  return out;
}

// 4-byte length prefixes replaced by start codes.
Bytes ToAnnexB(const Bytes& packet) {
  Bytes out;
  for (size_t at = 0; at + 4 <= packet.size();) {
    const size_t length =
        size_t{packet[at]} << 24 | packet[at + 1] << 16 | packet[at + 2] << 8 | packet[at + 3];
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), packet.begin() + at + 4, packet.begin() + at + 4 + length);
    at += 4 + length;
  }
  return out;
}

// The av1C's configOBUs: the sequence header OBU, the configuration as the encoder emits it.
Bytes Av1Obus(const Bytes& av1C) { return Bytes(av1C.begin() + 4, av1C.end()); }

Bytes With(Bytes bytes, size_t at, uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}
Bytes Cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

struct ConfigCase {
  const char* name;
  int codec;
  std::function<Bytes()> config;
  bool accepted;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

const Bytes& HevcConfig() { return GetClip("hevc").extradata; }
const Bytes& Av1Config() { return GetClip("av1").extradata; }
const Bytes& AvcConfig() { return GetClip("c25").extradata; }
const Bytes& AvcAnnexB() { return GetClip("annexb").extradata; }

const ConfigCase kConfigCases[] = {
    {"hvcC", kHevc, [] { return HevcConfig(); }, true},
    {"HEVC Annex B", kHevc, [] { return HvcCToAnnexB(HevcConfig()); }, true},
    {"hvcC of version 0", kHevc, [] { return With(HevcConfig(), 0, 0); }, false},
    {"hvcC of 22 bytes", kHevc, [] { return Cut(HevcConfig(), 22); }, false},
    {"hvcC with its header only", kHevc, [] { return With(Cut(HevcConfig(), 23), 22, 0); }, true},
    {"hvcC with an array more than it holds", kHevc,
     [] { return With(HevcConfig(), 22, HevcConfig()[22] + 1); }, false},
    {"hvcC cut inside its last NAL unit", kHevc,
     [] { return Cut(HevcConfig(), HevcConfig().size() - 1); }, false},
    {"HEVC Annex B without a VPS", kHevc, [] { return HvcCToAnnexB(HevcConfig(), 32); }, false},
    {"HEVC Annex B without a PPS", kHevc, [] { return HvcCToAnnexB(HevcConfig(), 34); }, false},
    {"H.264 Annex B declared HEVC", kHevc, [] { return AvcAnnexB(); }, false},
    {"empty, declared HEVC", kHevc, [] { return Bytes(); }, false},
    {"av1C", kAv1, [] { return Av1Config(); }, true},
    {"AV1 sequence header OBU", kAv1, [] { return Av1Obus(Av1Config()); }, true},
    {"av1C of 3 bytes", kAv1, [] { return Cut(Av1Config(), 3); }, false},
    {"av1C of version 2", kAv1, [] { return With(Av1Config(), 0, 0x82); }, false},
    {"AV1 OBU whose size runs past the end", kAv1,
     [] { return Cut(Av1Obus(Av1Config()), Av1Obus(Av1Config()).size() - 1); }, false},
    {"AV1 temporal delimiter only", kAv1,
     [] {
       return Bytes{0x12, 0x00};
     },
     false},
    {"avcC declared AV1", kAv1, [] { return AvcConfig(); }, false},
    {"hvcC declared AV1", kAv1, [] { return HevcConfig(); }, false},
    {"av1C declared H.264", kH264, [] { return Av1Config(); }, false},
    {"HEVC Annex B declared H.264", kH264, [] { return HvcCToAnnexB(HevcConfig()); }, false},
};

class VideoConfigTest : public ::testing::TestWithParam<ConfigCase> {};

// The configuration's framing is checked at the header, for the codec the parameter names,
// before FFmpeg runs: a refused one writes nothing.
TEST_P(VideoConfigTest, HeaderTakesOnlyTheNamedCodecsForms) {
  const ConfigCase& c = GetParam();
  const Bytes config = c.config();
  Mp4MuxerParams params = MuxRun::ParamsFor(GetClip("c25"));
  params.extradata = config.data();
  params.extradataSize = static_cast<int32_t>(config.size());
  MuxRun run(params);
  ASSERT_NE(run.muxer(), nullptr);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_VIDEO_CODEC, c.codec), 0);
  testing::internal::CaptureStderr();
  run.Header();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.accepted ? "" : "Writing header error");
  EXPECT_EQ(Mp4MuxerLastError(run.muxer()), c.accepted ? 0 : AVERROR(EINVAL));
  EXPECT_EQ(run.bytes().empty(), !c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoConfigTest, ::testing::ValuesIn(kConfigCases));

// A whole clip of each codec and form: the sample entry and configuration box FFmpeg writes,
// and every frame with its bytes, times and key flag.
struct RunCase {
  const char* name;
  const char* clip;
  int codec;
  bool annexB;  // configuration and frames handed in with start codes
  const char* sampleEntry;
  const char* configBox;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

const RunCase kRunCases[] = {
    {"H.264", "c25b", kH264, false, "avc1", "avcC"},
    {"HEVC from hvcC", "hevc", kHevc, false, "hvc1", "hvcC"},
    {"HEVC from Annex B", "hevc", kHevc, true, "hvc1", "hvcC"},
    {"AV1 from av1C", "av1", kAv1, false, "av01", "av1C"},
};

class VideoRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(VideoRunTest, FramesComeOutAsGiven) {
  const RunCase& c = GetParam();
  Clip clip = GetClip(c.clip);
  const Bytes lengthPrefixed = clip.extradata;
  std::vector<Bytes> expected;
  for (ClipPacket& p : clip.packets) {
    expected.push_back(p.data);
    if (c.annexB) p.data = ToAnnexB(p.data);
  }
  if (c.annexB) clip.extradata = HvcCToAnnexB(clip.extradata);
  MuxRun run(clip);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_VIDEO_CODEC, c.codec), 0);
  run.MuxClip(clip, 0);
  EXPECT_EQ(Mp4MuxerLastError(run.muxer()), 0);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.codec, c.sampleEntry);
  EXPECT_EQ(info.configBox, c.configBox);
  EXPECT_EQ(info.width, clip.width);
  EXPECT_EQ(info.height, clip.height);
  // FFmpeg copies an avcC or av1C as it is; an hvcC it writes anew from its parameter sets
  // (FFmpeg 7.1 marks the arrays complete, as hvc1 has them nowhere else), and from Annex B
  // it builds one with the same parameter sets.
  if (c.annexB) {
    EXPECT_EQ(HvcCToAnnexB(info.config), clip.extradata);
  } else if (c.codec == kHevc) {
    EXPECT_EQ(HvcCToAnnexB(info.config), HvcCToAnnexB(lengthPrefixed));
    EXPECT_EQ(Bytes(info.config.begin(), info.config.begin() + 22),
              Bytes(lengthPrefixed.begin(), lengthPrefixed.begin() + 22));
  } else {
    EXPECT_EQ(info.config, lengthPrefixed);
  }
  const std::vector<Sample> samples = info.AllSamples();
  ASSERT_EQ(samples.size(), clip.packets.size());
  const int64_t first = clip.packets[0].dts;
  for (size_t i = 0; i < samples.size(); ++i) {
    const ClipPacket& p = clip.packets[i];
    const Sample& s = samples[i];
    EXPECT_EQ(s.decodeTime, static_cast<uint64_t>((p.dts - first) * 512)) << i;
    EXPECT_EQ(s.compositionOffset, (p.pts - p.dts) * 512) << i;
    EXPECT_EQ(s.key, p.key) << i;
    const Bytes got(run.bytes().begin() + s.dataOffset,
                    run.bytes().begin() + s.dataOffset + s.size);
    EXPECT_EQ(got, expected[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoRunTest, ::testing::ValuesIn(kRunCases));

// An AV1 sequence header handed in as an OBU becomes an av1C that holds it.
TEST(VideoCodecTest, Av1SequenceHeaderBecomesAnAv1C) {
  Clip clip = GetClip("av1");
  const Bytes obus = Av1Obus(clip.extradata);
  clip.extradata = obus;
  MuxRun run(clip);
  ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_VIDEO_CODEC, kAv1), 0);
  run.MuxClip(clip, 0);
  const Mp4Info info = ParseMp4(run.bytes());
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.configBox, "av1C");
  ASSERT_GE(info.config.size(), 4u);
  EXPECT_EQ(info.config[0], 0x81);
  // The av1C's first four bytes are derived from the sequence header; the OBU follows them.
  EXPECT_EQ(Bytes(info.config.begin(), info.config.begin() + 4),
            Bytes(GetClip("av1").extradata.begin(), GetClip("av1").extradata.begin() + 4));
  EXPECT_NE(std::search(info.config.begin(), info.config.end(), obus.begin(), obus.end()),
            info.config.end());
  EXPECT_EQ(info.AllSamples().size(), clip.packets.size());
}

// The bit rate goes into a btrt box of the sample entry, for each codec; without it there is
// none.
TEST(VideoBitRateTest, WrittenAsBtrtWhenSet) {
  const std::pair<const char*, int> codecs[] = {{"c25", kH264}, {"hevc", kHevc}, {"av1", kAv1}};
  for (const auto& [name, codec] : codecs) {
    SCOPED_TRACE(name);
    const Clip& clip = GetClip(name);
    for (const int64_t rate : {int64_t{0}, int64_t{1}, int64_t{2500000}, int64_t{INT32_MAX}}) {
      MuxRun run(clip);
      ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_VIDEO_CODEC, codec), 0);
      ASSERT_EQ(Mp4MuxerSetParameter(run.muxer(), FRAGMUX_PARAM_VIDEO_BITRATE, rate), 0);
      run.MuxClip(clip, 0);
      const Mp4Info info = ParseMp4(run.bytes());
      ASSERT_EQ(info.error, "");
      const auto r = static_cast<uint32_t>(rate);
      const std::vector<uint32_t> want =
          rate ? std::vector<uint32_t>{0, r, r} : std::vector<uint32_t>{};
      EXPECT_EQ(info.btrt, want) << rate;
    }
  }
}

}  // namespace
}  // namespace fragmux_test
