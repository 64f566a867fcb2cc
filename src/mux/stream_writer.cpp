#include "mux/stream_writer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <string>

#include "ffmpeg_compat.h"
#include "mux/video_config.h"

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
// previous one and drops their pts. Without a dts FFmpeg takes the pts; *dts receives the dts it
// will use.
bool MuxerCanTake(const Mp4MuxerPacket& in, const AVPacket& pkt, int64_t lastDts, int64_t* dts) {
  if (!UsableTicks(in.pts, pkt.pts) || !UsableTicks(in.dts, pkt.dts)) return false;
  if (pkt.pts != AV_NOPTS_VALUE && pkt.dts != AV_NOPTS_VALUE &&
      (pkt.pts < pkt.dts || pkt.pts - pkt.dts > INT_MAX)) {
    return false;
  }
  *dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
  if (*dts == AV_NOPTS_VALUE) return false;
  if (lastDts == AV_NOPTS_VALUE) return true;  // the first packet FFmpeg gets
  if (pkt.dts == AV_NOPTS_VALUE && pkt.pts == 0) return false;
  return *dts > lastDts && *dts - lastDts < INT_MAX;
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

// The track header's matrix (16.16 fixed point, w in 2.30) that turns the picture `degrees`
// clockwise for display, moved back into the positive quadrant.
// A size of 32768 or more wraps in 16.16, as it does in FFmpeg's own matrices.
void RotationMatrix(int64_t degrees, int width, int height, int32_t m[9]) {
  const int32_t one = 1 << 16;
  const auto fixed = [](int size) {
    return static_cast<int32_t>(static_cast<uint32_t>(size) << 16);
  };
  int32_t a = one, b = 0, c = 0, d = one, x = 0, y = 0;
  if (degrees == 90) {
    a = 0, b = one, c = -one, d = 0, x = fixed(height);
  } else if (degrees == 180) {
    a = -one, d = -one, x = fixed(width), y = fixed(height);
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
    case FRAGMUX_PARAM_VIDEO_BITRATE:
    case FRAGMUX_PARAM_AUDIO_BITRATE:
      return value >= 0 && value <= INT_MAX;
    case FRAGMUX_PARAM_VIDEO_CODEC:
      return value == static_cast<int>(VideoCodec::kH264) ||
             value == static_cast<int>(VideoCodec::kHevc) ||
             value == static_cast<int>(VideoCodec::kAv1);
    case FRAGMUX_PARAM_ROTATION:
      return value == 0 || value == 90 || value == 180 || value == 270;
    case FRAGMUX_PARAM_INDEX:
    case FRAGMUX_PARAM_ZERO_START:
    case FRAGMUX_PARAM_MESSAGES:
      return value == 0 || value == 1;
    default:
      return false;
  }
}

// The sample entry FFmpeg writes follows the codec id; HEVC gets hvc1 (parameter sets in the
// hvcC only), which Apple's players require, instead of FFmpeg's default hev1.
void DeclareCodec(AVCodecParameters* par, VideoCodec codec) {
  par->codec_id = static_cast<AVCodecID>(codec);
  par->codec_tag = codec == VideoCodec::kHevc ? MKTAG('h', 'v', 'c', '1') : 0;
}

// FFmpeg's mp4 muxer writes a btrt box in the sample entry from the stream's bit rate (average
// and largest alike) when it is set, and none at 0.
void SetBitRate(AVCodecParameters* par, int64_t bitsPerSecond) { par->bit_rate = bitsPerSecond; }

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

  const AVOutputFormat* format = av_guess_format("mp4", nullptr, nullptr);
  if (!format) return nullptr;
  const AVCodec* codec = avcodec_find_encoder(static_cast<AVCodecID>(params.codecId));
  if (!codec) codec = avcodec_find_decoder(static_cast<AVCodecID>(params.codecId));

  AVFormatContext* context = nullptr;
  if (avformat_alloc_output_context2(&context, format, nullptr, nullptr) < 0 || !context) {
    return nullptr;
  }
  writer->formatContext_.reset(context);
  writer->stream_ = avformat_new_stream(context, codec);
  if (!writer->stream_) return nullptr;

  AVStream* stream = writer->stream_;
  stream->id = static_cast<int>(context->nb_streams) - 1;
  stream->time_base = StreamTimeBase(params);
  stream->duration = 0;
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = params.width;
  par->height = params.height;

  // The context frees codecpar->extradata, so it gets a padded copy and the host keeps its own.
  // Which codec the bytes are for is known at the header (FRAGMUX_PARAM_VIDEO_CODEC).
  writer->configForms_ = VideoConfigForms(params.extradata, params.extradataSize);
  if (writer->configForms_) {
    auto* copy = static_cast<uint8_t*>(
        av_mallocz(static_cast<size_t>(params.extradataSize) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) return nullptr;
    std::memcpy(copy, params.extradata, params.extradataSize);
    par->extradata = copy;
    par->extradata_size = params.extradataSize;
  }
  return writer;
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
    return lastError_ = AVERROR(EINVAL);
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
    case FRAGMUX_PARAM_MESSAGES:
      parameters_.messages = value;
      break;
    case FRAGMUX_PARAM_VIDEO_CODEC:
      parameters_.videoCodec = value;
      break;
    case FRAGMUX_PARAM_VIDEO_BITRATE:
      parameters_.videoBitrate = value;
      break;
    case FRAGMUX_PARAM_AUDIO_BITRATE:
      parameters_.audioBitrate = value;
      break;
  }
  return lastError_ = 0;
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
  DeclareCodec(stream_->codecpar, static_cast<VideoCodec>(p.videoCodec));
  SetBitRate(stream_->codecpar, p.videoBitrate);
  // Without side data FFmpeg writes the identity matrix; once a matrix was stored (a refused
  // header with a rotation before), 0 stores the identity again.
  if (p.rotation != 0 || matrixStored_) {
    int32_t matrix[9];
    RotationMatrix(p.rotation, stream_->codecpar->width, stream_->codecpar->height, matrix);
    if (!SetDisplayMatrix(stream_, matrix)) return false;
    matrixStored_ = true;
  }
  return true;
}

