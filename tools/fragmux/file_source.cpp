/*
 * Reads the H.264 stream of a file twice: once to learn the order, sizes and timing of its frames,
 * and once to hand the frames out. Opening checks the stream header, Load does the whole first
 * reading and opens the file again, and Next then walks through the second reading. The two
 * readings are matched by counting non-empty packets of the stream, so both must pass over the
 * same ones. A packet whose size differs, or a different number of them, ends the run with an
 * error.
 */
#include "file_source.h"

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
#include "input_format.h"
#include "nal_units.h"

namespace fragmux_cli {
namespace {

// av_packet_free wants the address of a pointer and nulls it; here that is only the parameter's
// copy.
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

OpenInput Open(const std::string& path, Console* console) {
  AVDictionary* options = nullptr;
  return OpenH264Input(path, &options, console);
}

// What the first reading learns about each packet, in decoding order.
struct ScannedPacket {
  // In the stream's time base, or AV_NOPTS_VALUE where the input gives none.
  int64_t pts;
  int64_t duration;
  int64_t orderMajor;  // IDR periods, for picture order counts
  int64_t poc;
  int size;
  bool key;
};

// Calls must come in the order Probe, Load, Next: Probe leaves the opened input in scan_, Load
// uses it up and sets read_, packet_ and times_, which Next needs.
class FileSource : public FrameSource {
 public:
  FileSource(const std::string& path, Console* console) : path_(path), console_(console) {}

  // Cheap checks first, so that a bad input is reported before any output is made.
  void Probe() {
    scan_ = Open(path_, console_);
    const AVCodecParameters* par = scan_.format->streams[scan_.stream]->codecpar;
    if (par->extradata_size <= 0 || CodecString(par->extradata, par->extradata_size).empty()) {
      throw CliError("'" + path_ + "' has no H.264 parameter sets (SPS/PPS) in its stream header");
    }
  }

  void Load() override {
    // Moved into a local because the first reading uses the input up; Next works on read_ instead.
    OpenInput scan = std::move(scan_);
    const AVStream* stream = scan.format->streams[scan.stream];
    const AVCodecParameters* par = stream->codecpar;
    // Copied, since par belongs to the input that only this method holds.
    info_.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    info_.width = par->width;
    info_.height = par->height;
    const std::vector<ScannedPacket> packets = Scan(&scan);

    // Decoding can only start at a key frame, so what comes before the first one is dropped from
    // the keys, the sizes and the output alike.
    size_t first = 0;
    while (first < packets.size() && !packets[first].key) ++first;
    if (first == packets.size()) {
      throw CliError(packets.empty() ? "'" + path_ + "' has no H.264 frames"
                                     : "'" + path_ + "' has no H.264 key frame");
    }
    if (first > 0) {
      console_->Note("skipped " + std::to_string(first) + " frames before the first key frame");
    }
    skip_ = first;

    // Presentation order from the timestamps, or from the picture order counts where the
    // input has no timestamps (raw Annex B).
    bool allPts = true;
    // A single missing timestamp switches the whole file to picture order counts, because the two
    // kinds of key cannot be compared with each other.
    for (size_t i = first; i < packets.size(); ++i)
      allPts = allPts && packets[i].pts != AV_NOPTS_VALUE;
    std::vector<OrderKey> keys;
    std::vector<int64_t> sortedPts;
    int64_t lastDuration = 0;
    int64_t lastPts = AV_NOPTS_VALUE;
    for (size_t i = first; i < packets.size(); ++i) {
      const ScannedPacket& p = packets[i];
      // Picture order counts start over at an IDR picture, so the period goes first: counts 0, 4,
      // 2 in period 1 all sort before count 0 in period 2.
      keys.push_back(allPts ? OrderKey{0, p.pts} : OrderKey{p.orderMajor, p.poc});
      sizes_.push_back(p.size);
      if (allPts) {
        sortedPts.push_back(p.pts);
        // Keeps the duration of the frame shown last, which with reordering need not be the last
        // one read.
        if (lastPts == AV_NOPTS_VALUE || p.pts >= lastPts) {
          lastPts = p.pts;
          lastDuration = p.duration;
        }
      }
    }
    std::sort(sortedPts.begin(), sortedPts.end());
    times_ = BuildFrameTimes(keys);

    const AVRational guessed =
        av_guess_frame_rate(scan.format.get(), scan.format->streams[scan.stream], nullptr);
    // An unknown rate becomes 0/1, so that the numerator alone tells whether there is a guess and
    // the denominator is never zero.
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
                      static_cast<long long>(keys.size()), choice.seconds);
        console_->Note(note);
      }
    } else {
      info_.rate = guess.num > 0 ? guess : Rate{25, 1};
    }

