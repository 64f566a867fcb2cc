// The stream writer: drives FFmpeg's MP4 muxer for one H.264 track, one audio track, or
// both. Internal.
#ifndef FRAGMUX_SRC_MUX_STREAM_WRITER_H
#define FRAGMUX_SRC_MUX_STREAM_WRITER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "fragmux.h"
#include "mux/audio_config.h"
#include "mux/staging_io.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace fragmux {

struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;

struct DictionaryDeleter {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;

struct CodecParametersDeleter {
  void operator()(AVCodecParameters* par) const { avcodec_parameters_free(&par); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// The muxer's option value for its fragmented mode; parameters add to it.
inline constexpr char kMovFlags[] = "frag_custom+default_base_moof+empty_moov";
// Packet timestamps go to FFmpeg in ticks of 1/kMuxTimescale s, and the track is declared in
// the same timescale so that they are read as meant, at every frame rate.
inline constexpr int kMuxTimescale = 12800;
// The most bytes of packets one fragment may hold with an avcC configuration: FFmpeg's buffer
// for a fragment's samples holds INT_MAX bytes, the last 64 of them its padding.
inline constexpr int64_t kLargestFragmentBytes = INT32_MAX - 64;
// With an Annex B configuration: FFmpeg converts the packets to length prefixes as it takes
// them, and every 3-byte start code becomes a 4-byte length (an empty NAL unit between two start
// codes too), so a packet of n bytes can take up to n + n / 3.
inline constexpr int64_t kLargestAnnexBFragmentBytes = (kLargestFragmentBytes * 3 + 2) / 4;
static_assert(kLargestAnnexBFragmentBytes + kLargestAnnexBFragmentBytes / 3 <=
                      kLargestFragmentBytes &&
                  kLargestAnnexBFragmentBytes + 1 + (kLargestAnnexBFragmentBytes + 1) / 3 >
                      kLargestFragmentBytes,
              "the largest Annex B input whose conversion fits");

// A host timestamp in units of `timeBase`, as ticks of 1/kMuxTimescale s: nearest tick, halves
// away from zero; INT64_MIN (AV_NOPTS_VALUE) and INT64_MAX pass unchanged.
int64_t ToMuxTicks(int64_t value, AVRational timeBase);

// Converts host timestamps in units of a frame period to ticks exactly as ToMuxTicks() does,
// without its cost on every packet: one multiplication where a frame is a whole number of ticks
// (at 25 fps, 512 ticks of 1/12800 s), else one multiplication and one division, as long as the
// product fits in 64 bits; ToMuxTicks() itself beyond that.
class TickConverter {
 public:
  TickConverter() = default;
  explicit TickConverter(AVRational timeBase);
  int64_t operator()(int64_t value) const {
    if (value > exactUnits_ || value < -exactUnits_) return ToMuxTicks(value, timeBase_);
    if (divisor_ == 1) return value * multiplier_;
    // Nearest, halves away from zero.
    const int64_t ticks = Divide((value >= 0 ? value : -value) * multiplier_ + half_);
    return value >= 0 ? ticks : -ticks;
  }

 private:
  // n / divisor_ for 0 <= n < 2^63 by one multiplication with its reciprocal (Granlund and
  // Montgomery's invariant divisor): a division instruction takes tens of cycles, on every
  // packet.
  int64_t Divide(int64_t n) const {
    const auto high = static_cast<uint64_t>(static_cast<unsigned __int128>(n) * reciprocal_ >> 64);
    return static_cast<int64_t>(high >> shift_);
  }

  AVRational timeBase_{1, kMuxTimescale};
  int64_t multiplier_ = 1;
  int64_t divisor_ = 1;
  int64_t half_ = 0;
  int64_t exactUnits_ = -1;  // no value is converted here: ToMuxTicks() for all
  uint64_t reciprocal_ = 0;  // ceil(2^(63 + l) / divisor_), l = ceil(log2(divisor_))
  int shift_ = 0;            // l - 1
};

// What the host chose with Mp4MuxerSetParameter(); the defaults are the 1.0 behaviour.
struct WriterParameters {
  int64_t timescale = 0;  // 0: timestamps count frames, in a 12800 track timescale
  int64_t sarNum = 0;
  int64_t sarDen = 0;
  int64_t rotation = 0;      // degrees clockwise
  int64_t index = 1;         // 0: no mfra and no index kept
  int64_t zeroStart = 0;     // 1: signed composition offsets
  int64_t messages = 1;      // 0: failures print nothing
  int64_t videoCodec = 27;   // an AVCodecID: H.264, HEVC or AV1
  int64_t video = 1;         // 0: no video track
  int64_t videoBitrate = 0;  // bit/s for the btrt box; 0: none
  int64_t audioBitrate = 0;
  int64_t startOffset = 0;  // ticks of the first track's timescale added to every decode time
};

// One track's timestamps as the writer checks and places them. Ticks are those of the track
// timescale, as the host gave them (before the shift).
struct TrackState {
  AVStream* stream = nullptr;
  AVRational tickBase{1, 1};
  int64_t firstDts = AV_NOPTS_VALUE;
  int64_t lastDts = AV_NOPTS_VALUE;
  // How long the last accepted frame lasts if it ends a fragment: where the next one starts.
  int64_t lastDuration = 0;
  // Added to every timestamp FFmpeg gets, once the zero is known (with the shared timeline, or
  // with FRAGMUX_PARAM_ZERO_START 1: minus the first dts, as FFmpeg's index would keep it).
  int64_t shift = 0;
  // The first frame's pts - dts in ticks.
  int64_t firstOffset = 0;
};

// The phases of one stream. Every call checks the phase in Check(), and nowhere else.
enum class WriterPhase {
  kNew,     // no header yet: parameters may change, the header may be tried (again)
  kFailed,  // FFmpeg's header step ran but its output did not reach the host: nothing more
  kOpen,    // header delivered: packets and fragments
  kEnded,   // the trailer was tried (FFmpeg freed its muxer state): nothing more
  kBusy,    // a call is running, and the host's callback may call in: no other call, no release
};

// The calls whose legality depends on the phase.
enum class WriterCall {
  kSetParameter,
  kWriteHeader,
  kWriteDataPacket,
  kAddAudioTrack,
  kWriteAudioPacket,
  kCloseFragment,
  kEndWrite,
  kRelease
};

// What a call does in the present phase: its work, nothing at all, or its failure report.
enum class CallVerdict { kRun, kIgnore, kRefuse };

class Mp4StreamWriter {
 public:
  // Builds the format context and its stream from params. Null when FFmpeg cannot supply the
  // "mp4" format, the context or the stream, or memory runs out.
  static std::unique_ptr<Mp4StreamWriter> Create(const Mp4MuxerParams& params);
  // The format context goes first: its pb is the staging context.
  ~Mp4StreamWriter() {
    formatContext_.reset();
    av_freep(&padded_);
    av_freep(&keptData_);
  }
  Mp4StreamWriter(const Mp4StreamWriter&) = delete;
  Mp4StreamWriter& operator=(const Mp4StreamWriter&) = delete;

  // The host's IO context, borrowed: every byte of the stream leaves through it.
  void AttachIo(AVIOContext* io);
  // 0, or AVERROR(EINVAL) for an unknown parameter, a value out of range or a call after the
  // header; nothing changes then.
  int SetParameter(int32_t parameter, int64_t value);
  // 0, or AVERROR(EINVAL) (a refused record, a second track, a call after the header) or
  // AVERROR(ENOMEM); nothing changes on failure.
  int AddAudioTrack(const Mp4MuxerAudioParams* params);
  // The three calls without a result print their message on failure (unless the host turned
  // messages off); every call leaves what it came to in lastError().
  void WriteHeader(const Mp4MuxerParams* params);
  void WriteDataPacket(const Mp4MuxerPacket* packet);
  void WriteAudioPacket(const Mp4MuxerPacket* packet);
  int CloseFragment();
  // Ends the fragment with its last video frame lasting until nextDts (host units).
  int CloseFragmentAt(int64_t nextDts);
  void EndWrite();
  // A release refused from inside the write callback.
  void RefuseRelease() { lastError_ = AVERROR(EINVAL); }

  // 0, or the negative code of the most recent call's failure.
  int lastError() const { return lastError_; }

  WriterPhase phase() const { return phase_; }
  CallVerdict Check(WriterCall call) const;
  bool headerWritten() const {
    return phase_ == WriterPhase::kOpen || phase_ == WriterPhase::kEnded;
  }
  bool trailerWritten() const { return trailerWritten_; }
  const WriterParameters& parameters() const { return parameters_; }
  // The video stream (null in an audio-only muxer once the header laid out its streams).
  const AVStream* stream() const { return video_.stream; }
  const AVStream* audioStream() const { return audio_.stream; }
  const AVFormatContext* formatContext() const { return formatContext_.get(); }

 private:
  Mp4StreamWriter() = default;
  // Whether the header's checks of the creation record and the tracks pass.
  bool HeaderAllowed(const Mp4MuxerParams* params) const;
  // Gives the format context the streams the header declares: the video (unless
  // FRAGMUX_PARAM_VIDEO is 0), then the audio track. False when memory runs out.
  bool LayOutStreams();
  bool RebuildContext(bool withVideo);
  // Keeps a copy of the video stream's parameters, once: a fresh context is made from it.
  bool KeepVideoParameters();
  // FFmpeg's header step and the delivery of its output: 0 or a negative code, and the phase
  // the header leaves in *after (kNew when nothing reached the host: another attempt may come).
  int RunHeaderStep(WriterPhase* after);
  // Applies the parameters to the streams and the muxer options, before FFmpeg's header step.
  bool ApplyParameters(AVDictionary** options);
  bool ApplyVideoParameters();
  // From the header on: the unit of the video's timestamps and its frame period.
  void StartVideo(const Mp4MuxerParams& params);
  int audioIndex() const { return audio_.stream ? audio_.stream->index : -1; }
  // Records a frame FFmpeg took (or the writer holds) as the track's latest.
  void Took(TrackState* track, int64_t dts);
  // The checks and the placement both tracks share, for the packet in packet_, complete with
  // its timestamps in ticks (before the shift) and its duration: 0 or a negative code.
  int TrackPacket(TrackState* track, const Mp4MuxerPacket& in);
  // Hands packet_ (timestamps shifted) to FFmpeg for `track`: 0 or a negative code.
  int Submit(TrackState* track, int64_t dts);
  // TrackPacket()'s part before the zero is known: holds the frame, and releases the held ones
  // once every track has its first.
  int HoldForTheZero(TrackState* track, int64_t dts);
  // A packet call's end: passes on what FFmpeg wrote, and the host context's error.
  int PacketDelivered(int status);
  // Whether a video packet is in the configuration's form, by its framing alone.
  bool FramedAsConfigured(const uint8_t* data, int32_t size) const;
  // Whether a fragment's first packet at `dts` starts within a tick after where the previous
  // fragment's durations end; FFmpeg then starts it there, as always.
  bool StartsWhereTheLastFragmentEnded(const TrackState& track, int64_t dts) const;
  // Makes the fragment that `dts` opens start at it (FFmpeg's frag_discont, for that fragment
  // only). False, with nothing changed, when FFmpeg cannot be told.
  bool MarkDiscontinuity(const TrackState& track, int64_t dts);
  // With the shared timeline: frames are held until the zero is known (every track has its
  // first frame, or a fragment ends), then go to FFmpeg in the order given.
  bool Hold(const AVPacket& pkt);
  int ReleaseHeld();
  // Each track's shift (video, audio) for the zero the tracks' first dts give, with `first` as
  // `track`'s first if it has none yet; false when no track has one.
  bool ZeroShifts(const TrackState& track, int64_t first, int64_t shifts[2]) const;
  // Whether the packet in packet_, as `track`'s frame at `dts`, and every held frame stay in
  // range after the shifts it would give.
  bool HeldFit(const TrackState& track, int64_t dts) const;
  // The work of the three calls without a result: 0, or the negative code of the failure.
  int Header(const Mp4MuxerParams* params);
  int DataPacket(const Mp4MuxerPacket* packet);
  int AudioPacket(const Mp4MuxerPacket* packet);
  int Trailer();
  // Records a call's result; a failure prints `message` unless messages are off.
  void Conclude(int status, const char* message);
  // The newest video frame is kept back (copied) until the next one or the close, so that a
  // close at a given next dts can still set how long it lasts: FFmpeg takes a sample's
  // duration with the sample. Only once the host closed at a given dts: a host that never does
  // (a 1.1 host) pays no copy, and its frames reach FFmpeg in the calls that give them.
  bool KeepBack(int64_t dts);
  // Hands the kept frame to FFmpeg with the duration it has (a close at a given dts sets it):
  // 0 when none was kept, else what Submit() came to; the frame is not kept any more.
  int HandOnKeptFrame();
  // The last video frame not yet with FFmpeg (kept back, or held for the zero), or null.
  AVPacket* LastPendingVideoFrame();
  // Copies a frame into padded_ and points the packet there. False when memory runs out.
  bool PadFrame(const uint8_t* data, int size);
  // Passes the staged output on: 0 when all of it reached the host without an error, else the
  // negative code of the failure.
  int Deliver();
  // Writes the pending frames as one fragment and passes it on whole: 1, or a negative code.
  int WriteFragment();

  CodecParametersPtr audioParameters_;
  // The video stream's parameters while an audio-only layout is tried, for a retry with video.
  CodecParametersPtr videoParameters_;
  FormatContextPtr formatContext_;
  // One frame period in ticks, rounded down so that no sample overshoots the next one.
  int64_t frameDuration_ = 0;
  // Frames given since the last fragment, to size the staging buffer for the next moof.
  int64_t pendingSamples_ = 0;
  int64_t pendingBytes_ = 0;
  int64_t pendingVideo_ = 0;  // of them video frames
  // The most bytes of packets one fragment may hold, so that FFmpeg can hold all of them.
  int64_t fragmentLimit_ = kLargestFragmentBytes;
  AVIOContext* hostIo_ = nullptr;
  std::unique_ptr<StagingIo> staging_;
  // The packet each frame goes to FFmpeg in, made once: it only borrows the host's bytes (no
  // buffer, no side data), and FFmpeg never changes a packet it is given.
  PacketPtr packet_;
  // FFmpeg's AV1 parser reads frames in 32-bit steps, up to 3 bytes past their end: AV1 frames
  // go to FFmpeg from this copy, whose padding (AV_INPUT_BUFFER_PADDING_SIZE) is zero.
  uint8_t* padded_ = nullptr;
  // The frame kept back: its fields, with data pointing into keptData_, and its dts in ticks.
  uint8_t* keptData_ = nullptr;
  AVPacket kept_{};
  int64_t keptDts_ = 0;
  std::vector<PacketPtr> held_;
  // The audio track's frame lengths, from Mp4MuxerAddAudioTrack() on (its stream parameters
  // are in audioParameters_).
  AudioConfig audioConfig_;
  // Host timestamps in frames to ticks, from the header on.
  TickConverter toTicks_;
  TrackState video_;
  TrackState audio_;
  WriterParameters parameters_;
  WriterPhase phase_ = WriterPhase::kNew;
  int lastError_ = 0;
  // The codecs whose configuration form the creation record's bytes have (VideoConfigForms()).
  int configForms_ = 0;
  // From the header on, how video packets are framed (FramedAsConfigured()): the bytes of a NAL
  // unit's length prefix, kStartCodes, or 0 where the framing is not checked (AV1).
  static constexpr int kStartCodes = -1;
  int packetFraming_ = 0;
  unsigned int paddedSize_ = 0;  // of padded_
  unsigned int keptSize_ = 0;    // of keptData_
  AVRational muxTimeBase_{1, kMuxTimescale};
  AVRational videoTimeBase_{1, 1};
  // From the header on: the host's timestamps are ticks of the track timescale already
  // (FRAGMUX_PARAM_TIMESCALE), not frames.
  bool hostTicks_ = false;
  // Whether the trailer's output reached the host; the phase is kEnded either way.
  bool trailerWritten_ = false;
  bool hasAudio_ = false;
  // From the header on: the writer takes each track's zero off itself, adds the start offset,
  // and every fragment of a track starts at its first frame's dts; FFmpeg's own shift is off.
  // Set with an audio track, without video, or with a start offset; else FFmpeg's own shift.
  bool sharedTimeline_ = false;
  bool zeroKnown_ = false;
  // Set once a display matrix went into the stream's side data.
  bool matrixStored_ = false;
  bool padFrames_ = false;  // AV1: frames go to FFmpeg from padded_
  bool holdVideo_ = false;  // frames are kept back (see KeepBack())
  bool videoKept_ = false;
};

}  // namespace fragmux

#endif  // FRAGMUX_SRC_MUX_STREAM_WRITER_H
