/*
 * Finds boxes by splitting a run of bytes into spans, then descending into the payload of the one
 * wanted. SplitBoxes checks each size against the bytes left, and the lookups build on its spans,
 * so a header can be read again later without a new bounds check. Fields inside a payload have no
 * such cover: their reader compares the payload size first. Payload pointers point into the
 * caller's buffer and last only as long as it does. False stands for both missing and malformed
 * data.
 */
#include "package/box_reader.h"

#include <initializer_list>

namespace fragmux_cli {
namespace {

// Big-endian, with no bounds check: 00 00 01 02 gives 258. Widening before the shift keeps a high
// first byte out of int's sign bit.
uint32_t Read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t Read64(const uint8_t* p) { return (uint64_t{Read32(p)} << 32) | Read32(p + 4); }

// A size field of 1 means that a 64-bit size follows the type. Only for boxes SplitBoxes has
// accepted, since nothing here checks the length.
size_t HeaderSize(const uint8_t* box) { return Read32(box) == 1 ? 16 : 8; }

// Payload of the first child box of the given type inside [data, data + size).
bool FindChild(const uint8_t* data, size_t size, const char* type, const uint8_t** payload,
               size_t* payloadSize) {
  std::vector<BoxSpan> boxes;
  // The whole range is split before the search, so a bad box behind the wanted one fails the
  // lookup too.
  if (!SplitBoxes(data, size, &boxes)) return false;
  for (const BoxSpan& box : boxes) {
    if (box.type != type) continue;
    const uint8_t* start = data + box.offset;
    const size_t header = HeaderSize(start);
    *payload = start + header;
    *payloadSize = box.size - header;
    return true;
  }
  return false;
}

// Each step replaces data and size with the payload just found, so the next type is looked up
// inside it. Only the first box of a type is tried: if the first trak lacks the rest of the path,
// a second one is not searched. The outputs are set only on success.
bool FindPath(const uint8_t* data, size_t size, std::initializer_list<const char*> path,
              const uint8_t** payload, size_t* payloadSize) {
  for (const char* type : path) {
    if (!FindChild(data, size, type, &data, &size)) return false;
  }
  *payload = data;
  *payloadSize = size;
  return true;
}

// One traf: sample count and ticks, using tfhd's and trex's default durations. A traf of another
// track than trackId (0: any) adds nothing.
bool ReadTraf(const uint8_t* traf, size_t size, uint32_t trexDefault, uint32_t trackId,
              uint64_t* samples, uint64_t* ticks) {
  const uint8_t* tfhd = nullptr;
  size_t tfhdSize = 0;
  if (!FindChild(traf, size, "tfhd", &tfhd, &tfhdSize) || tfhdSize < 8) return false;
  if (trackId != 0 && Read32(tfhd + 4) != trackId) return true;
  const uint32_t tfhdFlags = Read32(tfhd) & 0xffffff;
  size_t at = 8;  // version/flags, track_ID
  // Optional tfhd fields are stored in flag order, so those ahead of the default duration must be
  // stepped over. With flags 0x0b it lies at 8 + 8 + 4 = 20 and the payload needs 24 bytes.
  if (tfhdFlags & 0x01) at += 8;
  if (tfhdFlags & 0x02) at += 4;
  uint32_t defaultDuration = trexDefault;
  if (tfhdFlags & 0x08) {
    if (at + 4 > tfhdSize) return false;
    defaultDuration = Read32(tfhd + at);
  }

  std::vector<BoxSpan> boxes;
  if (!SplitBoxes(traf, size, &boxes)) return false;
  for (const BoxSpan& box : boxes) {
    if (box.type != "trun") continue;
    const size_t header = HeaderSize(traf + box.offset);
    const uint8_t* trun = traf + box.offset + header;
    const size_t trunSize = box.size - header;
    if (trunSize < 8) return false;
    const uint32_t flags = Read32(trun) & 0xffffff;
    const uint32_t count = Read32(trun + 4);
    size_t pos = 8;
    if (flags & 0x001) pos += 4;
    if (flags & 0x004) pos += 4;
    size_t perSample = 0;
    // Each flag adds one 4-byte field per sample, the duration first. With flags 0x301, pos is 12
    // and perSample 8, so the duration of sample 2 is at 28.
    for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u}) {
      if (flags & bit) perSample += 4;
    }
    // Multiplied in 64 bits so that a huge count cannot wrap past the check; the duration loop
    // below relies on it.
    if (pos + uint64_t{perSample} * count > trunSize) return false;
    *samples += count;
    if (flags & 0x100) {
      for (uint32_t i = 0; i < count; ++i) *ticks += Read32(trun + pos + i * perSample);
    } else {
      *ticks += uint64_t{defaultDuration} * count;
    }
  }
  return true;
}

}  // namespace

