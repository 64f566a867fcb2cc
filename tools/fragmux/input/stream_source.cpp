#include "input/stream_source.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "ffmpeg_error.h"
#include "input/audio_track.h"
#include "input/ffmpeg_ptrs.h"
#include "input/input_format.h"
#include "input/input_name.h"
#include "input/video_track.h"
#include "tracks/codec_string.h"

namespace fragmux_cli {
namespace {

std::string ConfigurationName(int codecId) {
  if (codecId == AV_CODEC_ID_HEVC) return "HEVC parameter sets (VPS/SPS/PPS)";
  if (codecId == AV_CODEC_ID_AV1) return "AV1 sequence header";
  return "H.264 parameter sets (SPS/PPS)";
}

// Packets read ahead while the sound's configuration is still unknown (ADTS gives it with its
// first frame): a sound stream that brings none by then is left out.
constexpr int kMaxReadAhead = 2000;

// Reads the input once and hands its video and sound frames on as they come.
class StreamSource : public FrameSource {
 public:
  StreamSource(const std::string& name, Console* console, const SourceOptions& options)
      : name_(name), console_(console), options_(options) {}

  void Open(const Rate* rate, bool live) {
    if (rate) fps_ = *rate;
    live_ = live;
    AVDictionary* options = nullptr;
    if (rate) {
      const std::string text = std::to_string(rate->num) + "/" + std::to_string(rate->den);
      av_dict_set(&options, "framerate", text.c_str(), 0);
    }
    const AudioChoice choice{options_.audio.mode, options_.audioStream};
    input_ = OpenVideoInput(name_, &options, console_, live, &choice);
    if (rate && !IsRawVideo(input_.format.get())) {
      throw UsageError("--fps is for raw H.264 or HEVC input, which has no timestamps; '" + name_ +
                       "' (" + input_.format->iformat->name + ") has its own");
    }
    if (input_.stream < 0) return;
    const AVCodecParameters* par = input_.format->streams[input_.stream]->codecpar;
    if (par->extradata_size <= 0 ||
        VideoCodecString(par->codec_id, par->extradata, static_cast<size_t>(par->extradata_size))
            .empty()) {
      throw CliError("'" + name_ + "' has no " + ConfigurationName(par->codec_id) +
                     " in its stream header");
    }
    // A feed that ends after its parameter sets, before a whole picture, gives no size.
    if (par->width <= 0 || par->height <= 0) {
      AVIOContext* pb = input_.format->pb;
      throw CliError("'" + name_ + "' " +
                     (pb && avio_feof(pb) ? "ended before its first frame"
                                          : "gives no picture size in its first frames"));
    }
  }

  void Load() override {
    const AVFormatContext* format = input_.format.get();
    // MPEG-TS allows its clock to jump; an RTSP source's clock steps once RTCP sender reports
    // sync it, and an RTMP stream starts again from 0 when its publisher comes back.
    const std::string scheme = ClassifyInput(name_).scheme;
    discontinuous_ =
        (format->iformat->flags & AVFMT_TS_DISCONT) != 0 || scheme == "rtsp" || scheme == "rtmp";
    if (input_.stream >= 0) {
      video_ = MakeVideoTrack(name_, console_, input_, live_, &info_);
      video_->Load(fps_.num > 0 ? &fps_ : nullptr);
    } else {
      StartSoundAlone();
    }
    if (input_.audio >= 0) StartSound();
  }

  const StreamInfo& info() const override { return info_; }

  bool Next(SourceFrame* frame) override {
    for (;;) {
      // Sound read on the way to the next video frame goes first: the input's order.
      if (audio_ && audio_->Next(frame)) return true;
      if (video_ && video_->Ready(ended_)) {
        *frame = SourceFrame();
        video_->Pop(frame);
        return true;
      }
      if (ended_) return false;
      if (!Read()) End();
    }
  }

 private:
  void StartSoundAlone() {
    info_.hasVideo = false;
    const AVFormatContext* format = input_.format.get();
    if (format->duration > 0 && format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
      info_.durationSeconds = static_cast<double>(format->duration) / AV_TIME_BASE;
    }
  }

  // The sound track, and its configuration: ADTS sound brings it with its first frame, which
  // is read ahead for it.
  void StartSound() {
    const AVStream* stream = input_.format->streams[input_.audio];
    audio_ = std::make_unique<AudioTrack>(stream, options_.audio, input_.starts != nullptr,
                                          discontinuous_, name_, console_);
    for (int read = 0; !audio_->ready() && !ended_ && read < kMaxReadAhead; ++read) {
      if (!Read()) End();
    }
    if (!audio_->ready()) {
      console_->Note("the sound stream of '" + name_ +
                     "' brought no configuration in its first frames: it is not written");
      console_->LeftOut("the sound (no configuration)");
      audio_.reset();
      if (!video_) throw CliError("'" + name_ + "' has no H.264, HEVC or AV1 video stream");
      return;
    }
    info_.audio = audio_->info();
    const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0);
    if (language && std::strlen(language->value) == 3 && std::strcmp(language->value, "und") != 0) {
      info_.audio.language = language->value;
    }
    if (!video_) {
      info_.timeBase = Rate{1, info_.audio.sampleRate};
      info_.rate = Rate{info_.audio.sampleRate,
                        info_.audio.frameSamples > 0 ? info_.audio.frameSamples : 1024};
    }
  }

