#include "tracks/codec_string.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace fragmux_cli {
namespace {

// Bits of a byte string, most significant first; reading past the end gives zeros and sets
// over().
class Bits {
 public:
  Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t Read(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      uint32_t bit = 0;
      if (at_ < size_ * 8) {
        bit = (data_[at_ / 8] >> (7 - at_ % 8)) & 1;
      } else {
        over_ = true;
      }
      ++at_;
      value = (value << 1) | bit;
    }
    return value;
  }
  bool Flag() { return Read(1) != 0; }
  // AV1's uvlc(): leading zeros, a one, then as many bits.
  uint32_t Uvlc() {
    int zeros = 0;
    while (!Flag() && !over_) ++zeros;
    if (zeros >= 32) return UINT32_MAX;
    return zeros == 0 ? 0 : Read(zeros) + ((1u << zeros) - 1);
  }
  bool over() const { return over_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool over_ = false;
};

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
  char text[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The start of each Annex B NAL unit (after its start code) and the bytes to the end.
template <typename Visit>
void EachAnnexBNal(const uint8_t* data, size_t size, Visit visit) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (!visit(data + i + 3, size - i - 3)) return;
    i += 2;
  }
}

// A NAL unit's payload without its emulation prevention bytes (00 00 03), up to its end.
std::vector<uint8_t> Unescaped(const uint8_t* nal, size_t available) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < available; ++i) {
    if (zeros >= 2 && nal[i] <= 1) break;  // the next start code
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

std::string AvcString(const uint8_t* extradata, size_t size) {
  const auto format = [](const uint8_t* p) {
    return Printed("avc1.%02x%02x%02x", p[0], p[1], p[2]);
  };
  if (size > 0 && extradata[0] == 1) return size < 4 ? "" : format(extradata + 1);
  // Annex B: the three bytes after the NAL header of the first SPS (type 7).
  std::string codec;
  EachAnnexBNal(extradata, size, [&](const uint8_t* nal, size_t available) {
    if ((nal[0] & 0x1f) != 7) return true;
    if (available > 3) codec = format(nal + 1);
    return false;
  });
  return codec;
}

// ptl: the 12 bytes of the general profile, tier and level, as an hvcC record and an SPS's
// profile_tier_level() both hold them.
std::string HevcString(const uint8_t* ptl) {
  static const char* const kSpace[] = {"", "A", "B", "C"};
  const uint32_t flags =
      (uint32_t{ptl[1]} << 24) | (uint32_t{ptl[2]} << 16) | (uint32_t{ptl[3]} << 8) | ptl[4];
  uint32_t reversed = 0;
  for (int i = 0; i < 32; ++i) reversed |= ((flags >> i) & 1) << (31 - i);
  std::string codec = Printed("hvc1.%s%u.%X.%c%u", kSpace[ptl[0] >> 6], ptl[0] & 0x1fu, reversed,
                              (ptl[0] & 0x20) ? 'H' : 'L', unsigned{ptl[11]});
  int last = 5;
  while (last >= 0 && ptl[5 + last] == 0) --last;
  for (int i = 0; i <= last; ++i) codec += Printed(".%X", unsigned{ptl[5 + i]});
  return codec;
}

std::string HevcString(const uint8_t* extradata, size_t size) {
  if (size > 0 && extradata[0] == 1) return size < 23 ? "" : HevcString(extradata + 1);
  // Annex B: the first SPS (type 33); its profile_tier_level() follows the NAL header and one
  // byte of ids and flags.
  std::string codec;
  EachAnnexBNal(extradata, size, [&](const uint8_t* nal, size_t available) {
    if (((nal[0] >> 1) & 0x3f) != 33) return true;
    const std::vector<uint8_t> sps = Unescaped(nal, available);
    if (sps.size() >= 15) codec = HevcString(sps.data() + 3);
    return false;
  });
  return codec;
}

// What the AV1 string states, from an av1C record or a sequence header.
struct Av1Config {
  uint32_t profile = 0, level = 0, tier = 0, bitDepth = 8;
  uint32_t mono = 0, subX = 1, subY = 1, position = 0;
  bool colour = false;  // the sequence header describes its colour
  uint32_t primaries = 2, transfer = 2, matrix = 2, fullRange = 0;
};

// The first operating point's level and tier (sequence_header_obu() up to the picture size).
void ReadOperatingPoints(Bits& b, bool reduced, Av1Config* c) {
  if (reduced) {
    c->level = b.Read(5);
    c->tier = 0;
    return;
  }
  bool decoderModel = false;
  uint32_t delayLength = 0;
  if (b.Flag()) {  // timing_info_present_flag
    b.Read(32);
    b.Read(32);
    if (b.Flag()) b.Uvlc();  // equal_picture_interval: num_ticks_per_picture_minus_1
    decoderModel = b.Flag();
    if (decoderModel) {
      delayLength = b.Read(5) + 1;
      b.Read(32);
      b.Read(10);  // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1
    }
  }
  const bool displayDelay = b.Flag();
  const uint32_t points = b.Read(5) + 1;
  for (uint32_t i = 0; i < points; ++i) {
    b.Read(12);  // operating_point_idc
    const uint32_t level = b.Read(5);
    const uint32_t tier = level > 7 ? b.Read(1) : 0;
    if (i == 0) {
      c->level = level;
      c->tier = tier;
    }
    if (decoderModel && b.Flag()) b.Read(2 * delayLength + 1);
    if (displayDelay && b.Flag()) b.Read(4);
  }
}

// The coding tools between the picture size and color_config(), skipped.
void SkipCodingTools(Bits& b, bool reduced) {
  const uint32_t widthBits = b.Read(4) + 1;
  const uint32_t heightBits = b.Read(4) + 1;
  b.Read(widthBits);
  b.Read(heightBits);
  if (!reduced && b.Flag()) b.Read(7);  // frame id lengths
  b.Read(3);                            // 128x128 superblocks, filter intra, intra edge filter
  if (!reduced) {
    b.Read(4);  // interintra and masked compound, warped motion, dual filter
    const bool orderHint = b.Flag();
    if (orderHint) b.Read(2);  // jnt_comp, ref_frame_mvs
    const bool chooseScreenContent = b.Flag();
    const uint32_t screenContent = chooseScreenContent ? 2 : b.Read(1);
    if (screenContent > 0 && !b.Flag()) b.Read(1);  // seq_choose_integer_mv, seq_force_integer_mv
    if (orderHint) b.Read(3);
  }
  b.Read(3);  // superres, cdef, restoration
}

// color_config(): bit depth, chroma subsampling and the colour description.
void ReadColorConfig(Bits& b, Av1Config* c) {
  const bool high = b.Flag();
  const bool twelve = c->profile == 2 && high && b.Flag();
  c->bitDepth = twelve ? 12 : high ? 10 : 8;
  c->mono = c->profile == 1 ? 0 : b.Read(1);
  c->colour = b.Flag();
  if (c->colour) {
    c->primaries = b.Read(8);
    c->transfer = b.Read(8);
    c->matrix = b.Read(8);
  }
  c->position = 0;
  if (c->mono) {
    c->fullRange = b.Read(1);
    c->subX = c->subY = 1;
  } else if (c->primaries == 1 && c->transfer == 13 && c->matrix == 0) {
    c->fullRange = 1;  // sRGB: 4:4:4, full range
    c->subX = c->subY = 0;
  } else {
    c->fullRange = b.Read(1);
    if (c->profile == 0) {
      c->subX = c->subY = 1;
    } else if (c->profile == 1) {
      c->subX = c->subY = 0;
    } else if (c->bitDepth == 12) {
      c->subX = b.Read(1);
      c->subY = c->subX ? b.Read(1) : 0;
    } else {
      c->subX = 1;
      c->subY = 0;
    }
    if (c->subX && c->subY) c->position = b.Read(2);
  }
}

// Reads a sequence header OBU's payload up to its colour configuration.
bool ReadSequenceHeader(const uint8_t* data, size_t size, Av1Config* c) {
  Bits b(data, size);
  c->profile = b.Read(3);
  b.Read(1);  // still_picture
  const bool reduced = b.Flag();
  ReadOperatingPoints(b, reduced, c);
  SkipCodingTools(b, reduced);
  ReadColorConfig(b, c);
  return !b.over();
}

// The first sequence header among low-overhead OBUs (each with its size, or the last without).
bool FindSequenceHeader(const uint8_t* data, size_t size, Av1Config* config) {
  size_t at = 0;
  while (at < size) {
    const uint8_t header = data[at++];
    const int type = (header >> 3) & 0xf;
    if (header & 0x04 && at++ >= size) return false;  // the extension byte
    size_t length = size - at;
    if (header & 0x02) {
      length = 0;
      for (int i = 0;; ++i) {
        if (at >= size || i == 8) return false;
        const uint8_t byte = data[at++];
        length |= static_cast<size_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) break;
      }
      if (length > size - at) return false;
    }
    if (type == 1) return ReadSequenceHeader(data + at, length, config);
    at += length;
  }
  return false;
}

