#include "file_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "codec_string.h"
#include "ffmpeg_error.h"
#include "frame_timeline.h"

namespace fragmux_cli {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
struct ParserCloser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};

// An opened input and the index of its H.264 stream.
struct OpenInput {
  FormatPtr format;
  int stream = -1;
};

OpenInput Open(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    throw CliError("cannot open '" + path + "': " + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) throw CliError("cannot open '" + path + "': Is a directory");
  if (!S_ISREG(info.st_mode)) throw CliError("cannot open '" + path + "': not a regular file");

  // The name is a path: no protocol prefix in it is honoured, and nothing but local files is
  // opened on the input's behalf.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const std::string url = "file:" + path;
  int status = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) throw CliError("cannot read '" + path + "': " + ErrorText(status));
  OpenInput input;
  input.format.reset(raw);
  status = avformat_find_stream_info(raw, nullptr);
  if (status < 0) throw CliError("cannot read '" + path + "': " + ErrorText(status));

  const int best = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best >= 0 && raw->streams[best]->codecpar->codec_id == AV_CODEC_ID_H264) {
    input.stream = best;
  } else {
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      const AVCodecParameters* par = raw->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264 &&
          !(raw->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        input.stream = static_cast<int>(i);
        break;
      }
    }
  }
  if (input.stream < 0) throw CliError("'" + path + "' has no H.264 video stream");
  return input;
}

bool HasIdr(const uint8_t* data, int size, bool avcc, int lengthSize) {
  if (avcc) {
    for (int at = 0; at + lengthSize <= size;) {
      uint32_t length = 0;
      for (int i = 0; i < lengthSize; ++i) length = (length << 8) | data[at + i];
      at += lengthSize;
      if (length == 0 || length > static_cast<uint32_t>(size - at)) return false;
      if ((data[at] & 0x1f) == 5) return true;
      at += static_cast<int>(length);
    }
    return false;
  }
  for (int i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 5) {
      return true;
    }
  }
  return false;
}

// What the first reading learns about each packet, in decoding order.
struct ScannedPacket {
  int64_t pts;
  int64_t duration;
  int64_t orderMajor;  // IDR periods, for picture order counts
  int64_t poc;
  int size;
  bool key;
};

class FileSource : public FrameSource {
 public:
  explicit FileSource(const std::string& path) : path_(path) {}

  // Cheap checks first, so that a bad input is reported before any output is made.
  void Probe() {
    scan_ = Open(path_);
    const AVCodecParameters* par = scan_.format->streams[scan_.stream]->codecpar;
    if (par->extradata_size <= 0 || CodecString(par->extradata, par->extradata_size).empty()) {
      throw CliError("'" + path_ + "' has no H.264 parameter sets (SPS/PPS) in its stream header");
    }
  }

  void Load() override {
    OpenInput scan = std::move(scan_);
    const AVStream* stream = scan.format->streams[scan.stream];
    const AVCodecParameters* par = stream->codecpar;
    info_.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    info_.width = par->width;
    info_.height = par->height;
    const std::vector<ScannedPacket> packets = Scan(&scan);

    size_t first = 0;
    while (first < packets.size() && !packets[first].key) ++first;
    if (first == packets.size()) {
      throw CliError(packets.empty() ? "'" + path_ + "' has no H.264 frames"
                                     : "'" + path_ + "' has no H.264 key frame");
    }
    if (first > 0) {
      info_.notes.push_back("skipped " + std::to_string(first) +
                            " frames before the first key frame");
    }
    skip_ = first;

    // Presentation order from the timestamps, or from the picture order counts where the
    // input has no timestamps (raw Annex B).
    bool allPts = true;
    for (size_t i = first; i < packets.size(); ++i)
      allPts = allPts && packets[i].pts != AV_NOPTS_VALUE;
    std::vector<OrderKey> keys;
    std::vector<int64_t> sortedPts;
    int64_t lastDuration = 0;
    int64_t lastPts = AV_NOPTS_VALUE;
    for (size_t i = first; i < packets.size(); ++i) {
      const ScannedPacket& p = packets[i];
      keys.push_back(allPts ? OrderKey{0, p.pts} : OrderKey{p.orderMajor, p.poc});
      sizes_.push_back(p.size);
      if (allPts) {
        sortedPts.push_back(p.pts);
        if (lastPts == AV_NOPTS_VALUE || p.pts >= lastPts) {
          lastPts = p.pts;
          lastDuration = p.duration;
        }
      }
    }
    std::sort(sortedPts.begin(), sortedPts.end());
    times_ = BuildFrameTimes(keys);
    info_.frameCount = static_cast<int64_t>(keys.size());

    const AVRational guessed =
        av_guess_frame_rate(scan.format.get(), scan.format->streams[scan.stream], nullptr);
    const Rate guess{guessed.num > 0 && guessed.den > 0 ? guessed.num : 0,
                     guessed.num > 0 && guessed.den > 0 ? guessed.den : 1};
    if (allPts) {
      const RateChoice choice =
          ChooseRate(sortedPts, stream->time_base.num, stream->time_base.den, lastDuration, guess);
      info_.rate = choice.rate;
      if (choice.variable) {
        char note[200];
        std::snprintf(note, sizeof note,
                      "variable frame rate: written at a constant %.3f fps "
                      "(%lld frames over %.3f s)",
                      static_cast<double>(choice.rate.num) / choice.rate.den,
                      static_cast<long long>(info_.frameCount), choice.seconds);
        info_.notes.push_back(note);
      }
    } else {
      info_.rate = guess.num > 0 ? guess : Rate{25, 1};
    }

    read_ = Open(path_);
    packet_.reset(av_packet_alloc());
    if (!packet_) throw CliError("out of memory");
  }