bool SplitBoxes(const uint8_t* data, size_t size, std::vector<BoxSpan>* boxes) {
  boxes->clear();
  size_t at = 0;
  while (at < size) {
    // Compared as what is left, since at never passes size and the subtraction cannot wrap.
    if (size - at < 8) return false;
    uint64_t boxSize = Read32(data + at);
    size_t header = 8;
    if (boxSize == 1) {
      if (size - at < 16) return false;
      boxSize = Read64(data + at + 8);
      header = 16;
    } else if (boxSize == 0) {
      // A size field of 0 means that the box runs to the end of the bytes given.
      boxSize = size - at;
    }
    // A size below the header would make the callers' size minus header wrap around, and a size of
    // 0 would keep the loop from advancing.
    if (boxSize < header || boxSize > size - at) return false;
    boxes->push_back({std::string(reinterpret_cast<const char*>(data + at + 4), 4), at,
                      static_cast<size_t>(boxSize)});
    at += static_cast<size_t>(boxSize);
  }
  return true;
}

bool ReadTrackTiming(const uint8_t* data, size_t size, uint32_t* timescale,
                     uint32_t* defaultDuration) {
  const uint8_t* mdhd = nullptr;
  size_t mdhdSize = 0;
  if (!FindPath(data, size, {"moov", "trak", "mdia", "mdhd"}, &mdhd, &mdhdSize) || mdhdSize < 4) {
    return false;
  }
  // Version 1 has 64-bit dates, 4 + 8 + 8 = 20; version 0 has 32-bit ones, 4 + 4 + 4 = 12.
  const size_t at = mdhd[0] == 1 ? 20 : 12;  // after version/flags and the two dates
  if (at + 4 > mdhdSize) return false;
  *timescale = Read32(mdhd + at);
  *defaultDuration = 0;
  const uint8_t* trex = nullptr;
  size_t trexSize = 0;
  if (FindPath(data, size, {"moov", "mvex", "trex"}, &trex, &trexSize) && trexSize >= 16) {
    *defaultDuration = Read32(trex + 12);
  }
  // Ticks cannot be turned into time with a timescale of 0, so it counts as failure.
  return *timescale != 0;
}

bool ReadFragmentSamples(const uint8_t* data, size_t size, uint32_t trexDefaultDuration,
                         uint64_t* samples, uint64_t* ticks, uint32_t trackId) {
  *samples = 0;
  *ticks = 0;
  std::vector<BoxSpan> boxes;
  if (!SplitBoxes(data, size, &boxes)) return false;
  for (const BoxSpan& moof : boxes) {
    if (moof.type != "moof") continue;
    std::vector<BoxSpan> children;
    const size_t header = HeaderSize(data + moof.offset);
    const uint8_t* payload = data + moof.offset + header;
    const size_t payloadSize = moof.size - header;
    if (!SplitBoxes(payload, payloadSize, &children)) return false;
    for (const BoxSpan& child : children) {
      if (child.type != "traf") continue;
      const size_t trafHeader = HeaderSize(payload + child.offset);
      if (!ReadTraf(payload + child.offset + trafHeader, child.size - trafHeader,
                    trexDefaultDuration, trackId, samples, ticks)) {
        // The totals may already hold earlier fragments here, so they mean nothing after false.
        return false;
      }
    }
  }
  return true;
}

bool ReadFragmentStart(const uint8_t* data, size_t size, uint64_t* decodeTime, uint32_t trackId) {
  const uint8_t* moof = nullptr;
  size_t moofSize = 0;
  // Only the first moof is looked at: a track that appears first in a later one gives false.
  if (!FindChild(data, size, "moof", &moof, &moofSize)) return false;
  std::vector<BoxSpan> children;
  if (!SplitBoxes(moof, moofSize, &children)) return false;
  for (const BoxSpan& child : children) {
    if (child.type != "traf") continue;
    const uint8_t* traf = moof + child.offset + HeaderSize(moof + child.offset);
    const size_t trafSize = child.size - HeaderSize(moof + child.offset);
    const uint8_t* tfhd = nullptr;
    size_t tfhdSize = 0;
    if (!FindChild(traf, trafSize, "tfhd", &tfhd, &tfhdSize) || tfhdSize < 8) return false;
    if (trackId != 0 && Read32(tfhd + 4) != trackId) continue;
    const uint8_t* tfdt = nullptr;
    size_t tfdtSize = 0;
    if (!FindChild(traf, trafSize, "tfdt", &tfdt, &tfdtSize) || tfdtSize < 8) return false;
    if (tfdt[0] == 1) {
      // Version 1 holds a 64-bit time, 4 + 8 bytes; the 32-bit one is covered by the check for 8.
      if (tfdtSize < 12) return false;
      *decodeTime = Read64(tfdt + 4);
    } else {
      *decodeTime = Read32(tfdt + 4);
    }
    return true;
  }
  return false;
}

}  // namespace fragmux_cli
