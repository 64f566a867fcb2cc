#include "mux/stream_writer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <string>

#include "ffmpeg_compat.h"
#include "mux/init_segment.h"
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
constexpr char kAudioPacketError[] = "Writing audio frame error";
constexpr char kTrailerError[] = "Writing trailer error";

bool IsPositive(AVRational rate) { return rate.num > 0 && rate.den > 0; }

// FFmpeg's mp4 muxer refuses a picture size outside 1..65535 at every header attempt.
bool UsableSize(const AVCodecParameters& par) {
  return par.width >= 1 && par.width <= 65535 && par.height >= 1 && par.height <= 65535;
}

// A timestamp FFmpeg can compute with: unset, or converted without overflow (FFmpeg yields
// AV_NOPTS_VALUE then) to at most 2^62 ticks (11 million years) either way.
constexpr int64_t kTickLimit = int64_t{1} << 62;

bool UsableTicks(int64_t frames, int64_t ticks) {
  // One unsigned comparison for -2^62 .. 2^62, which AV_NOPTS_VALUE (INT64_MIN) lies outside.
  return frames == AV_NOPTS_VALUE ||
         static_cast<uint64_t>(ticks) + kTickLimit <= 2 * static_cast<uint64_t>(kTickLimit);
}

// Adds a track's shift to a timestamp FFmpeg gets; false when the result lies outside
// 0 .. 2^62, where FFmpeg's arithmetic and the tfdt hold it.
bool ShiftTicks(int64_t* ticks, int64_t shift) {
  if (*ticks == AV_NOPTS_VALUE) return true;
  // A sum that overflows 64 bits lies outside the range too.
  int64_t shifted;
  if (__builtin_add_overflow(*ticks, shift, &shifted) ||
      static_cast<uint64_t>(shifted) > static_cast<uint64_t>(kTickLimit)) {
    return false;
  }
  *ticks = shifted;
  return true;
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
[[gnu::always_inline]] inline bool MuxerCanTake(const Mp4MuxerPacket& in, const AVPacket& pkt,
                                                int64_t lastDts, int64_t stepLimit, int64_t* dts) {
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
    case FRAGMUX_PARAM_VIDEO:
    case FRAGMUX_PARAM_MESSAGES:
      return value == 0 || value == 1;
    case FRAGMUX_PARAM_START_OFFSET:
      return value >= 0 && value <= kTickLimit;
    default:
      return false;
  }
}

// The sample entry FFmpeg writes follows the codec id; HEVC gets hvc1 (parameter sets in the
// hvcC only), which Apple's players require, instead of FFmpeg's default hev1.
void DeclareCodec(AVCodecParameters* par, VideoCodec codec) {
  par->codec_id = ToCodecId(codec);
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
  if (divisor_ == 1) return;
  // With m * d in [2^(63 + l), 2^(63 + l) + 2^l], floor(m * n / 2^(63 + l)) = floor(n / d) for
  // every n below 2^63; m fits in 64 bits as d > 2^(l - 1).
  const int l = 64 - __builtin_clzll(static_cast<uint64_t>(divisor_ - 1));
  const unsigned __int128 power = static_cast<unsigned __int128>(1) << (63 + l);
  reciprocal_ = static_cast<uint64_t>((power + divisor_ - 1) / divisor_);
  shift_ = l - 1;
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
  writer->video_.stream = avformat_new_stream(context, codec);
  if (!writer->video_.stream) return nullptr;

  AVStream* stream = writer->video_.stream;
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
    case WriterCall::kAddAudioTrack:
      return phase_ == WriterPhase::kNew ? CallVerdict::kRun : CallVerdict::kRefuse;
    case WriterCall::kWriteHeader:
      if (phase_ == WriterPhase::kNew) return CallVerdict::kRun;
      return phase_ == WriterPhase::kOpen || phase_ == WriterPhase::kEnded ? CallVerdict::kIgnore
                                                                           : CallVerdict::kRefuse;
    case WriterCall::kWriteDataPacket:
    case WriterCall::kWriteAudioPacket:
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
    case FRAGMUX_PARAM_VIDEO:
      parameters_.video = value;
      break;
    case FRAGMUX_PARAM_AUDIO_BITRATE:
      parameters_.audioBitrate = value;
      break;
    case FRAGMUX_PARAM_START_OFFSET:
      parameters_.startOffset = value;
      break;
  }
  return lastError_ = 0;
}

