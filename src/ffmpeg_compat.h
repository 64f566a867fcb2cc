// The one place where FFmpeg versions differ for this library (5.1 on Debian 12, 7.1 on
// Debian 13). Everything else uses calls both versions have.
#ifndef FRAGMUX_SRC_FFMPEG_COMPAT_H
#define FRAGMUX_SRC_FFMPEG_COMPAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace fragmux {

// Stores a 3x3 display matrix (FFmpeg's AV_PKT_DATA_DISPLAYMATRIX, nine 32-bit values in the
// track header's order) as the stream's side data, where the mp4 muxer reads it for the track
// header; an earlier matrix is replaced. False when memory runs out. Side data moved from the
// stream to its codec parameters in libavcodec 60.31 (FFmpeg 6.1); the stream's own list is
// gone in libavformat 61.
inline bool SetDisplayMatrix(AVStream* stream, const int32_t matrix[9]) {
  constexpr size_t kSize = 9 * sizeof(int32_t);
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 102)
  AVCodecParameters* par = stream->codecpar;
  AVPacketSideData* data = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, kSize, 0);
  if (!data) return false;
  std::memcpy(data->data, matrix, kSize);
#else
  uint8_t* data = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, kSize);
  if (!data) return false;
  std::memcpy(data, matrix, kSize);
#endif
  return true;
}

}  // namespace fragmux

#endif  // FRAGMUX_SRC_FFMPEG_COMPAT_H
