#include "mux/video_config.h"

namespace fragmux {
namespace {

bool StartsWithStartCode(const uint8_t* data, int64_t size) {
  return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
         (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// Walks `count` NAL units of a 2-byte length each from `*at`; false when one leaves the bytes.
bool SkipLengthPrefixed(const uint8_t* data, int64_t size, int64_t count, int64_t* at) {
  for (int64_t i = 0; i < count; ++i) {
    if (*at + 2 > size) return false;
    *at += 2 + (int64_t{data[*at]} << 8 | data[*at + 1]);
    if (*at > size) return false;
  }
  return true;
}

// An avcC record: version 1, at least 7 bytes, and its SPS and PPS counts and lengths inside it.
bool IsAvcCRecord(const uint8_t* data, int64_t size) {
  if (size < 7 || data[0] != 1) return false;
  int64_t at = 6;
  if (!SkipLengthPrefixed(data, size, data[5] & 0x1f, &at) || at >= size) return false;
  const int64_t ppsCount = data[at++];
  return SkipLengthPrefixed(data, size, ppsCount, &at);
}

// An hvcC record: version 1, the 23 bytes before its arrays, and every array (type, count and
// NAL units of a 2-byte length) inside it.
bool IsHvcCRecord(const uint8_t* data, int64_t size) {
  if (size < 23 || data[0] != 1) return false;
  int64_t at = 23;
  for (int array = 0; array < data[22]; ++array) {
    if (at + 3 > size) return false;
    const int64_t count = int64_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    if (!SkipLengthPrefixed(data, size, count, &at)) return false;
  }
  return true;
}

// The NAL unit types after each start code, as a set of bits (types 0 .. 63).
uint64_t AnnexBTypes(const uint8_t* data, int64_t size, bool hevc) {
  uint64_t types = 0;
  for (int64_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const int type = hevc ? (data[i + 3] >> 1) & 0x3f : data[i + 3] & 0x1f;
    types |= uint64_t{1} << type;
    i += 2;
  }
  return types;
}

bool Has(uint64_t types, int type) { return (types >> type) & 1; }

// H.264 in Annex B: a start code first, and among its NAL units an SPS (7) and a PPS (8).
bool IsAvcAnnexB(const uint8_t* data, int64_t size) {
  if (!StartsWithStartCode(data, size)) return false;
  const uint64_t types = AnnexBTypes(data, size, false);
  return Has(types, 7) && Has(types, 8);
}

// HEVC in Annex B: a start code first, and a VPS (32), an SPS (33) and a PPS (34).
bool IsHevcAnnexB(const uint8_t* data, int64_t size) {
  if (!StartsWithStartCode(data, size)) return false;
  const uint64_t types = AnnexBTypes(data, size, true);
  return Has(types, 32) && Has(types, 33) && Has(types, 34);
}

// An av1C record: marker and version in the first byte (0x81), at least 4 bytes. FFmpeg copies
// it as it is.
bool IsAv1CRecord(const uint8_t* data, int64_t size) { return size >= 4 && data[0] == 0x81; }

// AV1 OBUs in the low-overhead form, each inside the bytes, one of them a sequence header
// (type 1), from which FFmpeg builds the av1C. An OBU without a size field runs to the end.
bool IsAv1Obus(const uint8_t* data, int64_t size) {
  bool sequenceHeader = false;
  int64_t at = 0;
  while (at < size) {
    const uint8_t header = data[at];
    if (header & 0x80) return false;  // the forbidden bit
    const int type = (header >> 3) & 0x0f;
    at += (header & 0x04) ? 2 : 1;  // the extension byte
    int64_t length = size - at;
    if (header & 0x02) {  // leb128 size, at most 8 bytes
      length = 0;
      for (int i = 0;; ++i) {
        if (i == 8 || at >= size) return false;
        const uint8_t byte = data[at++];
        length |= int64_t{byte & 0x7f} << (7 * i);
        if (!(byte & 0x80)) break;
      }
    }
    if (at > size || length > size - at) return false;
    at += length;
    sequenceHeader = sequenceHeader || type == 1;
  }
  return sequenceHeader;
}

}  // namespace

int VideoConfigForms(const uint8_t* data, int64_t size) {
  if (!data || size <= 0) return 0;
  int forms = 0;
  if (IsAvcCRecord(data, size) || IsAvcAnnexB(data, size))
    forms |= VideoCodecBit(VideoCodec::kH264);
  if (IsHvcCRecord(data, size) || IsHevcAnnexB(data, size))
    forms |= VideoCodecBit(VideoCodec::kHevc);
  if (IsAv1CRecord(data, size) || IsAv1Obus(data, size)) forms |= VideoCodecBit(VideoCodec::kAv1);
  return forms;
}

bool ConvertsStartCodes(VideoCodec codec, const uint8_t* data, int64_t size) {
  return codec != VideoCodec::kAv1 && StartsWithStartCode(data, size);
}

}  // namespace fragmux
