// Serves the files of ServedFiles over HTTP/1.1 (libmicrohttpd): a few threads poll every
// connection, and a request that waits (a blocking playlist reload, a preload-hinted part, a
// segment still growing) is suspended instead of holding a thread.
#ifndef FRAGMUX_CLI_HTTP_SERVER_H
#define FRAGMUX_CLI_HTTP_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/served_files.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace fragmux_cli {

struct ServeConfig {
  std::string address = "127.0.0.1";
  int port = 0;            // 0: any free port
  std::string corsOrigin;  // empty: no CORS header
  int maxConnections = 1000;
  int idleSeconds = 10;  // a connection that moves nothing for this long is closed
  int holdMs = 6000;     // the longest a request waits for its file
  int threads = 2;
};

class HttpServer {
 public:
  // files: borrowed for the server's life.
  HttpServer(ServedFiles* files, const ServeConfig& config);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Listens. Throws CliError.
  void Start();
  // Answers every held request and closes every connection.
  void Stop();
  int port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    MHD_Connection* connection;
    Clock::time_point deadline;
  };

  // Wakes held requests: all of them, or only those past their time. They look again.
  void Wake(bool onlyExpired);
  // Suspends a connection until the files change or deadline passes; with mutex_ held.
  void Hold(MHD_Connection* connection, Clock::time_point deadline);
  void Housekeeping();

  friend struct ServerAccess;  // the library's callbacks, in http_server.cpp
  ServedFiles* files_;
  ServeConfig config_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  std::mutex mutex_;  // held_, stopping_, open_ and the suspending of connections
  std::condition_variable tick_;
  std::vector<Held> held_;
  bool stopping_ = false;
  int open_ = 0;
  Clock::time_point capLogged_{};
  std::thread housekeeper_;
};

}  // namespace fragmux_cli

#endif  // FRAGMUX_CLI_HTTP_SERVER_H
