// The NAL units of an H.264 or HEVC frame, by their framing alone (length prefixes or start
// codes) and their headers: no video is decoded.
#ifndef FRAGMUX_CLI_NAL_UNITS_H
#define FRAGMUX_CLI_NAL_UNITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fragmux_cli {

// How a stream's frames are framed: lengthSize 1 to 4 for avcC or hvcC (length-prefixed NAL
// units), 0 for Annex B (start codes); hevc: HEVC's two-byte NAL headers and its types.
struct NalFraming {
  int lengthSize = 0;
  bool hevc = false;
};

// From the codec configuration: an avcC or hvcC record (first byte 1) gives its length size,
// anything else is Annex B.
NalFraming FramingOf(const uint8_t* extradata, size_t size, bool hevc = false);

// The parameter set NAL unit types in the order an Annex B configuration holds them (H.264: SPS
// 7, PPS 8; HEVC: VPS 32, SPS 33, PPS 34), and the sequence parameter set's type.
std::vector<int> ParameterSetTypes(NalFraming framing);
int SequenceSetType(NalFraming framing);

// How the frame's first slice begins decoding.
enum class SliceStart {
  kNone,          // no slice
  kIdr,           // afresh: an H.264 IDR picture, an HEVC IDR or BLA picture
  kRandomAccess,  // at an HEVC CRA picture: decoding can start there, the pictures after it
                  // in decoding order but shown before it need the frames before
  kOther,
};
SliceStart FirstSlice(const uint8_t* data, size_t size, NalFraming framing);

// True when the frame's NAL units fill its bytes exactly: every length prefix fits (avcC), or
// the frame starts with a start code (Annex B).
bool NalUnitsFit(const uint8_t* data, size_t size, NalFraming framing);

// True when the frame carries a recovery point SEI message: decoding can start at it (an open
// GOP's I picture, an intra refresh's start).
bool HasRecoveryPoint(const uint8_t* data, size_t size, NalFraming framing);

// True when the frame's first slice does not begin a picture (its first_mb_in_slice is not 0):
// the frame continues one before it.
bool ContinuesPicture(const uint8_t* data, size_t size, NalFraming framing);

// The NAL units of one type before the first slice of a frame, or in an Annex B configuration
// (ParameterSetTypes()), each without its start code or length prefix, each once, in the order they
// first appear: a packetizer may send a parameter set twice in one frame (in-band and in an
// aggregation packet), which changes nothing.
std::vector<std::vector<uint8_t>> NalUnitsOfType(const uint8_t* data, size_t size,
                                                 NalFraming framing, int type);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_NAL_UNITS_H
