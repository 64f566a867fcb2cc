// Opening an input through libavformat: a local file, standard input or a live URL (see
// input_name.h), nothing else.
#ifndef FRAGMUX_CLI_INPUT_FORMAT_H
#define FRAGMUX_CLI_INPUT_FORMAT_H

#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "cli_options.h"
#include "console.h"
#include "input/ts_frame_starts.h"

namespace fragmux_cli {

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// The bytes of a live input on their way to the reader, watched for frame starts.
class InputWatch;
struct InputWatchFreer {
  void operator()(InputWatch* watch) const;
};

// Which sound stream to write: none (mode kNone), the one FFmpeg's best-stream choice picks
// (stream -1), or the input's stream N.
struct AudioChoice {
  AudioMode mode = AudioMode::kNone;
  int stream = -1;
};

// An opened input and the index of its video stream (-1 for sound alone).
struct OpenInput {
  std::unique_ptr<InputWatch, InputWatchFreer> watch;  // outlives format, which reads from it
  FormatPtr format;
  int stream = -1;
  // Live MPEG-TS: where its frames begin (see ts_frame_starts.h), and the frames are the PES
  // packets as sent, one frame each, without FFmpeg's parser; null otherwise.
  TsFrameStarts* starts = nullptr;
  int audio = -1;  // the sound stream written, or -1
  // An MP4 read from a pipe whose index came after the media: the reader has passed the frames
  // already, so reading them fails.
  bool indexAfterMedia = false;

  // The reader goes before the bytes it reads from.
  void Close() {
    format.reset();
    watch.reset();
    starts = nullptr;
    stream = -1;
    audio = -1;
  }
};

// Opens the input and finds its video stream in a codec the muxer writes: H.264, HEVC or AV1.
// name: a path, "-" for standard input, or a URL of the live schemes (input_name.h); any other
// name is a path, never read as an FFmpeg protocol or URL.
// options: demuxer options (may be null; consumed). Each stream that is not one of those used
// gets a note on console (null: none; sound with --audio none is named in the summary only).
// live: the frames are written as they come, so a live MPEG-TS input (standard input, a pipe, a
// udp, tcp, srt or http(s) URL) is watched for frame starts. audio: which sound to find (null:
// none); an input with sound and no video at all is opened as sound alone. A server the tool
// pulls from (RTMP, RTSP) without video in its first second is probed again until its video
// has appeared, for up to 10 s.
// Throws CliError (UsageError for an --audio-stream that is not a sound stream).
OpenInput OpenVideoInput(const std::string& name, AVDictionary** options, Console* console,
                         bool live = false, const AudioChoice* audio = nullptr);

// "H.264", "HEVC" or "AV1", for messages: codecId an AVCodecID.
std::string CodecLabel(int codecId);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_INPUT_FORMAT_H
