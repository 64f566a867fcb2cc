// A track lane: one muxer of the library and the sink that follows its stream to the -o file,
// the segment files and the live outputs.
#ifndef FRAGMUX_CLI_TRACK_LANE_H
#define FRAGMUX_CLI_TRACK_LANE_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fragmux.h"
#include "input/frame_source.h"
#include "output/file_sink.h"
#include "output/output_files.h"
#include "package/live_segments.h"

namespace fragmux_cli {

// Everything the write callback needs; parked in the IO handle's host value slot. The whole
// stream goes to the -o file as it comes; the top-level boxes are followed across the pieces so
// that each byte also reaches its segment. Only the init segment and the current moof are kept
// (to read the timing and count the samples); no fragment is held in memory.
class Sink {
 public:
  Sink(FileOutput* file, FileSink* segments, LiveSegments* live)
      : file_(file), segments_(segments), live_(live) {}

  // The write callback's work: a negative AVERROR when the host's side failed.
  int Take(const uint8_t* data, size_t size);

  // From the next fragment on, the stream goes to the -o file only.
  void FileOnly() {
    segments_ = nullptr;
    live_ = nullptr;
  }
  // The segment of the next fragment is written under this name.
  void NameNextSegment(const std::string& name) { nextSegment_ = name; }
  // A fragment that is a part of the segment, not its last: it is passed on, the segment
  // stays open.
  void EndPart();
  // Ends the current segment (if a moof started one) and passes the fragment on.
  // A live segment is ended by the packager, which knows its timing.
  void EndFragment();

  bool failed() const { return fileError_ != 0 || outOfMemory_ || error_; }
  int fileError() const { return fileError_; }
  bool outOfMemory() const { return outOfMemory_; }
  const std::exception_ptr& error() const { return error_; }
  const std::vector<uint8_t>& init() const { return init_; }
  const std::vector<uint8_t>& moof() const { return moof_; }
  void ForgetMoof() { moof_.clear(); }
  bool sawIndex() const { return sawIndex_; }
  uint64_t bytes() const { return bytes_; }
  // The bytes of the segments (moof and mdat boxes) so far.
  uint64_t segmentBytes() const { return segmentBytes_; }

 private:
  // Where a top-level box of the stream belongs.
  enum class Part {
    kInit,      // ftyp, moov: the init segment
    kFragment,  // moof, mdat: the current segment
    kIndex,     // mfra: the -o file only (it indexes the whole file, not a segment)
  };

  void Route(const uint8_t* data, size_t size);
  void StartBox();
  void Emit(const uint8_t* data, size_t size);

  FileOutput* file_;
  FileSink* segments_;
  LiveSegments* live_;
  int fileError_ = 0;  // errno of a failed write to the -o file
  bool outOfMemory_ = false;
  std::exception_ptr error_;  // a failed segment write
  uint64_t bytes_ = 0;
  uint64_t segmentBytes_ = 0;

  uint8_t header_[16] = {};
  size_t headerHave_ = 0;
  size_t headerNeed_ = 8;
  char type_[4] = {};
  Part part_ = Part::kInit;
  bool isMoof_ = false;
  uint64_t left_ = 0;  // bytes of the current box still to come
  std::vector<uint8_t> init_;
  std::vector<uint8_t> moof_;
  std::string nextSegment_;
  bool segmentOpen_ = false;
  bool sawIndex_ = false;
};

// One muxer (and its IO factory) and the sink of its stream; released in order.
class Lane {
 public:
  // The track numbers of a muxer: the video is track 1 beside the sound's 2, and the sound is
  // track 1 of a muxer without video.
  enum Tracks { kVideo = 1, kAudio = 2, kAudioAlone = 3 };

  Lane(Tracks tracks, FileOutput* file, FileSink* segments, LiveSegments* live)
      : sink(file, segments, live), tracks_(tracks) {}
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Creates the muxer (FRAGMUX_PARAM_VIDEO 0 for a lane of sound alone). Throws CliError.
  void Create(const Mp4MuxerParams& params);
  // Adds the sound track as the source describes it (a lane with one), with its bit rate
  // where stated. Throws CliError.
  void AddAudio(const AudioInfo& audio);
  // Sets a parameter before the header. Throws CliError.
  void Set(int32_t parameter, int64_t value);
  // Lets the muxer go (the -o file is then complete).
  void Release();

  Mp4Muxer* muxer() const { return muxer_; }
  bool hasVideo() const { return tracks_ != kAudioAlone; }
  bool hasAudio() const { return tracks_ != kVideo; }
  // The track number of the video (0: none) and of the sound (0: none) in the fragments.
  uint32_t videoTrack() const { return hasVideo() ? 1 : 0; }
  uint32_t audioTrack() const { return tracks_ == kAudio ? 2 : tracks_ == kAudioAlone ? 1 : 0; }

  Sink sink;
  int64_t pendingAudio = 0;  // sound frames given since the last fragment ended

 private:
  Tracks tracks_;
  CustomIoFactory* factory_ = nullptr;
  Mp4Muxer* muxer_ = nullptr;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_TRACK_LANE_H
