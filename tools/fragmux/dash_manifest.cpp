/*
 * Builds the text of an MPEG-DASH manifest for one video representation from a list of segments,
 * and works out a bit rate from bytes and ticks. A null DashLive gives a static presentation;
 * otherwise its ended flag chooses between the dynamic form and the closing static one. Times stay
 * in ticks of stream.timescale until Duration turns them into seconds. The segments must come in
 * playing order, since the first and last entries bound the presentation.
 */
#include "dash_manifest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace fragmux_cli {
namespace {

// ISO 8601 duration to the millisecond: "PT12.345S".
std::string Duration(uint64_t ticks, uint32_t timescale) {
  // Adding half the timescale rounds to the nearest millisecond: 1001 ticks at 30000 give (1001000
  // + 15000) / 30000 = 33, so "PT0.033S".
  const uint64_t ms = (ticks * 1000 + timescale / 2) / timescale;
  char text[48];
  std::snprintf(text, sizeof text, "PT%" PRIu64 ".%03" PRIu64 "S", ms / 1000, ms % 1000);
  return text;
}

}  // namespace

uint64_t Bandwidth(uint64_t bytes, uint64_t ticks, uint32_t timescale) {
  // Without this a zero duration would be the divisor below; 1 keeps the rate positive.
  if (ticks == 0) return 1;
  // The floating-point product cannot wrap around as a 64-bit one could. Dropping the fraction and
  // adding one rounds upward: 1000000 bytes in 180000 ticks at 90000 give 4000001.
  const long double bits = static_cast<long double>(bytes) * 8 * timescale / ticks;
  return static_cast<uint64_t>(bits) + 1;
}

std::string DashManifest(const DashStream& stream, const std::vector<SegmentEntry>& segments,
                         const DashLive* live) {
  const uint64_t first = segments.empty() ? 0 : segments.front().start;
  const uint64_t end = segments.empty() ? 0 : segments.back().start + segments.back().ticks;
  // A sum of durations leaves out gaps between segments, unlike end - first.
  uint64_t listedTicks = 0;
  for (const SegmentEntry& segment : segments) listedTicks += segment.ticks;

  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" ";
  text += "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" ";
  // Players keep this much buffered before they start: one segment's worth.
  uint64_t longest = 0;
  for (const SegmentEntry& segment : segments) longest = std::max(longest, segment.ticks);
  const std::string minBuffer =
      Duration(longest > 0 ? longest : stream.timescale, stream.timescale);
  if (!live) {
    text += "type=\"static\" mediaPresentationDuration=\"" +
            Duration(end - first, stream.timescale) + "\" minBufferTime=\"" + minBuffer + "\">\n";
  } else {
    // The final manifest of a live stream is static over its last window: players that
    // followed it play to its end and stop.
    text += std::string("type=\"") + (live->ended ? "static" : "dynamic") +
            "\" availabilityStartTime=\"" + IsoTime(live->availabilityStartMs) +
            "\" publishTime=\"" + IsoTime(live->publishMs) + "\"";
    if (live->ended) {
      // Live timelines carry no presentationTimeOffset and count from media time 0, so the length
      // is end and not end - first.
      text += " mediaPresentationDuration=\"" + Duration(end, stream.timescale) + "\"";
    } else {
      text += " minimumUpdatePeriod=\"PT" + std::to_string(live->updateSeconds) + "S\"";
    }
    text += " timeShiftBufferDepth=\"" + Duration(listedTicks, stream.timescale) +
            "\" suggestedPresentationDelay=\"PT" + std::to_string(3 * live->updateSeconds) +
            "S\" minBufferTime=\"" + minBuffer + "\">\n";
  }
  text += "  <Period id=\"0\" start=\"PT0S\">\n";
  text +=
      "    <AdaptationSet id=\"0\" contentType=\"video\" mimeType=\"video/mp4\" "
      "segmentAlignment=\"true\"";
  text += stream.startsWithSap ? " startWithSAP=\"1\">\n" : ">\n";
  text += "      <Representation id=\"video\" codecs=\"" + stream.codec + "\" width=\"" +
          std::to_string(stream.width) + "\" height=\"" + std::to_string(stream.height) +
          "\" bandwidth=\"" + std::to_string(stream.bandwidth) + "\">\n";
  // Players number the timeline's entries upward from startNumber, so sequence must rise by one
  // per listed segment.
  text += "        <SegmentTemplate timescale=\"" + std::to_string(stream.timescale) +
          "\" initialization=\"init.mp4\" media=\"seg-$Number%05d$.m4s\" startNumber=\"" +
          std::to_string(segments.empty() ? 0 : segments.front().sequence) + "\"";
  // A static presentation starts at its first segment; a live one at media time 0.
  if (!live) text += " presentationTimeOffset=\"" + std::to_string(first) + "\"";
  text += ">\n          <SegmentTimeline>\n";
  // One S per run of equal durations; t only where a segment does not follow the one before.
  for (size_t i = 0; i < segments.size();) {
    // The run ends at a new duration or at a gap. Segments of 100 ticks at 0, 100, 200 and 350
    // give t="0" d="100" r="2" and then t="350" d="100", as r counts the repeats after the first.
    size_t j = i + 1;
    while (j < segments.size() && segments[j].ticks == segments[i].ticks &&
           segments[j].start == segments[j - 1].start + segments[j - 1].ticks) {
      ++j;
    }
    const bool follows =
        i > 0 && segments[i].start == segments[i - 1].start + segments[i - 1].ticks;
    text += "            <S";
    if (!follows) text += " t=\"" + std::to_string(segments[i].start) + "\"";
    text += " d=\"" + std::to_string(segments[i].ticks) + "\"";
    if (j - i > 1) text += " r=\"" + std::to_string(j - i - 1) + "\"";
    text += "/>\n";
    i = j;
  }
  text += "          </SegmentTimeline>\n        </SegmentTemplate>\n";
  text += "      </Representation>\n    </AdaptationSet>\n  </Period>\n</MPD>\n";
  return text;
}

}  // namespace fragmux_cli
