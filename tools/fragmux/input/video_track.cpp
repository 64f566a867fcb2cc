#include "input/video_track.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
}

#include "ffmpeg_error.h"
#include "input/ffmpeg_versions.h"
#include "input/input_name.h"
#include "input/new_parameter_sets.h"
#include "tracks/codec_string.h"
#include "tracks/nal_units.h"

namespace fragmux_cli {
namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;

// Degrees clockwise to turn the picture for display, from the stream's display matrix.
int RotationOf(const AVStream* stream) {
  const int32_t* matrix = StreamDisplayMatrix(stream);
  if (!matrix) return 0;
  // FFmpeg's angle turns counter-clockwise; the muxer takes degrees clockwise.
  const double angle = av_display_rotation_get(matrix);
  if (!std::isfinite(angle)) return 0;
  const long turn = ((-std::lround(angle / 90) % 4) + 4) % 4;
  return static_cast<int>(turn * 90);
}

}  // namespace

bool IsRawVideo(const AVFormatContext* format) {
  return std::strcmp(format->iformat->name, "h264") == 0 ||
         std::strcmp(format->iformat->name, "hevc") == 0;
}

namespace {

// Parameter sets that a frame brings, and the picture size they give.
struct NewConfig {
  std::vector<uint8_t> extradata;  // Annex B, or a record where the stream's frames have one
  int width = 0;
  int height = 0;
};

// A frame read but not yet handed on: raw input needs a few frames of lookahead to place each
// frame in presentation order, and leading frames without a dts wait for the first one.
struct Queued {
  PacketPtr packet;
  int64_t pts = kNone;
  int64_t dts = kNone;
  int64_t duration = 0;
  int64_t period = 0;  // raw input: IDR periods, for picture order counts
  int64_t poc = 0;
  int64_t pos = -1;         // in the input, of the frame's first byte
  int64_t sentDts = kNone;  // the dts as read, before any discontinuity is joined
  bool key = false;
  bool idr = false;
  bool corrupt = false;   // FFmpeg marked it damaged (data lost on the way)
  bool reopened = false;  // the first frame read after the input was opened again
  bool joined = false;    // its timestamps were moved to follow on after a discontinuity
  std::shared_ptr<const NewConfig> config;  // set where new parameter sets take over
};

// Frames of lookahead that settle every picture's place in presentation order: H.264 lets a
// picture be shown at most 16 frames after later-decoded ones.
constexpr size_t kReorderWindow = 17;
// Demuxers give the dts after at most the reordering delay; far more frames without one means
// the input has none to give.
constexpr size_t kMaxWithoutDts = 64;

class StreamVideoTrack : public VideoTrack {
 public:
  StreamVideoTrack(const std::string& name, Console* console, const OpenInput& input, bool live,
                   StreamInfo& info)
      : name_(name), console_(console), live_(live), input_(input), info_(info) {}

  ~StreamVideoTrack() override { NoteCorrupted(true); }

