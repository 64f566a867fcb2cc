// The video stream of an input: its packets checked and given their final timestamps (raw
// H.264 from the picture order, a discontinuity joined on), in decoding order.
#ifndef FRAGMUX_CLI_VIDEO_TRACK_H
#define FRAGMUX_CLI_VIDEO_TRACK_H

#include <memory>
#include <string>

#include "console.h"
#include "input/ffmpeg_ptrs.h"
#include "input/frame_source.h"
#include "input/input_format.h"

namespace fragmux_cli {

// The input came back (--reconnect) as a stream that the init segment cannot describe.
struct ChangedStream : CliError {
  using CliError::CliError;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Fills the video fields of the StreamInfo. fps: --fps for raw H.264, or null.
  virtual void Load(const Rate* fps) = 0;
  // One packet of the video stream, as read. Throws CliError.
  virtual void Take(PacketPtr packet) = 0;
  // A frame can be handed on; ended: the input has ended (End() was called).
  virtual bool Ready(bool ended) const = 0;
  // The input ended: what is held is settled. Throws CliError when it had no key frame.
  virtual void End() = 0;
  // The next frame; only when Ready(). It is valid until the next call.
  virtual void Pop(SourceFrame* frame) = 0;
  // The input was opened again: its frames follow on after a discontinuity.
  virtual void Reopened() = 0;
  // Throws ChangedStream when the input opened again has another video stream.
  virtual void CheckSameStream(const OpenInput& again) const = 0;
};

// Raw H.264 and HEVC: no timestamps, only the picture order.
bool IsRawVideo(const AVFormatContext* format);

// input: the stream source's, which outlives the track (opened again in place). info: where
// the video's description goes, and is updated when new parameter sets take over.
std::unique_ptr<VideoTrack> MakeVideoTrack(const std::string& name, Console* console,
                                           const OpenInput& input, bool live, StreamInfo* info);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_VIDEO_TRACK_H
