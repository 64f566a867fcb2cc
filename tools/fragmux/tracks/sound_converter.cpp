/*
 * Turns the demuxer's sound packets into frames timed in samples, either copied or encoded to AAC,
 * and settles which of the two a stream gets. On the copy path Send cuts a packet into frames,
 * passes AAC through a bitstream filter and queues the result; Receive hands the queue out one
 * frame at a time with its timestamp and length. The queue has no bound, so Receive should be
 * drained after each Send. With ADTS input the configuration turns up during Send, so info() is
 * complete once ready() is true.
 */
#include "tracks/sound_converter.h"

#include <algorithm>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "console.h"
#include "ffmpeg_error.h"
#include "input/ffmpeg_ptrs.h"
#include "tracks/aac_encode.h"

namespace fragmux_cli {
namespace {

struct BsfFreer {
  void operator()(AVBSFContext* bsf) const { av_bsf_free(&bsf); }
};

std::string NameOf(AVCodecID id) {
  const char* name = avcodec_get_name(id);
  return name ? name : "unknown";
}

// Splits whole PES packets into frames with FFmpeg's parser for the codec; packets of a demuxer
// that parsed them already pass as they are. A frame that begins where a PES packet begins gets
// its timestamp; the ones after it in the packet get none (they follow by their sample counts).
class FrameSplitter {
 public:
  FrameSplitter(const AVStream* stream, bool parse) {
    if (!parse) return;
    parser_.reset(av_parser_init(stream->codecpar->codec_id));
    // Without a parser, by request or because FFmpeg has none for this codec, Split passes packets
    // through whole.
    if (!parser_) return;
    codec_.reset(avcodec_alloc_context3(nullptr));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream->codecpar) < 0) {
      throw CliError("out of memory");
    }
  }

  // Queues the frames of packet (null: what the parser still holds).
  void Split(const AVPacket* packet, std::deque<PacketPtr>* out) {
    if (!parser_) {
      if (!packet) return;
      PacketPtr copy = NewPacket();
      if (av_packet_ref(copy.get(), packet) < 0) throw CliError("out of memory");
      out->push_back(std::move(copy));
      return;
    }
    if (packet) starts_.push_back({fed_, packet->pts});
    const uint8_t* data = packet ? packet->data : nullptr;
    int left = packet ? packet->size : 0;
    // Runs once even with nothing left, because an empty input tells the parser to give up its
    // last frame.
    do {
      uint8_t* frame = nullptr;
      int frameSize = 0;
      const int used = av_parser_parse2(parser_.get(), codec_.get(), &frame, &frameSize, data, left,
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
      if (used < 0) break;
      data += used;
      left -= used;
      fed_ += used;
      if (frameSize > 0) {
        // Copied, since the parser's output may point into its own buffer or the caller's packet,
        // and the queue outlasts both.
        PacketPtr piece = NewPacket();
        if (av_new_packet(piece.get(), frameSize) < 0) throw CliError("out of memory");
        std::memcpy(piece->data, frame, static_cast<size_t>(frameSize));
        piece->pts = piece->dts = TimeAt(out_);
        out_ += frameSize;
        out->push_back(std::move(piece));
      } else if (used == 0) {
        // Neither input taken nor a frame given: another round would change nothing and loop
        // forever.
        break;
      }
    } while (left > 0);
  }

 private:
  // The timestamp of the PES packet that begins at byte offset, else none.
  int64_t TimeAt(int64_t offset) {
    while (!starts_.empty() && starts_.front().first < offset) starts_.pop_front();
    // With packets of 1000 bytes and frames of 400, the frame at 0 takes the first packet's time.
    // The second packet begins inside the frame at 800, so its entry is dropped when the frame at
    // 1200 asks; the frame at 2000 matches the third packet exactly.
    if (starts_.empty() || starts_.front().first != offset) return AV_NOPTS_VALUE;
    const int64_t pts = starts_.front().second;
    starts_.pop_front();
    return pts;
  }

  ParserPtr parser_;
  CodecPtr codec_;
  std::deque<std::pair<int64_t, int64_t>> starts_;  // (byte offset, pts) of each PES packet
  int64_t fed_ = 0;                                 // bytes given to the parser
  int64_t out_ = 0;                                 // bytes of the frames it gave back
};

// Missing times are caught before scaling, which would turn the marker into a number. At 48000 Hz,
// 1920 ticks of a 1/90000 s clock become 1024 samples.
int64_t ToSamples(int64_t time, AVRational timeBase, int rate) {
  if (time == AV_NOPTS_VALUE) return kNoTime;
  return av_rescale_q(time, timeBase, AVRational{1, rate});
}

// The frames as they come; AAC passes libavcodec's aac_adtstoasc filter, which takes ADTS
// headers off (and gives the AudioSpecificConfig they carry) and lets raw frames through.
class CopyConverter : public SoundConverter {
 public:
  CopyConverter(const AVStream* stream, bool parse) : stream_(stream), splitter_(stream, parse) {
    const AVCodecParameters* par = stream->codecpar;
    info_.present = true;
    info_.codecId = par->codec_id;
    info_.sampleRate = par->sample_rate;
    info_.channels = par->ch_layout.nb_channels;
    info_.frameSamples = par->codec_id == AV_CODEC_ID_AAC ? 1024 : par->frame_size;
    info_.bitRate = par->bit_rate;
    if (par->extradata_size > 0) {
      info_.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    }
    if (par->codec_id == AV_CODEC_ID_AAC) StartFilter();
    // Without a filter the configuration is final here. AAC that came without one, as ADTS does,
    // waits for TakeConfig.
    ready_ = !bsf_ || !info_.extradata.empty();
    current_ = NewPacket();
  }