int Mp4StreamWriter::AddAudioTrack(const Mp4MuxerAudioParams* params) {
  AudioConfig config;
  if (Check(WriterCall::kAddAudioTrack) != CallVerdict::kRun || !params || hasAudio_ ||
      !ReadAudioConfig(*params, &config)) {
    return lastError_ = AVERROR(EINVAL);
  }
  CodecParametersPtr par(avcodec_parameters_alloc());
  if (!par) return lastError_ = AVERROR(ENOMEM);
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = static_cast<AVCodecID>(config.codecId);
  par->sample_rate = config.sampleRate;
  av_channel_layout_default(&par->ch_layout, config.channels);
  // FFmpeg's muxer takes a fixed frame size from here; the other codecs' frames vary.
  if (config.codec == AudioCodec::kAac) par->frame_size = config.aacFrameTicks;
  par->bits_per_raw_sample = config.bitsPerSample;
  if (config.extradataSize > 0) {
    par->extradata = static_cast<uint8_t*>(
        av_mallocz(static_cast<size_t>(config.extradataSize) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return lastError_ = AVERROR(ENOMEM);
    std::memcpy(par->extradata, config.extradata, config.extradataSize);
    par->extradata_size = config.extradataSize;
  }
  config.extradata = nullptr;  // the host's bytes are not kept
  audioParameters_ = std::move(par);
  audioConfig_ = config;
  hasAudio_ = true;
  return lastError_ = 0;
}

bool Mp4StreamWriter::HeaderAllowed(const Mp4MuxerParams* params) const {
  if (!hostIo_) return false;
  // FFmpeg's signed offsets move the video's decode times by its first offset, away from the
  // timeline it shares with the audio track.
  if (parameters_.zeroStart && hasAudio_) return false;
  // Without video only the audio track is declared; the creation record is not read.
  if (parameters_.video == 0) return hasAudio_;
  const AVStream* video = video_.stream;
  const AVCodecParameters* par = video ? video->codecpar : videoParameters_.get();
  const AVRational timeBase = video ? video->time_base : videoTimeBase_;
  const int codec = VideoCodecBit(static_cast<VideoCodec>(parameters_.videoCodec));
  if (!params || !(configForms_ & codec) || !UsableSize(*par) || !IsPositive(timeBase) ||
      !IsPositive(StreamTimeBase(*params))) {
    return false;
  }
  // Every frame lasts one frame period, and FFmpeg refuses a duration of INT_MAX ticks or more.
  const int64_t timescale = parameters_.timescale ? parameters_.timescale : kMuxTimescale;
  const int64_t period = av_rescale_q_rnd(
      1, StreamTimeBase(*params), AVRational{1, static_cast<int>(timescale)}, AV_ROUND_DOWN);
  return period < INT_MAX;
}

bool Mp4StreamWriter::LayOutStreams() {
  const bool withVideo = parameters_.video != 0;
  if (withVideo != (video_.stream != nullptr) && !RebuildContext(withVideo)) return false;
  if (!hasAudio_) return true;
  if (!audio_.stream) {
    audio_.stream = avformat_new_stream(formatContext_.get(), nullptr);
    if (!audio_.stream) return false;
    audio_.stream->id = audio_.stream->index;
  }
  audio_.stream->time_base = AVRational{1, audioParameters_->sample_rate};
  return avcodec_parameters_copy(audio_.stream->codecpar, audioParameters_.get()) >= 0;
}

bool Mp4StreamWriter::KeepVideoParameters() {
  if (!video_.stream || videoParameters_) return true;
  CodecParametersPtr kept(avcodec_parameters_alloc());
  if (!kept || avcodec_parameters_copy(kept.get(), video_.stream->codecpar) < 0) return false;
  videoParameters_ = std::move(kept);
  videoTimeBase_ = video_.stream->time_base;
  return true;
}

bool Mp4StreamWriter::RebuildContext(bool withVideo) {
  // FFmpeg cannot take a stream out of a context: a new one gets the streams to declare, and
  // the video's parameters are kept for a retry that declares it again.
  if (!KeepVideoParameters()) return false;
  AVFormatContext* context = nullptr;
  if (avformat_alloc_output_context2(&context, formatContext_->oformat, nullptr, nullptr) < 0 ||
      !context) {
    return false;
  }
  FormatContextPtr fresh(context);
  AVStream* video = nullptr;
  if (withVideo) {
    video = avformat_new_stream(context, nullptr);
    if (!video || avcodec_parameters_copy(video->codecpar, videoParameters_.get()) < 0) {
      return false;
    }
    video->time_base = videoTimeBase_;
    video->duration = 0;
  }
  context->pb = formatContext_->pb;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  formatContext_ = std::move(fresh);
  video_.stream = video;
  audio_.stream = nullptr;
  return true;
}

bool Mp4StreamWriter::ApplyParameters(AVDictionary** options) {
  const WriterParameters& p = parameters_;
  std::string flags = kMovFlags;
  // FFmpeg keeps only the last fragments' index entries when it writes no mfra.
  if (p.index == 0) flags += "+skip_trailer";
  if (p.zeroStart == 1) flags += "+negative_cts_offsets";
  // The shared timeline: each track's first fragment starts at its first frame's dts, with
  // no edit list and no shift of FFmpeg's own (which moves a later track's first sample to 0).
  sharedTimeline_ = hasAudio_ || p.video == 0 || p.startOffset != 0;
  if (sharedTimeline_) flags += "+frag_discont";
  formatContext_->avoid_negative_ts =
      sharedTimeline_ ? AVFMT_AVOID_NEG_TS_DISABLED : AVFMT_AVOID_NEG_TS_AUTO;
  const std::string timescale = std::to_string(p.timescale ? p.timescale : kMuxTimescale);
  if (av_dict_set(options, "movflags", flags.c_str(), 0) < 0 ||
      av_dict_set(options, "video_track_timescale", timescale.c_str(), 0) < 0 ||
      (sharedTimeline_ && av_dict_set(options, "use_editlist", "0", 0) < 0)) {
    return false;
  }
  if (audio_.stream) {
    SetBitRate(audio_.stream->codecpar, p.audioBitrate);
    // FFmpeg 5.1 calls FLAC in MP4 experimental.
    if (audioConfig_.codec == AudioCodec::kFlac) {
      formatContext_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    }
  }
  return !video_.stream || ApplyVideoParameters();
}

bool Mp4StreamWriter::ApplyVideoParameters() {
  const WriterParameters& p = parameters_;
  AVStream* stream = video_.stream;
  // The pasp box comes from the codec parameters, the track header's display size from the
  // stream's own ratio.
  const AVRational sar = p.sarNum && p.sarDen
                             ? AVRational{static_cast<int>(p.sarNum), static_cast<int>(p.sarDen)}
                             : AVRational{0, 1};
  stream->codecpar->sample_aspect_ratio = sar;
  stream->sample_aspect_ratio = sar;
  DeclareCodec(stream->codecpar, static_cast<VideoCodec>(p.videoCodec));
  SetBitRate(stream->codecpar, p.videoBitrate);
  // Without side data FFmpeg writes the identity matrix; once a matrix was stored (a refused
  // header with a rotation before), 0 stores the identity again.
  if (p.rotation != 0 || matrixStored_) {
    int32_t matrix[9];
    RotationMatrix(p.rotation, TrackWidth(stream->codecpar->width, sar), stream->codecpar->height,
                   matrix);
    if (!SetDisplayMatrix(stream, matrix)) return false;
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
  if (verdict == CallVerdict::kRefuse || !HeaderAllowed(params)) return AVERROR(EINVAL);
  BusyScope busy(&phase_, WriterPhase::kNew);
  // The video's parameters as the creation record gave them, for a fresh context.
  if (!KeepVideoParameters() || !LayOutStreams()) return AVERROR(ENOMEM);
  WriterPhase after = WriterPhase::kNew;
  const int status = RunHeaderStep(&after);
  busy.Leave(after);
  if (status < 0) return status;
  videoParameters_.reset();  // no other layout follows
  if (video_.stream) StartVideo(*params);
  // FFmpeg declared the audio track in the sample rate: timestamps are taken as they come.
  if (audio_.stream) audio_.tickBase = AVRational{1, audioConfig_.sampleRate};
  zeroKnown_ = !sharedTimeline_;
  return 0;
}

int Mp4StreamWriter::RunHeaderStep(WriterPhase* after) {
  AVDictionary* raw = nullptr;
  const bool applied = ApplyParameters(&raw);
  DictionaryPtr options(raw);
  // Both steps fail only when memory runs out.
  const int configurationBytes = (video_.stream ? video_.stream->codecpar->extradata_size : 0) +
                                 (audio_.stream ? audio_.stream->codecpar->extradata_size : 0);
  const int64_t room = HeaderRoom(configurationBytes);
  if (!applied || !staging_->Reserve(room)) return AVERROR(ENOMEM);
  OutputCopy copy(room);
  if (!copy.ok()) return AVERROR(ENOMEM);
  staging_->Capture(&copy);
  raw = options.release();
  const int status = avformat_write_header(formatContext_.get(), &raw);
  options.reset(raw);
  if (status < 0) {
    staging_->Capture(nullptr);
    // FFmpeg's failed step can leave its context half made (or changed): what it left in the
    // staging buffer never reaches the host, and a fresh context makes the next attempt a first
    // one. Bytes the host already has make the header written.
    if (!staging_->DropPending() || !RebuildContext(video_.stream != nullptr)) {
      *after = WriterPhase::kFailed;
    }
    return status;
  }
  const int delivered = Deliver();
  staging_->Capture(nullptr);
  staging_->Trim();
  *after = WriterPhase::kFailed;
  if (delivered < 0) return delivered;
  // FFmpeg drops its options when memory runs out as it copies them, and then reports success
  // for a header of another kind (no fragments, or its own timescale).
  const int64_t timescale = !video_.stream          ? audioConfig_.sampleRate
                            : parameters_.timescale ? parameters_.timescale
                                                    : kMuxTimescale;
  if (!IsFragmentedInitSegment(copy.bytes(), copy.size(), timescale)) return AVERROR(EINVAL);
  *after = WriterPhase::kOpen;
  return 0;
}

void Mp4StreamWriter::StartVideo(const Mp4MuxerParams& params) {
  AVStream* stream = video_.stream;
  // FFmpeg set the stream's time base to the track's; it is the frame period again, as the mux
  // layer's own guesses count in it. Host timestamps count frames, or ticks of the timescale.
  stream->time_base = StreamTimeBase(params);
  if (parameters_.timescale) muxTimeBase_ = AVRational{1, static_cast<int>(parameters_.timescale)};
  hostTicks_ = parameters_.timescale != 0;
  frameDuration_ = av_rescale_q_rnd(1, stream->time_base, muxTimeBase_, AV_ROUND_DOWN);
  toTicks_ = TickConverter(stream->time_base);
  video_.tickBase = muxTimeBase_;
  const auto codec = static_cast<VideoCodec>(parameters_.videoCodec);
  const uint8_t* config = stream->codecpar->extradata;
  if (ConvertsStartCodes(codec, config, stream->codecpar->extradata_size)) {
    fragmentLimit_ = kLargestAnnexBFragmentBytes;
    packetFraming_ = kStartCodes;
  } else if (codec != VideoCodec::kAv1) {
    // lengthSizeMinusOne of the avcC (byte 4) or the hvcC (byte 21), which the header checked.
    packetFraming_ = (config[codec == VideoCodec::kH264 ? 4 : 21] & 3) + 1;
  }
  padFrames_ = codec == VideoCodec::kAv1;
}

void Mp4StreamWriter::WriteDataPacket(const Mp4MuxerPacket* packet) {
  Conclude(DataPacket(packet), kPacketError);
}

// FFmpeg takes any bytes: packets with no start code (Annex B) convert to no bytes at all and
// come back as empty samples in a later fragment, which break the stream after a few thousand,
// and packets in the other form give output that decoders cannot read. Inline: it runs for every
// packet.
inline bool Mp4StreamWriter::FramedAsConfigured(const uint8_t* data, int32_t size) const {
  if (packetFraming_ == kStartCodes) {
    // A start code with a byte after it: FFmpeg converts that to at least one NAL unit.
    const bool three = size > 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
    const bool four = size > 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
    return three || four;
  }
  int64_t at = 0;
  if (packetFraming_ == 4) {  // nearly every stream: one load per NAL unit
    while (at + 4 <= size) {
      const uint8_t* p = data + at;
      at += 4 + int64_t{uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]};
    }
    return at == size;
  }
  while (at + packetFraming_ <= size) {
    uint32_t length = 0;
    for (int i = 0; i < packetFraming_; ++i) length = length << 8 | data[at + i];
    at += packetFraming_ + int64_t{length};
  }
  return at == size;
}

// Inlined into its one caller, as AudioPacket() is: one call less on every packet.
[[gnu::always_inline]] inline int Mp4StreamWriter::DataPacket(const Mp4MuxerPacket* packet) {
  if (Check(WriterCall::kWriteDataPacket) != CallVerdict::kRun || !video_.stream) {
    return AVERROR(EINVAL);
  }
  // The frame kept back lasts until this one: it goes to FFmpeg before this one is checked.
  if (videoKept_) {
    const int previous = HandOnKeptFrame();
    if (previous < 0) return previous;
  }
  if (!packet) return AVERROR(EINVAL);
  // Read once: the host's record might otherwise be read again after each store below.
  const Mp4MuxerPacket in = *packet;
  if (in.size < 0 || (!in.data && in.size != 0)) return AVERROR(EINVAL);
  // The packet borrows the host's bytes; FFmpeg copies them into the pending fragment. Every
  // field set here is set for each frame; the others keep their defaults.
  AVPacket& pkt = *packet_;
  pkt.data = const_cast<uint8_t*>(in.data);
  pkt.size = in.size;
  pkt.flags = in.isKeyFrame == 1 ? AV_PKT_FLAG_KEY : 0;
  pkt.dts = hostTicks_ ? in.dts : toTicks_(in.dts);
  pkt.pts = in.pts == in.dts ? pkt.dts : hostTicks_ ? in.pts : toTicks_(in.pts);
  // The last sample of a fragment keeps this duration, and the next fragment starts where it
  // ends; 0 would make FFmpeg guess one tick.
  pkt.duration = frameDuration_;
  pkt.stream_index = video_.stream->index;
  if (in.size > 0 && packetFraming_ != 0 && !FramedAsConfigured(in.data, in.size)) {
    return AVERROR(EINVAL);
  }
  return TrackPacket(&video_, in);
}

void Mp4StreamWriter::WriteAudioPacket(const Mp4MuxerPacket* packet) {
  Conclude(AudioPacket(packet), kAudioPacketError);
}

[[gnu::always_inline]] inline int Mp4StreamWriter::AudioPacket(const Mp4MuxerPacket* packet) {
  if (Check(WriterCall::kWriteAudioPacket) != CallVerdict::kRun || !audio_.stream || !packet) {
    return AVERROR(EINVAL);
  }
  const Mp4MuxerPacket in = *packet;  // read once, as for video
  if (in.size < 0 || (!in.data && in.size != 0)) return AVERROR(EINVAL);
  AVPacket& pkt = *packet_;
  pkt.data = const_cast<uint8_t*>(in.data);
  pkt.size = in.size;
  pkt.flags = AV_PKT_FLAG_KEY;  // every audio frame is a sync sample
  pkt.dts = in.dts;
  pkt.pts = in.pts;
  pkt.duration = AudioFrameTicks(audioConfig_, in.data, in.size);
  pkt.stream_index = audio_.stream->index;
  if (in.size > 0 && pkt.duration == 0) return AVERROR(EINVAL);  // not a frame
  return TrackPacket(&audio_, in);
}

// Inlined into both packet calls: a video-only host pays no call for the shared part.
[[gnu::always_inline]] inline int Mp4StreamWriter::TrackPacket(TrackState* track,
                                                               const Mp4MuxerPacket& in) {
  AVPacket& pkt = *packet_;
  // FFmpeg's mp4 muxer drops an empty packet, but its mux layer would still take the
  // timestamps and could then let a lower dts through to a muxer abort at the next flush.
  if (in.size == 0) return hostIo_->error < 0 ? hostIo_->error : 0;
  // FFmpeg cuts a fragment's samples short at its buffer's limit and reports success: the
  // packet is refused before that, so the host can close the fragment and send it again.
  // With signed composition offsets FFmpeg adds the first frame's offset to the dts of each
  // later frame of a fragment and checks the step again: where the two reach INT_MAX it aborts
  // the process on an assertion (with an offset of 1 it moves the frames and drops their pts).
  const int64_t stepLimit =
      parameters_.zeroStart == 1 && pendingSamples_ > 0 ? INT_MAX - track->firstOffset : INT_MAX;
  int64_t dts = AV_NOPTS_VALUE;
  // A video frame kept back counts too (an audio packet may come while one is).
  if (pendingBytes_ + in.size + (videoKept_ ? kept_.size : 0) > fragmentLimit_ ||
      !MuxerCanTake(in, pkt, track->lastDts, stepLimit, &dts)) {
    return AVERROR(EINVAL);
  }
  if (sharedTimeline_) {
    // Both set, so that FFmpeg guesses neither.
    pkt.dts = dts;
    if (pkt.pts == AV_NOPTS_VALUE) pkt.pts = dts;
  }
  if (!zeroKnown_) return HoldForTheZero(track, dts);
  // A frame kept back is copied into a padded buffer anyway.
  const bool keepBack = track == &video_ && holdVideo_;
  if (track == &video_ && padFrames_ && !keepBack && !PadFrame(in.data, in.size)) {
    return AVERROR(ENOMEM);
  }
  BusyScope busy(&phase_, WriterPhase::kOpen);
  const int status = keepBack ? (KeepBack(dts) ? 0 : AVERROR(ENOMEM)) : Submit(track, dts);
  return PacketDelivered(status);
}

// Out of the packet path's line: only the first frames of a shared timeline come here.
[[gnu::noinline]] int Mp4StreamWriter::HoldForTheZero(TrackState* track, int64_t dts) {
  if (!HeldFit(*track, dts)) return AVERROR(EINVAL);
  if (!Hold(*packet_)) return AVERROR(ENOMEM);
  BusyScope busy(&phase_, WriterPhase::kOpen);
  Took(track, dts);
  const bool allStarted = (!video_.stream || video_.firstDts != AV_NOPTS_VALUE) &&
                          (!audio_.stream || audio_.firstDts != AV_NOPTS_VALUE);
  return PacketDelivered(allStarted ? ReleaseHeld() : 0);
}

[[gnu::always_inline]] inline int Mp4StreamWriter::PacketDelivered(int status) {
  if (status >= 0 && staging_->HasPending()) status = Deliver();
  if (status >= 0 && hostIo_->error < 0) status = hostIo_->error;
  return status < 0 ? status : 0;
}

[[gnu::noinline]] bool Mp4StreamWriter::PadFrame(const uint8_t* data, int size) {
  av_fast_padded_malloc(&padded_, &paddedSize_, static_cast<size_t>(size));
  if (!padded_) return false;
  std::memcpy(padded_, data, size);
  // FFmpeg zeroes the padding of a new buffer only; a shorter frame leaves older bytes.
  std::memset(padded_ + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = padded_;
  return true;
}

[[gnu::always_inline]] inline void Mp4StreamWriter::Took(TrackState* track, int64_t dts) {
  const AVPacket& pkt = *packet_;
  if (track->firstDts == AV_NOPTS_VALUE) {
    track->firstDts = dts;
    track->firstOffset =
        pkt.pts != AV_NOPTS_VALUE && pkt.dts != AV_NOPTS_VALUE ? pkt.pts - pkt.dts : 0;
  }
  track->lastDts = dts;
  track->lastDuration = packet_->duration;
  pendingSamples_++;
  pendingBytes_ += packet_->size;
  if (track == &video_) pendingVideo_++;
}

[[gnu::always_inline]] inline int Mp4StreamWriter::Submit(TrackState* track, int64_t dts) {
  AVPacket& pkt = *packet_;
  // With signed composition offsets FFmpeg's index keeps the host's own times, its fragments
  // count from the first dts: the writer takes that dts off itself.
  const bool shifted = sharedTimeline_ || parameters_.zeroStart == 1;
  if (!sharedTimeline_ && shifted && track->firstDts == AV_NOPTS_VALUE) track->shift = -dts;
  if (shifted && (!ShiftTicks(&pkt.dts, track->shift) || !ShiftTicks(&pkt.pts, track->shift))) {
    return AVERROR(EINVAL);
  }
  // With the shared timeline every fragment of a track starts at its first frame's dts.
  const bool discontinuous =
      pendingSamples_ == 0 && (sharedTimeline_ || (track->lastDts != AV_NOPTS_VALUE &&
                                                   !StartsWhereTheLastFragmentEnded(*track, dts)));
  if (discontinuous && !MarkDiscontinuity(*track, dts)) return AVERROR(EINVAL);
  const int status = av_write_frame(formatContext_.get(), &pkt);
  // A flag that the refused packet did not take must not move a later fragment.
  if (status < 0 && discontinuous) {
    av_opt_set(formatContext_->priv_data, "movflags", "-frag_discont", 0);
  }
  if (status >= 0) Took(track, dts);
  return status;
}

bool Mp4StreamWriter::Hold(const AVPacket& pkt) {
  PacketPtr copy(av_packet_alloc());
  if (!copy || av_new_packet(copy.get(), pkt.size) < 0) return false;
  std::memcpy(copy->data, pkt.data, pkt.size);
  copy->pts = pkt.pts;
  copy->dts = pkt.dts;
  copy->duration = pkt.duration;
  copy->flags = pkt.flags;
  copy->stream_index = pkt.stream_index;
  try {
    held_.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool Mp4StreamWriter::ZeroShifts(const TrackState& track, int64_t first, int64_t shifts[2]) const {
  // The zero is the earlier of the tracks' first dts (`first` stands for the first of `track`
  // when it has none yet); the other track's is the same instant in its own ticks, rounded
  // down, so that none of its frames comes before it. The start offset counts in the first
  // track's ticks (the video's when there is one).
  const TrackState* tracks[2] = {&video_, &audio_};
  const TrackState* earliest = nullptr;
  int64_t earliestDts = 0;
  for (const TrackState* t : tracks) {
    const int64_t dts = t == &track && t->firstDts == AV_NOPTS_VALUE ? first : t->firstDts;
    if (t->stream && dts != AV_NOPTS_VALUE &&
        (!earliest || av_compare_ts(dts, t->tickBase, earliestDts, earliest->tickBase) < 0)) {
      earliest = t;
      earliestDts = dts;
    }
  }
  if (!earliest) return false;
  const TrackState& offsetTrack = video_.stream ? video_ : audio_;
  const auto down = [](int64_t value, AVRational from, AVRational to) {
    return av_rescale_q_rnd(value, from, to, AV_ROUND_DOWN);
  };
  for (int i = 0; i < 2; ++i) {
    const TrackState* t = tracks[i];
    const int64_t zero = down(earliestDts, earliest->tickBase, t->tickBase);
    const int64_t offset = down(parameters_.startOffset, offsetTrack.tickBase, t->tickBase);
    const __int128 shift = static_cast<__int128>(offset) - zero;
    // Beyond it no timestamp shifts into 0 .. 2^62.
    shifts[i] = shift > INT64_MAX ? INT64_MAX : static_cast<int64_t>(shift);
  }
  return true;
}

bool Mp4StreamWriter::HeldFit(const TrackState& track, int64_t dts) const {
  // A frame whose first dts would move the zero so far that a held frame (or this one) left
  // 0 .. 2^62 after the shift is refused here, rather than failing the fragment that writes it.
  int64_t shifts[2];
  if (!ZeroShifts(track, dts, shifts)) return true;
  const auto fits = [&](const AVPacket& p, int64_t shift) {
    int64_t d = p.dts, t = p.pts;
    return ShiftTicks(&d, shift) && ShiftTicks(&t, shift);
  };
  if (!fits(*packet_, shifts[&track == &audio_])) return false;
  for (const PacketPtr& held : held_) {
    if (!fits(*held, shifts[held->stream_index == audioIndex()])) return false;
  }
  return true;
}

int Mp4StreamWriter::ReleaseHeld() {
  int64_t shifts[2];
  if (!ZeroShifts(video_, AV_NOPTS_VALUE, shifts)) return 0;
  video_.shift = shifts[0];
  audio_.shift = shifts[1];
  zeroKnown_ = true;
  int status = 0;
  for (PacketPtr& held : held_) {
    const TrackState& t = held->stream_index == audioIndex() ? audio_ : video_;
    if (status >= 0 && (!ShiftTicks(&held->dts, t.shift) || !ShiftTicks(&held->pts, t.shift))) {
      status = AVERROR(EINVAL);
    }
    if (status >= 0) status = av_write_frame(formatContext_.get(), held.get());
  }
  held_.clear();
  return status;
}

bool Mp4StreamWriter::StartsWhereTheLastFragmentEnded(const TrackState& track, int64_t dts) const {
  // FFmpeg guesses one tick for a packet duration of 0.
  const int64_t end = track.lastDts + (track.lastDuration > 0 ? track.lastDuration : 1);
  // In frame units a start one tick late is the rounding of the period (1.0 hosts' bytes);
  // the host's own ticks are exact, so there only the end itself is a follow-on.
  return dts >= end && dts <= end + (hostTicks_ ? 0 : 1);
}

bool Mp4StreamWriter::MarkDiscontinuity(const TrackState& track, int64_t dts) {
  // FFmpeg checks a packet against the previous fragment's end before it passes the flag on to
  // the tracks, so for an earlier start an empty packet between the two dts passes it on
  // first. FFmpeg drops the empty packet, after logging that it lies before the end. A track's
  // first frame has no end to check against.
  const bool started = track.lastDts != AV_NOPTS_VALUE;
  const int64_t end = track.lastDts + (track.lastDuration > 0 ? track.lastDuration : 1);
  if (started && dts < end && dts - track.lastDts < 2) return false;
  if (av_opt_set(formatContext_->priv_data, "movflags", "+frag_discont", 0) < 0) return false;
  if (!started || dts >= end) return true;
  AVPacket& pkt = *packet_;
  const AVPacket real = pkt;
  pkt.data = nullptr;
  pkt.size = 0;
  pkt.flags = 0;
  pkt.pts = pkt.dts = track.lastDts + 1 + track.shift;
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
  // A frame kept back, and the frames held for the zero, go to FFmpeg first.
  const int kept = HandOnKeptFrame();
  if (kept < 0) return kept;
  if (!zeroKnown_) {
    const int released = ReleaseHeld();
    if (released < 0) return released;
  }
  // Refused before FFmpeg runs: the pending frames stay for a later close.
  if (!staging_->Reserve(FragmentRoom(pendingSamples_))) return AVERROR(ENOMEM);
  if (pendingSamples_ > 0) staging_->BeginFragment(pendingBytes_ >= kPassThroughBytes);
  const int status = av_write_frame(formatContext_.get(), nullptr);
  if (pendingSamples_ > 0) staging_->EndFragment();
  pendingSamples_ = 0;
  pendingVideo_ = 0;
  pendingBytes_ = 0;
  if (status < 0) return status;
  const int delivered = staging_->Finish();
  return delivered < 0 ? delivered : status;
}

int Mp4StreamWriter::CloseFragmentAt(int64_t nextDts) {
  if (Check(WriterCall::kCloseFragment) != CallVerdict::kRun) return lastError_ = AVERROR(EINVAL);
  AVPacket* last = LastPendingVideoFrame();
  if (last || pendingVideo_ > 0) {
    const int64_t lastDts = videoKept_ ? keptDts_ : video_.lastDts;
    const int64_t next = hostTicks_ ? nextDts : toTicks_(nextDts);
    // The frame lasts next - lastDts ticks, which FFmpeg takes below INT_MAX only.
    if (next == AV_NOPTS_VALUE || next <= lastDts || next >= lastDts + INT_MAX) {
      return lastError_ = AVERROR(EINVAL);
    }
    // A frame FFmpeg has already keeps its duration (see the header).
    if (last) last->duration = next - lastDts;
    if (last && !videoKept_) video_.lastDuration = last->duration;  // held for the zero
  }
  holdVideo_ = true;
  int status;
  {
    BusyScope busy(&phase_, WriterPhase::kOpen);
    status = WriteFragment();
  }
  lastError_ = status < 0 ? status : 0;
  return status;
}

AVPacket* Mp4StreamWriter::LastPendingVideoFrame() {
  if (videoKept_) return &kept_;
  if (zeroKnown_ || !video_.stream) return nullptr;
  for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
    if ((*held)->stream_index == video_.stream->index) return held->get();
  }
  return nullptr;
}

[[gnu::noinline]] bool Mp4StreamWriter::KeepBack(int64_t dts) {
  av_fast_padded_malloc(&keptData_, &keptSize_, static_cast<size_t>(packet_->size));
  if (!keptData_) return false;
  std::memcpy(keptData_, packet_->data, packet_->size);
  std::memset(keptData_ + packet_->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  kept_ = *packet_;
  kept_.data = keptData_;
  keptDts_ = dts;
  videoKept_ = true;
  return true;
}

int Mp4StreamWriter::HandOnKeptFrame() {
  if (!videoKept_) return 0;
  videoKept_ = false;
  AVPacket& pkt = *packet_;
  const AVPacket current = pkt;
  pkt = kept_;
  const int status = Submit(&video_, keptDts_);
  pkt = current;
  return status;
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
