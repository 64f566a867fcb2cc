#include "package/dash_manifest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <numeric>

namespace fragmux_cli {
namespace {

// ISO 8601 duration to the millisecond: "PT12.345S".
std::string Duration(uint64_t ticks, uint32_t timescale) {
  const uint64_t ms = (ticks * 1000 + timescale / 2) / timescale;
  char text[48];
  std::snprintf(text, sizeof text, "PT%" PRIu64 ".%03" PRIu64 "S", ms / 1000, ms % 1000);
  return text;
}

// num and den in lowest terms, joined by separator; a frame rate of whole frames is just
// the number.
std::string Ratio(uint64_t num, uint64_t den, const char* separator) {
  const uint64_t common = std::gcd(num, den);
  if (common > 1) {
    num /= common;
    den /= common;
  }
  if (den == 1 && separator[0] == '/') return std::to_string(num);
  return std::to_string(num) + separator + std::to_string(den);
}

// A low-latency player aims at six parts behind the live edge (1.2 s at 200 ms parts), twice
// the least, and may speed up or slow down a little to stay there. It holds its target closely
// (dash.js corrects drifts of a few ms), so the target is what it plays at, not a bound.
uint64_t LatencyTargetMs(const DashLive& live, uint32_t timescale) {
  return live.partTicks * 6000 / uint64_t{timescale};
}

std::string ServiceDescription(const DashLive& live, uint32_t timescale) {
  const uint64_t target = LatencyTargetMs(live, timescale);
  const uint64_t least = live.partTicks * 3000 / timescale;
  return "  <ServiceDescription id=\"0\">\n    <Latency target=\"" + std::to_string(target) +
         "\" min=\"" + std::to_string(least) + "\" max=\"" + std::to_string(3 * target) +
         "\"/>\n    <PlaybackRate min=\"0.96\" max=\"1.04\"/>\n  </ServiceDescription>\n";
}

// The segment being written may be read from its first part on: that long before its end.
std::string AvailabilityOffset(const std::vector<SegmentEntry>& segments, uint32_t timescale,
                               uint64_t partTicks) {
  const uint64_t ticks = segments.empty() ? partTicks : segments.back().ticks;
  char text[96];
  std::snprintf(text, sizeof text,
                " availabilityTimeOffset=\"%.3f\" availabilityTimeComplete=\"false\"",
                static_cast<double>(ticks > partTicks ? ticks - partTicks : 0) / timescale);
  return text;
}

// A SegmentTimeline: one S per run of equal durations; t only where a segment does not follow
// the one before.
std::string Timeline(const std::vector<SegmentEntry>& segments) {
  std::string text = "          <SegmentTimeline>\n";
  for (size_t i = 0; i < segments.size();) {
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
  return text + "          </SegmentTimeline>\n";
}

std::string SoundSetText(const DashSound& sound) {
  std::string text = "    <AdaptationSet id=\"1\" contentType=\"audio\" mimeType=\"audio/mp4\"";
  if (!sound.language.empty()) text += " lang=\"" + sound.language + "\"";
  text += " segmentAlignment=\"true\" startWithSAP=\"1\">\n";
  text += "      <Representation id=\"audio\" codecs=\"" + sound.codec + "\" audioSamplingRate=\"" +
          std::to_string(sound.sampleRate) + "\" bandwidth=\"" + std::to_string(sound.bandwidth) +
          "\">\n";
  text +=
      "        <AudioChannelConfiguration "
      "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" value=\"" +
      std::to_string(sound.channels) + "\"/>\n";
  text += "        <SegmentTemplate timescale=\"" + std::to_string(sound.timescale) +
          "\" initialization=\"audio-init.mp4\" media=\"audio-$Number%05d$.m4s\" startNumber=\"" +
          std::to_string(sound.segments.empty() ? 0 : sound.segments.front().sequence) +
          "\" presentationTimeOffset=\"" + std::to_string(sound.presentationOffset) + "\">\n";
  text += Timeline(sound.segments);
  text += "        </SegmentTemplate>\n      </Representation>\n    </AdaptationSet>\n";
  return text;
}

std::string VideoHead(const DashStream& stream) {
  std::string text =
      "    <AdaptationSet id=\"0\" contentType=\"video\" mimeType=\"video/mp4\" "
      "segmentAlignment=\"true\"";
  text += stream.startsWithSap ? " startWithSAP=\"1\">\n" : ">\n";
  text += "      <Representation id=\"video\" codecs=\"" + stream.codec + "\" width=\"" +
          std::to_string(stream.width) + "\" height=\"" + std::to_string(stream.height) +
          "\" sar=\"" + Ratio(stream.sarNum, stream.sarDen, ":") + "\"";
  if (stream.frameRateNum > 0) {
    text += " frameRate=\"" + Ratio(stream.frameRateNum, stream.frameRateDen, "/") + "\"";
  }
  return text + " bandwidth=\"" + std::to_string(stream.bandwidth) + "\">\n";
}

// Sound alone: the sound's Representation over init.mp4 and seg-NNNNN.m4s.
std::string SoundAloneHead(const DashStream& stream) {
  return "    <AdaptationSet id=\"0\" contentType=\"audio\" mimeType=\"audio/mp4\" "
         "segmentAlignment=\"true\" startWithSAP=\"1\">\n"
         "      <Representation id=\"audio\" codecs=\"" +
         stream.codec + "\" audioSamplingRate=\"" + std::to_string(stream.sampleRate) +
         "\" bandwidth=\"" + std::to_string(stream.bandwidth) +
         "\">\n"
         "        <AudioChannelConfiguration "
         "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" value=\"" +
         std::to_string(stream.channels) + "\"/>\n";
}

// One Period: its representation over segments, with init as the initialization segment.
// templateExtra: more attributes of its SegmentTemplate.
std::string PeriodText(const DashStream& stream, const std::vector<SegmentEntry>& segments,
                       const std::string& init, size_t id, uint64_t startMs, bool offsetToFirst,
                       const std::string& templateExtra = "", const DashSound* sound = nullptr) {
  // With sound the presentation starts at the tracks' common zero, media time 0.
  const uint64_t first = segments.empty() || sound ? 0 : segments.front().start;
  char start[48] = "PT0S";
  if (startMs > 0) {
    std::snprintf(start, sizeof start, "PT%" PRIu64 ".%03" PRIu64 "S", startMs / 1000,
                  startMs % 1000);
  }
  std::string text = "  <Period id=\"" + std::to_string(id) + "\" start=\"" + start + "\">\n";
  text += stream.sampleRate > 0 ? SoundAloneHead(stream) : VideoHead(stream);
  text += "        <SegmentTemplate timescale=\"" + std::to_string(stream.timescale) +
          "\" initialization=\"" + init + "\" media=\"seg-$Number%05d$.m4s\" startNumber=\"" +
          std::to_string(segments.empty() ? 0 : segments.front().sequence) + "\"";
  // A static presentation starts at its first segment; a live one at media time 0.
  if (offsetToFirst) text += " presentationTimeOffset=\"" + std::to_string(first) + "\"";
  text += templateExtra + ">\n" + Timeline(segments) + "        </SegmentTemplate>\n";
  text += "      </Representation>\n    </AdaptationSet>\n";
  if (sound) text += SoundSetText(*sound);
  return text + "  </Period>\n";
}

}  // namespace

uint64_t Bandwidth(uint64_t bytes, uint64_t ticks, uint32_t timescale) {
  if (ticks == 0) return 1;
  const long double bits = static_cast<long double>(bytes) * 8 * timescale / ticks;
  return static_cast<uint64_t>(bits) + 1;
}

uint64_t PeakBandwidth(const std::vector<SegmentEntry>& segments, uint32_t timescale) {
  uint64_t peak = 0;
  for (const SegmentEntry& segment : segments) {
    if (segment.ticks > 0)
      peak = std::max(peak, Bandwidth(segment.bytes, segment.ticks, timescale));
  }
  return peak;
}

std::string DashManifest(const DashStream& stream, const std::vector<SegmentEntry>& segments,
                         const DashLive* live) {
  return DashManifest({DashPeriod{stream, "init.mp4", segments, 0}}, live);
}

std::string DashManifest(const std::vector<DashPeriod>& periods, const DashLive* live) {
  const uint32_t timescale = periods.empty() ? 1 : periods.front().stream.timescale;
  uint64_t first = 0;  // the first listed segment's start and the last one's end, on the
  uint64_t end = 0;    // timeline of the whole stream
  uint64_t listedTicks = 0;
  uint64_t longest = 0;
  for (const DashPeriod& period : periods) {
    if (period.segments.empty()) continue;
    if (listedTicks == 0 && !period.sound) first = period.offset + period.segments.front().start;
    end = period.offset + period.segments.back().start + period.segments.back().ticks;
    // The sound may end after the picture.
    if (period.sound && !period.sound->segments.empty()) {
      const SegmentEntry& last = period.sound->segments.back();
      const uint64_t soundEnd = static_cast<uint64_t>(
          (static_cast<unsigned __int128>(last.start + last.ticks) * period.stream.timescale +
           period.sound->timescale - 1) /
          period.sound->timescale);
      end = std::max(end, soundEnd);
    }
    for (const SegmentEntry& segment : period.segments) {
      listedTicks += segment.ticks;
      longest = std::max(longest, segment.ticks);
    }
  }

  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" ";
  text += "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" ";
  // Players keep this much buffered before they start: one segment's worth.
  const std::string minBuffer = Duration(longest > 0 ? longest : timescale, timescale);
  const bool lowLatency = live && live->partTicks > 0 && !live->ended;
  if (!live) {
    text += "type=\"static\" mediaPresentationDuration=\"" + Duration(end - first, timescale) +
            "\" minBufferTime=\"" + minBuffer + "\">\n";
  } else {
    // The final manifest of a live stream is static over its last window: players that
    // followed it play to its end and stop.
    text += std::string("type=\"") + (live->ended ? "static" : "dynamic") +
            "\" availabilityStartTime=\"" + IsoTime(live->availabilityStartMs) +
            "\" publishTime=\"" + IsoTime(live->publishMs) + "\"";
    if (live->ended) {
      text += " mediaPresentationDuration=\"" + Duration(end, timescale) + "\"";
    } else {
      text += " minimumUpdatePeriod=\"PT" + std::to_string(live->updateSeconds) + "S\"";
    }
    const std::string delay =
        lowLatency ? Duration(LatencyTargetMs(*live, timescale) * timescale / 1000, timescale)
                   : "PT" + std::to_string(3 * live->updateSeconds) + "S";
    text += " timeShiftBufferDepth=\"" + Duration(listedTicks, timescale) +
            "\" suggestedPresentationDelay=\"" + delay + "\" minBufferTime=\"" + minBuffer +
            "\">\n";
    if (lowLatency) text += ServiceDescription(*live, timescale);
  }
  // A static presentation starts at its first segment; a live one at media time 0. Each
  // Period's segments count their own times: its start is where its media time 0 lies. The
  // segment being written belongs to the last.
  for (size_t i = 0; i < periods.size(); ++i) {
    const DashPeriod& period = periods[i];
    const uint64_t periodFirst =
        period.segments.empty() || period.sound ? 0 : period.segments.front().start;
    const uint64_t start = live ? period.offset : period.offset + periodFirst - first;
    const bool writing = lowLatency && i + 1 == periods.size();
    text += PeriodText(
        period.stream, period.segments, period.init, i, (start * 1000 + timescale / 2) / timescale,
        !live, writing ? AvailabilityOffset(period.segments, timescale, live->partTicks) : "",
        period.sound);
  }
  // The clock the server serves, which availabilityStartTime is read by.
  if (lowLatency) {
    text += "  <UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" value=\"time\"/>\n";
  }
  text += "</MPD>\n";
  return text;
}

}  // namespace fragmux_cli
