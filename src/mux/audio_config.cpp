#include "mux/audio_config.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace fragmux {
namespace {

static_assert(AV_CODEC_ID_AAC == 86018 && AV_CODEC_ID_OPUS == 86076 && AV_CODEC_ID_MP3 == 86017 &&
                  AV_CODEC_ID_FLAC == 86028,
              "the codec ids the interface names");

// Reads bits most significant first; past the end it yields zeros and remembers it.
class BitReader {
 public:
  BitReader(const uint8_t* data, int64_t size) : data_(data), bits_(size * 8) {}
  uint32_t Read(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++at_) {
      const int bit = at_ < bits_ ? (data_[at_ / 8] >> (7 - at_ % 8)) & 1 : 0;
      value = value << 1 | static_cast<uint32_t>(bit);
    }
    return value;
  }
  bool overrun() const { return at_ > bits_; }

 private:
  const uint8_t* data_;
  int64_t bits_;
  int64_t at_ = 0;
};

constexpr int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

uint32_t AacObjectType(BitReader* bits) {
  const uint32_t type = bits->Read(5);
  return type == 31 ? 32 + bits->Read(6) : type;
}

// A sampling frequency index (13 and 14 are reserved) or the explicit 24-bit rate; 0 for none.
int64_t AacRate(BitReader* bits) {
  const uint32_t index = bits->Read(4);
  if (index == 15) return bits->Read(24);
  return index < 13 ? kAacRates[index] : 0;
}

// The AudioSpecificConfig's framing (ISO/IEC 14496-3, 1.6.2.1): an object type other than 0, a
// sampling rate, a channel configuration that is defined (0: a program config element), and
// for the types with a GASpecificConfig its frame length flag (960 or 1024 samples). The
// track's rate must be the core rate or, for SBR, twice it: the frame then lasts twice as
// many ticks.
bool ReadAac(const uint8_t* data, int32_t size, int32_t sampleRate, int32_t* frameTicks) {
  if (!data || size < 2) return false;
  BitReader bits(data, size);
  uint32_t type = AacObjectType(&bits);
  const int64_t coreRate = AacRate(&bits);
  const uint32_t channelConfiguration = bits.Read(4);
  if (type == 5 || type == 29) {  // explicit SBR (and PS): the extension rate, then the core type
    if (AacRate(&bits) == 0) return false;
    type = AacObjectType(&bits);
  }
  if (type == 0 || coreRate == 0) return false;
  if (channelConfiguration > 14 || (channelConfiguration >= 8 && channelConfiguration <= 10)) {
    return false;
  }
  int32_t coreFrame = 1024;
  const bool general = type == 1 || type == 2 || type == 3 || type == 4 || type == 6 || type == 7 ||
                       type == 17 || (type >= 19 && type <= 23);
  if (general && bits.Read(1) == 1) coreFrame = 960;
  if (bits.overrun()) return false;
  if (sampleRate == coreRate) {
    *frameTicks = coreFrame;
  } else if (sampleRate == 2 * coreRate) {
    *frameTicks = 2 * coreFrame;
  } else {
    return false;
  }
  return true;
}

// The identification header (RFC 7845, section 5.1): magic, version 1, the channel count, and
// for a mapping family other than 0 its stream counts and one mapping byte per channel.
bool ReadOpus(const uint8_t* data, int32_t size, int32_t channels) {
  if (!data || size < 19 || std::memcmp(data, "OpusHead", 8) != 0) return false;
  if (data[8] != 1 || data[9] != channels) return false;
  const int family = data[18];
  if (family == 0) return channels <= 2;
  return size >= 21 + channels;
}

// STREAMINFO: its 34 bytes, alone or as the stream's start ("fLaC" and a metadata block header
// of type 0 and length 34 before them).
constexpr int32_t kStreamInfoSize = 34;

bool ReadFlac(const uint8_t* data, int32_t size, const uint8_t** info) {
  if (!data) return false;
  if (size == kStreamInfoSize) {
    *info = data;
    return true;
  }
  static const uint8_t kHead[8] = {'f', 'L', 'a', 'C', 0, 0, 0, kStreamInfoSize};
  if (size != 8 + kStreamInfoSize || std::memcmp(data, kHead, 4) != 0 || (data[4] & 0x7f) != 0 ||
      std::memcmp(data + 5, kHead + 5, 3) != 0) {
    return false;
  }
  *info = data + 8;
  return true;
}

