// Codecs strings from configuration records as encoders write them (libx265, libsvtav1,
// libaom-av1 clips), in both forms the tool reads.
#include "tracks/codec_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace fragmux_cli {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// An HEVC 10-bit High tier stream's parameter sets (the SPS with emulation prevention bytes).
const char kVps[] = "40010c01ffff222000000300900000030000030099959809";
const char kSps[] =
    "42010122200000030090000003000003009"
    "9a0208104d96566924caf01680800000300080000030"
    "0c840";
const char kPps[] = "4401c172b42240";

TEST(VideoCodecString, FromEachConfiguration) {
  const std::string start = "00000001";
  struct Case {
    const char* name;
    int codec;
    std::string config;
    const char* want;
  } cases[] = {
      {"avcC", AV_CODEC_ID_H264, "01640028ffe1", "avc1.640028"},
      {"H.264 Annex B", AV_CODEC_ID_H264, "0000000167f4000d91", "avc1.f4000d"},
      // hvcC headers: Main (compatibility flags 1 and 2), Main 10 High tier, RExt 4:4:4 with
      // two constraint bytes.
      {"hvcC Main", AV_CODEC_ID_HEVC, "0101600000009000000000003cf000fcfdf8f800000f00",
       "hvc1.1.6.L60.90"},
      {"hvcC Main 10 High tier", AV_CODEC_ID_HEVC, "01222000000090000000000099f000fcfdfafa00000f00",
       "hvc1.2.4.H153.90"},
      {"hvcC 4:4:4", AV_CODEC_ID_HEVC, "0104080000009e08000000001ef000fcfff8f800000f00",
       "hvc1.4.10.L30.9E.8"},
      {"hvcC profile space 1, no constraint bytes", AV_CODEC_ID_HEVC,
       "0141600000000000000000005df000fcfdf8f800000f00", "hvc1.A1.6.L93"},
      {"hvcC cut short", AV_CODEC_ID_HEVC, "01222000000090000000000099f000fcfdfafa00000f", ""},
      {"HEVC Annex B", AV_CODEC_ID_HEVC, start + kVps + start + kSps + start + kPps,
       "hvc1.2.4.H153.90"},
      {"HEVC Annex B without SPS", AV_CODEC_ID_HEVC, start + kVps + start + kPps, ""},
      // av1C records with their sequence header: libsvtav1 (no colour description), libaom
      // 10-bit BT.2020 PQ, monochrome full range, BT.709 (the defaults), 4:4:4.
      {"av1C", AV_CODEC_ID_AV1, "81000c000a0b000000043cffbc02f80040", "av01.0.00M.08"},
      {"av1C 10-bit BT.2020 PQ", AV_CODEC_ID_AV1, "81004c000a0d00000002afff9b5f2a12201208",
       "av01.0.00M.10.0.110.09.16.09.0"},
      {"av1C monochrome", AV_CODEC_ID_AV1, "81001c000a0a00000002afff9b5f2540",
       "av01.0.00M.08.1.110.02.02.02.1"},
      {"av1C BT.709", AV_CODEC_ID_AV1, "81000c000a0d00000002afff9b5f2202020208", "av01.0.00M.08"},
      {"av1C 4:4:4", AV_CODEC_ID_AV1, "812000000a0a20000002afff9b5f2040",
       "av01.1.00M.08.0.000.02.02.02.0"},
      // Without a sequence header the record alone tells: high tier at level 13; 12-bit.
      {"av1C high tier", AV_CODEC_ID_AV1, "810d8c00", "av01.0.13H.08"},
      {"av1C 12-bit", AV_CODEC_ID_AV1, "81486c00", "av01.2.08M.12"},
      {"AV1 sequence header OBU", AV_CODEC_ID_AV1, "0a0d00000002afff9b5f2a12201208",
       "av01.0.00M.10.0.110.09.16.09.0"},
      {"AV1 temporal delimiter, then the sequence header", AV_CODEC_ID_AV1,
       "12000a0b000000043cffbc02f80040", "av01.0.00M.08"},
      {"AV1 sequence header cut short", AV_CODEC_ID_AV1, "0a0d00000002afff9b5f2a1220", ""},
      {"VP9", AV_CODEC_ID_VP9, "0101600000009000000000003cf000fcfdf8f800000f00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes config = Hex(c.config);
    EXPECT_EQ(VideoCodecString(c.codec, config.data(), config.size()), c.want);
  }
}

}  // namespace
}  // namespace fragmux_cli
