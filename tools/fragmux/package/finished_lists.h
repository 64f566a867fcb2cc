// The playlists and the manifest of a finished --segments run (and player.html beside them):
// the HLS media playlist and DASH manifest of the video, and with sound the sound's media
// playlist, the multivariant index.m3u8 and a second AdaptationSet.
#ifndef FRAGMUX_CLI_FINISHED_LISTS_H
#define FRAGMUX_CLI_FINISHED_LISTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "input/frame_source.h"
#include "output/file_sink.h"
#include "package/dash_manifest.h"
#include "package/hls_playlists.h"
#include "package/live_window.h"
#include "package/sound_segments.h"

namespace fragmux_cli {

// Where a run of segments under one init segment begins.
struct SegmentPeriod {
  std::string init;     // its init segment's file name
  size_t firstSegment;  // index into the segments
  DashStream stream;
  uint64_t frames = 0;  // of its segments
};

// What a finished run's lists are made of.
struct FinishedRun {
  std::vector<SegmentPeriod> periods;
  std::vector<SegmentEntry> segments;  // the video's, in order, with their bytes
  std::vector<std::string> segmentNames;
  uint32_t timescale = 0;      // the video track's
  uint64_t timelineTicks = 0;  // from the first frame to the end of the last, gaps included
  uint64_t bytes = 0;          // the whole stream, as the summary counts it
  int64_t bitRate = 0;         // bit/s the sample entry states; 0: none
  bool independent = true;     // every segment starts with an IDR picture
  double seconds = 0;
  std::string videoCodec;
  int width = 0;
  int height = 0;
  Rate rate;  // the nominal frame rate
  // The sound's segments (null: none), its description and codecs string.
  const SoundSegments* sound = nullptr;
  AudioInfo audio;
  std::string soundCodec;
};

class FinishedLists {
 public:
  FinishedLists(FinishedRun run, FileSink* files, bool player)
      : run_(std::move(run)), files_(files), player_(player) {}
  // Each list after the files it names. Throws CliError.
  void Write();

 private:
  void TileSegments(std::vector<std::string>* inits, std::vector<std::string>* names);
  uint64_t VideoBandwidth() const;
  std::vector<DashPeriod> Periods(size_t segments) const;
  void WriteListsWithSound(std::vector<DashPeriod>* periods, std::vector<std::string> names,
                           const std::vector<std::string>& inits);
  VariantInfo Variant(const std::vector<SegmentEntry>& sound) const;

  FinishedRun run_;
  FileSink* files_;
  bool player_;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FINISHED_LISTS_H