int Mp4StreamWriter::Deliver() { return hostIo_ ? staging_->Finish() : AVERROR(EINVAL); }

void Mp4StreamWriter::Conclude(int status, const char* message) {
  lastError_ = status < 0 ? status : 0;
  if (status < 0 && parameters_.messages) std::fputs(message, stderr);
}

void Mp4StreamWriter::WriteHeader(const Mp4MuxerParams* params) {
  Conclude(Header(params), kHeaderError);
}

int Mp4StreamWriter::Header(const Mp4MuxerParams* params) {
  const CallVerdict verdict = Check(WriterCall::kWriteHeader);
  if (verdict == CallVerdict::kIgnore) return 0;
  // After FFmpeg's header step a retry would leak its state, and a failed delivery is sticky.
  const auto codec = static_cast<VideoCodec>(parameters_.videoCodec);
  if (verdict == CallVerdict::kRefuse || !params || !hostIo_ ||
      !(configForms_ & VideoCodecBit(codec)) || !UsableSize(*stream_->codecpar) ||
      !IsPositive(stream_->time_base) || !IsPositive(StreamTimeBase(*params))) {
    return AVERROR(EINVAL);
  }
  BusyScope busy(&phase_, WriterPhase::kNew);

  AVDictionary* raw = nullptr;
  const bool applied = ApplyParameters(&raw);
  DictionaryPtr options(raw);
  // Both steps fail only when memory runs out.
  if (!applied || !staging_->Reserve(HeaderRoom(stream_->codecpar->extradata_size))) {
    return AVERROR(ENOMEM);
  }
  raw = options.release();
  const int status = avformat_write_header(formatContext_.get(), &raw);
  options.reset(raw);
  if (status < 0) return status;
  const int delivered = Deliver();
  staging_->Trim();
  if (delivered < 0) {
    busy.Leave(WriterPhase::kFailed);
    return delivered;
  }
  busy.Leave(WriterPhase::kOpen);
  const AVCodecParameters* par = stream_->codecpar;
  if (ConvertsStartCodes(codec, par->extradata, par->extradata_size)) {
    fragmentLimit_ = kLargestAnnexBFragmentBytes;
  }
  padFrames_ = codec == VideoCodec::kAv1;
  // FFmpeg set the stream's time base to the track's; it is the frame period again, as the mux
  // layer's own guesses count in it. Host timestamps count frames, or ticks of the timescale.
  stream_->time_base = StreamTimeBase(*params);
  if (parameters_.timescale) muxTimeBase_ = AVRational{1, static_cast<int>(parameters_.timescale)};
  hostTicks_ = parameters_.timescale != 0;
  frameDuration_ = av_rescale_q_rnd(1, stream_->time_base, muxTimeBase_, AV_ROUND_DOWN);
  toTicks_ = TickConverter(stream_->time_base);
  return 0;
}

