// The framing of the video codec configurations FFmpeg's mp4 muxer can declare, checked without
// parsing the video itself. Internal.
#ifndef FRAGMUX_SRC_MUX_VIDEO_CONFIG_H
#define FRAGMUX_SRC_MUX_VIDEO_CONFIG_H

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace fragmux {

// The video codecs a muxer declares, by the numbers of FRAGMUX_PARAM_VIDEO_CODEC: FFmpeg 5.1's
// AVCodecID values, which the interface fixed. FFmpeg 7.1 numbers AV1 differently (226 is its
// "bitpacked" there), so a codec reaches FFmpeg by name, through ToCodecId().
enum class VideoCodec : int { kH264 = 27, kHevc = 173, kAv1 = 226 };

inline AVCodecID ToCodecId(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kHevc:
      return AV_CODEC_ID_HEVC;
    case VideoCodec::kAv1:
      return AV_CODEC_ID_AV1;
    case VideoCodec::kH264:
      break;
  }
  return AV_CODEC_ID_H264;
}

// The codecs whose configuration form the bytes have: a set of VideoCodecBit() values, 0 when
// the bytes are in no usable form for any of them (null or empty included). FFmpeg takes any
// bytes without a word and writes a stream no decoder can read.
int VideoConfigForms(const uint8_t* data, int64_t size);
inline constexpr int VideoCodecBit(VideoCodec codec) {
  return codec == VideoCodec::kH264 ? 1 : codec == VideoCodec::kHevc ? 2 : 4;
}

// Whether FFmpeg converts this codec's packets from start codes to length prefixes (an Annex B
// configuration of H.264 or HEVC), which may make them up to a third larger.
bool ConvertsStartCodes(VideoCodec codec, const uint8_t* data, int64_t size);

}  // namespace fragmux

#endif  // FRAGMUX_SRC_MUX_VIDEO_CONFIG_H
