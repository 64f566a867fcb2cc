// The files the server answers with, held in memory: a FileSink beside the local folder and the
// origin, so that it sees the same sequence of files. It keeps what the window keeps (a segment
// leaves when the sink is told to remove it), never the whole stream.
#ifndef FRAGMUX_CLI_SERVED_FILES_H
#define FRAGMUX_CLI_SERVED_FILES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/file_sink.h"

namespace fragmux_cli {

// One file; bytes only grow while it is being written, and never change once complete.
struct ServedFile {
  std::vector<uint8_t> bytes;
  std::vector<size_t> marks;  // where each fragment so far ends: a chunk never crosses one
  bool complete = false;
};

// How far the live playlist has come, from the names it refers to.
struct PlaylistProgress {
  int64_t lastSegment = -1;  // the newest whole segment listed
  int64_t partSegment = -1;  // the segment of the newest part listed
  int64_t lastPart = -1;     // that part's index
  bool ended = false;        // no more files will come
};

// What a request finds.
enum class Lookup {
  kFound,
  kWait,     // not there yet, but about to be: hold the request
  kMissing,  // 404
  kTooFar,   // a playlist request for a segment too far ahead: 400
};

// Written from the packager's thread, read from the server's; every member takes the lock.
class ServedFiles : public FileSink {
 public:
  // Called after every change that a held request may wait for, outside the lock.
  void SetListener(std::function<void()> listener) { listener_ = std::move(listener); }

  void Begin(const std::string& name) override;
  void Write(const uint8_t* data, size_t size) override;
  void EndPart(const std::string& name) override;
  void End() override;
  void WriteList(const std::string& name, const std::string& text,
                 const std::vector<std::string>& names) override;
  void WriteDelta(const std::string& name, const std::string& text) override;
  void Remove(const std::string& name, bool required) override;
  void Finish() override;

  // A file by name; kWait for a part or segment that is next to come.
  Lookup Find(const std::string& name, std::shared_ptr<const ServedFile>* file) const;
  // A playlist request with delivery directives: with msn >= 0 a blocking one, whether the
  // playlist holds segment msn (and its part, when part >= 0) yet; with skip, its delta update
  // when it has one (otherwise the whole playlist, as the rules allow).
  Lookup FindPlaylist(const std::string& name, int64_t msn, int64_t part, bool skip,
                      std::shared_ptr<const ServedFile>* file) const;
  // Copies bytes of a growing file from pos, up to the next fragment end; *end when pos is the
  // end of a complete file. Returns the count copied (0: wait for more).
  size_t Read(const ServedFile& file, size_t pos, uint8_t* buffer, size_t max, bool* end) const;
  // Whether the file is whole (then its bytes can be read without the lock).
  bool Complete(const ServedFile& file) const;

 private:
  bool Coming(const std::string& name) const;
  void Changed() const {
    if (listener_) listener_();
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ServedFile>> files_;
  // Each playlist's delta update, replaced with the playlist itself.
  std::map<std::string, std::shared_ptr<ServedFile>> deltas_;
  std::string deltaName_;  // the delta given for the next WriteList() of that name
  std::shared_ptr<ServedFile> delta_;
  std::shared_ptr<ServedFile> current_;  // between Begin() and End()
  std::string currentName_;
  size_t partStart_ = 0;  // where the current part began in current_
  int64_t growing_ = -1;  // the sequence number of the segment being written
  PlaylistProgress progress_;
  std::function<void()> listener_;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_SERVED_FILES_H
