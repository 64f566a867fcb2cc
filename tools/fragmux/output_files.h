// Output written under temporary names and renamed into place only when the run succeeds, so
// that nothing half-written is left under a name that claims to be complete.
#ifndef FRAGMUX_CLI_OUTPUT_FILES_H
#define FRAGMUX_CLI_OUTPUT_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fragmux_cli {

// One file. Prepare() makes a temporary file beside the target; Commit() renames it onto the
// target; a destructor before Commit() removes it. "-" is standard output, written as the
// stream is made. Throws CliError.
class FileOutput {
 public:
  FileOutput() = default;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput();

  void Prepare(const std::string& path);
  // 0, or the errno of a failed write.
  int Write(const uint8_t* data, size_t size);
  // Hands what is written so far to the file (standard output: to its reader). 0 or errno.
  int Flush();
  void Commit();
  bool isStdout() const { return stdout_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;    // as the user gave it
  std::string target_;  // where it goes (symbolic links followed)
  std::string temp_;
  FILE* file_ = nullptr;
  bool stdout_ = false;
  bool committed_ = false;
};

// A directory of segments. Files are written into a private temporary directory inside it;
// Commit() moves them into place, the playlist last. Throws CliError.
class SegmentsOutput {
 public:
  SegmentsOutput() = default;
  SegmentsOutput(const SegmentsOutput&) = delete;
  SegmentsOutput& operator=(const SegmentsOutput&) = delete;
  ~SegmentsOutput();

  void Prepare(const std::string& dir);
  void WriteFile(const std::string& name, const uint8_t* data, size_t size);
  // names: every file written, in the order to move them; last: the one moved after them all.
  void Commit(const std::vector<std::string>& names, const std::string& last);
  std::string PathOf(const std::string& name) const;

 private:
  void RemoveStaging();

  std::string dir_;
  std::string staging_;
  bool committed_ = false;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_OUTPUT_FILES_H
