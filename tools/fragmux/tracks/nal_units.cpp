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

// Whether an SEI NAL unit holds a message of this type.
bool SeiHas(const uint8_t* nal, size_t length, int wanted) {
  // The payload without its emulation prevention bytes (00 00 03).
  std::vector<uint8_t> rbsp;
  rbsp.reserve(length);
  int zeros = 0;
  for (size_t i = 1; i < length; ++i) {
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

NalFraming FramingOf(const uint8_t* extradata, size_t size) {
  NalFraming framing;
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
    if (length > size - at) return false;
    at += length;
  }
  return size > 0;
}

int FirstSliceType(const uint8_t* data, size_t size, NalFraming framing) {
  int slice = 0;
  EachNal(data, size, framing, [&slice](const uint8_t* nal, size_t) {
    const int type = nal[0] & 0x1f;
    if (type >= 1 && type <= 5) {
      slice = type;
      return false;
    }
    return true;
  });
  return slice;
}

bool HasRecoveryPoint(const uint8_t* data, size_t size, NalFraming framing) {
  constexpr int kSei = 6;
  constexpr int kRecoveryPoint = 6;
  bool found = false;
  EachNal(data, size, framing, [&](const uint8_t* nal, size_t available) {
    const int type = nal[0] & 0x1f;
    if (type >= 1 && type <= 5) return false;  // SEI comes before the picture's slices
    if (type == kSei) found = SeiHas(nal, NalLength(nal, available, framing), kRecoveryPoint);
    return !found;
  });
  return found;
}

bool ContinuesPicture(const uint8_t* data, size_t size, NalFraming framing) {
  bool continues = false;
  EachNal(data, size, framing, [&continues](const uint8_t* nal, size_t available) {
    const int type = nal[0] & 0x1f;
    if (type < 1 || type > 5) return true;
    // first_mb_in_slice comes first, as ue(v): 0 is the single bit 1.
    continues = available >= 2 && (nal[1] & 0x80) == 0;
    return false;
  });
  return continues;
}

std::vector<std::vector<uint8_t>> NalUnitsOfType(const uint8_t* data, size_t size,
                                                 NalFraming framing, int type) {
  std::vector<std::vector<uint8_t>> units;
  EachNal(data, size, framing, [&](const uint8_t* nal, size_t available) {
    // Parameter sets come before a picture's slices.
    if ((nal[0] & 0x1f) >= 1 && (nal[0] & 0x1f) <= 5) return false;
    const size_t length = NalLength(nal, available, framing);
    if (length == 0 || (nal[0] & 0x1f) != type) return true;
    std::vector<uint8_t> unit(nal, nal + length);
    if (std::find(units.begin(), units.end(), unit) == units.end())
      units.push_back(std::move(unit));
    return true;
  });
  return units;
}

}  // namespace fragmux_cli
