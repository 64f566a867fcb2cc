/*
 * Reads H.264 frames from a live input through libavformat and hands them out in decoding order,
 * timed in frames of the stream's rate. OpenLiveSource() opens the input, picks the stream and
 * fills the stream description, so Load() has nothing left to do. Next() then reads packets one at
 * a time, drops those of other streams and starts at the first key frame. A signal ends blocked
 * reads through the interrupt callback, after which Next() drains what the reader still holds.
 */
#include "live_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "codec_string.h"
#include "ffmpeg_error.h"

namespace fragmux_cli {
namespace {

// A read blocked on a quiet pipe or socket ends when a signal asks the tool to stop.
int InterruptCallback(void*) { return Interrupted() ? 1 : 0; }

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

class LiveSource : public FrameSource {
 public:
  explicit LiveSource(const std::string& name) : name_(name), input_(ClassifyInput(name)) {}

  void Open() {
    if (input_.kind == InputName::kFile) {
      // Checked before FFmpeg opens the path, so that a missing file or a directory gets a plain
      // system message.
      struct stat info;
      if (stat(name_.c_str(), &info) != 0) {
        throw CliError("cannot open '" + name_ + "': " + std::strerror(errno));
      }
      if (S_ISDIR(info.st_mode)) throw CliError("cannot open '" + name_ + "': Is a directory");
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw CliError("out of memory");
    raw->interrupt_callback.callback = &InterruptCallback;
    // FFmpeg's look at the stream before the first frame is bounded (it reads up to 5 s of a
    // pipe otherwise). The frames it reads then are kept and come first ("nobuffer" would drop
    // them).
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", input_.protocols.c_str(), 0);
    av_dict_set(&options, "analyzeduration", "1000000", 0);
    av_dict_set(&options, "probesize", "1000000", 0);
    const int status = avformat_open_input(&raw, input_.url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) {
      if (Interrupted()) throw CliError("interrupted");
      throw CliError("cannot read '" + name_ + "': " + ErrorText(status));
    }
    // Taken over only now because avformat_open_input() frees the context itself when it fails;
    // owning it earlier would free it twice.
    format_.reset(raw);
    const int found = avformat_find_stream_info(raw, nullptr);
    if (found < 0) {
      if (Interrupted()) throw CliError("interrupted");
      throw CliError("cannot read '" + name_ + "': " + ErrorText(found));
    }
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      const AVCodecParameters* par = raw->streams[i]->codecpar;
      // Cover art is carried as a video stream of one picture, so attached pictures are passed
      // over.
      if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264 &&
          !(raw->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        stream_ = static_cast<int>(i);
        break;
      }
    }
    if (stream_ < 0) throw CliError("'" + name_ + "' has no H.264 video stream");
    const AVStream* stream = raw->streams[stream_];
    const AVCodecParameters* par = stream->codecpar;
    // The description must be complete before the first frame is read, so a stream without usable
    // parameter sets is refused here.
    if (par->extradata_size <= 0 || CodecString(par->extradata, par->extradata_size).empty()) {
      throw CliError("'" + name_ + "' has no H.264 parameter sets (SPS/PPS) in its stream header");
    }
    info_.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    info_.width = par->width;
    info_.height = par->height;
    AVRational rate = av_guess_frame_rate(raw, const_cast<AVStream*>(stream), nullptr);
    // Next() divides by the rate's denominator and scales by the rate, so an unknown rate falls
    // back to 25 frames per second.
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    info_.rate = Rate{rate.num, rate.den};
    timeBase_ = stream->time_base;
    packet_.reset(av_packet_alloc());
    if (!packet_) throw CliError("out of memory");
  }

  void Load() override {}
  const StreamInfo& info() const override { return info_; }

  bool Next(SourceFrame* frame) override {
    for (;;) {
      // Frees the packet behind the previous frame, so a frame's data is valid only until the next
      // call.
      av_packet_unref(packet_.get());
      const int status = av_read_frame(format_.get(), packet_.get());
      // Interrupted: the reader still hands out the frames it holds (the demuxer's last one,
      // the parser's), one per call, among errors (the interrupted read, then end of file).
      if ((status == AVERROR_EXIT || status == AVERROR_EOF) && Interrupted()) {
        // Four failed reads in a row mean that nothing is held any more. A frame in between resets
        // the count, so the remaining frames all come out first.
        if (++failedReads_ >= 4) return false;
        continue;
      }
      if (status == AVERROR_EOF) return false;
      failedReads_ = 0;
      if (status < 0) throw CliError("cannot read '" + name_ + "': " + ErrorText(status));
      if (packet_->stream_index != stream_ || packet_->size <= 0) continue;
      const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      // Decoding can only begin at a key frame. index_ stays 0 until one arrives, so it also tells
      // whether output has started.
      if (index_ == 0 && !key) {
        ++skipped_;
        continue;
      }
      // In frames of the stream's rate: decoding order gives the dts, the input's composition
      // offset the pts.
      int64_t offset = 0;
      if (packet_->pts != AV_NOPTS_VALUE && packet_->dts != AV_NOPTS_VALUE) {
        const double seconds =
            static_cast<double>(packet_->pts - packet_->dts) * timeBase_.num / timeBase_.den;
        // With a time base of 1/90000 and 30 frames per second, a pts 6000 ticks after the dts is
        // 0.067 s, which rounds to 2 frames; frame 10 then gets pts 12.
        offset = std::llround(seconds * info_.rate.num / info_.rate.den);
        // Keeps the pts from falling before the dts.
        if (offset < 0) offset = 0;
      }
      frame->data = packet_->data;
      frame->size = packet_->size;
      // The count of frames handed out, not the packet's own dts, so it rises by exactly one each
      // time.
      frame->dts = index_;
      frame->pts = index_ + offset;
      frame->key = key;
      ++index_;
      return true;
    }
  }

 private:
  std::string name_;
  InputName input_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  int stream_ = -1;
  AVRational timeBase_{1, 90000};
  StreamInfo info_;
  int64_t index_ = 0;
  int64_t skipped_ = 0;
  int failedReads_ = 0;
};

}  // namespace

bool IsLiveInput(const std::string& name) {
  const InputName input = ClassifyInput(name);
  if (input.kind != InputName::kFile) return true;
  struct stat info;
  // A named pipe counts as live although it is a path. When stat() fails the answer is false.
  return stat(name.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

std::unique_ptr<FrameSource> OpenLiveSource(const std::string& name) {
  auto source = std::make_unique<LiveSource>(name);
  source->Open();
  return source;
}

}  // namespace fragmux_cli
