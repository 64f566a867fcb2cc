/*
 * Drives FFmpeg's mp4 muxer with fragments cut by the caller and passes the output to the caller's
 * write callback. WriteHeader comes first, as it sets the time base and duration that WritePacket
 * uses. Packets follow, with CloseFragment ending a fragment, and EndWrite finishes the stream.
 */
#include "support/direct_mux.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace fragmux_test {

DirectMuxer::DirectMuxer(const std::vector<uint8_t>& extradata, int fpsNum, int fpsDen, int width,
                         int height, WriteFn write, void* opaque)
    : fpsNum_(fpsNum), fpsDen_(fpsDen) {
  avformat_alloc_output_context2(&context_, av_guess_format("mp4", nullptr, nullptr), nullptr,
                                 nullptr);
  stream_ = avformat_new_stream(context_, avcodec_find_decoder(AV_CODEC_ID_H264));
  stream_->time_base = AVRational{fpsDen, fpsNum};
  stream_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream_->codecpar->codec_id = AV_CODEC_ID_H264;
  stream_->codecpar->width = width;
  stream_->codecpar->height = height;
  // avformat_free_context frees this copy, so it must come from FFmpeg's allocator, with the
  // zeroed padding its readers expect.
  auto* copy = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(copy, extradata.data(), extradata.size());
  stream_->codecpar->extradata = copy;
  stream_->codecpar->extradata_size = static_cast<int>(extradata.size());
  auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
  io_ = avio_alloc_context(buffer, 4096, 1, opaque, nullptr, write, nullptr);
  context_->pb = io_;
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

DirectMuxer::~DirectMuxer() {
  avformat_free_context(context_);
  // FFmpeg may have replaced the buffer, so the current one is freed through io_, and before the
  // context that points to it.
  av_freep(&io_->buffer);
  avio_context_free(&io_);
}

int DirectMuxer::WriteHeader() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "frag_custom+default_base_moof+empty_moov", 0);
  av_dict_set(&options, "video_track_timescale", "12800", 0);
  const int status = avformat_write_header(context_, &options);
  av_dict_free(&options);
  // Writing the header changes the stream's time base, so frames are restored as the unit
  // WritePacket converts from. At 25 fps duration_ is 512; at 30000/1001 it is 427.09, cut to 427.
  stream_->time_base = AVRational{fpsDen_, fpsNum_};
  duration_ = av_rescale_q_rnd(1, stream_->time_base, AVRational{1, 12800}, AV_ROUND_DOWN);
  return status < 0 ? status : io_->error;
}

int DirectMuxer::WritePacket(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key) {
  AVPacket* packet = av_packet_alloc();
  // Not reference-counted: the packet only borrows data, and av_packet_free leaves it to the
  // caller.
  packet->data = const_cast<uint8_t*>(data);
  packet->size = size;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  packet->pts = av_rescale_q_rnd(pts, stream_->time_base, AVRational{1, 12800}, rounding);
  packet->dts = av_rescale_q_rnd(dts, stream_->time_base, AVRational{1, 12800}, rounding);
  packet->duration = duration_;
  const int status = av_write_frame(context_, packet);
  av_packet_free(&packet);
  return status;
}

// Under frag_custom a fragment is cut on request, made here with a null packet.
int DirectMuxer::CloseFragment() { return av_write_frame(context_, nullptr); }

int DirectMuxer::EndWrite() { return av_write_trailer(context_); }

}  // namespace fragmux_test
