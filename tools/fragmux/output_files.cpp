/*
 * Writes results under temporary names and renames them into place on Commit(), so that an
 * interrupted run does not leave a half-written file under a final name. FileOutput does this for
 * one file, or passes the bytes to standard output, and SegmentsOutput does it for a folder of
 * segments with their playlist. Each expects Prepare() first, then the writes, then Commit(), and
 * its destructor deletes the temporary data when Commit() was not reached or failed. Failures
 * throw CliError, except that FileOutput's Write() and Flush() return an errno value, 0 for
 * success.
 */
#include "output_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "frame_source.h"

namespace fragmux_cli {
namespace fs = std::filesystem;
namespace {

std::string ErrnoText(int code) { return std::strerror(code); }

// umask() reports the old mask only by setting a new one, hence the second call to put it back.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

FileOutput::~FileOutput() {
  // Standard output belongs to the process: it is neither closed nor unlinked here.
  if (stdout_) return;
  if (file_) std::fclose(file_);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void FileOutput::Prepare(const std::string& path) {
  path_ = path;
  if (path == "-") {
    stdout_ = true;
    file_ = stdout;
    return;
  }
  target_ = path;
  std::error_code error;
  // Write through a symbolic link (even one whose target does not exist yet), not replace it.
  fs::path target = path;
  // Ends at the first path that is not a link, including one that does not exist. The hop limit
  // stops links that point at each other.
  for (int hops = 0; fs::is_symlink(fs::symlink_status(target, error)); ++hops) {
    const fs::path link = fs::read_symlink(target, error);
    if (error || hops == 40) {
      throw CliError("cannot write '" + path +
                     "': " + (error ? error.message() : "Too many levels of symbolic links"));
    }
    // A relative link counts from the folder that holds it: /out/a.mp4 pointing to ../data/b.mp4
    // gives /out/../data/b.mp4.
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  target_ = target.string();
  const fs::file_status status = fs::status(target_, error);
  // The rename in Commit() would replace a device or pipe with a plain file, so only a regular
  // file or a missing one is accepted.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw CliError("cannot write '" + path +
                   "': " + (fs::is_directory(status) ? "Is a directory" : "not a regular file"));
  }
  const fs::path parent = fs::path(target_).parent_path();
  const std::string name = fs::path(target_).filename().string();
  if (name.empty()) throw CliError("cannot write '" + path + "': no file name");
  // The temporary file sits in the target's own folder because rename() cannot cross file systems.
  // For out.mp4 the pattern is ./.out.mp4.XXXXXX.
  std::string pattern =
      (parent.empty() ? fs::path(".") : parent).string() + "/." + name + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd < 0) throw CliError("cannot write '" + path + "': " + ErrnoText(errno));
  temp_ = buffer.data();
  // mkstemp makes the file private; the output gets the usual permissions.
  fchmod(fd, 0666 & ~CurrentUmask());
  file_ = fdopen(fd, "wb");
  if (!file_) {
    // Saved first, as close() may overwrite errno.
    const int code = errno;
    close(fd);
    throw CliError("cannot write '" + path + "': " + ErrnoText(code));
  }
}

int FileOutput::Write(const uint8_t* data, size_t size) {
  if (std::fwrite(data, 1, size, file_) != size) return errno != 0 ? errno : EIO;
  return 0;
}

int FileOutput::Flush() { return std::fflush(file_) == 0 ? 0 : (errno != 0 ? errno : EIO); }

void FileOutput::Commit() {
  if (stdout_) {
    const int code = Flush();
    if (code != 0) throw CliError("cannot write to standard output: " + ErrnoText(code));
    committed_ = true;
    return;
  }
  FILE* file = file_;
  // Cleared before anything can throw, so the destructor does not close the stream a second time.
  file_ = nullptr;
  const bool flushed = std::fflush(file) == 0;
  // The flush error is kept before fclose() can change errno. The close error is used only when
  // the flush succeeded.
  int code = errno;
  const bool closed = std::fclose(file) == 0;
  if (flushed && !closed) code = errno;
  if (!flushed || !closed) throw CliError("cannot write '" + path_ + "': " + ErrnoText(code));
  // Replaces an existing target in one step. On failure committed_ stays false and the destructor
  // removes the temporary file.
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw CliError("cannot write '" + path_ + "': " + ErrnoText(errno));
  }
  committed_ = true;
}

SegmentsOutput::~SegmentsOutput() {
  if (!committed_) RemoveStaging();
}

void SegmentsOutput::Prepare(const std::string& dir) {
  dir_ = dir;
  std::error_code error;
  const fs::file_status status = fs::status(dir, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw CliError("cannot write segments to '" + dir + "': Not a directory");
    }
  } else if (!fs::create_directories(dir, error) && error) {
    throw CliError("cannot write segments to '" + dir + "': " + error.message());
  }
  // Staging inside the output folder keeps the later renames on one file system.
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

// Writes into the staging folder, but errors name the final path, the one the user knows.
void SegmentsOutput::WriteFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = (fs::path(staging_) / name).string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw CliError("cannot write '" + PathOf(name) + "': " + ErrnoText(errno));
  const bool written = std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0;
  int code = errno;
  const bool closed = std::fclose(file) == 0;
  if (written && !closed) code = errno;
  if (!written || !closed) {
    throw CliError("cannot write '" + PathOf(name) + "': " + ErrnoText(code != 0 ? code : EIO));
  }
}

void SegmentsOutput::Commit(const std::vector<std::string>& names, const std::string& last) {
  // An old playlist would point at a mix of old and new segments while they move.
  const std::string playlist = PathOf(last);
  // ENOENT is the normal case of a first run into this folder.
  if (unlink(playlist.c_str()) != 0 && errno != ENOENT) {
    throw CliError("cannot replace '" + playlist + "': " + ErrnoText(errno));
  }
  std::vector<std::string> all = names;
  // The playlist moves last, once the files before it are in place. If a rename fails midway, the
  // folder is left without a playlist.
  all.push_back(last);
  for (const std::string& name : all) {
    const std::string from = (fs::path(staging_) / name).string();
    const std::string to = PathOf(name);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      throw CliError("cannot write '" + to + "': " + ErrnoText(errno));
    }
  }
  committed_ = true;
  // rmdir() removes only an empty folder, so names and last together must cover every staged file.
  rmdir(staging_.c_str());
}

void SegmentsOutput::RemoveStaging() {
  // Empty when Prepare() failed before it made the folder. The error_code form of remove_all()
  // below reports failure without throwing, as the destructor needs.
  if (staging_.empty()) return;
  std::error_code error;
  fs::remove_all(staging_, error);
}

}  // namespace fragmux_cli
