#include "tracks/nal_units.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fragmux_cli {
namespace {

// Calls visit(NAL unit, bytes from it to its end (avcC) or to the end of the frame (Annex B))
// for each NAL unit until it returns false.
template <typename Visit>
void EachNal(const uint8_t* data, size_t size, NalFraming framing, Visit visit) {
  if (framing.lengthSize > 0) {
    const size_t prefix = static_cast<size_t>(framing.lengthSize);
    for (size_t at = 0; at + prefix <= size;) {
      size_t length = 0;
      for (size_t i = 0; i < prefix; ++i) length = (length << 8) | data[at + i];
      at += prefix;
      if (length == 0 || length > size - at) return;
      if (!visit(data + at, length)) return;
      at += length;
    }
    return;
  }
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (!visit(data + i + 3, size - i - 3)) return;
      i += 2;
    }
  }
}

// The length of the NAL unit at nal, given what EachNal passes.
size_t NalLength(const uint8_t* nal, size_t available, NalFraming framing) {
  if (framing.lengthSize > 0) return available;
  for (size_t i = 0; i + 2 < available; ++i) {
    if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 1) return i;
  }
  return available;
}

size_t HeaderSize(NalFraming framing) { return framing.hevc ? 2 : 1; }

// The NAL unit's type; -1 when its header is cut off.
int TypeOf(const uint8_t* nal, size_t available, NalFraming framing) {
  if (available < HeaderSize(framing)) return -1;
  return framing.hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
}

// Slices: H.264 types 1 to 5; HEVC's video coding layer, types 0 to 31.
bool IsSlice(int type, NalFraming framing) {
  return framing.hevc ? type >= 0 && type <= 31 : type >= 1 && type <= 5;
}

// Whether an SEI NAL unit holds a message of this type.
bool SeiHas(const uint8_t* nal, size_t length, int wanted, NalFraming framing) {
  // The payload without its emulation prevention bytes (00 00 03).
  std::vector<uint8_t> rbsp;
  rbsp.reserve(length);
  int zeros = 0;
  for (size_t i = HeaderSize(framing); i < length; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  size_t at = 0;
  const auto number = [&rbsp, &at]() {
    size_t value = 0;
    while (at < rbsp.size() && rbsp[at] == 0xff) value += rbsp[at++];
    return at < rbsp.size() ? value + rbsp[at++] : SIZE_MAX;
  };
  while (at < rbsp.size() && rbsp[at] != 0x80) {
    const size_t type = number();
    const size_t size = number();
    if (type == SIZE_MAX || size == SIZE_MAX) return false;
    if (type == static_cast<size_t>(wanted)) return true;
    if (size > rbsp.size() - at) return false;
    at += size;
  }
  return false;
}

}  // namespace

NalFraming FramingOf(const uint8_t* extradata, size_t size, bool hevc) {
  NalFraming framing;
  framing.hevc = hevc;
  // lengthSizeMinusOne: byte 4 of an avcC, byte 21 of an hvcC.
  const size_t at = hevc ? 21 : 4;
  if (size > at && extradata[0] == 1) framing.lengthSize = (extradata[at] & 3) + 1;
  return framing;
}

std::vector<int> ParameterSetTypes(NalFraming framing) {
  if (framing.hevc) return {32, 33, 34};
  return {7, 8};
}

int SequenceSetType(NalFraming framing) { return framing.hevc ? 33 : 7; }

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
    if (length > size - at) return false;
    at += length;
  }
  return size > 0;
}

SliceStart FirstSlice(const uint8_t* data, size_t size, NalFraming framing) {
  SliceStart slice = SliceStart::kNone;
  EachNal(data, size, framing, [&](const uint8_t* nal, size_t available) {
    const int type = TypeOf(nal, available, framing);
    if (!IsSlice(type, framing)) return true;
    if (!framing.hevc) {
      slice = type == 5 ? SliceStart::kIdr : SliceStart::kOther;
    } else if (type >= 16 && type <= 20) {
      slice = SliceStart::kIdr;  // BLA 16 to 18, IDR 19 and 20
    } else if (type >= 21 && type <= 23) {
      slice = SliceStart::kRandomAccess;  // CRA, and the reserved random access types
    } else {
      slice = SliceStart::kOther;
    }
    return false;
  });
  return slice;
}

bool HasRecoveryPoint(const uint8_t* data, size_t size, NalFraming framing) {
  // H.264's SEI, HEVC's prefix SEI; the message type is the same in both.
  const int sei = framing.hevc ? 39 : 6;
  constexpr int kRecoveryPoint = 6;
  bool found = false;
  EachNal(data, size, framing, [&](const uint8_t* nal, size_t available) {
    const int type = TypeOf(nal, available, framing);
    if (IsSlice(type, framing)) return false;  // SEI comes before the picture's slices
    if (type == sei) {
      found = SeiHas(nal, NalLength(nal, available, framing), kRecoveryPoint, framing);
    }
    return !found;
  });
  return found;
}

bool ContinuesPicture(const uint8_t* data, size_t size, NalFraming framing) {
  bool continues = false;
  EachNal(data, size, framing, [&](const uint8_t* nal, size_t available) {
    if (!IsSlice(TypeOf(nal, available, framing), framing)) return true;
    // H.264: first_mb_in_slice comes first, as ue(v), and 0 is the single bit 1. HEVC:
    // first_slice_segment_in_pic_flag comes first.
    const size_t header = HeaderSize(framing);
    continues = available > header && (nal[header] & 0x80) == 0;
    return false;
  });
  return continues;
}

std::vector<std::vector<uint8_t>> NalUnitsOfType(const uint8_t* data, size_t size,
                                                 NalFraming framing, int type) {
  std::vector<std::vector<uint8_t>> units;
  EachNal(data, size, framing, [&](const uint8_t* nal, size_t available) {
    // Parameter sets come before a picture's slices.
    const int found = TypeOf(nal, available, framing);
    if (IsSlice(found, framing)) return false;
    const size_t length = NalLength(nal, available, framing);
    if (length == 0 || found != type) return true;
    std::vector<uint8_t> unit(nal, nal + length);
    if (std::find(units.begin(), units.end(), unit) == units.end())
      units.push_back(std::move(unit));
    return true;
  });
  return units;
}

}  // namespace fragmux_cli
