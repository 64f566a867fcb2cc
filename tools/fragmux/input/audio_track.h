// The sound stream of an input: its packets converted for the outputs (tracks/sound_converter.h)
// and timed by their sample counts.
#ifndef FRAGMUX_CLI_AUDIO_TRACK_H
#define FRAGMUX_CLI_AUDIO_TRACK_H

#include <cstdint>
#include <memory>
#include <string>

#include "console.h"
#include "input/frame_source.h"
#include "tracks/sound_converter.h"

namespace fragmux_cli {

// Each frame starts where the one before it ends (its sample count on from the first
// timestamp), so sound at 44.1 kHz read from a 90 kHz clock (MPEG-TS, RTP) has no one-tick gaps
// or overlaps. A timestamp more than one frame later is a gap in the sound (lost packets): the
// frame starts there. One more than a frame earlier, or a jump far ahead on a source whose clock
// may jump (discontinuous), is joined on: the frame follows the one before.
class SampleClock {
 public:
  SampleClock(int sampleRate, bool discontinuous, Console* console)
      : rate_(sampleRate), discontinuous_(discontinuous), console_(console) {}
  // time: the frame's timestamp in samples, or kNoTime. Returns the time it is written at.
  int64_t Place(int64_t time, int samples);
  // The input was opened again: its next frame follows on.
  void Rejoin() { rejoin_ = true; }

 private:
  void NoteStep(const char* what, int64_t step);

  static constexpr int kFarJump = 10;  // seconds: as for the video
  static constexpr int kMaxNotes = 5;

  int rate_;
  bool discontinuous_;
  Console* console_;
  bool started_ = false;
  bool rejoin_ = false;
  int64_t next_ = 0;    // where the next frame starts
  int64_t frames_ = 0;  // placed so far
  int notes_ = 0;
};

struct AudioSettings {
  AudioMode mode = AudioMode::kAuto;
  int64_t bitRate = 0;
  bool playerBound = false;  // segments for browsers: MP3 is turned into AAC
};

class AudioTrack {
 public:
  // stream: the input's sound stream, valid until Reopened() gives the next one. parse: whole
  // PES packets (live MPEG-TS). discontinuous: the source's clock may jump.
  AudioTrack(const AVStream* stream, const AudioSettings& settings, bool parse, bool discontinuous,
             const std::string& name, Console* console);

  // One packet of the stream; null at the end of the input. Throws CliError.
  void Send(const AVPacket* packet);
  // The next timed frame, valid until the next call; false when none is ready.
  bool Next(SourceFrame* frame);
  // The track as written; complete once ready().
  const AudioInfo& info() const { return converter_->info(); }
  bool ready() const { return converter_->ready(); }
  // The input was opened again with stream as its sound: its frames follow on. Throws
  // ChangedStream when that sound is another codec, rate or channel count.
  void Reopened(const AVStream* stream, bool parse);

 private:
  AudioSettings settings_;
  std::string name_;
  Console* console_;
  std::unique_ptr<SoundConverter> converter_;
  SampleClock clock_;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_AUDIO_TRACK_H
