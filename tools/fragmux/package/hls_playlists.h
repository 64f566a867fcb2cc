// The HLS playlists of a finished run: the media playlist of a track, and with sound the
// multivariant playlist that joins the video's and the sound's.
#ifndef FRAGMUX_CLI_HLS_PLAYLISTS_H
#define FRAGMUX_CLI_HLS_PLAYLISTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace fragmux_cli {

// The HLS media playlist for segments of the given durations (in ticks of timescale). inits:
// each segment's init segment (empty: init.mp4 for all); where it changes, a discontinuity.
std::string MediaPlaylist(const std::vector<std::string>& names, const std::vector<uint64_t>& ticks,
                          uint32_t timescale, bool independent,
                          const std::vector<std::string>& inits = {});

// What the multivariant playlist says of the one variant and its sound rendition.
struct VariantInfo {
  uint64_t peakBitRate = 0;     // BANDWIDTH: the largest segment rate of each track, added
  uint64_t averageBitRate = 0;  // AVERAGE-BANDWIDTH: both tracks over the whole run
  std::string videoCodec;
  std::string soundCodec;
  int width = 0;
  int height = 0;
  double frameRate = 0;
  int channels = 0;
  std::string language;      // ISO 639 as the input states it; empty when it states none
  bool independent = false;  // every video segment starts with an IDR picture
};

// index.m3u8 of a run with sound: video.m3u8 as the variant, audio.m3u8 as its AUDIO group's
// default rendition.
std::string MultivariantPlaylist(const VariantInfo& variant);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_HLS_PLAYLISTS_H
