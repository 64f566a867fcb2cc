// What differs between the FFmpeg versions the project builds with: 5.1 (libavformat 59,
// libavcodec 59, libavutil 57) and 7.1 (libavformat 61, libavcodec 61, libavutil 59). Every
// version test lives here, on FFmpeg's own version macros; the rest of the tree uses the names
// below. Self-contained (FFmpeg headers only), so the host tool, the tests and the benchmarks
// may include it too. One section per difference.
#ifndef FRAGMUX_SRC_FFMPEG_COMPAT_H
#define FRAGMUX_SRC_FFMPEG_COMPAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

namespace fragmux {

// ---- The IO context's write function ----------------------------------------------------
// libavformat 61 (FFmpeg 7) hands the write function const bytes; earlier versions do not.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvioWriteBytes = const uint8_t*;
#else
using AvioWriteBytes = uint8_t*;
#endif
// The write function avio_alloc_context() takes, and AVIOContext::write_packet holds.
using AvioWriteFn = int (*)(void* opaque, AvioWriteBytes buf, int size);

// ---- Stream side data: the display matrix -------------------------------------------------
// Stores a 3x3 display matrix (AV_PKT_DATA_DISPLAYMATRIX, nine 32-bit values in the track
// header's order) where the mp4 muxer reads it for the track header; an earlier matrix is
// replaced. False when memory runs out. Side data moved from the stream to its codec parameters
// in libavcodec 60.31 (FFmpeg 6.1); the stream's own list is gone in libavformat 61.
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

// The stream's display matrix as a demuxer left it (nine 32-bit values), or null.
inline const int32_t* GetDisplayMatrix(const AVStream* stream) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 102)
  const AVCodecParameters* par = stream->codecpar;
  const AVPacketSideData* data = av_packet_side_data_get(
      par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  if (!data || data->size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(data->data);
#else
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(data);
#endif
}

}  // namespace fragmux

#endif  // FRAGMUX_SRC_FFMPEG_COMPAT_H