  const StreamInfo& info() const override { return info_; }

  bool Next(SourceFrame* frame) override {
    for (;;) {
      av_packet_unref(packet_.get());
      const int status = av_read_frame(read_.format.get(), packet_.get());
      if (status == AVERROR_EOF) {
        if (index_ != skip_ + sizes_.size()) throw Changed();
        return false;
      }
      if (status < 0) throw CliError("cannot read '" + path_ + "': " + ErrorText(status));
      // Empty packets carry no picture; both readings pass over them.
      if (packet_->stream_index != read_.stream || packet_->size <= 0) continue;
      const size_t index = index_++;
      if (index < skip_) continue;
      const size_t k = index - skip_;
      if (k >= sizes_.size() || sizes_[k] != packet_->size) throw Changed();
      frame->data = packet_->data;
      frame->size = packet_->size;
      frame->dts = static_cast<int64_t>(k);
      frame->pts = times_.pts[k];
      frame->key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      return true;
    }
  }

 private:
  CliError Changed() const { return CliError("'" + path_ + "' changed while it was read"); }

  std::vector<ScannedPacket> Scan(OpenInput* input) {
    const AVStream* stream = input->format->streams[input->stream];
    const AVCodecParameters* par = stream->codecpar;
    const bool avcc = IsAvcC(par->extradata, par->extradata_size);
    const int lengthSize = avcc && par->extradata_size > 4 ? (par->extradata[4] & 3) + 1 : 4;

    // The parser yields each picture's order count, for inputs without timestamps.
    std::unique_ptr<AVCodecParserContext, ParserCloser> parser(av_parser_init(AV_CODEC_ID_H264));
    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(nullptr));
    PacketPtr packet(av_packet_alloc());
    if (!parser || !codec || !packet || avcodec_parameters_to_context(codec.get(), par) < 0) {
      throw CliError("out of memory");
    }
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;

    std::vector<ScannedPacket> packets;
    int64_t idrPeriods = 0;
    for (;;) {
      if (Interrupted()) throw CliError("interrupted");
      const int status = av_read_frame(input->format.get(), packet.get());
      if (status == AVERROR_EOF) break;
      if (status < 0) throw CliError("cannot read '" + path_ + "': " + ErrorText(status));
      if (packet->stream_index == input->stream && packet->size > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser.get(), codec.get(), &out, &outSize, packet->data, packet->size,
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
        if (HasIdr(packet->data, packet->size, avcc, lengthSize)) ++idrPeriods;
        packets.push_back({packet->pts, packet->duration, idrPeriods, parser->output_picture_number,
                           packet->size, (packet->flags & AV_PKT_FLAG_KEY) != 0});
      }
      av_packet_unref(packet.get());
    }
    return packets;
  }

  std::string path_;
  StreamInfo info_;
  OpenInput scan_;
  OpenInput read_;
  PacketPtr packet_;
  FrameTimes times_;
  std::vector<int> sizes_;
  size_t skip_ = 0;
  size_t index_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> OpenFileSource(const std::string& path) {
  auto source = std::make_unique<FileSource>(path);
  source->Probe();
  return source;
}

}  // namespace fragmux_cli
