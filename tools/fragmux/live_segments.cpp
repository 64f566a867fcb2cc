/*
 * Writes a running stream as numbered segment files and keeps a playlist and a manifest in step
 * with them. Prepare() comes first, then WriteInit(), which creates the window that EndSegment()
 * adds to. Each segment grows under a hidden temporary name and is renamed when complete; only
 * then does it take its number, enter the window and appear in the rewritten lists. A full disk is
 * remembered in members and ridden out, while other write errors throw CliError. End() closes the
 * lists in two steps, Abandon() in one.
 */
#include "live_segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "frame_source.h"

extern const unsigned char kPlayerHtml[];
extern const std::size_t kPlayerHtmlSize;

namespace fragmux_cli {
namespace fs = std::filesystem;
namespace {

// A list file that could not be written for want of space.
class SpaceError : public CliError {
 public:
  using CliError::CliError;
};

// Lack of space, or of quota, gets its own type so that WriteLists() can catch it alone.
// Elsewhere, as in WriteInit(), it passes up as an ordinary CliError.
[[noreturn]] void ThrowWriteError(const std::string& path, int code) {
  const std::string message = "cannot write '" + path + "': " + std::strerror(code);
  if (code == ENOSPC || code == EDQUOT) throw SpaceError(message);
  throw CliError(message);
}

}  // namespace

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LiveSegments::Prepare(const std::string& dir, int window, Console* console) {
  dir_ = dir;
  windowSize_ = window;
  console_ = console;
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw CliError("cannot write segments to '" + dir + "': Not a directory");
    }
  } else if (!fs::create_directories(dir, error) && error) {
    // Reached only when error is set: create_directories() also returns false, without an error,
    // for a directory that already exists.
    throw CliError("cannot write segments to '" + dir + "': " + error.message());
  }
}

std::string LiveSegments::PathOf(const std::string& name) const {
  return (fs::path(dir_) / name).string();
}

void LiveSegments::WriteAtomically(const std::string& name, const uint8_t* data, size_t size) {
  // Readers see the old file or the new one, never a part: a hidden temporary name in the same
  // directory, then a rename over the real one.
  const std::string path = PathOf(name);
  const std::string temp = PathOf("." + name + ".tmp");
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowWriteError(path, errno);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it counts as an I/O error instead of looping
      // forever. The code is saved before close() and unlink() can change errno.
      const int code = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp.c_str());
      ThrowWriteError(path, code);
    }
    done += static_cast<size_t>(n);
  }
  // close() can report a write error that was delayed until then; the rename is then skipped and
  // the old file stays in place.
  if (close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    unlink(temp.c_str());
    ThrowWriteError(path, code);
  }
}

void LiveSegments::WriteInit(const uint8_t* data, size_t size, const DashStream& stream,
                             uint64_t minTargetSeconds) {
  stream_ = stream;
  window_ = std::make_unique<LiveWindow>(stream.timescale, windowSize_, minTargetSeconds);
  // A playlist left by an earlier run lists segments this run is about to replace.
  for (const char* name : {"index.m3u8", "manifest.mpd"}) {
    const std::string path = PathOf(name);
    // A missing list is the normal case in a fresh directory, so ENOENT is no error.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw CliError("cannot replace '" + path + "': " + std::strerror(errno));
    }
  }
  WriteAtomically("init.mp4", data, size);
  WriteAtomically("player.html", kPlayerHtml, kPlayerHtmlSize);
}

LiveSegments::~LiveSegments() {
  // Still set only when a segment was begun and neither EndSegment() nor Abandon() closed it.
  if (segment_) {
    std::fclose(segment_);
    unlink(PathOf("." + SegmentName(next_) + ".tmp").c_str());
  }
}

void LiveSegments::Fail(const std::string& path, int code) {
  // A stdio call can fail without setting errno; the message then names an I/O error instead of
  // success.
  throw CliError("cannot write '" + path + "': " + std::strerror(code != 0 ? code : EIO));
}

bool LiveSegments::WantsSpace(int code) { return code == ENOSPC || code == EDQUOT; }

