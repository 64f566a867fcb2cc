// The --live form of --segments: every file is complete under its own name as soon as it is
// listed. Each segment is written, then the playlist and the manifest are rewritten (each
// written under a temporary name, then renamed); segments that left the window are deleted
// when the window rule says so.
#ifndef FRAGMUX_CLI_LIVE_SEGMENTS_H
#define FRAGMUX_CLI_LIVE_SEGMENTS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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

  // Makes DIR if missing. Throws CliError.
  void Prepare(const std::string& dir, int window);
  // The init segment, and the player page beside it.
  void WriteInit(const uint8_t* data, size_t size, const DashStream& stream);
  // One fragment, written piece by piece: BeginSegment(), any number of Write(), then
  // EndSegment() with its timing puts the file in place and lists it.
  void BeginSegment();
  void Write(const uint8_t* data, size_t size);
  void EndSegment(uint64_t start, uint64_t ticks, int64_t arrivalMs);
  // The next segment ended does not start with an IDR picture: from then on the manifest
  // claims no SAP type for the stream's segments.
  void ClaimNoSap() { stream_.startsWithSap = false; }
  // The last playlist (with #EXT-X-ENDLIST) and manifest. Nothing happens before WriteInit.
  void End();

  std::string PathOf(const std::string& name) const;
  int64_t segments() const { return next_; }

 private:
  void WriteAtomically(const std::string& name, const uint8_t* data, size_t size);
  [[noreturn]] void Fail(const std::string& path, int code);
  void WriteLists(bool ended);

  std::string dir_;
  int windowSize_ = 6;
  DashStream stream_;
  std::unique_ptr<LiveWindow> window_;
  int64_t next_ = 0;  // media sequence number of the next segment
  int64_t availabilityStartMs_ = 0;
  FILE* segment_ = nullptr;  // between BeginSegment() and EndSegment()
  uint64_t segmentBytes_ = 0;
};

// The wall clock in ms since 1970.
int64_t WallClockMs();

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_LIVE_SEGMENTS_H
