/*
 * Builds playlist text purely in memory: both functions take plain values, append tags line by
 * line and return the string, leaving file writing to the caller. The media playlist is a closed
 * VOD list, while the multivariant one refers to video.m3u8 and audio.m3u8 by fixed names, so
 * those lists must be stored under these names.
 */
#include "package/hls_playlists.h"

#include <algorithm>
#include <cstdio>

#include "package/live_window.h"

namespace fragmux_cli {

// Names and ticks run in parallel, so ticks needs an entry for each name; inits may be shorter,
// and segments past its end stay under the last map written.
std::string MediaPlaylist(const std::vector<std::string>& names, const std::vector<uint64_t>& ticks,
                          uint32_t timescale, bool independent,
                          const std::vector<std::string>& inits) {
  // Every EXTINF, rounded to the nearest second, must not exceed the target duration.
  uint64_t longest = 0;
  for (uint64_t t : ticks) longest = std::max(longest, t);
  const uint64_t target = TargetDurationSeconds(longest, timescale);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
  text += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (independent) text += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  text += "#EXT-X-MAP:URI=\"" + (inits.empty() ? std::string("init.mp4") : inits[0]) + "\"\n";
  for (size_t i = 0; i < names.size(); ++i) {
    // Segments under another init segment follow a discontinuity.
    if (i > 0 && i < inits.size() && inits[i] != inits[i - 1]) {
      // A map holds until the next one, so inits a, a, b put these tags before the third segment
      // only.
      text += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"" + inits[i] + "\"\n";
    }
    char line[64];
    // 180180 ticks at a timescale of 90000 give 2.002000.
    std::snprintf(line, sizeof line, "#EXTINF:%.6f,\n", static_cast<double>(ticks[i]) / timescale);
    text += line;
    text += names[i] + "\n";
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

std::string MultivariantPlaylist(const VariantInfo& variant) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
  if (variant.independent) text += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  // The GROUP-ID must equal the AUDIO attribute of the variant below, or players cannot pair the
  // two.
  text += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"sound\"";
  if (!variant.language.empty()) text += ",LANGUAGE=\"" + variant.language + "\"";
  text += ",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"" + std::to_string(variant.channels) +
          "\",URI=\"audio.m3u8\"\n";
  char line[512];
  // The casts match %llu on platforms where uint64_t is unsigned long.
  std::snprintf(line, sizeof line,
                "#EXT-X-STREAM-INF:BANDWIDTH=%llu,AVERAGE-BANDWIDTH=%llu,CODECS=\"%s,%s\","
                "RESOLUTION=%dx%d,FRAME-RATE=%.3f,AUDIO=\"audio\"\n",
                static_cast<unsigned long long>(variant.peakBitRate),
                static_cast<unsigned long long>(variant.averageBitRate), variant.videoCodec.c_str(),
                variant.soundCodec.c_str(), variant.width, variant.height, variant.frameRate);
  // HLS takes the line right after EXT-X-STREAM-INF as the variant's URI, so nothing may come
  // between them.
  return text + line + "video.m3u8\n";
}

}  // namespace fragmux_cli