  void Send(const AVPacket* packet) override {
    splitter_.Split(packet, &split_);
    while (!split_.empty()) {
      PacketPtr piece = std::move(split_.front());
      split_.pop_front();
      if (!bsf_) {
        out_.push_back(std::move(piece));
        continue;
      }
      if (av_bsf_send_packet(bsf_.get(), piece.get()) < 0) continue;  // not AAC: left out
      // The filter refuses a new packet while one is pending, so it is emptied before the next
      // send.
      for (;;) {
        PacketPtr filtered = NewPacket();
        if (av_bsf_receive_packet(bsf_.get(), filtered.get()) < 0) break;
        TakeConfig(*filtered);
        out_.push_back(std::move(filtered));
      }
    }
  }

  bool Receive(SoundFrame* frame) override {
    if (out_.empty()) return false;
    // current_ owns the bytes that frame->data points to; replacing it releases the previous
    // frame.
    current_ = std::move(out_.front());
    out_.pop_front();
    frame->data = current_->data;
    frame->size = current_->size;
    frame->pts = ToSamples(current_->pts, stream_->time_base, info_.sampleRate);
    frame->samples = SamplesOf(*current_);
    return true;
  }

  const AudioInfo& info() const override { return info_; }
  bool ready() const override { return ready_; }
  bool converted() const override { return false; }

 private:
  void StartFilter() {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
    AVBSFContext* bsf = nullptr;
    if (!filter || av_bsf_alloc(filter, &bsf) < 0) throw CliError("out of memory");
    // Owned from here on, so the throws below release it.
    bsf_.reset(bsf);
    if (avcodec_parameters_copy(bsf->par_in, stream_->codecpar) < 0)
      throw CliError("out of memory");
    bsf->time_base_in = stream_->time_base;
    if (av_bsf_init(bsf) < 0) throw CliError("cannot start the AAC filter");
    if (bsf->par_out->extradata_size > 0) {
      info_.extradata.assign(bsf->par_out->extradata,
                             bsf->par_out->extradata + bsf->par_out->extradata_size);
    }
  }

  // The filter gives the AudioSpecificConfig with the first ADTS frame.
  void TakeConfig(const AVPacket& packet) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
    // Side data on the packet wins; the filter's output parameters serve when no configuration is
    // known yet.
    if (!data && bsf_->par_out->extradata_size > 0 && info_.extradata.empty()) {
      data = bsf_->par_out->extradata;
      size = static_cast<size_t>(bsf_->par_out->extradata_size);
    }
    if (!data || size == 0) return;
    // The first configuration stays: later ones do not alter info_ once ready() has announced it.
    if (!ready_) {
      info_.extradata.assign(data, data + size);
      ready_ = true;
    }
  }

