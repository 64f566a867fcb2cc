// The parameter sets a frame carries, as the tool compares them with the ones in force.
#include "tracks/nal_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace fragmux_cli {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSps{0x67, 0x64, 0x00, 0x0d, 0xac};
const Bytes kOtherSps{0x67, 0x64, 0x00, 0x1e, 0xac};
const Bytes kPps{0x68, 0xef, 0x8f, 0xcb};
const Bytes kIdr{0x65, 0x88, 0x84};

Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes Avcc(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, static_cast<uint8_t>(unit.size())});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

TEST(NalUnitsOfType, EachParameterSetOnceInTheOrderItFirstAppears) {
  struct Case {
    const char* name;
    std::vector<Bytes> frame;
    std::vector<Bytes> sps;
  } cases[] = {
      {"one", {kSps, kPps, kIdr}, {kSps}},
      // An RTP packetizer that sends the sets in-band and in an aggregation packet as well.
      {"repeated", {kSps, kPps, kSps, kPps, kIdr}, {kSps}},
      {"two", {kOtherSps, kSps, kOtherSps, kPps, kIdr}, {kOtherSps, kSps}},
      {"after the slice", {kIdr, kSps}, {}},
  };
  for (const Case& c : cases) {
    for (int lengthSize : {0, 4}) {
      SCOPED_TRACE(std::string(c.name) + (lengthSize ? " avcC" : " Annex B"));
      const Bytes frame = lengthSize ? Avcc(c.frame) : AnnexB(c.frame);
      const NalFraming framing{lengthSize};
      EXPECT_EQ(NalUnitsOfType(frame.data(), frame.size(), framing, 7), c.sps);
      if (!c.sps.empty()) {
        EXPECT_EQ(NalUnitsOfType(frame.data(), frame.size(), framing, 8), std::vector<Bytes>{kPps});
      }
    }
  }
}

}  // namespace
}  // namespace fragmux_cli
