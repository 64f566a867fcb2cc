// Just enough ISO BMFF reading to check what the muxer delivered and to time each fragment.
#ifndef FRAGMUX_CLI_BOX_READER_H
#define FRAGMUX_CLI_BOX_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fragmux_cli {

struct BoxSpan {
  std::string type;
  size_t offset = 0;  // from the start of the bytes given
  size_t size = 0;    // whole box, header included
};

// Splits bytes into top-level boxes. False when a box size does not fit the bytes exactly.
bool SplitBoxes(const uint8_t* data, size_t size, std::vector<BoxSpan>* boxes);

// From an init segment (ftyp, moov): the track timescale (mdhd) and the default sample
// duration of the movie extends (trex, 0 when absent). False when there is no mdhd.
bool ReadTrackTiming(const uint8_t* data, size_t size, uint32_t* timescale,
                     uint32_t* defaultDuration);

// Over the moof boxes in bytes: how many samples of the track trackId (0: of every track) they
// hold and how long these last in track ticks. False when a moof is malformed.
bool ReadFragmentSamples(const uint8_t* data, size_t size, uint32_t trexDefaultDuration,
                         uint64_t* samples, uint64_t* ticks, uint32_t trackId = 0);

// The base media decode time (tfdt) of the first moof's fragment of the track trackId (0: its
// first track fragment). False without one.
bool ReadFragmentStart(const uint8_t* data, size_t size, uint64_t* decodeTime,
                       uint32_t trackId = 0);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_BOX_READER_H