  void Load(const Rate* fps) override {
    if (fps) fps_ = *fps;
    AVFormatContext* format = input_.format.get();
    const AVStream* stream = format->streams[input_.stream];
    const AVCodecParameters* par = stream->codecpar;
    info_.videoCodecId = par->codec_id;
    info_.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    info_.width = par->width;
    info_.height = par->height;
    info_.timeBase = Rate{stream->time_base.num, stream->time_base.den};
    const AVRational guessed =
        av_guess_frame_rate(format, input_.format->streams[input_.stream], nullptr);
    info_.rate = guessed.num > 0 && guessed.den > 0 ? Rate{guessed.num, guessed.den} : Rate{25, 1};
    if (format->duration > 0 && format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
      info_.durationSeconds = static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    const AVRational sar =
        av_guess_sample_aspect_ratio(format, input_.format->streams[input_.stream], nullptr);
    if (sar.num > 0 && sar.den > 0) info_.sar = Rate{sar.num, sar.den};
    if (par->bit_rate > 0) info_.bitRate = par->bit_rate;
    info_.rotation = RotationOf(stream);
    // AV1 frames are OBUs: none of the NAL unit checks apply, and the container's key frames
    // are the ones decoding starts at afresh.
    nal_ = par->codec_id != AV_CODEC_ID_AV1;
    framing_ = FramingOf(par->extradata, static_cast<size_t>(par->extradata_size),
                         par->codec_id == AV_CODEC_ID_HEVC);
    if (nal_ && framing_.lengthSize != 0) record_ = info_.extradata;
    if (nal_ && framing_.lengthSize == 0) {
      for (int type : ParameterSetTypes(framing_)) {
        sets_.push_back(NalUnitsOfType(par->extradata, static_cast<size_t>(par->extradata_size),
                                       framing_, type));
      }
    }
    // MPEG-TS allows its clock to jump; an RTSP source's clock steps once RTCP sender reports
    // sync it, and an RTMP stream starts again from 0 when its publisher comes back.
    const std::string scheme = ClassifyInput(name_).scheme;
    discontinuous_ =
        (format->iformat->flags & AVFMT_TS_DISCONT) != 0 || scheme == "rtsp" || scheme == "rtmp";
    // Raw H.264 and HEVC carry no timestamps of their own.
    raw_ = IsRawVideo(format);
    if (fps_.num > 0) {
      // The rate given counts over what the stream says: every frame lasts one period of it.
      info_.rate = fps_;
      info_.timeBase = fps_;
      std::swap(info_.timeBase.num, info_.timeBase.den);
      fixedDuration_ = true;
    }
    period_ = fixedDuration_
                  ? 1
                  : std::max<int64_t>(1, av_rescale_q(1, AVRational{info_.rate.den, info_.rate.num},
                                                      stream->time_base));
    delay_ = std::max(0, par->video_delay);
    if (raw_) StartParser();
    current_.reset(av_packet_alloc());
    if (!current_) throw CliError("out of memory");
  }

  void Take(PacketPtr packet) override {
    // Empty packets carry no picture.
    if (packet->size <= 0) return;
    NoteNewRecord(*packet);
    NoteCutFrame(false);
    if (Interrupted()) {
      std::swap(packet, heldBack_);
      if (!packet) return;
    }
    const int64_t index = read_++;
    if (index == 0 && !raw_ && !input_.starts && packet->pts == kNone) StartOrdering();
    if (index == 0) NoteLateStart(*packet);
    Queued q;
    const size_t size = static_cast<size_t>(packet->size);
    q.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (parser_) Parse(packet.get(), &q);
    if (input_.starts && nal_) TakePes(packet.get(), &q);
    if (!sawKey_ && !q.key) {
      ++skipped_;
      return;
    }
    if (!sawKey_ && skipped_ > 0) {
      console_->Note("skipped " + std::to_string(skipped_) + " frames before the first key frame");
      console_->LeftOut(std::to_string(skipped_) + " frames before the first key frame");
    }
    sawKey_ = true;
    // A PES packet cut off before its picture (the input ended) has no slice.
    if (nal_ &&
        (!NalUnitsFit(packet->data, size, framing_) ||
         (input_.starts && FirstSlice(packet->data, size, framing_) == SliceStart::kNone))) {
      cutFrame_ = index - skipped_;
      return;
    }
    NoteHidden((packet->flags & AV_PKT_FLAG_DISCARD) != 0);
    q.idr = nal_ ? FirstSlice(packet->data, size, framing_) == SliceStart::kIdr : q.key;
    // Live feeds only: a file joined from parts breaks the continuity counters too.
    q.corrupt = live_ && (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
    q.reopened = reopened_;
    reopened_ = false;
    if (q.idr) q.config = pendingRecord_.empty() ? ChangedConfig(*packet) : RecordConfig(*packet);
    q.pts = packet->pts;
    q.dts = packet->dts;
    q.sentDts = packet->dts;
    q.pos = packet->pos;
    // AVI's packet durations count frames of 1, whatever its time base: its frames are one
    // period apart.
    q.duration = packet->duration > 0 && !fixedDuration_ && !ordered_ ? packet->duration : period_;
    q.packet = std::move(packet);
    queue_.push_back(std::move(q));
    if (!raw_) FillLeadingDts();
  }

  // Whole PES packets, unparsed: no dts sent means the dts is the pts, and a key frame is one
  // that decoding can start at, as FFmpeg's parser would say.
  void TakePes(AVPacket* packet, Queued* q) const {
    const size_t size = static_cast<size_t>(packet->size);
    if (packet->dts == kNone) packet->dts = packet->pts;
    const SliceStart slice = FirstSlice(packet->data, size, framing_);
    q->key = q->key || slice == SliceStart::kIdr || slice == SliceStart::kRandomAccess ||
             HasRecoveryPoint(packet->data, size, framing_);
    if (ContinuesPicture(packet->data, size, framing_)) {
      throw CliError("'" + name_ + "': the video PES packet at byte " +
                     std::to_string(packet->pos) +
                     " does not begin a picture; live MPEG-TS input needs each frame to begin"
                     " its own PES packet, as ffmpeg -c copy -f mpegts writes it");
    }
  }

  bool Ready(bool ended) const override {
    if (ended) return !queue_.empty();
    return HeadReady();
  }

  void End() override {
    ended_ = true;
    NoteCutFrame(true);
    if (!queue_.empty()) {
      SettleAll();
      return;
    }
    NoteCorrupted(true);
    if (!sawKey_ && !Interrupted()) {
      const std::string codec = CodecLabel(info_.videoCodecId);
      throw CliError(read_ == 0 ? "'" + name_ + "' has no " + codec + " frames"
                                : "'" + name_ + "' has no " + codec + " key frame");
    }
  }

  void Pop(SourceFrame* frame) override {
    Queued head = std::move(queue_.front());
    queue_.pop_front();
    current_ = std::move(head.packet);
    Place(&head);
    if (head.corrupt) {
      ++corrupted_;
      NoteCorrupted(false);
    }
    frame->data = current_->data;
    frame->size = current_->size;
    frame->pts = head.pts;
    frame->dts = head.dts;
    frame->key = head.key;
    frame->idr = head.idr;
    frame->discontinuity = head.joined;
    frame->newConfig = head.config != nullptr;
    if (head.config) {
      info_.extradata = head.config->extradata;
      info_.width = head.config->width;
      info_.height = head.config->height;
    }
    LookAhead(head, frame);
  }

  void Reopened() override {
    reopened_ = true;
    sawKey_ = false;
    skipped_ = 0;
  }

 private:
  // A stream whose publisher came back on the same connection (RTMP) brings its record
  // again: another one (another picture size, profile) takes over at the next IDR picture,
  // under an init segment of its own. One of another framing is another stream.
  void NoteNewRecord(const AVPacket& packet) {
    if (!nal_) return;
    std::vector<uint8_t> record = NewRecordOf(packet, framing_.hevc);
    if (record.empty()) return;
    if (FramingOf(record.data(), record.size(), framing_.hevc).lengthSize != framing_.lengthSize) {
      throw ChangedStream("'" + name_ + "' came back as another stream (other framing at frame " +
                          std::to_string(read_) + ")");
    }
    pendingRecord_ = record == record_ ? std::vector<uint8_t>() : std::move(record);
  }

  // The record noted before this IDR picture takes over from it.
  std::shared_ptr<const NewConfig> RecordConfig(const AVPacket& packet) {
    auto config = std::make_shared<NewConfig>();
    if (!PictureSizeOf(info_.videoCodecId, pendingRecord_, packet, &config->width,
                       &config->height)) {
      throw ChangedStream("'" + name_ + "' came back with parameter sets that give no picture" +
                          " size (at frame " + std::to_string(read_) + ")");
    }
    config->extradata = std::move(pendingRecord_);
    pendingRecord_.clear();
    record_ = config->extradata;
    return config;
  }

  void CheckSameStream(const OpenInput& again) const override {
    const AVStream* stream = again.format->streams[again.stream];
    const AVCodecParameters* par = stream->codecpar;
    const std::vector<uint8_t> extradata(par->extradata, par->extradata + par->extradata_size);
    const NalFraming framing = FramingOf(extradata.data(), extradata.size(), framing_.hevc);
    // avcC and hvcC hold the parameter sets the init segment declares; Annex B ones travel
    // in-band. An av1C holds the sequence header.
    const bool sameConfig = par->codec_id == info_.videoCodecId &&
                            framing.lengthSize == framing_.lengthSize &&
                            (!nal_ || framing.lengthSize == 0 || extradata == info_.extradata);
    const bool same = sameConfig && par->width == info_.width && par->height == info_.height &&
                      stream->time_base.num == info_.timeBase.num &&
                      stream->time_base.den == info_.timeBase.den;
    if (!same) {
      throw ChangedStream("'" + name_ + "' came back as another stream (" +
                          std::to_string(par->width) + "x" + std::to_string(par->height) +
                          "): its frames need an init segment of their own");
    }
  }

  // Damaged frames: a note at most once a second, and a count at the end.
  void NoteCorrupted(bool atEnd) {
    using Clock = std::chrono::steady_clock;
    if (corrupted_ == 0 || corruptedSummed_) return;
    if (atEnd) {
      corruptedSummed_ = true;
      console_->Note(std::to_string(corrupted_) + " of the " + std::to_string(placedCount_) +
                     " frames read were damaged (data lost on the way)");
      return;
    }
    const Clock::time_point now = Clock::now();
    if (corrupted_ > 1 && now - lastCorruptedNote_ < std::chrono::seconds(1)) return;
    lastCorruptedNote_ = now;
    console_->Note("frame " + std::to_string(placedCount_ - 1) +
                   " is damaged (data lost on the way); " + std::to_string(corrupted_) +
                   " damaged so far");
  }

  // A frame whose NAL units do not fit its bytes is the input's last one when it was cut off,
  // and damaged when more frames follow: which, the next read tells.
  // An IDR picture of an Annex B stream whose SPS differs from the ones in force (two streams
  // joined, an encoder restarted at another size) brings a new configuration: its SPS, and
  // its other parameter sets (PPS, HEVC's VPS) or else the ones in force. Null when nothing
  // changes.
  std::shared_ptr<const NewConfig> ChangedConfig(const AVPacket& packet) {
    if (!nal_ || framing_.lengthSize != 0) return nullptr;
    const size_t size = static_cast<size_t>(packet.size);
    const std::vector<int> types = ParameterSetTypes(framing_);
    std::vector<std::vector<std::vector<uint8_t>>> sets;
    for (size_t i = 0; i < types.size(); ++i) {
      sets.push_back(NalUnitsOfType(packet.data, size, framing_, types[i]));
      if (types[i] != SequenceSetType(framing_)) {
        if (sets[i].empty()) sets[i] = sets_[i];
      } else if (sets[i].empty() || sets[i] == sets_[i]) {
        return nullptr;
      }
    }
    auto config = std::make_shared<NewConfig>();
    for (const auto& units : sets) {
      for (const std::vector<uint8_t>& unit : units) {
        config->extradata.insert(config->extradata.end(), {0, 0, 0, 1});
        config->extradata.insert(config->extradata.end(), unit.begin(), unit.end());
      }
    }
    if (!PictureSizeOf(info_.videoCodecId, config->extradata, packet, &config->width,
                       &config->height)) {
      return nullptr;
    }
    sets_ = std::move(sets);
    return config;
  }

  // An edit list that trims the start (a cut made with ffmpeg -ss ... -c copy) marks the frames
  // before the cut for discard: they are needed to decode the ones after it, and the fragments
  // have no way to hide them.
  void NoteHidden(bool discard) {
    if (discard) {
      ++hidden_;
      return;
    }
    if (hidden_ == 0) return;
    console_->Note("the input's edit list hides its first " + std::to_string(hidden_) +
                   " frames (the frames a cut needs to decode): they are written and shown");
    hidden_ = 0;
  }

  // An MP4's edit list that starts the video late (an empty edit, as ffmpeg -itsoffset writes)
  // gives a first dts after 0; without an edit list it is 0, and an edit list that only takes
  // off the B-frames' delay gives one before 0. The output starts at its first frame.
  void NoteLateStart(const AVPacket& packet) {
    if (std::strncmp(input_.format->iformat->name, "mov,", 4) != 0) return;
    if (packet.dts == kNone || packet.dts <= 0 || packet.pts == kNone) return;
    char note[200];
    std::snprintf(note, sizeof note,
                  "the input's edit list starts the video %.3f s late: the output starts with its"
                  " first frame at 0",
                  static_cast<double>(packet.pts) * info_.tickSeconds());
    console_->Note(note);
  }

  // Damaged frames after the first are counted into one note at the end.
  void NoteCutFrame(bool ended) {
    if (cutFrame_ >= 0 && !ended && damaged_++ > 0) {
      cutFrame_ = -1;
      return;
    }
    if (cutFrame_ >= 0) {
      console_->Note("frame " + std::to_string(cutFrame_) + " ends inside one of its NAL units (" +
                     (ended ? "the input ends inside a frame" : "the frame is damaged") +
                     "): it is not written");
      console_->LeftOut("frame " + std::to_string(cutFrame_) +
                        (ended ? " (cut short)" : " (damaged)"));
    }
    cutFrame_ = -1;
    if (ended && damaged_ > 1) {
      console_->Note(
          std::to_string(damaged_ - 1) +
          " more damaged frames (NAL units that do not fit their bytes) are not written");
      console_->LeftOut(std::to_string(damaged_ - 1) + " more damaged frames");
      damaged_ = 0;
    }
  }

  // Tells frame whether the frame after head, already arriving, is an IDR picture, and its dts:
  // the PES's own dts, on the timeline head is on (a discontinuity is not foreseen).
  void LookAhead(const Queued& head, SourceFrame* frame) {
    frame->nextIdr = false;
    if (!input_.starts || head.pos < 0 || head.sentDts == kNone) return;
    const AVStream* stream = input_.format->streams[input_.stream];
    const TsFrameStarts::Start* next = input_.starts->After(stream->id, head.pos);
    // A start read as the other codec (HEVC before its program map table came) tells nothing.
    if (!next || next->hevc != framing_.hevc || !next->idr || next->dts < 0) return;
    if (stream->time_base.num != 1 || stream->time_base.den != kTsClock) return;
    // MPEG-TS timestamps count 33 bits and wrap.
    constexpr int64_t kWrap = int64_t{1} << 33;
    const int64_t step = ((next->dts - head.sentDts) % kWrap + kWrap) % kWrap;
    if (step <= 0 || step > static_cast<int64_t>(kFarJumpSeconds * kTsClock)) return;
    frame->nextIdr = true;
    frame->nextDts = head.dts + step;
  }

  // FFmpeg's parser gives each picture's order count, from the stream's own parameter sets.
  void StartParser() {
    const AVCodecParameters* par = input_.format->streams[input_.stream]->codecpar;
    parser_.reset(av_parser_init(par->codec_id));
    codec_.reset(avcodec_alloc_context3(nullptr));
    if (!parser_ || !codec_ || avcodec_parameters_to_context(codec_.get(), par) < 0) {
      throw CliError("out of memory");
    }
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  }

  // A demuxer that gives decoding times only (AVI): frames would be shown in decoding order,
  // B-frames out of place. Presentation times come from the picture order, as for raw input.
  void StartOrdering() {
    ordered_ = true;
    StartParser();
    console_->Note("'" + name_ + "' (" + input_.format->iformat->name +
                   ") gives no presentation times: they are rebuilt from the picture order");
  }

  // Raw H.264 and HEVC have no timestamps: each picture's order count and IDR period place it
  // (HEVC's order count restarts at IDR and BLA pictures).
  void Parse(AVPacket* packet, Queued* q) {
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser_.get(), codec_.get(), &out, &outSize, packet->data, packet->size, kNone,
                     kNone, -1);
    if (FirstSlice(packet->data, static_cast<size_t>(packet->size), framing_) == SliceStart::kIdr) {
      ++idrPeriods_;
    }
    q->period = idrPeriods_;
    q->poc = parser_->output_picture_number;
  }

  // Demuxers leave the dts of the first frames of a reordered stream unset (it follows from
  // pts that come later): they get the dts before the first known one, a duration apart.
  void FillLeadingDts() {
    const Queued& last = queue_.back();
    if (last.dts == kNone) return;
    for (size_t i = queue_.size() - 1; i-- > 0 && queue_[i].dts == kNone;) {
      queue_[i].dts = queue_[i + 1].dts - queue_[i].duration;
    }
  }

  bool HeadReady() const {
    if (queue_.empty()) return false;
    if (!raw_ && !ordered_) {
      if (queue_.front().dts == kNone && queue_.size() > kMaxWithoutDts) {
        throw CliError("'" + name_ + "' has frames without decoding timestamps");
      }
      return queue_.front().dts != kNone || ended_;
    }
    // The head's place is settled once the window behind it is full or a new IDR period began.
    return queue_.front().pts != kNone || queue_.size() >= kReorderWindow ||
           queue_.back().period != queue_.front().period;
  }

  // At the end of the input, whatever is left is settled.
  void SettleAll() {
    if (raw_) return;
    for (size_t i = queue_.size(); i-- > 0;) {
      if (queue_[i].dts == kNone) {
        queue_[i].dts = i + 1 < queue_.size() ? queue_[i + 1].dts - queue_[i].duration
                                              : lastDts_ + queue_[i].duration;
      }
    }
  }

  // Gives the head its final timestamps: raw input gets them from the durations and the
  // presentation order; a discontinuity is joined on.
  void Place(Queued* q) {
    if (raw_) {
      q->dts = rawClock_;
      rawClock_ += q->duration;
      PlaceInOrder(q);
    } else {
      if (ordered_) PlaceInOrder(q);
      if (q->pts == kNone) q->pts = q->dts;
      Join(q);
    }
    lastDts_ = q->dts;
    lastDuration_ = q->duration;
    maxPts_ = haveLast_ ? std::max(maxPts_, q->pts) : q->pts;
    haveLast_ = true;
    ++placedCount_;
  }

  // Raw decoding times add up the durations in decoding order; presentation times add them up
  // in presentation order (order count within an IDR period), shifted by the stream's
  // reordering delay so that no frame is shown before it is decoded.
  void PlaceInOrder(Queued* q) {
    // Frames of this period still waiting (the head's lookahead) that come before it.
    int64_t before = 0;
    for (const Queued& later : queue_) {
      if (later.period == q->period && later.poc < q->poc) before += later.duration;
    }
    // Frames already handed on that come after it in presentation order moved its time.
    int64_t after = 0;
    for (const auto& [period, poc, duration] : placed_) {
      if (period == q->period && poc > q->poc) after += duration;
    }
    q->pts = q->dts + before - after + delay_ * period_;
    if (q->pts < q->dts) q->pts = q->dts;
    placed_.push_back({q->period, q->poc, q->duration});
    if (placed_.size() > kReorderWindow) placed_.pop_front();
  }

  // Where the format allows timestamp discontinuities (MPEG-TS), a dts that goes back or jumps
  // far starts a new timeline: it is moved on to follow the last frame by one frame, and no
  // frame's presentation lands on an earlier one. Elsewhere a dts that does not rise is refused.
  void Join(Queued* q) {
    q->pts += offset_;
    q->dts += offset_;
    if (!haveLast_) return;
    const int64_t far = static_cast<int64_t>(kFarJumpSeconds / info_.tickSeconds());
    if (!q->reopened && q->dts > lastDts_ && q->dts - lastDts_ <= far) return;
    const int64_t index = placedCount_;
    if (!discontinuous_ && !q->reopened) {
      if (q->dts > lastDts_) return;  // a long gap is kept as it is
      throw CliError("'" + name_ + "': the timestamps go back at frame " + std::to_string(index) +
                     ", which its format does not allow");
    }
    const int64_t jump = q->dts - lastDts_;
    const int64_t shift = std::max(lastDts_ + lastDuration_ - q->dts, maxPts_ + period_ - q->pts);
    offset_ += shift;
    q->pts += shift;
    q->dts += shift;
    q->joined = true;
    if (q->reopened) return;
    char note[200];
    std::snprintf(note, sizeof note,
                  "the timestamps jump by %.3f s at frame %lld (a discontinuity): the frames from"
                  " there on are moved to follow on",
                  static_cast<double>(jump) * info_.tickSeconds(), static_cast<long long>(index));
    console_->Note(note);
  }

  static constexpr double kFarJumpSeconds = 10.0;

  static constexpr int64_t kTsClock = 90000;

  std::string name_;
  Console* console_;
  bool live_ = false;
  bool reopened_ = false;  // the next frame read is the first since the input was opened again
  int64_t corrupted_ = 0;  // frames FFmpeg marked damaged (live only)
  bool corruptedSummed_ = false;
  std::chrono::steady_clock::time_point lastCorruptedNote_;
  const OpenInput& input_;  // the stream source's, opened again in place
  StreamInfo& info_;
  NalFraming framing_;
  bool nal_ = true;  // frames of NAL units (H.264, HEVC), not AV1's OBUs
  // The parameter sets in force (Annex B input), one list for each of ParameterSetTypes().
  std::vector<std::vector<std::vector<uint8_t>>> sets_;
  std::vector<uint8_t> record_;         // the record in force (length-prefixed frames)
  std::vector<uint8_t> pendingRecord_;  // a new one, taking over at the next IDR picture
  bool discontinuous_ = false;
  bool raw_ = false;
  bool ordered_ = false;        // presentation times from the picture order: the input gives none
  Rate fps_{0, 1};              // --fps for raw input, or 0
  bool fixedDuration_ = false;  // every frame lasts one period of fps_
  int64_t period_ = 1;          // the nominal frame period, in the stream's time base
  int delay_ = 0;               // the stream's reordering delay, in frames
  std::unique_ptr<AVCodecParserContext, ParserCloser> parser_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  int64_t idrPeriods_ = 0;

  std::deque<Queued> queue_;
  PacketPtr current_;
  int64_t read_ = 0;
  int64_t skipped_ = 0;
  int64_t cutFrame_ = -1;  // a frame left out for its NAL units, its note still to come
  int64_t hidden_ = 0;     // frames marked for discard, not yet noted
  int64_t damaged_ = 0;    // frames left out for their NAL units, with more frames after them
  PacketPtr heldBack_;     // after a signal: the newest frame read
  bool sawKey_ = false;
  bool ended_ = false;

  struct PlacedFrame {
    int64_t period;
    int64_t poc;
    int64_t duration;
  };
  std::deque<PlacedFrame> placed_;
  int64_t placedCount_ = 0;
  int64_t rawClock_ = 0;
  bool haveLast_ = false;
  int64_t lastDts_ = 0;
  int64_t lastDuration_ = 0;
  int64_t maxPts_ = 0;
  int64_t offset_ = 0;
};

}  // namespace

std::unique_ptr<VideoTrack> MakeVideoTrack(const std::string& name, Console* console,
                                           const OpenInput& input, bool live, StreamInfo* info) {
  return std::make_unique<StreamVideoTrack>(name, console, input, live, *info);
}

}  // namespace fragmux_cli
