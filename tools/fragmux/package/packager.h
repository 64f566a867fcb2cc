// One muxing run through the library: frames in, fragmented MP4 file and/or segments out.
#ifndef FRAGMUX_CLI_PACKAGER_H
#define FRAGMUX_CLI_PACKAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli_options.h"
#include "console.h"
#include "input/frame_source.h"
#include "output/file_sink.h"
#include "output/output_files.h"
#include "package/live_segments.h"

namespace fragmux_cli {

struct PackagerConfig {
  FragmentRule rule;
  FileOutput* file = nullptr;    // -o, or null
  FileSink* segments = nullptr;  // --segments (and --publish), or null
  LiveSegments* live = nullptr;  // --live --segments, or null
  Console* console = nullptr;    // notes and progress
  // A live stream: no mfra index (it has no end to index, and the muxer then keeps nothing per
  // fragment), and a signal ends it like the end of its input: what was read is written.
  bool liveStream = false;
  // Live with parts: each fragment is a part of about this many ms, and a segment is the parts
  // from one cut of the rule to the next. 0: a fragment is a segment.
  int partMs = 0;
  // Live with the sound in files of its own (--live --segments); otherwise a live run carries
  // the video alone.
  bool liveSound = false;
  bool player = true;  // player.html beside the --segments output
};

struct PackageSummary {
  int64_t frames = 0;
  int64_t fragments = 0;
  uint64_t bytes = 0;  // the whole fragmented MP4 stream, as the library delivered it
  double seconds = 0;  // from the fragments' own sample durations
  std::string codec;   // the video's codecs string: avc1..., hvc1... or av01...
  // The sound track (audioCodec empty: none): its codecs value, rate, channels and frames read.
  std::string audioCodec;
  int sampleRate = 0;
  int channels = 0;
  int64_t audioFrames = 0;
  int width = 0;  // the picture size at the start
  int height = 0;
  // Where new parameter sets started another init segment: "init-1.mp4 (320x240, from
  // seg-00002.m4s)".
  std::vector<std::string> newInits;
  std::vector<std::string> segmentNames;       // not kept in live mode
  std::vector<std::string> soundSegmentNames;  // --segments with sound: audio-NNNNN.m4s
};

// Muxes every frame of source (already loaded) and commits the outputs. Throws CliError; the
// outputs are left uncommitted then.
PackageSummary Package(FrameSource& source, const PackagerConfig& config);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_PACKAGER_H
