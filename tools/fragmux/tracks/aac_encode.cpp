#include "tracks/aac_encode.h"

#include <deque>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "ffmpeg_error.h"
#include "input/ffmpeg_ptrs.h"

namespace fragmux_cli {
namespace {

struct SwrFreer {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct FifoFreer {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};

template <typename T>
T* Checked(T* object) {
  if (!object) throw CliError("out of memory");
  return object;
}

// The sampling frequencies AAC's AudioSpecificConfig has an index for (ISO 14496-3, 1.6.3.4).
bool AacRate(int rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int r : kRates) {
    if (r == rate) return true;
  }
  return false;
}

class AacEncoder : public SoundConverter {
 public:
  AacEncoder(const AVStream* stream, int64_t bitRate, const std::string& name)
      : stream_(stream), name_(name) {
    OpenDecoder();
    OpenEncoder(bitRate);
    fifo_.reset(Checked(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, info_.channels, kFrame)));
    decoded_.reset(Checked(av_frame_alloc()));
  }

  void Send(const AVPacket* packet) override {
    if (ended_) return;
    if (!packet) {
      ended_ = true;
      avcodec_send_packet(decoder_.get(), nullptr);
      Decode();
      EncodeFifo(true);
      avcodec_send_frame(encoder_.get(), nullptr);
      Collect();
      return;
    }
    // A damaged packet is left out; the timing keeps its place as a gap.
    if (avcodec_send_packet(decoder_.get(), packet) < 0) return;
    Decode();
  }

  bool Receive(SoundFrame* frame) override {
    if (out_.empty()) return false;
    current_ = std::move(out_.front());
    out_.pop_front();
    frame->data = current_->data;
    frame->size = current_->size;
    frame->pts = current_->pts;
    frame->samples = kFrame;
    return true;
  }

  const AudioInfo& info() const override { return info_; }
  bool ready() const override { return true; }
  bool converted() const override { return true; }

 private:
  static constexpr int kFrame = 1024;  // AAC-LC samples per frame

  void OpenDecoder() {
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!codec) {
      throw CliError("'" + name_ + "': its sound (" +
                     avcodec_get_name(stream_->codecpar->codec_id) + ") cannot be decoded");
    }
    decoder_.reset(Checked(avcodec_alloc_context3(codec)));
    if (avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0) {
      throw CliError("out of memory");
    }
    decoder_->pkt_timebase = stream_->time_base;
    const int status = avcodec_open2(decoder_.get(), codec, nullptr);
    if (status < 0) {
      throw CliError("'" + name_ + "': cannot decode its sound (" + codec->name +
                     "): " + ErrorText(status));
    }
  }