  void End() {
    ended_ = true;
    if (audio_) audio_->Send(nullptr);
    if (video_) video_->End();
  }

  // Reads one packet of the input and hands it to its track; false at the end of the input.
  bool Read() {
    for (;;) {
      PacketPtr packet = NewPacket();
      const int status = av_read_frame(input_.format.get(), packet.get());
      // After a signal the reader still hands out the frames it holds (the demuxer's last one,
      // the parser's), one a call, among errors (the interrupted read, then end of file).
      if (status < 0 && Interrupted()) {
        if (++failedReads_ >= 4) return false;
        continue;
      }
      failedReads_ = 0;
      if (status < 0 && status != AVERROR_EOF && input_.indexAfterMedia) {
        throw CliError("cannot read '" + name_ +
                       "': its MP4 index (the moov box) comes after the frames, and a stream"
                       " cannot be read back; give the file's name, or move the index to the"
                       " front (ffmpeg -i IN -c copy -movflags faststart OUT)");
      }
      if (status < 0) {
        if (!EndOfInput(status)) continue;
        return false;
      }
      if (packet->stream_index == input_.stream && video_) {
        video_->Take(std::move(packet));
        return true;
      }
      if (packet->stream_index == input_.audio && audio_ && packet->size > 0) {
        audio_->Send(packet.get());
        return true;
      }
    }
  }

  // The input ended (AVERROR_EOF) or a read failed: true when the stream ends here, false when
  // the input was opened again. Throws CliError when the failure ends the run.
  bool EndOfInput(int status) {
    const bool normal = status == AVERROR_EOF;
    if (options_.reconnectSeconds > 0 &&
        Reopen(normal ? "ended" : "failed (" + ErrorText(status) + ")")) {
      return false;
    }
    if (normal) return true;
    throw CliError("cannot read '" + name_ + "': " + ErrorText(status));
  }

  // Opens the input again, trying for up to --reconnect seconds with growing pauses between the
  // tries. False when the time ran out (or a signal came). Throws CliError when the input came
  // back as another stream, which this init segment cannot describe.
  bool Reopen(const std::string& what) {
    using Clock = std::chrono::steady_clock;
    char note[96];
    std::snprintf(note, sizeof note, ": opening it again for up to %g s",
                  options_.reconnectSeconds);
    console_->Note("'" + name_ + "' " + what + note);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options_.reconnectSeconds));
    std::chrono::duration<double> pause(0.25);
    while (!Interrupted()) {
      if (TryReopen()) return true;
      if (Clock::now() + pause >= deadline) break;
      const Clock::time_point until =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(pause);
      while (Clock::now() < until && !Interrupted()) usleep(10000);
      pause = std::min(pause * 2, std::chrono::duration<double>(4.0));
    }
    console_->Note("'" + name_ + "' did not come back: the stream ends");
    return false;
  }

  // One try: true when the input is back as the same stream.
  bool TryReopen() {
    input_.Close();
    AVDictionary* options = nullptr;
    const AudioChoice choice{audio_ ? options_.audio.mode : AudioMode::kNone, options_.audioStream};
    try {
      OpenInput again = OpenVideoInput(name_, &options, nullptr, live_, &choice);
      if (video_ && again.stream < 0) return false;
      if (video_) video_->CheckSameStream(again);
      if (audio_ && again.audio < 0) return false;
      input_ = std::move(again);
    } catch (const ChangedStream&) {
      throw;
    } catch (const CliError&) {
      return false;  // not there yet
    }
    if (audio_) audio_->Reopened(input_.format->streams[input_.audio], input_.starts != nullptr);
    console_->Note("'" + name_ + "' is back: its frames follow on after a discontinuity");
    if (video_) video_->Reopened();
    return true;
  }

  std::string name_;
  Console* console_;
  SourceOptions options_;
  bool live_ = false;
  Rate fps_{0, 1};  // --fps for raw input, or 0
  OpenInput input_;
  StreamInfo info_;
  bool discontinuous_ = false;
  std::unique_ptr<VideoTrack> video_;  // null for sound alone
  std::unique_ptr<AudioTrack> audio_;  // null without sound
  int failedReads_ = 0;                // in a row, after a signal
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<FrameSource> OpenStreamSource(const std::string& name, const Rate* rate,
                                              Console* console, bool live,
                                              const SourceOptions& options) {
  auto source = std::make_unique<StreamSource>(name, console, options);
  source->Open(rate, live);
  return source;
}

}  // namespace fragmux_cli
