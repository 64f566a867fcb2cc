// The --live form of --segments: every file is complete under its own name as soon as it is
// listed. Each segment is written, then the playlist and the manifest are rewritten (each
// written under a temporary name, then renamed); segments that left the window are deleted
// when the window rule says so.
//
// A segment that cannot be written for want of space is left out with a note; the next one
// written is marked as a discontinuity and the playlist stays as it was until then. So a full
// disk is ridden out, and writing resumes when space returns.
#ifndef FRAGMUX_CLI_LIVE_SEGMENTS_H
#define FRAGMUX_CLI_LIVE_SEGMENTS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "dash_manifest.h"
#include "live_window.h"

namespace fragmux_cli {

class LiveSegments {
 public:
  LiveSegments() = default;
  LiveSegments(const LiveSegments&) = delete;
  LiveSegments& operator=(const LiveSegments&) = delete;
  // A segment still being written is removed.
  ~LiveSegments();

  // Makes DIR if missing. console: notes. Throws CliError.
  void Prepare(const std::string& dir, int window, Console* console);
  // The init segment, and the player page beside it. minTargetSeconds: the target duration the
  // fragment rule asks for.
  void WriteInit(const uint8_t* data, size_t size, const DashStream& stream,
                 uint64_t minTargetSeconds);
  // One fragment, written piece by piece: BeginSegment(), any number of Write(), then
  // EndSegment() with its timing puts the file in place and lists it.
  void BeginSegment();
  void Write(const uint8_t* data, size_t size);
  // discontinuity: the source's clock stepped before this segment; its date is taken from the
  // wall clock again (arrivalMs) instead of following on from the segment before.
  void EndSegment(uint64_t start, uint64_t ticks, int64_t arrivalMs, bool discontinuity);
  // The last playlist (with #EXT-X-ENDLIST) and manifest. The manifest stays dynamic for one
  // more update period first, so that DASH players see the last segment in a live update.
  // Nothing happens before WriteInit.
  void End();
  // After a failure: End() as far as it goes, without throwing.
  void Abandon();

  std::string PathOf(const std::string& name) const;
  int64_t segments() const { return next_; }

 private:
  void WriteAtomically(const std::string& name, const uint8_t* data, size_t size);
  [[noreturn]] void Fail(const std::string& path, int code);
  // Whether a write that failed with errno code is ridden out (the disk is full).
  static bool WantsSpace(int code);
  void LeaveOut(int code);
  // False when the disk is full (the lists on disk stay as they were).
  bool WriteLists(bool playlistEnded, bool manifestEnded);
  int64_t DateOf(uint64_t start, int64_t arrivalMs, bool discontinuity);

  std::string dir_;
  int windowSize_ = 6;
  Console* console_ = nullptr;
  DashStream stream_;
  std::unique_ptr<LiveWindow> window_;
  int64_t next_ = 0;  // media sequence number of the next segment
  int64_t availabilityStartMs_ = 0;
  FILE* segment_ = nullptr;  // between BeginSegment() and EndSegment()
  uint64_t segmentBytes_ = 0;
  int segmentError_ = 0;     // the errno of a failed write to the current segment (no space)
  int64_t leftOut_ = 0;      // segments left out since the last one written
  uint64_t leftOutTicks_ = 0;
  bool listsStale_ = false;  // the last lists could not be written (no space)
  std::vector<int64_t> toDelete_;  // left the window while the lists could not be written
  // PROGRAM-DATE-TIME: the wall clock at a media time, set by the first segment and at each
  // discontinuity of the source.
  int64_t anchorMs_ = 0;
  uint64_t anchorTicks_ = 0;
};

// The wall clock in ms since 1970.
int64_t WallClockMs();

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_LIVE_SEGMENTS_H
