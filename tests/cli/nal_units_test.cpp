// The parameter sets a frame carries, as the tool compares them with the ones in force.
#include "tracks/nal_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace fragmux_cli {
namespace {

using Bytes = std::vector<uint8_t>;

// Bare H.264 units without start code or length, which is also the form the results are compared
// in. The low five bits of the first byte give the type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is
// 5 (IDR slice).
const Bytes kSps{0x67, 0x64, 0x00, 0x0d, 0xac};
// Differs from kSps in the level byte alone, so telling the two apart takes a comparison of the
// content, not of type or size.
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

// Only the last of the four big-endian length bytes is filled in, so a unit may be at most 255
// bytes long. Read it back with a length size of 4.
Bytes Avcc(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, static_cast<uint8_t>(unit.size())});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Repeats are dropped by content and the first appearance sets the order. The search ends at the
// first slice, so a set that comes after it is not reported.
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
    // A length size of 0 stands for Annex B start codes; both framings of the same units must give
    // the same answer.
    for (int lengthSize : {0, 4}) {
      SCOPED_TRACE(std::string(c.name) + (lengthSize ? " avcC" : " Annex B"));
      const Bytes frame = lengthSize ? Avcc(c.frame) : AnnexB(c.frame);
      const NalFraming framing{lengthSize};
      EXPECT_EQ(NalUnitsOfType(frame.data(), frame.size(), framing, 7), c.sps);
      // The cases that expect an SPS carry kPps as well, once or twice, and it must come back
      // once. The remaining case has no PPS to look for.
      if (!c.sps.empty()) {
        EXPECT_EQ(NalUnitsOfType(frame.data(), frame.size(), framing, 8), std::vector<Bytes>{kPps});
      }
    }
  }
}

// HEVC's two-byte headers: VPS 32, SPS 33, PPS 34, prefix SEI 39 (a recovery point, message 6),
// then the first slice, its first byte starting with first_slice_segment_in_pic_flag.
const Bytes kHevcVps{0x40, 0x01, 0x0c};
const Bytes kHevcSps{0x42, 0x01, 0x01};
const Bytes kHevcOtherSps{0x42, 0x01, 0x02};
const Bytes kHevcPps{0x44, 0x01, 0xc1};
const Bytes kHevcRecoverySei{0x4e, 0x01, 0x06, 0x01, 0x00, 0x80};

// The type sits above the lowest bit of the first header byte, so type 19 becomes 0x26. 0xaf has
// the top bit set (first segment of its picture) and 0x2f has it clear.
Bytes HevcSlice(int type, bool firstInPicture) {
  return {static_cast<uint8_t>(type << 1), 0x01,
          static_cast<uint8_t>(firstInPicture ? 0xaf : 0x2f)};
}

// BLA pictures count as kIdr along with both IDR types, while CRA is only kRandomAccess. A frame
// continues a picture when its first slice segment has the first-in-picture flag clear; a frame
// without any slice does not.
TEST(NalUnits, HevcSlicesAndParameterSets) {
  struct Case {
    const char* name;
    std::vector<Bytes> frame;
    SliceStart slice;
    bool continues;
    bool recovery;
    std::vector<Bytes> sps;
  } cases[] = {
      {"IDR_W_RADL",
       {kHevcVps, kHevcSps, kHevcPps, HevcSlice(19, true)},
       SliceStart::kIdr,
       false,
       false,
       {kHevcSps}},
      {"IDR_N_LP", {HevcSlice(20, true)}, SliceStart::kIdr, false, false, {}},
      {"BLA_W_LP", {HevcSlice(16, true)}, SliceStart::kIdr, false, false, {}},
      {"CRA", {kHevcRecoverySei, HevcSlice(21, true)}, SliceStart::kRandomAccess, false, true, {}},
      {"TRAIL_N", {HevcSlice(0, true)}, SliceStart::kOther, false, false, {}},
      {"TRAIL_R, second slice segment", {HevcSlice(1, false)}, SliceStart::kOther, true, false, {}},
      {"two SPS, repeated",
       {kHevcOtherSps, kHevcSps, kHevcOtherSps, HevcSlice(19, true)},
       SliceStart::kIdr,
       false,
       false,
       {kHevcOtherSps, kHevcSps}},
      {"SPS after the slice", {HevcSlice(19, true), kHevcSps}, SliceStart::kIdr, false, false, {}},
      {"no slice", {kHevcVps, kHevcSps}, SliceStart::kNone, false, false, {kHevcSps}},
  };
  for (const Case& c : cases) {
    for (int lengthSize : {0, 4}) {
      SCOPED_TRACE(std::string(c.name) + (lengthSize ? " hvcC" : " Annex B"));
      const Bytes frame = lengthSize ? Avcc(c.frame) : AnnexB(c.frame);
      // The second member selects HEVC's header layout. Read as H.264, the SPS byte 0x42 would be
      // type 2, not 33.
      const NalFraming framing{lengthSize, true};
      EXPECT_EQ(FirstSlice(frame.data(), frame.size(), framing), c.slice);
      EXPECT_EQ(ContinuesPicture(frame.data(), frame.size(), framing), c.continues);
      EXPECT_EQ(HasRecoveryPoint(frame.data(), frame.size(), framing), c.recovery);
      EXPECT_EQ(NalUnitsOfType(frame.data(), frame.size(), framing, SequenceSetType(framing)),
                c.sps);
    }
  }
}

TEST(NalUnits, LengthSizeOfEachRecord) {
  // lengthSizeMinusOne: the low bits of byte 4 of an avcC, of byte 21 of an hvcC.
  Bytes avcc{0x01, 0x64, 0x00, 0x28, 0xfd};
  Bytes hvcc(23, 0);
  hvcc[0] = 0x01;
  // If byte 4 were read here as in an avcC, 0xff would give a length size of 4, so the expected 2
  // proves that byte 21 is used: 0x0d ends in binary 01, and 1 + 1 = 2.
  hvcc[4] = 0xff;
  hvcc[21] = 0x0d;
  EXPECT_EQ(FramingOf(avcc.data(), avcc.size()).lengthSize, 2);
  EXPECT_EQ(FramingOf(hvcc.data(), hvcc.size(), true).lengthSize, 2);
  // Annex B data begins with a zero byte where both records have 0x01, and it reports length size
  // 0, the value that means start codes.
  const Bytes annexB = AnnexB({kHevcVps});
  EXPECT_EQ(FramingOf(annexB.data(), annexB.size(), true).lengthSize, 0);
  EXPECT_EQ(ParameterSetTypes(NalFraming{0, true}), (std::vector<int>{32, 33, 34}));
}

}  // namespace
}  // namespace fragmux_cli
