// Sound that MP4 players cannot take as it is (G.711, PCM, AC-3, MP2, Vorbis, ...) decoded and
// encoded to AAC-LC with libavcodec's own encoder, resampled by libswresample where the encoder
// needs another sample format, rate or channel layout.
#ifndef FRAGMUX_CLI_AAC_ENCODE_H
#define FRAGMUX_CLI_AAC_ENCODE_H

#include <memory>
#include <string>

#include "tracks/sound_converter.h"

namespace fragmux_cli {

// bitRate: bit/s, 0 for the default (128 kbit/s stereo, 64 mono). Mono stays mono, everything
// else becomes stereo; a rate AAC has no index for becomes 48 kHz. Throws CliError when the
// codec cannot be decoded.
std::unique_ptr<SoundConverter> MakeAacEncoder(const AVStream* stream, int64_t bitRate, bool parse,
                                               const std::string& name);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_AAC_ENCODE_H
