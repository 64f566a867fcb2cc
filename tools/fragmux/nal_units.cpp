/*
 * Reads H.264 packets whose NAL units are framed by length prefixes or, when lengthSize is 0, by
 * start codes. FramingOf() derives the framing from the extradata, NalUnitsFit() checks a packet
 * against it, and FirstSliceType() searches a packet through EachNal().
 */
#include "nal_units.h"

namespace fragmux_cli {
namespace {

// Calls visit(first byte of the NAL unit) for each NAL unit until it returns false.
template <typename Visit>
void EachNal(const uint8_t* data, size_t size, NalFraming framing, Visit visit) {
  if (framing.lengthSize > 0) {
    const size_t prefix = static_cast<size_t>(framing.lengthSize);
    for (size_t at = 0; at + prefix <= size;) {
      size_t length = 0;
      for (size_t i = 0; i < prefix; ++i) length = (length << 8) | data[at + i];
      at += prefix;
      // Comparing with the bytes left avoids overflow in at + length; it also guarantees that
      // data[at] exists.
      if (length == 0 || length > size - at) return;
      if (!visit(data[at])) return;
      at += length;
    }
    return;
  }
  // The bound keeps the header byte after the start code in range. A four-byte start code matches
  // from its second byte.
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (!visit(data[i + 3])) return;
      i += 2;
    }
  }
}

}  // namespace

NalFraming FramingOf(const uint8_t* extradata, size_t size) {
  NalFraming framing;
  // In an avcC record the low two bits of byte 4 hold the prefix size minus one: 0xFF gives 4.
  if (size >= 5 && extradata[0] == 1) framing.lengthSize = (extradata[4] & 3) + 1;
  return framing;
}

bool NalUnitsFit(const uint8_t* data, size_t size, NalFraming framing) {
  if (framing.lengthSize == 0) {
    return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
  }
  const size_t prefix = static_cast<size_t>(framing.lengthSize);
  size_t at = 0;
  while (at < size) {
    if (size - at < prefix) return false;
    size_t length = 0;
    for (size_t i = 0; i < prefix; ++i) length = (length << 8) | data[at + i];
    at += prefix;
    // The units must end exactly at size, so a cut-off prefix or unit fails.
    if (length > size - at) return false;
    at += length;
  }
  return size > 0;
}

int FirstSliceType(const uint8_t* data, size_t size, NalFraming framing) {
  int slice = 0;
  EachNal(data, size, framing, [&slice](uint8_t header) {
    // The low five bits are the NAL type: 0x65 gives 5, an IDR slice. Parameter sets (7, 8) are
    // passed over, and 0 means no slice was found.
    const int type = header & 0x1f;
    if (type >= 1 && type <= 5) {
      slice = type;
      return false;
    }
    return true;
  });
  return slice;
}

}  // namespace fragmux_cli
