/*
 * Muxes H.264, with an optional AAC track, into fragmented MP4 by calling libavformat directly.
 * The constructor builds the context, the video stream, the IO context and one packet that both
 * tracks reuse. AddAudio has to come before WriteHeader, because the header fixes the set of
 * streams and its options depend on whether sound was added. Packets then pile up in FFmpeg until
 * CloseFragment flushes them, and output travels from the IO buffer through Forward and Write to
 * the host's callback.
 */
#include "baseline_mux.h"

#include <cstring>

#include "ffmpeg_compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace fragmux_bench {
namespace {

int Forward(void* opaque, fragmux::AvioWriteBytes buf, int size) {
  auto* self = static_cast<BaselineMuxer*>(opaque);
  return self->Write(const_cast<uint8_t*>(buf), size);
}

}  // namespace

// When the context can't be allocated, the IO context and packet stay null too, so ok() reports
// false.
BaselineMuxer::BaselineMuxer(const uint8_t* extradata, int extradataSize, int fpsNum, int fpsDen,
                             int width, int height, WriteFn write, void* opaque)
    : write_(write), opaque_(opaque), fpsNum_(fpsNum), fpsDen_(fpsDen) {
  if (avformat_alloc_output_context2(&context_, av_guess_format("mp4", nullptr, nullptr), nullptr,
                                     nullptr) < 0) {
    context_ = nullptr;
    return;
  }
  AVStream* stream = avformat_new_stream(context_, avcodec_find_decoder(AV_CODEC_ID_H264));
  // One tick is one frame period: 30/1 fps gives 1/30 s.
  stream->time_base = AVRational{fpsDen, fpsNum};
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_H264;
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  // The stream's parameters own this block and free it with FFmpeg's allocator, so it must come
  // from av_mallocz. The zeroed padding is what FFmpeg's bitstream readers require past the end.
  auto* copy = static_cast<uint8_t*>(av_mallocz(extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(copy, extradata, extradataSize);
  stream->codecpar->extradata = copy;
  stream->codecpar->extradata_size = extradataSize;
  auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
  // With no seek callback the muxer can't go back to patch earlier output, so the header has to be
  // complete when it is written.
  io_ = avio_alloc_context(buffer, 4096, 1, this, nullptr, &Forward, nullptr);
  packet_ = av_packet_alloc();
  context_->pb = io_;
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

BaselineMuxer::~BaselineMuxer() {
  avformat_free_context(context_);
  // avio_context_free releases only the struct. The buffer is freed through io_->buffer because
  // FFmpeg may have replaced the one first allocated.
  if (io_) av_freep(&io_->buffer);
  avio_context_free(&io_);
  av_packet_free(&packet_);
}

// Becomes stream 1, the index WriteAudioPacket uses. Its time base is one sample, so audio
// timestamps need no rescaling.
bool BaselineMuxer::AddAudio(const uint8_t* config, int configSize, int sampleRate, int channels) {
  AVStream* stream = avformat_new_stream(context_, nullptr);
  if (!stream) return false;
  stream->time_base = AVRational{1, sampleRate};
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->sample_rate = sampleRate;
  par->frame_size = 1024;
  av_channel_layout_default(&par->ch_layout, channels);
  par->extradata = static_cast<uint8_t*>(av_mallocz(configSize + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(par->extradata, config, configSize);
  par->extradata_size = configSize;
  audio_ = true;
  return true;
}

int BaselineMuxer::WriteHeader() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags",
              audio_ ? "frag_custom+default_base_moof+empty_moov+frag_discont"
                     : "frag_custom+default_base_moof+empty_moov",
              0);
  av_dict_set(&options, "video_track_timescale", "12800", 0);
  if (audio_) {
    av_dict_set(&options, "use_editlist", "0", 0);
    context_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  }
  const int status = avformat_write_header(context_, &options);
  av_dict_free(&options);
  // Writing the header changed the stream's time base to the track timescale. Frame periods are
  // put back because WritePacket reads this field as the unit of its incoming timestamps.
  context_->streams[0]->time_base = AVRational{fpsDen_, fpsNum_};
  // At 30 fps a frame is 12800/30 = 426.67 ticks, rounded down to 426.
  duration_ =
      av_rescale_q_rnd(1, context_->streams[0]->time_base, AVRational{1, 12800}, AV_ROUND_DOWN);
  // A positive success code is not passed on: without a muxer error the result is the IO context's
  // error, which is 0 if no write failed.
  return status < 0 ? status : io_->error;
}

int BaselineMuxer::WritePacket(const uint8_t* data, int size, int64_t pts, int64_t dts, bool key) {
  AVPacket& packet = *packet_;
  packet.data = const_cast<uint8_t*>(data);
  packet.size = size;
  packet.flags = key ? AV_PKT_FLAG_KEY : 0;
  const AVRational timeBase = context_->streams[0]->time_base;
  // Timestamps round to nearest, so frames 1, 2 and 3 at 30 fps land on 427, 853 and 1280 without
  // drift. PASS_MINMAX lets AV_NOPTS_VALUE through unchanged.
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  packet.pts = av_rescale_q_rnd(pts, timeBase, AVRational{1, 12800}, rounding);
  packet.dts = av_rescale_q_rnd(dts, timeBase, AVRational{1, 12800}, rounding);
  packet.duration = duration_;
  packet.stream_index = 0;
  OpenFragment();
  return av_write_frame(context_, &packet);
}

int BaselineMuxer::WriteAudioPacket(const uint8_t* data, int size, int64_t dts) {
  AVPacket& packet = *packet_;
  packet.data = const_cast<uint8_t*>(data);
  packet.size = size;
  packet.flags = AV_PKT_FLAG_KEY;
  packet.pts = packet.dts = dts;
  packet.duration = 1024;
  packet.stream_index = 1;
  OpenFragment();
  return av_write_frame(context_, &packet);
}

void BaselineMuxer::OpenFragment() {
  // The MP4 muxer clears frag_discont once it has acted on it, so it is set again at the first
  // packet of each fragment. The plus sign adds it to the flags from the header instead of
  // replacing them.
  if (audio_ && !fragmentOpen_) av_opt_set(context_->priv_data, "movflags", "+frag_discont", 0);
  fragmentOpen_ = true;
}

int BaselineMuxer::CloseFragment() {
  fragmentOpen_ = false;
  // A null packet asks the muxer to flush the pending fragment. Success is 1, not 0, and the
  // benchmark loops test for that.
  return av_write_frame(context_, nullptr);
}

int BaselineMuxer::EndWrite() { return av_write_trailer(context_); }

}  // namespace fragmux_bench
