// A small ISO BMFF reader of the tests' own: the box tree with its sizes checked, and what a
// player reads of a fragmented stream (track, fragments, samples, random-access index).
#ifndef FRAGMUX_TESTS_SUPPORT_BMFF_H
#define FRAGMUX_TESTS_SUPPORT_BMFF_H

#include <cstdint>
#include <string>
#include <vector>

namespace fragmux_test {

struct Box {
  std::string type;
  uint64_t offset = 0;  // from the start of the parsed bytes
  uint64_t size = 0;
  uint64_t headerSize = 0;
  std::vector<Box> children;
};

struct Sample {
  uint64_t decodeTime = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  int64_t compositionOffset = 0;
  bool key = false;
  uint64_t dataOffset = 0;  // absolute position of the sample's bytes
};

// One traf of a moof: a moof with a traf per track gives one Fragment each, in their order.
struct Fragment {
  uint32_t sequence = 0;
  uint32_t trackId = 0;
  uint64_t moofOffset = 0;
  uint64_t baseDecodeTime = 0;
  std::vector<Sample> samples;
};

struct RandomAccessEntry {
  uint64_t time = 0;
  uint64_t moofOffset = 0;
};

// What the moov says of each of its tracks.
struct TrackInfo {
  uint32_t id = 0;
  uint32_t timescale = 0;
  std::string handler;  // "vide", "soun"
  std::string codec;    // sample entry type
  int channels = 0;     // audio sample entries
  uint32_t sampleRate = 0;
  int sampleSize = 0;                   // bits
  std::vector<std::string> entryBoxes;  // the sample entry's child boxes, in order
  std::vector<uint8_t> configuration;   // the payload of its esds, dOps or dfLa
  uint32_t btrtAverage = 0;             // 0 without a btrt
};

struct Mp4Info {
  std::string error;  // empty when the stream parsed cleanly
  std::vector<Box> boxes;
  std::vector<std::string> topLevel;  // top-level box types in order
  uint32_t timescale = 0;             // the track's media timescale
  uint32_t trackId = 0;
  std::string codec;  // sample entry type, "avc1"
  int width = 0;
  int height = 0;
  std::vector<uint8_t> avcC;
  std::string configBox;          // the sample entry's codec configuration box: avcC, hvcC, av1C
  std::vector<uint8_t> config;    // its payload
  std::vector<uint32_t> btrt;     // buffer size, largest and average bit rate; empty without one
  uint32_t paspH = 0, paspV = 0;  // the sample entry's pixel aspect ratio; 0 without a pasp
  int32_t matrix[9] = {};         // the track header's matrix: a, b, u, c, d, v, x, y, w
  double trackWidth = 0;          // the track header's display size (16.16 fixed point)
  double trackHeight = 0;
  int trunVersion = -1;          // of the first trun, -1 without one
  uint32_t moovSampleCount = 0;  // samples described in the moov itself
  std::vector<TrackInfo> tracks;
  std::vector<Fragment> fragments;
  std::vector<RandomAccessEntry> randomAccess;  // from the mfra's tfra
  bool hasMfro = false;
  std::vector<Sample> AllSamples() const;
  // The fragments and the samples of one track.
  std::vector<Fragment> TrackFragments(uint32_t id) const;
  std::vector<Sample> TrackSamples(uint32_t id) const;
};

// Parses a whole stream (init segment followed by fragments, optionally the mfra). Box sizes
// must tile their parents exactly and every sample's bytes must lie inside an mdat; any fault is
// reported in `error`.
Mp4Info ParseMp4(const std::vector<uint8_t>& bytes);

// The top-level box types of some bytes, or an empty list when they do not tile exactly.
std::vector<std::string> TopLevelTypes(const std::vector<uint8_t>& bytes);

}  // namespace fragmux_test

#endif  // FRAGMUX_TESTS_SUPPORT_BMFF_H
