// --publish: the files of a segments folder sent to an HTTP origin (a WebDAV server, a CDN's
// HTTP ingest) through libcurl, PUT for each file written and DELETE for each file removed.
//
// Order that players can trust: a playlist or manifest is sent only once every file it names
// has been answered 2xx (a list that names a file given up is not sent; the next one leaves that
// file out); a file is deleted only once no list the origin holds names it. The packaging
// never waits for the origin in a live run: uploads queue up to a bound in bytes, and the oldest
// waiting file is given up when it is full. A file run waits for room instead, and for its last
// upload.
#ifndef FRAGMUX_CLI_PUBLISHER_H
#define FRAGMUX_CLI_PUBLISHER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "output/file_sink.h"

namespace fragmux_cli {

struct PublishOptions {
  std::string url;  // http:// or https://, ending in '/'
  int connections = 4;
  uint64_t queueBytes = uint64_t{64} << 20;
  std::string caFile;                // added to the system's CA store
  std::vector<std::string> headers;  // "Name: value" lines; secrets, never printed
  bool live = false;
};

// The environment variable that may hold extra request headers, one "Name: value" a line.
constexpr const char* kPublishHeadersVariable = "FRAGMUX_PUBLISH_HEADERS";

// The extra request headers: those of FILE (when not empty), then those of the variable's value
// (when set). Throws CliError naming the file (or the variable) and the line, never its text.
std::vector<std::string> ReadPublishHeaders(const std::string& file, const char* variableValue);

// Why a --publish URL cannot be used, or "" when it can.
std::string CheckPublishUrl(const std::string& url);

// What the uploads did, for the summary and the benchmark.
struct PublishStats {
  uint64_t sent = 0;               // files answered 2xx (PUT) or gone (DELETE)
  uint64_t lost = 0;               // files given up
  std::vector<int64_t> latencyMs;  // each media file: given to the sink until answered 2xx
};

// Calls come from one thread (the packager's); a worker thread of its own runs the transfers.
class Publisher : public FileSink {
 public:
  // Starts the worker. Throws CliError.
  Publisher(const PublishOptions& options, Console* console);
  // Abandons whatever is still under way (a run that failed).
  ~Publisher() override;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void Begin(const std::string& name) override;
  void Write(const uint8_t* data, size_t size) override;
  // A low-latency part goes up as a file of its own, before any list that names it.
  void EndPart(const std::string& name) override;
  void End() override;
  void WriteList(const std::string& name, const std::string& text,
                 const std::vector<std::string>& names) override;
  void Remove(const std::string& name, bool required) override;
  // A file run ends here with CliError when any file could not be sent, naming them.
  void Settle() override;
  std::vector<std::string> TakeLost() override;
  // A live run ends with CliError when its final playlist could not be sent.
  void Finish() override;

  PublishStats stats() const;
  const std::string& url() const { return url_; }

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
  std::string url_;
  std::string name_;  // the file between Begin() and End()
  std::string body_;
  size_t partStart_ = 0;  // where the bytes of the next part begin in body_
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_PUBLISHER_H
