// What a browser needs to know about the H.264 stream.
#ifndef FRAGMUX_CLI_CODEC_STRING_H
#define FRAGMUX_CLI_CODEC_STRING_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fragmux_cli {

// True when the codec configuration is an avcC record (first byte 1), false for Annex B.
bool IsAvcC(const uint8_t* extradata, size_t size);

// "avc1.PPCCLL" (profile, constraint flags, level in hex) from an avcC record or from the first
// SPS of Annex B extradata; empty when neither is there.
std::string CodecString(const uint8_t* extradata, size_t size);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_CODEC_STRING_H