void Mp4StreamWriter::WriteDataPacket(const Mp4MuxerPacket* packet) {
  Conclude(DataPacket(packet), kPacketError);
}

int Mp4StreamWriter::DataPacket(const Mp4MuxerPacket* packet) {
  if (Check(WriterCall::kWriteDataPacket) != CallVerdict::kRun || !packet || packet->size < 0 ||
      (!packet->data && packet->size != 0)) {
    return AVERROR(EINVAL);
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

  // FFmpeg's mp4 muxer drops an empty packet, but its mux layer would still take the
  // timestamps and could then let a lower dts through to a muxer abort at the next flush.
  if (packet->size == 0) return hostIo_->error < 0 ? hostIo_->error : 0;
  // FFmpeg cuts a fragment's samples short at its buffer's limit and reports success: the
  // packet is refused before that, so the host can close the fragment and send it again.
  int64_t dts = AV_NOPTS_VALUE;
  if (pendingBytes_ + packet->size > fragmentLimit_ ||
      !MuxerCanTake(*packet, pkt, lastDts_, &dts)) {
    return AVERROR(EINVAL);
  }
  if (padFrames_ && !PadFrame(packet->data, packet->size)) return AVERROR(ENOMEM);
  const bool discontinuous =
      pendingSamples_ == 0 && lastDts_ != AV_NOPTS_VALUE && !StartsWhereTheLastFragmentEnded(dts);
  if (discontinuous && !MarkDiscontinuity(dts)) return AVERROR(EINVAL);
  lastDts_ = dts;

  BusyScope busy(&phase_, WriterPhase::kOpen);
  int status = av_write_frame(formatContext_.get(), &pkt);
  // A flag that the refused packet did not take must not move a later fragment.
  if (status < 0 && discontinuous)
    av_opt_set(formatContext_->priv_data, "movflags", "-frag_discont", 0);
  if (status >= 0) {
    pendingSamples_++;
    pendingBytes_ += packet->size;
  }
  if (status >= 0 && staging_->HasPending()) status = Deliver();
  if (status >= 0 && hostIo_->error < 0) status = hostIo_->error;
  return status < 0 ? status : 0;
}

bool Mp4StreamWriter::PadFrame(const uint8_t* data, int size) {
  av_fast_padded_malloc(&padded_, &paddedSize_, static_cast<size_t>(size));
  if (!padded_) return false;
  std::memcpy(padded_, data, size);
  // FFmpeg zeroes the padding of a new buffer only; a shorter frame leaves older bytes.
  std::memset(padded_ + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = padded_;
  return true;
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
  pkt.pts = pkt.dts = lastDts_ + 1;
  const int status = av_write_frame(formatContext_.get(), &pkt);
  pkt = real;
  if (status < 0) {
    av_opt_set(formatContext_->priv_data, "movflags", "-frag_discont", 0);
    return false;
  }
  return true;
}

int Mp4StreamWriter::CloseFragment() {
  if (Check(WriterCall::kCloseFragment) != CallVerdict::kRun) return lastError_ = AVERROR(EINVAL);
  int status;
  {
    BusyScope busy(&phase_, WriterPhase::kOpen);
    status = WriteFragment();
  }
  lastError_ = status < 0 ? status : 0;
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

void Mp4StreamWriter::EndWrite() { Conclude(Trailer(), kTrailerError); }

int Mp4StreamWriter::Trailer() {
  const CallVerdict verdict = Check(WriterCall::kEndWrite);
  if (verdict != CallVerdict::kRun) return verdict == CallVerdict::kRefuse ? AVERROR(EINVAL) : 0;
  BusyScope busy(&phase_, WriterPhase::kEnded);
  // FFmpeg's trailer writes the last pending fragment first, exactly as a close does: it is
  // written and checked as one, and the trailer then adds only the index. FFmpeg frees its
  // muxer state with the format context when the trailer does not run.
  const int fragment = WriteFragment();
  if (fragment < 0) return fragment;
  const int status = av_write_trailer(formatContext_.get());
  if (status < 0) return status;
  const int delivered = Deliver();
  if (delivered < 0) return delivered;
  trailerWritten_ = true;
  return 0;
}

}  // namespace fragmux