    // The time base is the inverse of the rate, 1001/30000 for 30000/1001 fps, so one tick is one
    // frame. Next relies on this when it uses the frame's index as its dts.
    info_.timeBase = Rate{info_.rate.den, info_.rate.num};
    framing_ = FramingOf(par->extradata, static_cast<size_t>(par->extradata_size));
    read_ = Open(path_, nullptr);
    packet_.reset(av_packet_alloc());
    if (!packet_) throw CliError("out of memory");
  }

  const StreamInfo& info() const override { return info_; }

  // The frame's data points into packet_, which the next call releases, so a caller must be done
  // with it or have copied it by then.
  bool Next(SourceFrame* frame) override {
    for (;;) {
      av_packet_unref(packet_.get());
      const int status = av_read_frame(read_.format.get(), packet_.get());
      if (status == AVERROR_EOF) {
        // Also catches a file that became shorter: with 3 frames skipped and 100 kept, index_ must
        // be 103 here.
        if (index_ != skip_ + sizes_.size()) throw Changed();
        return false;
      }
      if (status < 0) throw CliError("cannot read '" + path_ + "': " + ErrorText(status));
      // Empty packets carry no picture; both readings pass over them.
      if (packet_->stream_index != read_.stream || packet_->size <= 0) continue;
      // Counts before the skip test, since skip_ is an index into all the non-empty packets that
      // Scan recorded.
      const size_t index = index_++;
      if (index < skip_) continue;
      const size_t k = index - skip_;
      if (k >= sizes_.size() || sizes_[k] != packet_->size) throw Changed();
      frame->data = packet_->data;
      frame->size = packet_->size;
      frame->dts = static_cast<int64_t>(k);
      frame->pts = times_.pts[k];
      frame->key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      // NAL unit type 5 is an IDR slice. A packet can carry the key flag without being IDR, so the
      // two are told apart.
      frame->idr = FirstSliceType(packet_->data, static_cast<size_t>(packet_->size), framing_) == 5;
      return true;
    }
  }

 private:
  CliError Changed() const { return CliError("'" + path_ + "' changed while it was read"); }

  // Returns one entry per non-empty packet of the chosen stream, in decoding order; an input
  // without any gives an empty list, which Load reports.
  std::vector<ScannedPacket> Scan(OpenInput* input) {
    const AVStream* stream = input->format->streams[input->stream];
    const AVCodecParameters* par = stream->codecpar;
    const NalFraming framing = FramingOf(par->extradata, static_cast<size_t>(par->extradata_size));

    // The parser yields each picture's order count, for inputs without timestamps.
    std::unique_ptr<AVCodecParserContext, ParserCloser> parser(av_parser_init(AV_CODEC_ID_H264));
    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(nullptr));
    PacketPtr packet(av_packet_alloc());
    if (!parser || !codec || !packet || avcodec_parameters_to_context(codec.get(), par) < 0) {
      throw CliError("out of memory");
    }
    // The packets already hold whole frames, so the parser must not gather or split data.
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
        // The parser's output is not used; the call is made for the output_picture_number it
        // leaves behind.
        av_parser_parse2(parser.get(), codec.get(), &out, &outSize, packet->data, packet->size,
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
        // Counted before the entry is stored, so an IDR picture opens its own period. Frames
        // before the first one are in period 0.
        if (FirstSliceType(packet->data, static_cast<size_t>(packet->size), framing) == 5) {
          ++idrPeriods;
        }
        packets.push_back({packet->pts, packet->duration, idrPeriods, parser->output_picture_number,
                           packet->size, (packet->flags & AV_PKT_FLAG_KEY) != 0});
      }
      // Runs for packets of other streams too, as av_read_frame hands over a new reference each
      // time.
      av_packet_unref(packet.get());
    }
    return packets;
  }

  std::string path_;
  Console* console_;
  NalFraming framing_;
  StreamInfo info_;
  OpenInput scan_;
  OpenInput read_;
  PacketPtr packet_;
  FrameTimes times_;
  // Packet sizes from the first key frame on, indexed like times_.pts.
  std::vector<int> sizes_;
  size_t skip_ = 0;
  size_t index_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> OpenFileSource(const std::string& path, Console* console) {
  auto source = std::make_unique<FileSource>(path, console);
  // Runs before the source is handed out, so a file without usable parameter sets throws here and
  // not in Load.
  source->Probe();
  return source;
}

}  // namespace fragmux_cli
