/*
 * Writes the program's results either to a single file or stream, or to a directory of segments,
 * and keeps them out of sight until the run has succeeded. FileOutput and SegmentsOutput both push
 * their bytes through a BlockWriter, which holds the descriptor and reports errno codes that its
 * owners turn into CliError. Each output goes through Prepare(), then writes, then Commit() or
 * Finish(), which renames the temporary names to the final ones. The committed_ flag tells the
 * destructor whether that happened; without it the temporary data is removed. FindOutputClash()
 * works on the paths alone and opens nothing.
 */
#include "output/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "input/frame_source.h"

namespace fragmux_cli {
namespace fs = std::filesystem;
namespace {

std::string ErrnoText(int code) { return std::strerror(code); }

// The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
// 022, an output file gets 0666 & ~022 = 0644.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The file a path names once every symbolic link is followed, even one whose target does not
// exist yet. Throws CliError (message prefix given) on a loop.
fs::path FollowLinks(const std::string& path, const std::string& prefix) {
  std::error_code error;
  fs::path target = path;
  // A path that does not exist is no symbolic link, so the loop ends there and returns it. Up to
  // 40 links are followed; the 41st throws.
  for (int hops = 0; fs::is_symlink(fs::symlink_status(target, error)); ++hops) {
    const fs::path link = fs::read_symlink(target, error);
    if (error || hops == 40) {
      throw CliError(prefix + (error ? error.message() : "Too many levels of symbolic links"));
    }
    // A relative link counts from the directory that holds it: /out/live.mp4 pointing to a.mp4
    // becomes /out/a.mp4.
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

}  // namespace

int BlockWriter::WriteAll(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      // A signal restarts the write unless Interrupted() is true; then EINTR goes back to the
      // caller as a failure.
      if (errno == EINTR && !Interrupted()) continue;
      return errno;
    }
    // write() may take only part of the data, so the loop goes on with the rest.
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

int BlockWriter::Write(const uint8_t* data, size_t size) {
  if (buffer_.empty()) buffer_.resize(kBlock);
  // With 1,000,000 bytes held, a piece of 100,000 passes the 1,048,576 of the buffer: the held
  // bytes go out first, then the piece is stored. The flush must come before a direct write of a
  // large piece, or the bytes would land out of order.
  if (used_ + size > buffer_.size()) {
    if (const int code = Flush()) return code;
    if (size >= buffer_.size()) return WriteAll(data, size);
  }
  std::memcpy(buffer_.data() + used_, data, size);
  used_ += size;
  return 0;
}

int BlockWriter::Flush() {
  const size_t used = used_;
  // Reset before writing, so that bytes of a failed flush are not sent a second time and the
  // buffer starts empty for the next file.
  used_ = 0;
  return used > 0 ? WriteAll(buffer_.data(), used) : 0;
}

FileOutput::~FileOutput() {
  const int fd = writer_.fd();
  // Commit() detaches the descriptor, so one is left here only when the run did not get that far.
  // Standard output is not this object's to close.
  if (fd >= 0 && fd != STDOUT_FILENO) close(fd);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void FileOutput::Prepare(const std::string& path) {
  path_ = path;
  target_ = path;
  const std::string prefix = "cannot write '" + path + "': ";
  if (path == "-") {
    stream_ = true;
    writer_.Attach(STDOUT_FILENO);
    return;
  }
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0 && S_ISFIFO(existing.st_mode)) {
    // A named pipe (or /dev/stdout on a pipe): nothing to rename, the reader takes it as it
    // comes.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw CliError(prefix + ErrnoText(errno));
    stream_ = true;
    writer_.Attach(fd);
    return;
  }
  // Write through a symbolic link, not replace it.
  target_ = FollowLinks(path, prefix).string();
  std::error_code error;
  const fs::file_status status = fs::status(target_, error);
  // A target that does not exist yet passes. Renaming onto a device such as /dev/null would
  // replace the device node with a plain file, hence the refusal.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw CliError(prefix + (fs::is_directory(status) ? "Is a directory" : "not a regular file"));
  }
  const fs::path parent = fs::path(target_).parent_path();
  const std::string name = fs::path(target_).filename().string();
  if (name.empty()) throw CliError(prefix + "no file name");
  // The temporary file sits beside its target because rename() cannot cross file systems:
  // out/a.mp4 gets out/.a.mp4.XXXXXX, and a bare a.mp4 gets ./.a.mp4.XXXXXX.
  std::string pattern =
      (parent.empty() ? fs::path(".") : parent).string() + "/." + name + ".XXXXXX";
  // mkostemp() writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) throw CliError(prefix + ErrnoText(errno));
  temp_ = buffer.data();
  // mkstemp makes the file private; the output gets the usual permissions.
  fchmod(fd, 0666 & ~CurrentUmask());
  writer_.Attach(fd);
}

void FileOutput::Commit() {
  const std::string prefix = "cannot write '" + path_ + "': ";
  if (const int code = writer_.Flush()) throw CliError(prefix + ErrnoText(code));
  const int fd = writer_.fd();
  // Detached before close(), so that the destructor does not close the same number again if this
  // throws. committed_ is still false then, and the temporary file is removed.
  writer_.Attach(-1);
  if (fd != STDOUT_FILENO && close(fd) != 0) throw CliError(prefix + ErrnoText(errno));
  if (!stream_ && std::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw CliError(prefix + ErrnoText(errno));
  }
  committed_ = true;
}

// init-N.mp4: the init segment of the stream's Nth change of parameter sets.
static bool IsFurtherInitName(const std::string& name) {
  constexpr std::string_view kPrefix = "init-", kSuffix = ".mp4";
  // At least one digit is required: init-2.mp4 has 10 characters against 9 for prefix and suffix,
  // while init-.mp4 has just 9. The check also keeps the subtraction below from wrapping.
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const auto digits =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// PREFIX, five or more digits, SUFFIX.
static bool IsNumberedName(const std::string& name, std::string_view kPrefix,
                           std::string_view kSuffix) {
  // seg-00001.m4s has 4 + 5 + 4 = 13 characters and passes; seg-0001.m4s has 12 and does not.
  if (name.size() < kPrefix.size() + 5 + kSuffix.size()) return false;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const auto digits =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsSegmentName(const std::string& name) { return IsNumberedName(name, "seg-", ".m4s"); }

// audio-NNNNN.m4s: a segment of the sound, beside the video's of the same number.
static bool IsSoundSegmentName(const std::string& name) {
  return IsNumberedName(name, "audio-", ".m4s");
}

void RemoveOtherSegments(const std::string& dir, const std::unordered_set<std::string>& keep) {
  std::error_code error;
  // A failed increment sets error and ends the loop; it is reported after the loop, so a partly
  // read directory does not pass as done.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code gone;
    const fs::file_type type = it->symlink_status(gone).type();
    if (gone || keep.count(name) ||
        !(IsSegmentName(name) || IsSoundSegmentName(name) || IsFurtherInitName(name))) {
      continue;
    }
    // The type is that of the entry itself: a symbolic link is unlinked, not what it points to,
    // and a directory with such a name stays.
    if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
    if (unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      throw CliError("cannot remove the earlier run's '" + it->path().string() +
                     "': " + ErrnoText(errno));
    }
  }
  if (error) throw CliError("cannot read '" + dir + "': " + error.message());
}

// FindOutputClash() relies on this list, so a new kind of output name has to be added here too, or
// a clash with it goes unnoticed.
bool SegmentsOutput::WritesName(const std::string& name) {
  return name == "init.mp4" || name == "index.m3u8" || name == "player.html" ||
         name == "manifest.mpd" || IsSegmentName(name) || IsFurtherInitName(name) ||
         name == "audio-init.mp4" || name == "video.m3u8" || name == "audio.m3u8" ||
         IsSoundSegmentName(name);
}

// The staging directory lies inside dir_, so it must go before the directories made for it. Those
// are then tried innermost first, as rmdir() refuses one that is not empty.
SegmentsOutput::~SegmentsOutput() {
  if (writer_.fd() >= 0) close(writer_.fd());
  if (committed_) return;
  RemoveStaging();
  // Only what is empty goes: a directory that got other files meanwhile stays.
  for (auto dir = made_.rbegin(); dir != made_.rend(); ++dir) rmdir(dir->c_str());
}

void SegmentsOutput::Prepare(const std::string& dir) {
  dir_ = dir;
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw CliError("cannot write segments to '" + dir + "': Not a directory");
    }
  } else {
    // The directories that do not exist yet, outermost first.
    std::vector<std::string> missing;
    // Walks upwards until something exists, and must run before the directories are created. For
    // a/b/c with only a present, missing becomes a/b, a/b/c.
    for (fs::path at = fs::path(dir).lexically_normal(); !at.empty() && at != at.root_path();
         at = at.parent_path()) {
      // A trailing slash leaves an empty last component; the next parent step gives the directory
      // itself, which would otherwise be listed twice.
      if (at.filename().empty()) continue;
      if (fs::exists(fs::symlink_status(at, error))) break;
      missing.insert(missing.begin(), at.string());
    }
    // A false result alone only means that nothing new was made; it is a failure only together
    // with an error.
    if (!fs::create_directories(dir, error) && error) {
      throw CliError("cannot write segments to '" + dir + "': " + error.message());
    }
    made_ = missing;
  }
  const std::string pattern = PathOf(".fragmux-XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    throw CliError("cannot write segments to '" + dir + "': " + ErrnoText(errno));
  }
  staging_ = buffer.data();
}

std::string SegmentsOutput::PathOf(const std::string& name) const {
  return (fs::path(dir_) / name).string();
}

// Names the final path, not the staging one, which would mean nothing to the user. Code 0 is
// reported as EIO.
void SegmentsOutput::Fail(int code) const {
  throw CliError("cannot write '" + PathOf(current_) + "': " + ErrnoText(code != 0 ? code : EIO));
}

void SegmentsOutput::Begin(const std::string& name) {
  current_ = name;
  const std::string path = (fs::path(staging_) / name).string();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Fail(errno);
  writer_.Attach(fd);
  // A name begun again truncates its staged file but keeps its first place in written_, so
  // Finish() renames it only once.
  if (writtenNames_.insert(name).second) written_.push_back(name);
}

void SegmentsOutput::Write(const uint8_t* data, size_t size) {
  if (const int code = writer_.Write(data, size)) Fail(code);
}

// The descriptor is closed and detached even when the flush failed, before Fail() throws. The
// flush error wins over the close error, being the earlier cause.
void SegmentsOutput::End() {
  const int fd = writer_.fd();
  const int code = writer_.Flush();
  writer_.Attach(-1);
  const int closed = close(fd) == 0 ? 0 : errno;
  if (code != 0 || closed != 0) Fail(code != 0 ? code : closed);
}

// The list of named files is not needed here: nothing reaches the directory before Finish().
void SegmentsOutput::WriteList(const std::string& name, const std::string& text,
                               const std::vector<std::string>&) {
  WriteFile(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void SegmentsOutput::Remove(const std::string& name, bool required) {
  // A name not written in this run, or already removed, returns quietly even when required.
  // Dropping it from both containers keeps Finish() from renaming a file that is gone.
  if (writtenNames_.erase(name) == 0) return;
  written_.erase(std::find(written_.begin(), written_.end(), name));
  const std::string path = (fs::path(staging_) / name).string();
  if (unlink(path.c_str()) != 0 && required) {
    throw CliError("cannot remove '" + PathOf(name) + "': " + ErrnoText(errno));
  }
}

void SegmentsOutput::Finish() {
  // An old playlist would point at a mix of old and new segments while they move.
  const std::string last = "index.m3u8";
  const std::string playlist = PathOf(last);
  if (unlink(playlist.c_str()) != 0 && errno != ENOENT) {
    throw CliError("cannot replace '" + playlist + "': " + ErrnoText(errno));
  }
  std::vector<std::string> all;
  for (const std::string& name : written_) {
    if (name != last) all.push_back(name);
  }
  // all is shorter than written_ only if the playlist was written, and then it goes to the end
  // whatever its place was.
  if (all.size() < written_.size()) all.push_back(last);
  for (const std::string& name : all) {
    const std::string from = (fs::path(staging_) / name).string();
    const std::string to = PathOf(name);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      throw CliError("cannot write '" + to + "': " + ErrnoText(errno));
    }
  }
  // Set once every rename is done, so an error while clearing old segments no longer makes the
  // destructor undo anything.
  committed_ = true;
  rmdir(staging_.c_str());
  // Once the new playlist is in place, no playlist lists the earlier run's extra segments.
  RemoveOtherSegments(dir_, writtenNames_);
}

void SegmentsOutput::RemoveStaging() {
  if (staging_.empty()) return;
  std::error_code error;
  // Errors are ignored, since this runs in the destructor, which must not throw.
  fs::remove_all(staging_, error);
}

std::string FindOutputClash(const std::string& input, const std::string& outputFile,
                            const std::string& segmentsDir) {
  struct stat in;
  const bool inputIsFile =
      !input.empty() && input != "-" && stat(input.c_str(), &in) == 0 && S_ISREG(in.st_mode);
  std::error_code error;
  // Where a file would land, with links followed as far as they exist (a loop of links is
  // reported when the output is opened).
  const auto place = [&error](const std::string& path) {
    try {
      return fs::weakly_canonical(FollowLinks(path, ""), error);
    } catch (const CliError&) {
      return fs::weakly_canonical(path, error);
    }
  };
  if (!outputFile.empty() && outputFile != "-") {
    struct stat out;
    // Device and inode are compared rather than paths, so hard links and differently spelled paths
    // to the input are caught as well.
    if (inputIsFile && stat(outputFile.c_str(), &out) == 0 && out.st_dev == in.st_dev &&
        out.st_ino == in.st_ino) {
      return "-o '" + outputFile + "' is the INPUT file";
    }
    if (!segmentsDir.empty()) {
      const fs::path file = place(outputFile);
      // Compared by path because the segment files may not exist yet: with --segments out, -o
      // out/index.m3u8 is refused and -o out/movie.mp4 is not.
      if (file.parent_path() == fs::weakly_canonical(segmentsDir, error) &&
          SegmentsOutput::WritesName(file.filename().string())) {
        return "-o '" + outputFile + "' is one of the files --segments '" + segmentsDir +
               "' writes";
      }
    }
  }
  // An input such as out/seg-00001.m4s could be replaced by a new segment or removed as an earlier
  // run's.
  if (inputIsFile && !segmentsDir.empty()) {
    const fs::path file = fs::weakly_canonical(input, error);
    if (file.parent_path() == fs::weakly_canonical(segmentsDir, error) &&
        SegmentsOutput::WritesName(file.filename().string())) {
      return "INPUT '" + input + "' is one of the files --segments '" + segmentsDir + "' writes";
    }
  }
  return "";
}

}  // namespace fragmux_cli
