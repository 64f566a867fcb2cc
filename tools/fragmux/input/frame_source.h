// Where the frames come from: an input file or the built-in test pattern.
#ifndef FRAGMUX_CLI_FRAME_SOURCE_H
#define FRAGMUX_CLI_FRAME_SOURCE_H

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_options.h"

namespace fragmux_cli {

// A failure that ends the run: the message is printed as "fragmux: MESSAGE" and the tool exits
// with status 1. afterLibraryMessage: the library has just printed its own message, which has
// no line end.
class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& message, bool afterLibraryMessage = false)
      : std::runtime_error(message), afterLibraryMessage_(afterLibraryMessage) {}
  bool afterLibraryMessage() const { return afterLibraryMessage_; }

 private:
  bool afterLibraryMessage_;
};

// A command line found wrong only once the input is open: exits with status 2.
class UsageError : public CliError {
 public:
  explicit UsageError(const std::string& message) : CliError(message) {}
};

// Set from the SIGINT/SIGTERM/SIGHUP handler; long loops stop with CliError("interrupted").
extern volatile std::sig_atomic_t interruptRequested;
inline bool Interrupted() { return interruptRequested != 0; }

// The sound track as the packager receives it: already in a codec the outputs carry (copied,
// or turned into AAC by the tracks stage).
struct AudioInfo {
  bool present = false;
  int codecId = 0;                 // AVCodecID: AAC, Opus, MP3 or FLAC
  std::vector<uint8_t> extradata;  // AudioSpecificConfig, OpusHead, STREAMINFO; none for MP3
  int sampleRate = 0;              // Hz; also the unit of an audio SourceFrame's timestamps
  int channels = 0;
  int frameSamples = 0;  // samples per frame (AAC 1024), 0 when frames vary
  int64_t bitRate = 0;   // bit/s as the input states it or the encoder runs; 0 unknown
  std::string language;  // ISO 639-2 from the input, empty when it states none
};

struct StreamInfo {
  // false: an input with sound alone; the video fields below are then unused.
  bool hasVideo = true;
  int videoCodecId = 27;           // AVCodecID: H.264 (27), HEVC or AV1
  std::vector<uint8_t> extradata;  // avcC, or Annex B; packets come in the same form
  int width = 0;
  int height = 0;
  Rate rate;      // the nominal frame rate
  Rate timeBase;  // the unit of SourceFrame timestamps: timeBase.num / timeBase.den seconds
  // Timestamps count frames of rate (timeBase is its inverse): the library's own frame units.
  bool frameUnits = false;
  double durationSeconds = 0;  // of the input, 0 when unknown
  Rate sar{0, 0};              // pixel aspect ratio; 0/0 when the input states none
  int rotation = 0;            // degrees clockwise to turn the picture for display
  // The video's average bit rate in bit/s as the input states it (an MP4 track's bytes over
  // its duration); 0 when it states none (Matroska, MPEG-TS, raw H.264, a live feed).
  int64_t bitRate = 0;

  AudioInfo audio;

  double tickSeconds() const { return static_cast<double>(timeBase.num) / timeBase.den; }
};

// One frame, valid until the next call of Next(). Video and audio frames come interleaved in
// the input's order; each track's frames rise in dts.
struct SourceFrame {
  // An audio frame: pts and dts (equal) count samples at AudioInfo::sampleRate, on the same clock
  // as the video's timestamps (pts / sampleRate and pts * timeBase are seconds from one origin).
  // The video-only fields below are unused for it.
  bool audio = false;
  const uint8_t* data = nullptr;
  int size = 0;
  int64_t pts = 0;  // in units of StreamInfo::timeBase
  int64_t dts = 0;  // the same; rising in decoding order
  bool key = false;
  bool idr = false;  // its first slice is an IDR picture
  // Live MPEG-TS only: the next frame has begun to arrive and is an IDR picture with this dts.
  // A fragment can end at once, without waiting for the reader to hand that frame over.
  bool nextIdr = false;
  int64_t nextDts = 0;
  // The source's timestamps stepped (or it was opened again) before this frame and were joined
  // on: a live playlist marks the segment it falls in as a discontinuity.
  bool discontinuity = false;
  // The frame brings new parameter sets (another picture size, profile, ...): from it on,
  // StreamInfo's extradata, width and height are the new ones.
  bool newConfig = false;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The slow part of opening (reading the input through, starting the encoder). Throws CliError.
  virtual void Load() = 0;
  // Valid after Load().
  virtual const StreamInfo& info() const = 0;
  // The next frame in decoding order; false at the end. Throws CliError.
  virtual bool Next(SourceFrame* frame) = 0;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FRAME_SOURCE_H
