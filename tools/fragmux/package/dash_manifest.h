// The DASH manifest (manifest.mpd) over the same init segment and media segments as the HLS
// playlist: one video representation, a SegmentTemplate by number and a SegmentTimeline.
#ifndef FRAGMUX_CLI_DASH_MANIFEST_H
#define FRAGMUX_CLI_DASH_MANIFEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "package/live_window.h"

namespace fragmux_cli {

struct DashStream {
  uint32_t timescale = 0;
  std::string codec;  // avc1.PPCCLL
  int width = 0;
  int height = 0;
  uint64_t bandwidth = 0;  // bits per second
  // Frames per second as a ratio (0: not written): the average over the Period's segments,
  // which is the nominal rate for a stream of constant rate.
  uint64_t frameRateNum = 0;
  uint64_t frameRateDen = 1;
  // The pixel aspect ratio, so that a player sizing the picture from the manifest shows it
  // as the sample entry's pasp box does.
  uint64_t sarNum = 1;
  uint64_t sarDen = 1;
  // Every segment starts with an IDR picture (SAP type 1); otherwise no SAP type is claimed.
  bool startsWithSap = true;
  // Sound alone (sampleRate above 0): an audio Representation instead, without the picture's
  // attributes.
  int sampleRate = 0;
  int channels = 0;
};

// What only a live (dynamic) manifest says.
struct DashLive {
  int64_t availabilityStartMs = 0;  // wall clock at media time 0
  int64_t publishMs = 0;
  uint64_t updateSeconds = 0;  // how often players reload it
  bool ended = false;          // the final manifest: no more updates, the duration known
  // Low latency (above 0): the last segment listed is still being written, in parts of this
  // many ticks, and served in chunks as they come.
  uint64_t partTicks = 0;
};

// Static (live null): the segments of a finished stream, its presentation starting at the
// first one. Dynamic: the listed segments of a live stream, timed from availabilityStartMs.
std::string DashManifest(const DashStream& stream, const std::vector<SegmentEntry>& segments,
                         const DashLive* live);

// The sound's AdaptationSet beside the video's: audio-init.mp4 and audio-NNNNN.m4s, on the
// video's timeline (both tracks' decode times count from one zero).
struct DashSound {
  uint32_t timescale = 0;  // the sample rate
  std::string codec;       // mp4a.40.2, opus, ...
  int sampleRate = 0;
  int channels = 0;
  uint64_t bandwidth = 0;              // bits per second
  std::string language;                // empty: not stated
  std::vector<SegmentEntry> segments;  // of the Period
  uint64_t presentationOffset = 0;     // ticks of its timescale at the Period's media time 0
};

// One Period per init segment: a stream whose parameter sets change (the picture size) starts
// a new one, whose segments count their decode times from 0 again.
struct DashPeriod {
  DashStream stream;
  std::string init;  // its initialization segment's file name
  std::vector<SegmentEntry> segments;
  uint64_t offset = 0;  // where its media time 0 lies on the whole stream's timeline, in ticks
  // With sound (static manifests): its AdaptationSet, and the presentation starts at the two
  // tracks' zero (media time 0) instead of at the first video segment.
  const DashSound* sound = nullptr;
};
// As above, over one or more Periods (live: the listed segments, grouped by init segment).
std::string DashManifest(const std::vector<DashPeriod>& periods, const DashLive* live);

// Average bits per second of bytes over ticks.
uint64_t Bandwidth(uint64_t bytes, uint64_t ticks, uint32_t timescale);
// The highest rate of one segment among segments (those of no duration left out): what HLS's
// BANDWIDTH counts for a track.
uint64_t PeakBandwidth(const std::vector<SegmentEntry>& segments, uint32_t timescale);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_DASH_MANIFEST_H