// ISO/IEC 11172-3 and 13818-3 frame header: layer I frames hold 384 samples, layer II 1152,
// layer III 1152 in MPEG-1 and 576 in MPEG-2 and 2.5.
int64_t Mp3FrameTicks(const uint8_t* data, int32_t size) {
  if (size < 4 || data[0] != 0xff || (data[1] & 0xe0) != 0xe0) return 0;
  const int version = (data[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = (data[1] >> 1) & 3;    // 3: I, 2: II, 1: III
  if (version == 1 || layer == 0) return 0;
  if (layer == 3) return 384;
  return layer == 1 && version != 3 ? 576 : 1152;
}

// RFC 6716, section 3.1: the TOC byte's configuration gives the frame size, its code the
// number of frames (code 3: in the next byte); in 48 kHz samples.
int64_t OpusFrameTicks(const uint8_t* data, int32_t size) {
  if (size < 1) return 0;
  const int config = data[0] >> 3;
  int64_t frame;
  if (config < 12) {
    static const int64_t kSilk[4] = {480, 960, 1920, 2880};
    frame = kSilk[config % 4];
  } else if (config < 16) {
    frame = config % 2 ? 960 : 480;
  } else {
    static const int64_t kCelt[4] = {120, 240, 480, 960};
    frame = kCelt[config % 4];
  }
  const int code = data[0] & 3;
  if (code == 0) return frame;
  if (code < 3) return 2 * frame;
  if (size < 2 || (data[1] & 0x3f) == 0) return 0;
  return frame * (data[1] & 0x3f);
}

// The FLAC frame header's block size: a sync code, the size code, and for codes 6 and 7 the
// size itself after the UTF-8 coded frame or sample number.
int64_t FlacFrameTicks(const uint8_t* data, int32_t size) {
  if (size < 5 || data[0] != 0xff || (data[1] & 0xfe) != 0xf8) return 0;
  const int code = data[2] >> 4;
  if (code == 0) return 0;
  if (code == 1) return 192;
  if (code <= 5) return int64_t{576} << (code - 2);
  if (code >= 8) return int64_t{256} << (code - 8);
  int length = 1;  // of the coded number: its first byte's leading ones
  for (int lead = data[4]; length < 8 && (lead & 0x80) && (lead & 0x40); lead <<= 1) ++length;
  if ((data[4] & 0xc0) == 0x80 || length > 7) return 0;
  const int at = 4 + length;
  if (code == 6) return at < size ? data[at] + 1 : 0;
  return at + 1 < size ? (data[at] << 8 | data[at + 1]) + 1 : 0;
}

}  // namespace

bool ReadAudioConfig(const Mp4MuxerAudioParams& params, AudioConfig* config) {
  if (params.sampleRate < 1 || params.channels < 1 || params.channels > 255 ||
      params.extradataSize < 0 || (params.extradataSize > 0 && !params.extradata) ||
      (params.timescale != 0 && params.timescale != params.sampleRate)) {
    return false;
  }
  *config = AudioConfig{};
  config->codecId = params.codecId;
  config->sampleRate = params.sampleRate;
  config->channels = params.channels;
  config->extradata = params.extradata;
  config->extradataSize = params.extradataSize;
  switch (params.codecId) {
    case AV_CODEC_ID_AAC:
      config->codec = AudioCodec::kAac;
      return ReadAac(params.extradata, params.extradataSize, params.sampleRate,
                     &config->aacFrameTicks);
    case AV_CODEC_ID_OPUS:
      config->codec = AudioCodec::kOpus;
      return params.sampleRate == 48000 &&
             ReadOpus(params.extradata, params.extradataSize, params.channels);
    case AV_CODEC_ID_MP3:
      config->codec = AudioCodec::kMp3;
      return params.extradataSize == 0;
    case AV_CODEC_ID_FLAC:
      config->codec = AudioCodec::kFlac;
      config->extradataSize = kStreamInfoSize;
      if (!ReadFlac(params.extradata, params.extradataSize, &config->extradata)) return false;
      config->bitsPerSample = ((config->extradata[12] & 1) << 4 | config->extradata[13] >> 4) + 1;
      return true;
  }
  return false;
}

int64_t VariableFrameTicks(const AudioConfig& config, const uint8_t* data, int32_t size) {
  switch (config.codec) {
    case AudioCodec::kAac:
      return AudioFrameTicks(config, data, size);
    case AudioCodec::kOpus:
      return OpusFrameTicks(data, size);
    case AudioCodec::kMp3:
      return Mp3FrameTicks(data, size);
    case AudioCodec::kFlac:
      return FlacFrameTicks(data, size);
  }
  return 0;
}

}  // namespace fragmux
