// What a browser needs to know about the video stream: its codecs string, as HLS playlists,
// DASH manifests and MediaSource.isTypeSupported() take it.
#ifndef FRAGMUX_CLI_CODEC_STRING_H
#define FRAGMUX_CLI_CODEC_STRING_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fragmux_cli {

// codecId: the AVCodecID of the stream (H.264, HEVC or AV1); extradata: its configuration in
// either form the library takes.
//   H.264: "avc1.PPCCLL" (profile, constraint flags, level in hex) from an avcC record or the
//          first SPS of Annex B.
//   HEVC:  "hvc1.[A-C]P.FLAGS.[LH]LEVEL[.CC...]" from an hvcC record or the first SPS of Annex B:
//          profile space and idc, the 32 compatibility flags bit-reversed in hex, tier and level,
//          the six constraint bytes in hex without the trailing zero ones.
//   AV1:   "av01.P.LLT.DD[.M.CCC.cp.tc.mc.F]" from an av1C record (and the sequence header in
//          it) or a sequence header OBU: profile, level, tier, bit depth; the optional fields
//          (monochrome, chroma subsampling and position, colour description, full range) all
//          or none, only when one of them is not its default.
// Empty when the configuration does not hold what the string needs.
std::string VideoCodecString(int codecId, const uint8_t* extradata, size_t size);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_CODEC_STRING_H
