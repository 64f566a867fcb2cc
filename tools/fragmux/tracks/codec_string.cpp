#include "tracks/codec_string.h"

#include <cstdio>

namespace fragmux_cli {
namespace {

std::string Format(uint8_t profile, uint8_t constraints, uint8_t level) {
  char text[16];
  std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", profile, constraints, level);
  return text;
}

}  // namespace

bool IsAvcC(const uint8_t* extradata, size_t size) { return size > 0 && extradata[0] == 1; }

std::string CodecString(const uint8_t* extradata, size_t size) {
  if (IsAvcC(extradata, size)) {
    if (size < 4) return "";
    return Format(extradata[1], extradata[2], extradata[3]);
  }
  // Annex B: the three bytes after the NAL header of the first SPS (type 7).
  for (size_t i = 0; i + 3 < size; ++i) {
    if (extradata[i] != 0 || extradata[i + 1] != 0 || extradata[i + 2] != 1) continue;
    const size_t nal = i + 3;
    if ((extradata[nal] & 0x1f) == 7 && nal + 3 < size) {
      return Format(extradata[nal + 1], extradata[nal + 2], extradata[nal + 3]);
    }
  }
  return "";
}

}  // namespace fragmux_cli