void LiveSegments::BeginSegment() {
  const std::string temp = PathOf("." + SegmentName(next_) + ".tmp");
  segmentBytes_ = 0;
  segmentError_ = 0;
  segment_ = std::fopen(temp.c_str(), "wbe");
  if (segment_) return;
  if (!WantsSpace(errno)) Fail(PathOf(SegmentName(next_)), errno);
  // With no room even to create the file, segment_ stays null. The stored code makes Write()
  // return before it touches the null file, and EndSegment() leaves the segment out.
  segmentError_ = errno;
}

void LiveSegments::Write(const uint8_t* data, size_t size) {
  // A failure stays here: the muxer's output must go on for the segments after this one.
  if (segmentError_ != 0) return;
  if (std::fwrite(data, 1, size, segment_) != size) {
    if (!WantsSpace(errno)) Fail(PathOf(SegmentName(next_)), errno);
    segmentError_ = errno;
  }
  segmentBytes_ += size;
}

// The segment under way is dropped; its sequence number goes to the next one.
void LiveSegments::LeaveOut(int code) {
  // Noted for the first segment of a run only, since leftOut_ returns to 0 when a segment is
  // written again.
  if (leftOut_ == 0 && console_) {
    console_->Note("cannot write '" + PathOf(SegmentName(next_)) + "': " + std::strerror(code) +
                   ": segments are left out until there is room again");
  }
  ++leftOut_;
}

// Dates follow media time from an anchor, so jitter in arrival does not show. With a timescale of
// 90000 and an anchor of 180000 ticks at 5000 ms, a start of 360000 is 180000 ticks later, which
// gives 7000 ms.
int64_t LiveSegments::DateOf(uint64_t start, int64_t arrivalMs, bool discontinuity) {
  if (next_ == 0 || discontinuity) {
    anchorMs_ = arrivalMs;
    anchorTicks_ = start;
  }
  const uint32_t scale = std::max<uint32_t>(1, stream_.timescale);
  // Subtracted as signed values, so a start before the anchor gives an earlier date rather than a
  // huge one.
  const int64_t since = static_cast<int64_t>(start) - static_cast<int64_t>(anchorTicks_);
  return anchorMs_ + since * 1000 / scale;
}

void LiveSegments::EndSegment(uint64_t start, uint64_t ticks, int64_t arrivalMs,
                              bool discontinuity) {
  const std::string name = SegmentName(next_);
  const std::string temp = PathOf("." + name + ".tmp");
  FILE* file = segment_;
  // Cleared before anything can throw, so that Abandon() or the destructor does not close the file
  // a second time.
  segment_ = nullptr;
  int code = segmentError_;
  if (file) {
    // fwrite() only fills a buffer, so a full disk may first show in this flush or in fclose().
    // The first error is kept, and the file gets its real name only when there was none.
    const bool flushed = code == 0 && std::fflush(file) == 0;
    if (code == 0 && !flushed) code = errno;
    if (std::fclose(file) != 0 && code == 0) code = errno;
    if (code == 0 && std::rename(temp.c_str(), PathOf(name).c_str()) != 0) code = errno;
  }
  if (code != 0) {
    unlink(temp.c_str());
    if (!WantsSpace(code)) Fail(PathOf(name), code);
    LeaveOut(code);
    // next_ is not advanced here, so written segments are numbered without gaps. The lost ticks
    // are summed for the note that follows when writing resumes.
    leftOutTicks_ += ticks;
    return;
  }
  if (leftOut_ > 0 && console_) {
    char note[160];
    std::snprintf(note, sizeof note,
                  "writing segments again from %s: %lld left out before it (%.3f s), marked as"
                  " a discontinuity",
                  name.c_str(), static_cast<long long>(leftOut_),
                  static_cast<double>(leftOutTicks_) / std::max<uint32_t>(1, stream_.timescale));
    console_->Note(note);
  }
  SegmentEntry segment;
  segment.sequence = next_;
  segment.start = start;
  segment.ticks = ticks;
  segment.bytes = segmentBytes_;
  segment.arrivalMs = arrivalMs;
  segment.dateMs = DateOf(start, arrivalMs, discontinuity);
  // The first segment written has nothing before it to break from, so it is not marked even when
  // others were left out ahead of it.
  segment.discontinuity = next_ > 0 && (discontinuity || leftOut_ > 0);
  leftOut_ = 0;
  leftOutTicks_ = 0;
  if (next_ == 0) {
    // The wall clock at media time zero. A first segment that starts at 180000 ticks of 90000 per
    // second and arrives at 10000 ms gives 8000 ms.
    availabilityStartMs_ =
        arrivalMs - static_cast<int64_t>(start * 1000 / std::max<uint32_t>(1, stream_.timescale));
  }
  if (window_->Exceeds(ticks) && console_) {
    char note[160];
    std::snprintf(note, sizeof note,
                  "%s lasts %.3f s, longer than the target duration of %llu s: the source's key"
                  " frames are further apart than the first segment showed",
                  name.c_str(), static_cast<double>(ticks) / stream_.timescale,
                  static_cast<unsigned long long>(window_->targetSeconds()));
    console_->Note(note);
  }
  // Advanced only once the file is in place, so next_ is also the count of segments written.
  ++next_;
  const std::vector<int64_t> gone = window_->Add(segment);
  toDelete_.insert(toDelete_.end(), gone.begin(), gone.end());
  // A segment the lists on disk may still name stays until they are rewritten.
  if (!WriteLists(false, false)) return;
  // Includes segments held back by earlier calls whose lists could not be written.
  for (int64_t sequence : toDelete_) unlink(PathOf(SegmentName(sequence)).c_str());
  toDelete_.clear();
}

