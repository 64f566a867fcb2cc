// The audio track's description: the checks of a host's Mp4MuxerAudioParams and how long each
// frame of its codec lasts. Internal.
#ifndef FRAGMUX_SRC_MUX_AUDIO_CONFIG_H
#define FRAGMUX_SRC_MUX_AUDIO_CONFIG_H

#include <cstdint>

#include "fragmux.h"

namespace fragmux {

// The codecs an audio track may carry, by their FFmpeg codec id.
enum class AudioCodec { kAac, kOpus, kMp3, kFlac };

// The host's record, checked.
struct AudioConfig {
  AudioCodec codec = AudioCodec::kAac;
  int32_t codecId = 0;
  int32_t sampleRate = 0;  // also the track timescale and the unit of the frames' timestamps
  int32_t channels = 0;
  // What FFmpeg gets as the codec configuration, inside the host's bytes (valid only as long as
  // they are): FLAC's STREAMINFO without the "fLaC" block form around it, the others whole.
  const uint8_t* extradata = nullptr;
  int32_t extradataSize = 0;
  // AAC only: samples of the track timescale in one frame (1024 or 960, doubled when the
  // sample rate is the SBR output rate, twice the configuration's core rate).
  int32_t aacFrameTicks = 0;
  // FLAC only: the STREAMINFO's bits per sample, which the sample entry states (Chromium
  // refuses a FLAC sample entry whose sample size is 0).
  int32_t bitsPerSample = 0;
};

// Checks the record and fills *config. False when a value is out of range or the codec
// configuration's framing is wrong; *config is then unspecified.
bool ReadAudioConfig(const Mp4MuxerAudioParams& params, AudioConfig* config);

// How many ticks of the track timescale a frame of MP3, Opus or FLAC lasts, read from its bytes
// (frame header, TOC byte, frame header); 0 when they hold no readable header of the codec.
int64_t VariableFrameTicks(const AudioConfig& config, const uint8_t* data, int32_t size);

// How many ticks of the track timescale the frame lasts; 0 when the bytes hold no readable
// header of the codec, or an AAC frame starts with an ADTS header. Inline: it runs for every
// audio packet, and AAC's is fixed.
inline int64_t AudioFrameTicks(const AudioConfig& config, const uint8_t* data, int32_t size) {
  if (config.codec != AudioCodec::kAac) return VariableFrameTicks(config, data, size);
  // An ADTS header (its 12-bit sync first): FFmpeg's mp4 muxer takes raw frames only, and
  // fails a track's first ADTS frame, which the writer may hold until a fragment ends.
  if (size > 2 && data[0] == 0xff && (data[1] & 0xf0) == 0xf0) return 0;
  return config.aacFrameTicks;
}

}  // namespace fragmux

#endif  // FRAGMUX_SRC_MUX_AUDIO_CONFIG_H
