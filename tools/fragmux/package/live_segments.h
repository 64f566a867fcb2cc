// The --live form of --segments: every file is complete under its own name as soon as it is
// listed. Each segment is written, then the playlist and the manifest are rewritten; segments
// that left the window are removed when the window rule says so. The files go to a FileSink:
// the local folder (LiveFolder), an origin, or both.
#ifndef FRAGMUX_CLI_LIVE_SEGMENTS_H
#define FRAGMUX_CLI_LIVE_SEGMENTS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "output/file_sink.h"
#include "package/dash_manifest.h"
#include "package/hls_playlists.h"
#include "package/live_window.h"

namespace fragmux_cli {

// A live segments folder: each file is written under a hidden temporary name in the folder,
// then renamed over the real one, so readers see the old file or the new one, never a part.
class LiveFolder : public FileSink {
 public:
  LiveFolder() = default;
  LiveFolder(const LiveFolder&) = delete;
  LiveFolder& operator=(const LiveFolder&) = delete;
  // A file still being written is removed.
  ~LiveFolder() override;

  // Makes DIR if missing. console: notes (may be null). Throws CliError.
  void Prepare(const std::string& dir, Console* console = nullptr);
  // Parts are written as files of their own too.
  void KeepParts() { keepParts_ = true; }
  void Begin(const std::string& name) override;
  void Write(const uint8_t* data, size_t size) override;
  void EndPart(const std::string& name) override;
  void End() override;
  void WriteList(const std::string& name, const std::string& text,
                 const std::vector<std::string>& names) override;
  void Remove(const std::string& name, bool required) override;
  std::vector<std::string> TakeLost() override;

  std::string PathOf(const std::string& name) const;

 private:
  std::string TempOf(const std::string& name) const { return PathOf("." + name + ".tmp"); }
  [[noreturn]] void Fail(const std::string& name, int code);
  // A whole file, beside the one being written.
  void WriteWhole(const std::string& name, const uint8_t* data, size_t size);

  // A failed write of the current file with errno code: a segment is given up when the disk
  // is full; anything else throws.
  void Failed(int code);
  void GiveUp();

  std::string dir_;
  Console* console_ = nullptr;
  std::string current_;            // the file between Begin() and End()
  FILE* file_ = nullptr;           // its temporary file
  int failed_ = 0;                 // errno of a failed write of the current segment (no space)
  std::vector<std::string> lost_;  // segments given up, for TakeLost()
  bool full_ = false;              // the last segment or list could not be written
  bool keepParts_ = false;
  std::vector<uint8_t> part_;  // the current part's bytes, with keepParts_
};

class LiveSegments {
 public:
  // sink: where the files go; borrowed for the object's life.
  // console: notes (may be null); borrowed for the object's life too.
  LiveSegments(FileSink* sink, int window, bool player = true, Console* console = nullptr)
      : sink_(sink), windowSize_(window), player_(player), console_(console) {}
  LiveSegments(const LiveSegments&) = delete;
  LiveSegments& operator=(const LiveSegments&) = delete;

