// Owners of the FFmpeg objects the input and tracks stages hold, freed through FFmpeg's own
// functions.
#ifndef FRAGMUX_CLI_FFMPEG_PTRS_H
#define FRAGMUX_CLI_FFMPEG_PTRS_H

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "input/frame_source.h"

namespace fragmux_cli {

// av_packet_free wants the pointer's address because it also sets it to null; here that only
// clears the operator's own copy. unique_ptr does not call this for a null pointer.
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
// Unlike the other three, av_parser_close takes the pointer itself.
struct ParserCloser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserCloser>;

// Turns a failed allocation into an exception, so callers get a non-null packet.
inline PacketPtr NewPacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw CliError("out of memory");
  return packet;
}

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FFMPEG_PTRS_H
