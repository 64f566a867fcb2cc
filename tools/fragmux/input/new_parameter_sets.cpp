#include "input/new_parameter_sets.h"

#include <cstring>
#include <memory>

#include "tracks/nal_units.h"

namespace fragmux_cli {
namespace {

struct ParserCloser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};

}  // namespace

std::vector<uint8_t> NewRecordOf(const AVPacket& packet, bool hevc) {
  size_t size = 0;
  const uint8_t* data = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  // Annex B parameter sets travel in the frames themselves.
  if (!data || FramingOf(data, size, hevc).lengthSize == 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

bool PictureSizeOf(int codecId, const std::vector<uint8_t>& config, const AVPacket& frame,
                   int* width, int* height) {
  std::unique_ptr<AVCodecParserContext, ParserCloser> parser(av_parser_init(codecId));
  std::unique_ptr<AVCodecContext, CodecFreer> context(avcodec_alloc_context3(nullptr));
  if (!parser || !context) return false;
  // The parser learns the framing (length prefixes or start codes) and the parameter sets from
  // the context's extradata, read before the first frame.
  context->extradata =
      static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return false;
  std::memcpy(context->extradata, config.data(), config.size());
  context->extradata_size = static_cast<int>(config.size());
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser.get(), context.get(), &out, &outSize, frame.data, frame.size,
                   AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
  if (parser->width <= 0 || parser->height <= 0) return false;
  *width = parser->width;
  *height = parser->height;
  return true;
}

}  // namespace fragmux_cli
