// The one FFmpeg version difference the tool's input side meets: where a demuxer leaves a
// stream's display matrix. The tool builds with FFmpeg 5.1 and 7.1; the test stays here.
#ifndef FRAGMUX_CLI_FFMPEG_VERSIONS_H
#define FRAGMUX_CLI_FFMPEG_VERSIONS_H

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
}

namespace fragmux_cli {

// The stream's display matrix (nine 32-bit values), or null. Side data moved from the stream
// to its codec parameters in libavcodec 60.31 (FFmpeg 6.1).
inline const int32_t* StreamDisplayMatrix(const AVStream* stream) {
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

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FFMPEG_VERSIONS_H