  // The init segment, and the player page beside it.
  // partTargetTicks: the longest part (0: segments have no parts). minTargetSeconds: the
  // target duration the fragment rule asks for (the first segment may raise it; then it is
  // fixed).
  void WriteInit(const uint8_t* data, size_t size, const DashStream& stream,
                 uint64_t partTargetTicks = 0, uint64_t minTargetSeconds = 1);
  // With sound in files of its own (after WriteInit): the lists become video.m3u8, audio.m3u8
  // and the multivariant index.m3u8, the manifest gets the sound's AdaptationSet, and a
  // segment is listed once both its tracks are written (its sound by EndSoundSegment()).
  // sound: the AdaptationSet's description (its segments unused); variant: what index.m3u8
  // says (the bit rates are taken from the first segments listed).
  void AddSound(const DashSound& sound, const VariantInfo& variant);
  // Where the sound's own files go.
  FileSink* files() const { return sink_; }
  // Sound segment `sequence` is written (entry, times in samples on the video's timeline) or
  // has no frames (null). Numbers come in rising order, each after its video segment ended.
  void EndSoundSegment(int64_t sequence, const SegmentEntry* entry);
  // One fragment, written piece by piece: BeginSegment(), any number of Write(), then
  // EndSegment() with its timing puts the file in place and lists it.
  void BeginSegment();
  void Write(const uint8_t* data, size_t size);
  // discontinuity: the source's clock stepped in this segment (or before its first frame): its
  // date is taken from the wall clock again (arrivalMs) instead of following on from the
  // segment before, and players are told to re-align.
  void EndSegment(uint64_t start, uint64_t ticks, int64_t arrivalMs, bool discontinuity = false);
  // With parts (WriteInit's partTargetTicks above 0): each fragment of the segment is ended
  // here and listed at once; the last one (last) before EndSegment(), which lists it.
  void EndPart(uint64_t ticks, bool independent, bool last);
  // The next segment ended does not start with an IDR picture: from then on the manifest
  // claims no SAP type for the stream's segments.
  void ClaimNoSap() { sap_ = false; }
  // New parameter sets (another picture size): the segments from the next one on are under
  // this init segment, written as InitName(1), InitName(2), ..., after a discontinuity.
  void NewInit(const uint8_t* data, size_t size, const DashStream& stream);
  // The last playlist (with #EXT-X-ENDLIST) and manifest (none before WriteInit), once every
  // segment they list is in place; then the sink is finished.
  // The manifest stays dynamic for one more update period first, so that DASH players see the
  // last segment in a live update.
  void End();
  // After a failure: the playlist ended and the manifest static as far as they can be, so that
  // players stop polling; never throws.
  void Abandon();

  int64_t segments() const { return next_; }
  // The playlist's fixed target duration; 0 before the first segment.
  uint64_t targetSeconds() const { return window_ ? window_->targetSeconds() : 0; }

 private:
  // Leaves every segment the sink gave up out of the lists from now on; true if there was one.
  bool ForgetLost();
  // The video segments whose sound is known, to the windows; the lists rewritten.
  void ListReady();
  void ListSegment(const SegmentEntry& segment);
  void WriteSoundLists(bool playlistEnded, const std::string& manifest,
                       std::vector<std::string> names);
  VariantInfo Variant() const;
  const DashSound* SoundOf(int init, std::deque<DashSound>* sounds) const;
  void WriteLists(bool playlistEnded, bool manifestEnded);
  int64_t DateOf(uint64_t time, int64_t arrivalMs, bool discontinuity);
  std::vector<SegmentEntry> WithGrowing(std::vector<SegmentEntry> listed, bool ended) const;

  FileSink* sink_;
  int windowSize_ = 6;
  uint64_t minTargetSeconds_ = 1;
  bool player_ = true;
  Console* console_;
  // The stream under each init segment, and where its media time 0 lies on the timeline of
  // the whole stream (known once its first segment is).
  struct Init {
    DashStream stream;
    uint64_t offset = 0;
    bool placed = false;
  };
  std::vector<Init> inits_;
  bool sap_ = true;
  uint64_t end_ = 0;  // of the last segment, on the timeline of the whole stream
  std::unique_ptr<LiveWindow> window_;
  int64_t next_ = 0;  // media sequence number of the next segment
  int64_t availabilityStartMs_ = 0;
  uint64_t segmentBytes_ = 0;
  bool afterLost_ = false;  // a segment was given up: the next one listed is a discontinuity
  // PROGRAM-DATE-TIME: the wall clock at a time of the whole stream's timeline, set by the
  // first segment and at each discontinuity of the source.
  int64_t anchorMs_ = 0;
  uint64_t anchorTicks_ = 0;
  // The sound's track, when it has files of its own.
  std::unique_ptr<LiveWindow> soundWindow_;
  DashSound sound_;
  VariantInfo variant_;
  bool variantWritten_ = false;       // index.m3u8 is written once, as for a finished run
  std::deque<SegmentEntry> waiting_;  // video segments written, their sound not yet
  int64_t soundKnown_ = 0;            // the sound of every segment before this number is known
  int64_t parts_ = 0;                 // parts of the segment being written
  int64_t mostParts_ = 0;             // the most parts a segment had: those of a deleted one go too
};

// The wall clock in ms since 1970.
int64_t WallClockMs();

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_LIVE_SEGMENTS_H
