// The NAL units of an H.264 frame, by their framing alone (length prefixes or start codes): no
// video is decoded.
#ifndef FRAGMUX_CLI_NAL_UNITS_H
#define FRAGMUX_CLI_NAL_UNITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fragmux_cli {

// How a stream's frames are framed: lengthSize 1 to 4 for avcC (length-prefixed NAL units),
// 0 for Annex B (start codes).
struct NalFraming {
  int lengthSize = 0;
};

// From the codec configuration: avcC (first byte 1) gives its length size, anything else is
// Annex B.
NalFraming FramingOf(const uint8_t* extradata, size_t size);

// True when the frame's NAL units fill its bytes exactly: every length prefix fits (avcC), or
// the frame starts with a start code (Annex B).
bool NalUnitsFit(const uint8_t* data, size_t size, NalFraming framing);

// The type of the frame's first slice NAL unit (1 to 5), after any AUD, SEI, SPS or PPS; 0 when
// there is none.
int FirstSliceType(const uint8_t* data, size_t size, NalFraming framing);

// True when the frame carries a recovery point SEI message: decoding can start at it (an open
// GOP's I picture, an intra refresh's start).
bool HasRecoveryPoint(const uint8_t* data, size_t size, NalFraming framing);

// True when the frame's first slice does not begin a picture (its first_mb_in_slice is not 0):
// the frame continues one before it.
bool ContinuesPicture(const uint8_t* data, size_t size, NalFraming framing);

// The NAL units of one type before the first slice of a frame, or in an Annex B configuration
// (SPS 7, PPS 8), each without its start code or length prefix, each once, in the order they
// first appear: a packetizer may send a parameter set twice in one frame (in-band and in an
// aggregation packet), which changes nothing.
std::vector<std::vector<uint8_t>> NalUnitsOfType(const uint8_t* data, size_t size,
                                                 NalFraming framing, int type);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_NAL_UNITS_H