  void OpenEncoder(int64_t bitRate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) throw CliError("FFmpeg has no AAC encoder");
    const AVCodecParameters* par = stream_->codecpar;
    const int channels = par->ch_layout.nb_channels == 1 ? 1 : 2;
    const int rate = AacRate(par->sample_rate) ? par->sample_rate : 48000;
    encoder_.reset(Checked(avcodec_alloc_context3(codec)));
    AVCodecContext* enc = encoder_.get();
    av_channel_layout_default(&enc->ch_layout, channels);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = rate;
    enc->time_base = AVRational{1, rate};
    enc->bit_rate = bitRate > 0 ? bitRate : (channels == 1 ? 64000 : 128000);
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig as extradata
    const int status = avcodec_open2(enc, codec, nullptr);
    if (status < 0) throw CliError("cannot start the AAC encoder: " + ErrorText(status));
    info_.present = true;
    info_.codecId = AV_CODEC_ID_AAC;
    info_.extradata.assign(enc->extradata, enc->extradata + enc->extradata_size);
    info_.sampleRate = rate;
    info_.channels = channels;
    info_.frameSamples = kFrame;
    info_.bitRate = enc->bit_rate;
  }

  void Decode() {
    while (avcodec_receive_frame(decoder_.get(), decoded_.get()) >= 0) {
      Resample(decoded_.get());
      av_frame_unref(decoded_.get());
      EncodeFifo(false);
    }
  }

  // Into the FIFO at the encoder's format; a jump of the input's time by more than a frame past
  // what the FIFO holds is a gap: the frame before it is filled up with silence and the next one
  // starts at the new time.
  void Resample(AVFrame* in) {
    // A stream may change its layout or rate on the way (AC-3 from 5.1 to stereo).
    if (!swr_ || in->format != swrFormat_ || in->sample_rate != swrRate_ ||
        in->ch_layout.nb_channels != swrChannels_) {
      StartResampler(in);
    }
    const int64_t time = in->pts == AV_NOPTS_VALUE ? kNoTime
                                                   : av_rescale_q(in->pts, stream_->time_base,
                                                                  AVRational{1, info_.sampleRate});
    if (!started_ || (time != kNoTime && time > nextIn_ + kFrame)) {
      if (started_) EncodeFifo(true);
      started_ = true;
      fifoStart_ = nextIn_ = time == kNoTime ? 0 : time;
    }
    FramePtr out(Checked(av_frame_alloc()));
    out->format = AV_SAMPLE_FMT_FLTP;
    out->sample_rate = info_.sampleRate;
    out->nb_samples = swr_get_out_samples(swr_.get(), in->nb_samples);
    av_channel_layout_copy(&out->ch_layout, &encoder_->ch_layout);
    if (out->nb_samples <= 0) return;
    if (av_frame_get_buffer(out.get(), 0) < 0) throw CliError("out of memory");
    const int got = swr_convert(swr_.get(), out->extended_data, out->nb_samples,
                                const_cast<const uint8_t**>(in->extended_data), in->nb_samples);
    if (got < 0) throw CliError("cannot convert the sound: " + ErrorText(got));
    out->nb_samples = got;
    if (got == 0) return;
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out->extended_data), got) < got) {
      throw CliError("out of memory");
    }
    nextIn_ += out->nb_samples;
  }

  void StartResampler(const AVFrame* in) {
    SwrContext* swr = nullptr;
    // Copies: FFmpeg 5.1 takes the layouts as non-const pointers.
    AVChannelLayout out = {};
    AVChannelLayout from = {};
    av_channel_layout_copy(&out, &encoder_->ch_layout);
    av_channel_layout_copy(&from, &in->ch_layout);
    // A decoder that states no layout (some PCM) gives only the channel count.
    if (from.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&from, from.nb_channels);
    const int status =
        swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLTP, info_.sampleRate, &from,
                            static_cast<AVSampleFormat>(in->format), in->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    av_channel_layout_uninit(&from);
    if (status < 0 || swr_init(swr) < 0) {
      swr_free(&swr);
      throw CliError("cannot convert the sound of '" + name_ + "'");
    }
    swr_.reset(swr);
    swrFormat_ = in->format;
    swrRate_ = in->sample_rate;
    swrChannels_ = in->ch_layout.nb_channels;
  }

  // Whole frames out of the FIFO to the encoder; all: the rest too, filled up with silence.
  void EncodeFifo(bool all) {
    while (av_audio_fifo_size(fifo_.get()) >= kFrame ||
           (all && av_audio_fifo_size(fifo_.get()) > 0)) {
      FramePtr frame(Checked(av_frame_alloc()));
      frame->format = AV_SAMPLE_FMT_FLTP;
      frame->sample_rate = info_.sampleRate;
      frame->nb_samples = kFrame;
      av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout);
      if (av_frame_get_buffer(frame.get(), 0) < 0) throw CliError("out of memory");
      av_samples_set_silence(frame->extended_data, 0, kFrame, info_.channels, AV_SAMPLE_FMT_FLTP);
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->extended_data), kFrame);
      frame->pts = fifoStart_;
      fifoStart_ += kFrame;
      pending_.push_back(frame->pts);
      const int status = avcodec_send_frame(encoder_.get(), frame.get());
      if (status < 0) throw CliError("the AAC encoder failed: " + ErrorText(status));
      Collect();
    }
    if (all) nextIn_ = fifoStart_;
  }

  // The encoder's packets. It runs one frame behind (its priming frame first): packet k holds
  // the samples of the frame given k-1th, and is timed as that frame came in, so the decoded
  // sound is where the input's was; the priming frame lies one frame before the first.
  void Collect() {
    for (;;) {
      PacketPtr packet(Checked(av_packet_alloc()));
      if (avcodec_receive_packet(encoder_.get(), packet.get()) < 0) return;
      if (!primed_) {
        primed_ = true;
        lastOut_ = (pending_.empty() ? 0 : pending_.front()) - kFrame;
      } else {
        lastOut_ = pending_.empty() ? lastOut_ + kFrame : pending_.front();
        if (!pending_.empty()) pending_.pop_front();
      }
      packet->pts = packet->dts = lastOut_;
      out_.push_back(std::move(packet));
    }
  }

  const AVStream* stream_;
  std::string name_;
  CodecPtr decoder_;
  CodecPtr encoder_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  std::unique_ptr<AVAudioFifo, FifoFreer> fifo_;
  FramePtr decoded_;
  std::deque<int64_t> pending_;  // times of the frames given to the encoder, not yet out
  std::deque<PacketPtr> out_;
  PacketPtr current_;
  AudioInfo info_;
  bool started_ = false;
  bool ended_ = false;
  bool primed_ = false;    // the priming packet is out
  int64_t fifoStart_ = 0;  // time of the FIFO's first sample
  int64_t nextIn_ = 0;     // time of the next sample into it
  int64_t lastOut_ = 0;    // time of the last packet out
  int swrFormat_ = -1;     // what the resampler was set up for
  int swrRate_ = 0;
  int swrChannels_ = 0;
};

}  // namespace

std::unique_ptr<SoundConverter> MakeAacEncoder(const AVStream* stream, int64_t bitRate,
                                               bool /*parse*/, const std::string& name) {
  return std::make_unique<AacEncoder>(stream, bitRate, name);
}

}  // namespace fragmux_cli
