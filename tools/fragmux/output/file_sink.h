// Every file the tool writes into a segments folder, or deletes from it, passes through a
// FileSink: the local folder and an HTTP origin are two sinks of the same sequence of files.
#ifndef FRAGMUX_CLI_FILE_SINK_H
#define FRAGMUX_CLI_FILE_SINK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fragmux_cli {

// Calls come from one thread. Failures throw CliError.
class FileSink {
 public:
  virtual ~FileSink() = default;

  // A file given piece by piece: Begin(), any number of Write(), End(). Between Begin() and
  // End() only EndPart() and, for a live segment with parts, WriteList() come: such a segment
  // is listed part by part while it is written.
  virtual void Begin(const std::string& name) = 0;
  virtual void Write(const uint8_t* data, size_t size) = 0;
  // The bytes given since Begin() or the last EndPart() are also the part NAME (a low-latency
  // part: one fragment of the file being written). A sink that serves no parts ignores it.
  virtual void EndPart(const std::string& name) { (void)name; }
  virtual void End() = 0;
  // A playlist or manifest, whole; names: the files it refers to, which it must not reach a
  // reader before.
  virtual void WriteList(const std::string& name, const std::string& text,
                         const std::vector<std::string>& names) = 0;
  // The delta update of the playlist NAME (empty: none), given just before that playlist's
  // WriteList() and belonging to it. Only a sink that answers requests itself uses it.
  virtual void WriteDelta(const std::string& name, const std::string& text) {
    (void)name;
    (void)text;
  }
  // The file is to go (a segment that left the live window, an old playlist). required: a
  // failure ends the run; otherwise a file that stays is only untidy.
  virtual void Remove(const std::string& name, bool required) = 0;
  // Waits until every file given so far is in place or given up.
  virtual void Settle() {}
  // The files given up since the last call (by name): readers must not be pointed at them.
  virtual std::vector<std::string> TakeLost() { return {}; }
  // The run has succeeded: everything given is made final.
  virtual void Finish() {}

  void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
    Begin(name);
    Write(data, size);
    End();
  }
};

// The same sequence to several sinks, in the order given.
class FileSinks : public FileSink {
 public:
  void Add(FileSink* sink) { sinks_.push_back(sink); }
  bool empty() const { return sinks_.empty(); }

  void Begin(const std::string& name) override {
    for (FileSink* sink : sinks_) sink->Begin(name);
  }
  void Write(const uint8_t* data, size_t size) override {
    for (FileSink* sink : sinks_) sink->Write(data, size);
  }
  void EndPart(const std::string& name) override {
    for (FileSink* sink : sinks_) sink->EndPart(name);
  }
  void End() override {
    for (FileSink* sink : sinks_) sink->End();
  }
  void WriteList(const std::string& name, const std::string& text,
                 const std::vector<std::string>& names) override {
    for (FileSink* sink : sinks_) sink->WriteList(name, text, names);
  }
  void WriteDelta(const std::string& name, const std::string& text) override {
    for (FileSink* sink : sinks_) sink->WriteDelta(name, text);
  }
  void Remove(const std::string& name, bool required) override {
    for (FileSink* sink : sinks_) sink->Remove(name, required);
  }
  void Settle() override {
    for (FileSink* sink : sinks_) sink->Settle();
  }
  std::vector<std::string> TakeLost() override {
    std::vector<std::string> all;
    for (FileSink* sink : sinks_) {
      const std::vector<std::string> lost = sink->TakeLost();
      all.insert(all.end(), lost.begin(), lost.end());
    }
    return all;
  }
  void Finish() override {
    for (FileSink* sink : sinks_) sink->Finish();
  }

 private:
  std::vector<FileSink*> sinks_;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_FILE_SINK_H
