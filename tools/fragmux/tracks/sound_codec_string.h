// What a browser or a manifest needs to know about the sound track.
#ifndef FRAGMUX_CLI_SOUND_CODEC_STRING_H
#define FRAGMUX_CLI_SOUND_CODEC_STRING_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fragmux_cli {

// The RFC 6381 codecs value of a sound track as an MP4 sample entry carries it: "mp4a.40.N"
// (N the AudioSpecificConfig's object type, so HE-AAC is mp4a.40.5), "opus", "mp4a.6B" (MPEG-1
// layer III above 24 kHz) or "mp4a.69" (MPEG-2, the object type the muxer writes then), "fLaC".
// codecId is FFmpeg's AVCodecID. Empty when the configuration is unreadable.
std::string SoundCodecString(int codecId, const uint8_t* extradata, size_t size, int sampleRate);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_SOUND_CODEC_STRING_H
