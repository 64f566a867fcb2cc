// Output written under temporary names and renamed into place only when the run succeeds, so
// that nothing half-written is left under a name that claims to be complete. Standard output
// and named pipes are streams instead: bytes go out as they come.
#ifndef FRAGMUX_CLI_OUTPUT_FILES_H
#define FRAGMUX_CLI_OUTPUT_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "output/file_sink.h"

namespace fragmux_cli {

// A file descriptor written in large blocks: the muxer's small pieces are gathered and written
// when the buffer is full or on Flush(). Write() and Flush() return 0 or an errno.
class BlockWriter {
 public:
  static constexpr size_t kBlock = 1 << 20;

  BlockWriter() = default;
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  void Attach(int fd) { fd_ = fd; }
  int fd() const { return fd_; }
  int Write(const uint8_t* data, size_t size);
  int Flush();

 private:
  int WriteAll(const uint8_t* data, size_t size);

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

// One file, or a stream. Prepare() makes a temporary file beside the target ("-": standard
// output; a named pipe: written directly); Commit() renames it onto the target; a destructor
// before Commit() removes it. Throws CliError.
class FileOutput {
 public:
  FileOutput() = default;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput();

  void Prepare(const std::string& path);
  // 0, or the errno of a failed write.
  int Write(const uint8_t* data, size_t size) { return writer_.Write(data, size); }
  // A fragment is complete: a stream passes it on now. 0, or the errno of a failed write.
  int EndFragment() { return stream_ ? writer_.Flush() : 0; }
  void Commit();
  const std::string& path() const { return path_; }
  // True for standard output and named pipes.
  bool stream() const { return stream_; }
  bool toStandardOutput() const { return path_ == "-"; }

 private:
  std::string path_;    // as the user gave it
  std::string target_;  // where it goes (symbolic links followed)
  std::string temp_;
  BlockWriter writer_;
  bool stream_ = false;
  bool committed_ = false;
};

// True for the names this tool gives segments: "seg-", five or more digits, ".m4s".
bool IsSegmentName(const std::string& name);

// Removes the files in dir with segment names that are not in keep: an earlier run's segments,
// which no playlist of this run lists. Nothing else in dir is touched. Throws CliError.
void RemoveOtherSegments(const std::string& dir, const std::unordered_set<std::string>& keep);

// A directory of segments. Files are written into a private temporary directory inside it;
// Finish() moves them into place in the order they were written, the playlist last. A directory
// it made is removed again when the run fails and leaves it empty. Throws CliError.
class SegmentsOutput : public FileSink {
 public:
  SegmentsOutput() = default;
  SegmentsOutput(const SegmentsOutput&) = delete;
  SegmentsOutput& operator=(const SegmentsOutput&) = delete;
  ~SegmentsOutput() override;

  // True for the names of the files this output writes into DIR.
  static bool WritesName(const std::string& name);

  void Prepare(const std::string& dir);
  void Begin(const std::string& name) override;
  void Write(const uint8_t* data, size_t size) override;
  void End() override;
  void WriteList(const std::string& name, const std::string& text,
                 const std::vector<std::string>& names) override;
  // Only a file written in this run can go, before Finish().
  void Remove(const std::string& name, bool required) override;
  void Finish() override;
  std::string PathOf(const std::string& name) const;

 private:
  void RemoveStaging();
  [[noreturn]] void Fail(int code) const;

  std::string dir_;
  std::string staging_;
  std::vector<std::string> made_;     // directories Prepare() created, outermost first
  std::vector<std::string> written_;  // in the order written
  std::unordered_set<std::string> writtenNames_;
  std::string current_;  // the file between Begin() and End()
  BlockWriter writer_;
  bool committed_ = false;
};

// A reason to refuse the command line: an output that is the input (the same file, after links
// are followed), or that is one of the files --segments writes. Empty when there is none.
std::string FindOutputClash(const std::string& input, const std::string& outputFile,
                            const std::string& segmentsDir);

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_OUTPUT_FILES_H
