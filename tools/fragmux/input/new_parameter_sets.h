// Parameter sets that take over in the middle of a stream: an encoder restarted at another
// picture size, a publisher that came back with other settings.
#ifndef FRAGMUX_CLI_NEW_PARAMETER_SETS_H
#define FRAGMUX_CLI_NEW_PARAMETER_SETS_H

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace fragmux_cli {

// The configuration record (avcC, hvcC) that a packet brings as side data, empty when none:
// FFmpeg's FLV reader hands an RTMP publisher's new sequence header on that way
// (AV_PKT_DATA_NEW_EXTRADATA), with the next frame.
std::vector<uint8_t> NewRecordOf(const AVPacket& packet, bool hevc);

// The picture size of a key frame under the parameter sets of config (a record, or Annex B
// parameter sets) of the codec (an AVCodecID), as FFmpeg's parser reads it. False when it
// cannot tell.
bool PictureSizeOf(int codecId, const std::vector<uint8_t>& config, const AVPacket& frame,
                   int* width, int* height);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_NEW_PARAMETER_SETS_H