  // The codec's own count first: a container's durations may be rounded (Matroska's ms).
  int SamplesOf(const AVPacket& packet) const {
    if (info_.codecId == AV_CODEC_ID_OPUS) {
      const int samples = OpusPacketSamples(packet.data, packet.size);
      if (samples > 0) return samples;
    }
    const int samples = av_get_audio_frame_duration2(
        const_cast<AVCodecParameters*>(stream_->codecpar), packet.size);
    if (samples > 0) return samples;
    if (packet.duration > 0) {
      // A 1024-sample frame at 48000 Hz lasts 21.33 ms; stored as 21 ms it would come back as 1008
      // samples, hence the late place of this step.
      return static_cast<int>(
          av_rescale_q(packet.duration, stream_->time_base, AVRational{1, info_.sampleRate}));
    }
    return info_.frameSamples;
  }

  const AVStream* stream_;
  FrameSplitter splitter_;
  std::unique_ptr<AVBSFContext, BsfFreer> bsf_;
  // Filled and emptied within one Send.
  std::deque<PacketPtr> split_;
  std::deque<PacketPtr> out_;
  PacketPtr current_;
  AudioInfo info_;
  bool ready_ = false;
};

}  // namespace

int OpusPacketSamples(const uint8_t* data, int size) {
  if (size < 1) return 0;
  // The top five bits hold the configuration, the lowest two a code for the frame count. 0xFC
  // gives configuration 31 and code 0: one CELT frame of 960 samples, 20 ms.
  const int config = data[0] >> 3;
  // Frame length in 1/48000 s by configuration: SILK 10/20/40/60 ms, hybrid 10/20 ms, CELT
  // 2.5/5/10/20 ms.
  int frame = 0;
  if (config < 12) {
    static const int kSilk[4] = {480, 960, 1920, 2880};
    frame = kSilk[config & 3];
  } else if (config < 16) {
    frame = (config & 1) ? 960 : 480;
  } else {
    static const int kCelt[4] = {120, 240, 480, 960};
    frame = kCelt[config & 3];
  }
  int frames = 0;
  switch (data[0] & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (size < 2) return 0;
      // Code 3 puts the count in the second byte: 0x7B 0x03 is configuration 15 with three frames,
      // 2880 samples. A count of 0 yields 0, which SamplesOf treats as unknown.
      frames = data[1] & 0x3f;
  }
  return frame * frames;
}

std::unique_ptr<SoundConverter> MakeSoundConverter(const AVStream* stream, AudioMode mode,
                                                   int64_t bitRate, bool playerBound, bool parse,
                                                   const std::string& name, Console* console) {
  const AVCodecParameters* par = stream->codecpar;
  const AVCodecID id = par->codec_id;
  const bool playable = id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_OPUS || id == AV_CODEC_ID_FLAC ||
                        (id == AV_CODEC_ID_MP3 && !playerBound);
  // Copied sound keeps what its header says; without a rate it cannot be timed.
  const bool copyable = playable && par->sample_rate > 0 && par->ch_layout.nb_channels > 0;
  const std::string codec = NameOf(id);
  // An explicit copy request fails here instead of quietly falling back to encoding.
  if (mode == AudioMode::kCopy && !copyable) {
    std::string why = "MP4 players take only AAC, Opus, FLAC and MP3";
    if (id == AV_CODEC_ID_MP3)
      why = "browsers play no MP3 in MP4 segments (Chromium's MSE has none)";
    // Set last, so MP3 that is allowed but lacks a rate gets this reason, not the browser one.
    if (playable && !copyable) why = "its stream states no sample rate or channels";
    throw UsageError("--audio copy: the sound of '" + name + "' is " + codec +
                     ", which cannot be copied (" + why + "); give --audio aac or auto");
  }
  // An uncopyable kCopy has thrown above, so the encoder gets kAac requests and other sound that
  // cannot be copied.
  if (copyable && mode != AudioMode::kAac) return std::make_unique<CopyConverter>(stream, parse);
  std::unique_ptr<SoundConverter> encoder = MakeAacEncoder(stream, bitRate, parse, name);
  const AudioInfo& info = encoder->info();
  console->Note("the sound (" + codec + ") is turned into AAC-LC, " +
                std::to_string(info.bitRate / 1000) + " kbit/s, " +
                std::to_string(info.sampleRate) + " Hz, " +
                (info.channels == 1 ? std::string("mono") : std::string("stereo")));
  return encoder;
}

}  // namespace fragmux_cli
