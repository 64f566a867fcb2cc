// The sound track's codec on its way to the outputs: copied as it is where MP4 players take it
// (AAC, Opus, FLAC, and MP3 where no browser plays it through MSE), otherwise decoded and encoded
// to AAC-LC with libavcodec's own encoder.
#ifndef FRAGMUX_CLI_SOUND_CONVERTER_H
#define FRAGMUX_CLI_SOUND_CONVERTER_H

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "cli_options.h"
#include "console.h"
#include "input/frame_source.h"

namespace fragmux_cli {

// One frame of the converted sound. pts counts samples of the output rate on the input's clock
// (kNoTime: the input gave none); samples: its length.
struct SoundFrame {
  const uint8_t* data = nullptr;
  int size = 0;
  int64_t pts = 0;
  int samples = 0;
};

constexpr int64_t kNoTime = INT64_MIN;

class SoundConverter {
 public:
  virtual ~SoundConverter() = default;
  // One packet of the input stream, as the demuxer gives it; null at the end (the encoder's
  // last frames come out). Throws CliError.
  virtual void Send(const AVPacket* packet) = 0;
  // The next converted frame, valid until the next call; false when none is ready.
  virtual bool Receive(SoundFrame* frame) = 0;
  // The track as written. Its extradata may be known only after the first packet (the
  // AudioSpecificConfig of ADTS sound): ready() then says so.
  virtual const AudioInfo& info() const = 0;
  virtual bool ready() const = 0;
  // For the note on how the sound goes: "copied" or "converted".
  virtual bool converted() const = 0;
};

// stream: the input's sound stream (it outlives the converter). playerBound: the outputs are
// segments for browsers, which take no MP3 in MP4. parse: the demuxer hands whole PES packets
// (live MPEG-TS), which FFmpeg's parser splits into frames first. name: the input, for
// messages. Notes on console. Throws UsageError for --audio copy with a codec that cannot be
// copied, CliError when the codec cannot be read.
std::unique_ptr<SoundConverter> MakeSoundConverter(const AVStream* stream, AudioMode mode,
                                                   int64_t bitRate, bool playerBound, bool parse,
                                                   const std::string& name, Console* console);

// Samples in an Opus packet, from its TOC byte (RFC 6716, 3.1); 0 when it cannot be read.
int OpusPacketSamples(const uint8_t* data, int size);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_SOUND_CONVERTER_H
