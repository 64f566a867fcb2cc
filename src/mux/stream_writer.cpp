#include "mux/stream_writer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <string>

#include "ffmpeg_compat.h"
#include "mux/init_segment.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace fragmux {
namespace {

constexpr char kHeaderError[] = "Writing header error";
constexpr char kPacketError[] = "Writing video frame error";
constexpr char kTrailerError[] = "Writing trailer error";

void Report(const char* message) { std::fputs(message, stderr); }

bool IsPositive(AVRational rate) { return rate.num > 0 && rate.den > 0; }

// FFmpeg's mp4 muxer refuses a picture size outside 1..65535 at every header attempt.
bool UsableSize(const AVCodecParameters& par) {
  return par.width >= 1 && par.width <= 65535 && par.height >= 1 && par.height <= 65535;
}

// A timestamp FFmpeg can compute with: unset, or converted without overflow (FFmpeg yields
// AV_NOPTS_VALUE then) to at most 2^62 ticks (11 million years) either way.
bool UsableTicks(int64_t frames, int64_t ticks) {
  constexpr int64_t kLimit = int64_t{1} << 62;
  return frames == AV_NOPTS_VALUE ||
         (ticks != AV_NOPTS_VALUE && ticks >= -kLimit && ticks <= kLimit);
}

// Whether FFmpeg's mp4 muxer can take a packet's timestamps without aborting the process on an
// assertion at a later call (each case below did, found by the fuzz target): it adds and
// subtracts timestamps unchecked; it refuses a pts before its dts or more than INT_MAX ticks
// after it only once its state took the packet in; and it lets a dts that does not rise through
// right after a dts of 0 or a refused packet. A step of more than INT_MAX ticks aborted it too,
// and so did the timestamps FFmpeg makes up for a packet with neither pts nor dts (or a pts of 0
// and no dts, after the first packet): it counts them in the stream's time base, which here is
// the frame period, not the tick. FFmpeg refuses a duration of INT_MAX ticks or more, the step
// itself included, without a word: it moves this dts and every later one to one tick after the
// previous one and drops their pts. The step must stay below `stepLimit` (at most INT_MAX).
// Timestamps are compared, never subtracted: two within +-2^62 may lie 2^63 apart. Without a dts
// FFmpeg takes the pts; *dts receives the dts it will use.
bool MuxerCanTake(const Mp4MuxerPacket& in, const AVPacket& pkt, int64_t lastDts, int64_t stepLimit,
                  int64_t* dts) {
  if (!UsableTicks(in.pts, pkt.pts) || !UsableTicks(in.dts, pkt.dts)) return false;
  if (pkt.pts != AV_NOPTS_VALUE && pkt.dts != AV_NOPTS_VALUE &&
      (pkt.pts < pkt.dts || pkt.pts > pkt.dts + INT_MAX)) {
    return false;
  }
  *dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
  if (*dts == AV_NOPTS_VALUE) return false;
  if (lastDts == AV_NOPTS_VALUE) return true;  // the first packet FFmpeg gets
  if (pkt.dts == AV_NOPTS_VALUE && pkt.pts == 0) return false;
  return *dts > lastDts && *dts < lastDts + stepLimit;
}

// The framing of the two forms of codec configuration FFmpeg's mp4 muxer takes, checked without
// parsing the video itself. FFmpeg takes anything else without a word (its avcC writer's error
// is ignored) and writes a stream no decoder can read.
// An avcC record: version 1, at least 7 bytes, and its SPS and PPS counts and lengths inside it.
bool IsAvcCRecord(const uint8_t* data, int64_t size) {
  if (size < 7 || data[0] != 1) return false;
  int64_t at = 5;
  int64_t count = data[at++] & 0x1f;  // SPS
  for (int table = 0; table < 2; ++table) {
    if (table == 1) {
      if (at >= size) return false;
      count = data[at++];  // PPS
    }
    for (int64_t i = 0; i < count; ++i) {
      if (at + 2 > size) return false;
      at += 2 + (int64_t{data[at]} << 8 | data[at + 1]);
      if (at > size) return false;
    }
  }
  return true;
}

// Annex B: a start code first, and among its NAL units an SPS (type 7) and a PPS (type 8).
bool IsAnnexBConfiguration(const uint8_t* data, int64_t size) {
  const bool startCode =
      (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
      (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
  if (!startCode) return false;
  bool sps = false, pps = false;
  for (int64_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const int type = data[i + 3] & 0x1f;
    sps = sps || type == 7;
    pps = pps || type == 8;
    i += 2;
  }
  return sps && pps;
}

bool UsableCodecConfiguration(const uint8_t* data, int32_t size) {
  return data && size > 0 && (IsAvcCRecord(data, size) || IsAnnexBConfiguration(data, size));
}

AVRational StreamTimeBase(const Mp4MuxerParams& params) {
  return AVRational{params.frameRateDen, params.frameRateNum};
}

// Room for the boxes one call may patch. The init segment's size is fixed apart from the codec
// configuration. A moof holds at most 16 bytes per sample (one trun entry) plus fixed boxes
// under a few hundred bytes; twice that leaves a wide margin.
int64_t HeaderRoom(int extradataSize) { return 8192 + 2 * int64_t{extradataSize}; }
int64_t FragmentRoom(int64_t samples) { return 1024 + 32 * samples; }
// Samples of at least this many bytes in all skip the copy into the staging buffer; below it
// a copy costs less than the extra piece that passing them on separately makes.
constexpr int64_t kPassThroughBytes = 16384;

// The track header's width in 16.16, as FFmpeg's mp4 muxer writes it: the coded width scaled by
// the pixel aspect ratio, or the coded width where that gives 0 or does not fit in 32 bits.
int64_t TrackWidth(int width, AVRational sar) {
  const int64_t coded = int64_t{width} << 16;
  const int64_t scaled = sar.num > 0 && sar.den > 0 ? av_rescale(sar.num, coded, sar.den) : 0;
  return scaled > 0 && scaled <= UINT32_MAX ? scaled : coded;
}

// The track header's matrix (16.16 fixed point, w in 2.30) that turns the picture `degrees`
// clockwise for display, moved back into the positive quadrant: the translation is in the
// units of the track header's size, the display width (`width`, 16.16) and the height.
// A size of 32768 or more wraps in 16.16, as it does in FFmpeg's own matrices.
void RotationMatrix(int64_t degrees, int64_t width, int height, int32_t m[9]) {
  const int32_t one = 1 << 16;
  const auto fixed = [](int64_t value1616) {
    return static_cast<int32_t>(static_cast<uint32_t>(value1616));
  };
  const int64_t h = int64_t{height} << 16;
  int32_t a = one, b = 0, c = 0, d = one, x = 0, y = 0;
  if (degrees == 90) {
    a = 0, b = one, c = -one, d = 0, x = fixed(h);
  } else if (degrees == 180) {
    a = -one, d = -one, x = fixed(width), y = fixed(h);
  } else if (degrees == 270) {
    a = 0, b = -one, c = one, d = 0, y = fixed(width);
  }
  const int32_t values[9] = {a, b, 0, c, d, 0, x, y, 1 << 30};
  std::memcpy(m, values, sizeof values);
}

// Each parameter's range; the default (0, or 1 for the index) is always in it.
bool InRange(int32_t parameter, int64_t value) {
  switch (parameter) {
    case FRAGMUX_PARAM_TIMESCALE:
    case FRAGMUX_PARAM_SAR_NUM:
    case FRAGMUX_PARAM_SAR_DEN:
      return value >= 0 && value <= INT_MAX;
    case FRAGMUX_PARAM_ROTATION:
      return value == 0 || value == 90 || value == 180 || value == 270;
    case FRAGMUX_PARAM_INDEX:
    case FRAGMUX_PARAM_ZERO_START:
      return value == 0 || value == 1;
    default:
      return false;
  }
}

// Holds the writer in kBusy while a call's output reaches the host, whose callback may call in
// again; at the end of the call the writer is in the phase named last.
class BusyScope {
 public:
  BusyScope(WriterPhase* phase, WriterPhase after) : phase_(phase), after_(after) {
    *phase_ = WriterPhase::kBusy;
  }
  ~BusyScope() { *phase_ = after_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  void Leave(WriterPhase after) { after_ = after; }

 private:
  WriterPhase* phase_;
  WriterPhase after_;
};

}  // namespace

int64_t ToMuxTicks(int64_t value, AVRational timeBase) {
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  return av_rescale_q_rnd(value, timeBase, AVRational{1, kMuxTimescale}, rounding);
}

TickConverter::TickConverter(AVRational timeBase) : timeBase_(timeBase) {
  // ToMuxTicks() rounds value * timeBase * kMuxTimescale exactly: the same ratio in lowest terms
  // gives the same.
  const int64_t multiplier = int64_t{timeBase.num} * kMuxTimescale;
  const int64_t divisor = timeBase.den;
  if (multiplier <= 0 || divisor <= 0) return;  // ToMuxTicks() for every value
  const int64_t common = std::gcd(multiplier, divisor);
  multiplier_ = multiplier / common;
  divisor_ = divisor / common;
  half_ = divisor_ / 2;
  exactUnits_ = (INT64_MAX - half_) / multiplier_;
}

std::unique_ptr<Mp4StreamWriter> Mp4StreamWriter::Create(const Mp4MuxerParams& params) {
  std::unique_ptr<Mp4StreamWriter> writer(new (std::nothrow) Mp4StreamWriter());
  if (!writer) return nullptr;
  writer->staging_ = StagingIo::Create();
  if (!writer->staging_) return nullptr;
  writer->packet_.reset(av_packet_alloc());
  if (!writer->packet_) return nullptr;

  writer->codec_ = avcodec_find_encoder(static_cast<AVCodecID>(params.codecId));
  if (!writer->codec_)
    writer->codec_ = avcodec_find_decoder(static_cast<AVCodecID>(params.codecId));
  writer->width_ = params.width;
  writer->height_ = params.height;
  writer->creationTimeBase_ = StreamTimeBase(params);

  // The context frees codecpar->extradata, so it gets a padded copy and the host keeps its own.
  writer->extradataValid_ = UsableCodecConfiguration(params.extradata, params.extradataSize);
  uint8_t* copy = nullptr;
  if (writer->extradataValid_) {
    if (params.extradata[0] == 1) {
      writer->nalLengthSize_ = (params.extradata[4] & 3) + 1;
    } else {
      writer->fragmentLimit_ = kLargestAnnexBFragmentBytes;  // FFmpeg converts the packets
    }
    copy = static_cast<uint8_t*>(
        av_mallocz(static_cast<size_t>(params.extradataSize) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) return nullptr;
    std::memcpy(copy, params.extradata, params.extradataSize);
  }
  if (!writer->BuildFormatContext(copy, copy ? params.extradataSize : 0)) return nullptr;
  return writer;
}

bool Mp4StreamWriter::BuildFormatContext(uint8_t* extradata, int extradataSize) {
  formatContext_.reset();
  stream_ = nullptr;
  const AVOutputFormat* format = av_guess_format("mp4", nullptr, nullptr);
  AVFormatContext* context = nullptr;
  if (!format || avformat_alloc_output_context2(&context, format, nullptr, nullptr) < 0 ||
      !context) {
    av_free(extradata);
    return false;
  }
  formatContext_.reset(context);
  stream_ = avformat_new_stream(context, codec_);
  if (!stream_) {
    av_free(extradata);
    return false;
  }
  stream_->id = static_cast<int>(context->nb_streams) - 1;
  stream_->time_base = creationTimeBase_;
  stream_->duration = 0;
  AVCodecParameters* par = stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width_;
  par->height = height_;
  par->extradata = extradata;
  par->extradata_size = extradataSize;
  matrixStored_ = false;
  if (hostIo_) AttachIo(hostIo_);
  return true;
}

bool Mp4StreamWriter::RenewFormatContext() {
  // FFmpeg's header step only reads the codec configuration: it moves on unchanged.
  AVCodecParameters* par = stream_->codecpar;
  uint8_t* extradata = par->extradata;
  const int extradataSize = par->extradata_size;
  par->extradata = nullptr;
  par->extradata_size = 0;
  return BuildFormatContext(extradata, extradataSize);
}

void Mp4StreamWriter::AttachIo(AVIOContext* io) {
  // FFmpeg writes into the seekable staging context, which hands its bytes to the host's
  // callback and records the callback's failures in the host's context.
  hostIo_ = io;
  staging_->Attach(io);
  formatContext_->pb = staging_->context();
  formatContext_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

CallVerdict Mp4StreamWriter::Check(WriterCall call) const {
  switch (call) {
    case WriterCall::kSetParameter:
      return phase_ == WriterPhase::kNew ? CallVerdict::kRun : CallVerdict::kRefuse;
    case WriterCall::kWriteHeader:
      if (phase_ == WriterPhase::kNew) return CallVerdict::kRun;
      return phase_ == WriterPhase::kOpen || phase_ == WriterPhase::kEnded ? CallVerdict::kIgnore
                                                                           : CallVerdict::kRefuse;
    case WriterCall::kWriteDataPacket:
    case WriterCall::kCloseFragment:
      return phase_ == WriterPhase::kOpen ? CallVerdict::kRun : CallVerdict::kRefuse;
    case WriterCall::kEndWrite:
      if (phase_ == WriterPhase::kOpen) return CallVerdict::kRun;
      return phase_ == WriterPhase::kBusy ? CallVerdict::kRefuse : CallVerdict::kIgnore;
    case WriterCall::kRelease:
      return phase_ == WriterPhase::kBusy ? CallVerdict::kRefuse : CallVerdict::kRun;
  }
  return CallVerdict::kRefuse;
}

int Mp4StreamWriter::SetParameter(int32_t parameter, int64_t value) {
  if (Check(WriterCall::kSetParameter) != CallVerdict::kRun || !InRange(parameter, value)) {
    return AVERROR(EINVAL);
  }
  switch (parameter) {
    case FRAGMUX_PARAM_TIMESCALE:
      parameters_.timescale = value;
      break;
    case FRAGMUX_PARAM_SAR_NUM:
      parameters_.sarNum = value;
      break;
    case FRAGMUX_PARAM_SAR_DEN:
      parameters_.sarDen = value;
      break;
    case FRAGMUX_PARAM_ROTATION:
      parameters_.rotation = value;
      break;
    case FRAGMUX_PARAM_INDEX:
      parameters_.index = value;
      break;
    case FRAGMUX_PARAM_ZERO_START:
      parameters_.zeroStart = value;
      break;
  }
  return 0;
}

bool Mp4StreamWriter::ApplyParameters(AVDictionary** options) {
  const WriterParameters& p = parameters_;
  std::string flags = kMovFlags;
  // FFmpeg keeps only the last fragments' index entries when it writes no mfra.
  if (p.index == 0) flags += "+skip_trailer";
  if (p.zeroStart == 1) flags += "+negative_cts_offsets";
  const std::string timescale = std::to_string(p.timescale ? p.timescale : kMuxTimescale);
  if (av_dict_set(options, "movflags", flags.c_str(), 0) < 0 ||
      av_dict_set(options, "video_track_timescale", timescale.c_str(), 0) < 0) {
    return false;
  }
  // The pasp box comes from the codec parameters, the track header's display size from the
  // stream's own ratio.
  const AVRational sar = p.sarNum && p.sarDen
                             ? AVRational{static_cast<int>(p.sarNum), static_cast<int>(p.sarDen)}
                             : AVRational{0, 1};
  stream_->codecpar->sample_aspect_ratio = sar;
  stream_->sample_aspect_ratio = sar;
  // Without side data FFmpeg writes the identity matrix; once a matrix was stored (a refused
  // header with a rotation before), 0 stores the identity again.
  if (p.rotation != 0 || matrixStored_) {
    int32_t matrix[9];
    RotationMatrix(p.rotation, TrackWidth(stream_->codecpar->width, sar), stream_->codecpar->height,
                   matrix);
    if (!SetDisplayMatrix(stream_, matrix)) return false;
    matrixStored_ = true;
  }
  return true;
}

bool Mp4StreamWriter::Deliver() { return hostIo_ && staging_->Finish() >= 0; }

bool Mp4StreamWriter::HeaderRefusedUpFront(const Mp4MuxerParams* params) const {
  if (!params || !hostIo_ || !extradataValid_ || !UsableSize(*stream_->codecpar) ||
      !IsPositive(creationTimeBase_) || !IsPositive(StreamTimeBase(*params))) {
    return true;
  }
  // Every packet lasts one frame period, and FFmpeg refuses a duration of INT_MAX ticks or more.
  const int64_t timescale = parameters_.timescale ? parameters_.timescale : kMuxTimescale;
  const int64_t period = av_rescale_q_rnd(
      1, StreamTimeBase(*params), AVRational{1, static_cast<int>(timescale)}, AV_ROUND_DOWN);
  return period >= INT_MAX;
}

void Mp4StreamWriter::WriteHeader(const Mp4MuxerParams* params) {
  const CallVerdict verdict = Check(WriterCall::kWriteHeader);
  if (verdict == CallVerdict::kIgnore) return;
  // After FFmpeg's header step a retry would leak its state, and a failed delivery is sticky.
  if (verdict == CallVerdict::kRefuse || HeaderRefusedUpFront(params)) {
    Report(kHeaderError);
    return;
  }
  BusyScope busy(&phase_, WriterPhase::kNew);
  const WriterPhase after = RunHeaderStep();
  busy.Leave(after);
  if (after != WriterPhase::kOpen) {
    Report(kHeaderError);
    return;
  }
  // FFmpeg set the stream's time base to the track's; it is the frame period again, as the mux
  // layer's own guesses count in it. Host timestamps count frames, or ticks of the timescale.
  stream_->time_base = StreamTimeBase(*params);
  if (parameters_.timescale) muxTimeBase_ = AVRational{1, static_cast<int>(parameters_.timescale)};
  hostTicks_ = parameters_.timescale != 0;
  frameDuration_ = av_rescale_q_rnd(1, stream_->time_base, muxTimeBase_, AV_ROUND_DOWN);
  toTicks_ = TickConverter(stream_->time_base);
}

WriterPhase Mp4StreamWriter::RunHeaderStep() {
  AVDictionary* raw = nullptr;
  const bool applied = ApplyParameters(&raw);
  DictionaryPtr options(raw);
  const int64_t room = HeaderRoom(stream_->codecpar->extradata_size);
  if (!applied || !staging_->Reserve(room)) return WriterPhase::kNew;
  OutputCopy capture(room);
  if (!capture.ok()) return WriterPhase::kNew;
  staging_->Capture(&capture);
  raw = options.release();
  const int status = avformat_write_header(formatContext_.get(), &raw);
  options.reset(raw);
  if (status < 0) {
    staging_->Capture(nullptr);
    // What FFmpeg left in the staging buffer never reaches the host; a fresh context makes the
    // next attempt a first one. Bytes the host already has make the header written.
    if (!staging_->DropPending()) return WriterPhase::kFailed;
    return RenewFormatContext() ? WriterPhase::kNew : WriterPhase::kFailed;
  }
  const bool delivered = Deliver();
  staging_->Capture(nullptr);
  staging_->Trim();
  // FFmpeg may drop the muxer options when an allocation fails, and then reports success for a
  // header of another kind (no fragments, or another timescale).
  const int64_t timescale = parameters_.timescale ? parameters_.timescale : kMuxTimescale;
  if (!delivered || !IsFragmentedInitSegment(capture.bytes(), capture.size(), timescale)) {
    return WriterPhase::kFailed;
  }
  return WriterPhase::kOpen;
}

void Mp4StreamWriter::WriteDataPacket(const Mp4MuxerPacket* packet) {
  if (Check(WriterCall::kWriteDataPacket) != CallVerdict::kRun || !packet || packet->size < 0 ||
      (!packet->data && packet->size != 0)) {
    Report(kPacketError);
    return;
  }
  // FFmpeg's mp4 muxer drops an empty packet, but its mux layer would still take the
  // timestamps and could then let a lower dts through to a muxer abort at the next flush.
  if (packet->size == 0) {
    if (hostIo_->error < 0) Report(kPacketError);
    return;
  }
  // The packet borrows the host's bytes; FFmpeg copies them into the pending fragment. Every
  // field set here is set for each frame; the others keep their defaults.
  AVPacket& pkt = *packet_;
  pkt.data = const_cast<uint8_t*>(packet->data);
  pkt.size = packet->size;
  pkt.flags = packet->isKeyFrame == 1 ? AV_PKT_FLAG_KEY : 0;
  pkt.dts = hostTicks_ ? packet->dts : toTicks_(packet->dts);
  pkt.pts = packet->pts == packet->dts ? pkt.dts : hostTicks_ ? packet->pts : toTicks_(packet->pts);
  // The last sample of a fragment keeps this duration, and the next fragment starts where it
  // ends; 0 would make FFmpeg guess one tick.
  pkt.duration = frameDuration_;
  pkt.stream_index = stream_->index;

  int64_t dts = AV_NOPTS_VALUE;
  if (!Admit(*packet, &dts)) {
    Report(kPacketError);
    return;
  }
  const bool first = lastDts_ == AV_NOPTS_VALUE;
  if (first) origin_ = parameters_.zeroStart == 1 ? dts : 0;
  const int64_t offset =
      pkt.pts != AV_NOPTS_VALUE && pkt.dts != AV_NOPTS_VALUE ? pkt.pts - pkt.dts : 0;
  if (pkt.dts != AV_NOPTS_VALUE) pkt.dts -= origin_;
  if (pkt.pts != AV_NOPTS_VALUE) pkt.pts -= origin_;
  const bool discontinuous =
      pendingSamples_ == 0 && !first && !StartsWhereTheLastFragmentEnded(dts);
  if (discontinuous && !MarkDiscontinuity(dts)) {
    Report(kPacketError);
    return;
  }

  BusyScope busy(&phase_, WriterPhase::kOpen);
  int status = av_write_frame(formatContext_.get(), &pkt);
  // A flag that the refused packet did not take must not move a later fragment.
  if (status < 0 && discontinuous)
    av_opt_set(formatContext_->priv_data, "movflags", "-frag_discont", 0);
  // Only a packet FFmpeg took is the previous one for the rules: a refused one changes nothing.
  if (status >= 0) {
    if (first) firstOffset_ = offset;
    lastDts_ = dts;
    pendingSamples_++;
    pendingBytes_ += packet->size;
  }
  if (status >= 0 && staging_->HasPending() && !Deliver()) status = AVERROR(EIO);
  if (status < 0 || hostIo_->error < 0) Report(kPacketError);
}

bool Mp4StreamWriter::Admit(const Mp4MuxerPacket& in, int64_t* dts) const {
  if (!FramedAsConfigured(in.data, in.size)) return false;
  // FFmpeg cuts a fragment's samples short at its buffer's limit and reports success: the
  // packet is refused before that, so the host can close the fragment and send it again.
  if (pendingBytes_ + in.size > fragmentLimit_) return false;
  // With signed composition offsets FFmpeg adds the first packet's offset to the dts of each
  // later packet of a fragment and checks the step again: where the two reach INT_MAX it aborts
  // the process on an assertion (with an offset of 1 it moves the frames and drops their pts).
  const int64_t stepLimit =
      parameters_.zeroStart == 1 && pendingSamples_ > 0 ? INT_MAX - firstOffset_ : INT_MAX;
  const AVPacket& pkt = *packet_;
  if (!MuxerCanTake(in, pkt, lastDts_, stepLimit, dts)) return false;
  // Counted from the first dts, as FFmpeg gets them, the timestamps stay within 2^62 as well.
  constexpr int64_t kLimit = int64_t{1} << 62;
  const int64_t origin = lastDts_ == AV_NOPTS_VALUE ? *dts : origin_;
  return parameters_.zeroStart != 1 ||
         (*dts - kLimit <= origin && (pkt.pts == AV_NOPTS_VALUE || pkt.pts - kLimit <= origin));
}

// FFmpeg takes any bytes: packets with no start code (Annex B) convert to no bytes at all and
// come back as empty samples in a later fragment, which break the stream after a few thousand,
// and packets in the other form give output that decoders cannot read.
bool Mp4StreamWriter::FramedAsConfigured(const uint8_t* data, int32_t size) const {
  if (nalLengthSize_ == 0) {
    // A start code with a byte after it: FFmpeg converts that to at least one NAL unit.
    const bool three = size > 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
    const bool four = size > 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
    return three || four;
  }
  int64_t at = 0;
  while (at + nalLengthSize_ <= size) {
    uint32_t length = 0;
    for (int i = 0; i < nalLengthSize_; ++i) length = length << 8 | data[at + i];
    at += nalLengthSize_ + int64_t{length};
  }
  return at == size;
}

bool Mp4StreamWriter::StartsWhereTheLastFragmentEnded(int64_t dts) const {
  // FFmpeg guesses one tick for a packet duration of 0.
  const int64_t end = lastDts_ + (frameDuration_ > 0 ? frameDuration_ : 1);
  // In frame units a start one tick late is the rounding of the period (1.0 hosts' bytes);
  // the host's own ticks are exact, so there only the end itself is a follow-on.
  return dts >= end && dts <= end + (hostTicks_ ? 0 : 1);
}

bool Mp4StreamWriter::MarkDiscontinuity(int64_t dts) {
  const int64_t end = lastDts_ + (frameDuration_ > 0 ? frameDuration_ : 1);
  // FFmpeg checks a packet against the previous fragment's end before it passes the flag on to
  // the track, so for an earlier start an empty packet between the two dts passes it on first.
  // FFmpeg drops the empty packet, after logging that it lies before the end.
  if (dts < end && dts - lastDts_ < 2) return false;
  if (av_opt_set(formatContext_->priv_data, "movflags", "+frag_discont", 0) < 0) return false;
  if (dts >= end) return true;
  AVPacket& pkt = *packet_;
  const AVPacket real = pkt;
  pkt.data = nullptr;
  pkt.size = 0;
  pkt.flags = 0;
  pkt.pts = pkt.dts = lastDts_ + 1 - origin_;
  const int status = av_write_frame(formatContext_.get(), &pkt);
  pkt = real;
  if (status < 0) {
    av_opt_set(formatContext_->priv_data, "movflags", "-frag_discont", 0);
    return false;
  }
  return true;
}

int Mp4StreamWriter::CloseFragment() {
  if (Check(WriterCall::kCloseFragment) != CallVerdict::kRun) return AVERROR(EINVAL);
  BusyScope busy(&phase_, WriterPhase::kOpen);
  const int status = WriteFragment();
  // A broken stream gives every close the code that broke it, and never AVERROR(ENOMEM), which
  // stands for a close to try again: a callback's own AVERROR(ENOMEM) comes back as AVERROR(EIO).
  if (status < 0 && hostIo_->error < 0) {
    return hostIo_->error == AVERROR(ENOMEM) ? AVERROR(EIO) : hostIo_->error;
  }
  return status;
}

int Mp4StreamWriter::WriteFragment() {
  // Refused before FFmpeg runs: the pending frames stay for a later close.
  if (!staging_->Reserve(FragmentRoom(pendingSamples_))) return AVERROR(ENOMEM);
  if (pendingSamples_ > 0) staging_->BeginFragment(pendingBytes_ >= kPassThroughBytes);
  const int status = av_write_frame(formatContext_.get(), nullptr);
  if (pendingSamples_ > 0) staging_->EndFragment();
  pendingSamples_ = 0;
  pendingBytes_ = 0;
  if (status < 0) return status;
  const int delivered = staging_->Finish();
  return delivered < 0 ? delivered : status;
}

void Mp4StreamWriter::EndWrite() {
  const CallVerdict verdict = Check(WriterCall::kEndWrite);
  if (verdict != CallVerdict::kRun) {
    if (verdict == CallVerdict::kRefuse) Report(kTrailerError);
    return;
  }
  BusyScope busy(&phase_, WriterPhase::kEnded);
  // FFmpeg's trailer writes the last pending fragment first, exactly as a close does: it is
  // written and checked as one, and the trailer then adds only the index. FFmpeg frees its
  // muxer state with the format context when the trailer does not run.
  if (WriteFragment() < 0) {
    Report(kTrailerError);
    return;
  }
  const int status = av_write_trailer(formatContext_.get());
  if (status < 0 || !Deliver()) {
    Report(kTrailerError);
    return;
  }
  trailerWritten_ = true;
}

}  // namespace fragmux