std::string Av1String(const uint8_t* extradata, size_t size) {
  Av1Config c;
  if (size >= 4 && extradata[0] == 0x81) {
    c.profile = extradata[1] >> 5;
    c.level = extradata[1] & 0x1f;
    c.tier = extradata[2] >> 7;
    const bool high = extradata[2] & 0x40;
    c.bitDepth = c.profile == 2 && high && (extradata[2] & 0x20) ? 12 : high ? 10 : 8;
    c.mono = (extradata[2] >> 4) & 1;
    c.subX = (extradata[2] >> 3) & 1;
    c.subY = (extradata[2] >> 2) & 1;
    c.position = extradata[2] & 3;
    // The colour description is in the sequence header among its OBUs, when it has one.
    Av1Config header;
    if (FindSequenceHeader(extradata + 4, size - 4, &header)) {
      c.colour = header.colour;
      c.primaries = header.primaries;
      c.transfer = header.transfer;
      c.matrix = header.matrix;
      c.fullRange = header.fullRange;
    }
  } else if (!FindSequenceHeader(extradata, size, &c)) {
    return "";
  }
  std::string codec =
      Printed("av01.%u.%02u%c.%02u", c.profile, c.level, c.tier ? 'H' : 'M', c.bitDepth);
  // A header without a colour description states no colour: the defaults stand for it.
  const bool defaults = c.mono == 0 && c.subX == 1 && c.subY == 1 && c.position == 0 &&
                        (!c.colour || (c.primaries == 1 && c.transfer == 1 && c.matrix == 1)) &&
                        c.fullRange == 0;
  if (!defaults) {
    codec += Printed(".%u.%u%u%u.%02u.%02u.%02u.%u", c.mono, c.subX, c.subY, c.position,
                     c.primaries, c.transfer, c.matrix, c.fullRange);
  }
  return codec;
}

}  // namespace

std::string VideoCodecString(int codecId, const uint8_t* extradata, size_t size) {
  if (!extradata) return "";
  switch (codecId) {
    case AV_CODEC_ID_H264:
      return AvcString(extradata, size);
    case AV_CODEC_ID_HEVC:
      return HevcString(extradata, size);
    case AV_CODEC_ID_AV1:
      return Av1String(extradata, size);
    default:
      return "";
  }
}

}  // namespace fragmux_cli
