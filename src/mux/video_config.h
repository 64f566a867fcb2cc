// The framing of the video codec configurations FFmpeg's mp4 muxer can declare, checked without
// parsing the video itself. Internal.
#ifndef FRAGMUX_SRC_MUX_VIDEO_CONFIG_H
#define FRAGMUX_SRC_MUX_VIDEO_CONFIG_H

#include <cstdint>

namespace fragmux {

// The video codecs a muxer declares, by their FFmpeg AVCodecID (FRAGMUX_PARAM_VIDEO_CODEC).
enum class VideoCodec : int { kH264 = 27, kHevc = 173, kAv1 = 226 };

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
