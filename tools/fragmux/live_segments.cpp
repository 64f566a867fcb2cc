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

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LiveSegments::Prepare(const std::string& dir, int window) {
  dir_ = dir;
  windowSize_ = window;
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw CliError("cannot write segments to '" + dir + "': Not a directory");
    }
  } else if (!fs::create_directories(dir, error) && error) {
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
  if (fd < 0) throw CliError("cannot write '" + path + "': " + std::strerror(errno));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp.c_str());
      throw CliError("cannot write '" + path + "': " + std::strerror(code));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    unlink(temp.c_str());
    throw CliError("cannot write '" + path + "': " + std::strerror(code));
  }
}

void LiveSegments::WriteInit(const uint8_t* data, size_t size, const DashStream& stream) {
  stream_ = stream;
  window_ = std::make_unique<LiveWindow>(stream.timescale, windowSize_);
  // A playlist left by an earlier run lists segments this run is about to replace.
  for (const char* name : {"index.m3u8", "manifest.mpd"}) {
    const std::string path = PathOf(name);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw CliError("cannot replace '" + path + "': " + std::strerror(errno));
    }
  }
  WriteAtomically("init.mp4", data, size);
  WriteAtomically("player.html", kPlayerHtml, kPlayerHtmlSize);
}

LiveSegments::~LiveSegments() {
  if (segment_) {
    std::fclose(segment_);
    unlink(PathOf("." + SegmentName(next_) + ".tmp").c_str());
  }
}

void LiveSegments::Fail(const std::string& path, int code) {
  throw CliError("cannot write '" + path + "': " + std::strerror(code != 0 ? code : EIO));
}

void LiveSegments::BeginSegment() {
  const std::string temp = PathOf("." + SegmentName(next_) + ".tmp");
  segment_ = std::fopen(temp.c_str(), "wbe");
  if (!segment_) Fail(PathOf(SegmentName(next_)), errno);
  segmentBytes_ = 0;
}

void LiveSegments::Write(const uint8_t* data, size_t size) {
  if (std::fwrite(data, 1, size, segment_) != size) Fail(PathOf(SegmentName(next_)), errno);
  segmentBytes_ += size;
}

void LiveSegments::EndSegment(uint64_t start, uint64_t ticks, int64_t arrivalMs) {
  const std::string name = SegmentName(next_);
  const std::string temp = PathOf("." + name + ".tmp");
  FILE* file = segment_;
  segment_ = nullptr;
  const bool flushed = std::fflush(file) == 0;
  int code = errno;
  const bool closed = std::fclose(file) == 0;
  if (flushed && !closed) code = errno;
  if (!flushed || !closed || std::rename(temp.c_str(), PathOf(name).c_str()) != 0) {
    if (flushed && closed) code = errno;
    unlink(temp.c_str());
    Fail(PathOf(name), code);
  }
  SegmentEntry segment;
  segment.sequence = next_;
  segment.start = start;
  segment.ticks = ticks;
  segment.bytes = segmentBytes_;
  segment.arrivalMs = arrivalMs;
  if (next_ == 0) {
    availabilityStartMs_ =
        arrivalMs - static_cast<int64_t>(start * 1000 / std::max<uint32_t>(1, stream_.timescale));
  }
  ++next_;
  const std::vector<int64_t> gone = window_->Add(segment);
  WriteLists(false);
  for (int64_t sequence : gone) unlink(PathOf(SegmentName(sequence)).c_str());
}

void LiveSegments::End() {
  if (!window_ || next_ == 0) return;
  WriteLists(true);
}

void LiveSegments::WriteLists(bool ended) {
  const std::string playlist = window_->HlsPlaylist(ended);
  DashStream stream = stream_;
  stream.bandwidth = Bandwidth(window_->totalBytes(), window_->totalTicks(), stream.timescale);
  DashLive live;
  live.availabilityStartMs = availabilityStartMs_;
  live.publishMs = WallClockMs();
  live.updateSeconds = TargetDurationSeconds(window_->longestTicks(), stream.timescale);
  live.ended = ended;
  const std::string manifest = DashManifest(stream, window_->Listed(), &live);
  WriteAtomically("index.m3u8", reinterpret_cast<const uint8_t*>(playlist.data()), playlist.size());
  WriteAtomically("manifest.mpd", reinterpret_cast<const uint8_t*>(manifest.data()),
                  manifest.size());
}

}  // namespace fragmux_cli
