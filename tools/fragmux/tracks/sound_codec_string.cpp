/*
 * Picks the codecs value by codec ID; the AAC case reads the configuration bytes, the MP3 case the
 * sample rate, and an unlisted codec gives an empty string.
 */
#include "tracks/sound_codec_string.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace fragmux_cli {

std::string SoundCodecString(int codecId, const uint8_t* extradata, size_t size, int sampleRate) {
  switch (codecId) {
    case AV_CODEC_ID_AAC: {
      if (size < 2) return "";
      // audioObjectType: 5 bits, 31 escapes to 32 + the next 6 bits (ISO 14496-3 1.6.2.1).
      int type = extradata[0] >> 3;
      if (type == 31) type = 32 + (((extradata[0] & 0x07) << 3) | (extradata[1] >> 5));
      // The bytes 0x12 0x10 give type 2, hence "mp4a.40.2".
      return type == 0 ? "" : "mp4a.40." + std::to_string(type);
    }
    case AV_CODEC_ID_OPUS:
      return "opus";
    case AV_CODEC_ID_MP3:
      return sampleRate > 24000 ? "mp4a.6B" : "mp4a.69";
    case AV_CODEC_ID_FLAC:
      return "fLaC";
    default:
      return "";
  }
}

}  // namespace fragmux_cli
