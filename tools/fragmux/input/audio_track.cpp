/*
 * Passes packets through a converter and stamps each frame that comes out with a time from a
 * running sample clock. Packets go in by Send and frames are drawn by Next until it returns false;
 * the clock advances only when a frame is drawn. When the input is reopened the converter is
 * replaced but the clock carries on, so timestamps keep rising.
 */
#include "input/audio_track.h"

#include <cstdio>

#include "input/video_track.h"

namespace fragmux_cli {

// With 1024-sample frames and 2048 due next, a time of 2049 is still placed at 2048, while 4096 is
// a gap and is used as given. The length is at least 1, so that each returned time is later than
// the one before.
int64_t SampleClock::Place(int64_t time, int samples) {
  const int64_t length = samples > 0 ? samples : 1;
  if (!started_) {
    started_ = true;
    next_ = time == kNoTime ? 0 : time;
  } else if (time != kNoTime && !rejoin_) {
    const int64_t step = time - next_;
    const bool far = step > static_cast<int64_t>(kFarJump) * rate_;
    if (step > length && !(far && discontinuous_)) {
      NoteStep("a gap of", step);
      next_ = time;
    } else if (step < -length || far) {
      NoteStep(step < 0 ? "a step back of" : "a jump of", step);
    }
  }
  // Cleared after one frame: later timestamps are compared with the clock again.
  rejoin_ = false;
  const int64_t at = next_;
  next_ += length;
  ++frames_;
  return at;
}

void SampleClock::NoteStep(const char* what, int64_t step) {
  // A lossy feed may have many: the first few are told.
  if (++notes_ > kMaxNotes) return;
  char note[200];
  std::snprintf(
      note, sizeof note, "sound: %s %.3f s before audio frame %lld: %s%s", what,
      static_cast<double>(step < 0 ? -step : step) / rate_, static_cast<long long>(frames_),
      step > 0 && std::string(what) == "a gap of" ? "kept as a gap" : "the frames follow on",
      notes_ == kMaxNotes ? " (further steps are not told)" : "");
  console_->Note(note);
}

// clock_ takes its rate from converter_, so converter_ must stay declared before it.
AudioTrack::AudioTrack(const AVStream* stream, const AudioSettings& settings, bool parse,
                       bool discontinuous, const std::string& name, Console* console)
    : settings_(settings),
      name_(name),
      console_(console),
      converter_(MakeSoundConverter(stream, settings.mode, settings.bitRate, settings.playerBound,
                                    parse, name, console)),
      clock_(converter_->info().sampleRate, discontinuous, console) {}

void AudioTrack::Send(const AVPacket* packet) { converter_->Send(packet); }

bool AudioTrack::Next(SourceFrame* frame) {
  // Frames before the configuration is known wait (ADTS gives it with its first frame).
  if (!converter_->ready()) return false;
  SoundFrame sound;
  if (!converter_->Receive(&sound)) return false;
  *frame = SourceFrame();
  frame->audio = true;
  // Decoding may start at any sound frame: for sound alone each may begin a segment.
  frame->key = true;
  frame->idr = true;
  frame->data = sound.data;
  frame->size = sound.size;
  frame->pts = frame->dts = clock_.Place(sound.pts, sound.samples);
  return true;
}

void AudioTrack::Reopened(const AVStream* stream, bool parse) {
  std::unique_ptr<SoundConverter> next = MakeSoundConverter(
      stream, settings_.mode, settings_.bitRate, settings_.playerBound, parse, name_, console_);
  const AudioInfo& was = converter_->info();
  const AudioInfo& now = next->info();
  // Compared before anything is replaced, so a throw leaves the old converter and the clock as
  // they were.
  if (now.codecId != was.codecId || now.sampleRate != was.sampleRate ||
      now.channels != was.channels) {
    throw ChangedStream("'" + name_ + "' came back with other sound (" +
                        std::to_string(now.sampleRate) + " Hz, " + std::to_string(now.channels) +
                        " channels): its frames need an init segment of their own");
  }
  converter_ = std::move(next);
  clock_.Rejoin();
}

}  // namespace fragmux_cli