void LiveSegments::End() {
  if (!window_ || next_ == 0) return;
  if (!WriteLists(true, false)) Fail(PathOf("index.m3u8"), ENOSPC);
  // One update period of the dynamic manifest that lists the last segment, then the static one.
  const int64_t until =
      WallClockMs() + 1000 * static_cast<int64_t>(window_->targetSeconds());
  while (WallClockMs() < until) usleep(20000);
  if (!WriteLists(true, true)) Fail(PathOf("manifest.mpd"), ENOSPC);
}

void LiveSegments::Abandon() {
  try {
    if (segment_) {
      std::fclose(segment_);
      segment_ = nullptr;
      unlink(PathOf("." + SegmentName(next_) + ".tmp").c_str());
    }
    // Both lists are closed at once, without the waiting period of End(). A false result for a
    // full disk is ignored, as the run is already failing.
    if (window_ && next_ > 0) WriteLists(true, true);
  } catch (const CliError&) {
    // The lists stay as they were: the run already ends with its own error.
  }
}

// Builds both texts from the window before writing either. Only SpaceError is caught; any other
// failure passes to the caller.
bool LiveSegments::WriteLists(bool playlistEnded, bool manifestEnded) {
  const std::string playlist = window_->HlsPlaylist(playlistEnded);
  DashStream stream = stream_;
  stream.bandwidth = Bandwidth(window_->totalBytes(), window_->totalTicks(), stream.timescale);
  DashLive live;
  live.availabilityStartMs = availabilityStartMs_;
  live.publishMs = WallClockMs();
  live.updateSeconds = window_->targetSeconds();
  live.ended = manifestEnded;
  const std::string manifest = DashManifest(stream, window_->Listed(), &live);
  try {
    WriteAtomically("index.m3u8", reinterpret_cast<const uint8_t*>(playlist.data()),
                    playlist.size());
    WriteAtomically("manifest.mpd", reinterpret_cast<const uint8_t*>(manifest.data()),
                    manifest.size());
  } catch (const SpaceError&) {
    // One note for each spell without space; the flag is cleared by the next successful rewrite.
    if (!listsStale_ && console_) {
      console_->Note("cannot rewrite the playlist and manifest: no space left; they stay as"
                     " they were until there is room");
    }
    listsStale_ = true;
    return false;
  }
  listsStale_ = false;
  return true;
}

}  // namespace fragmux_cli
