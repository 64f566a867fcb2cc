#include "output/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "input/frame_source.h"
#include "package/live_segments.h"
#include "package/live_window.h"

namespace fragmux_cli {
namespace {

// One request, from its first call to its completion. Its phase is checked in one place,
// ServerAccess::Advance().
struct Request {
  enum class Phase {
    kNew,       // read, nothing looked at yet
    kHeld,      // suspended until its file or playlist state exists, or its time is up
    kAnswered,  // a response is queued
  };
  Phase phase = Phase::kNew;
  std::string name;
  int64_t msn = -1;   // _HLS_msn of a blocking playlist request
  int64_t part = -1;  // _HLS_part
  bool skip = false;  // _HLS_skip: a delta update is asked for
  std::chrono::steady_clock::time_point deadline;
};

// A file being sent while it is still written: the reader waits at each fragment end.
struct GrowingBody {
  HttpServer* server;
  MHD_Connection* connection;
  std::shared_ptr<const ServedFile> file;
};

struct Kind {
  const char* suffix;
  const char* type;
  const char* cache;
};

// Segments, parts and the init segment never change under their names; lists and the page do.
constexpr Kind kKinds[] = {
    {".m3u8", "application/vnd.apple.mpegurl", "no-cache"},
    {".mpd", "application/dash+xml", "no-cache"},
    {".m4s", "video/iso.segment", "max-age=31536000, immutable"},
    {".mp4", "video/mp4", "max-age=31536000, immutable"},
    {".html", "text/html; charset=utf-8", "no-cache"},
};

const Kind* KindOf(const std::string& name) {
  for (const Kind& kind : kKinds) {
    const size_t n = std::strlen(kind.suffix);
    if (name.size() > n && name.compare(name.size() - n, n, kind.suffix) == 0) return &kind;
  }
  return nullptr;
}

// A whole number 0..10^15 (a query value); -1 when absent, -2 when malformed.
int64_t QueryNumber(MHD_Connection* connection, const char* key) {
  const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
  if (!value) return -1;
  const size_t n = std::strlen(value);
  if (n == 0 || n > 15 || std::strspn(value, "0123456789") != n) return -2;
  return std::strtoll(value, nullptr, 10);
}

void FreeHolder(void* holder) { delete static_cast<std::shared_ptr<const ServedFile>*>(holder); }

}  // namespace

struct ServerAccess {
  static MHD_Result Queue(HttpServer* server, MHD_Connection* connection, unsigned status,
                          MHD_Response* response, const Kind* kind) {
    if (!response) return MHD_NO;
    if (kind) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kind->type);
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, kind->cache);
    } else {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    const std::string& origin = server->config_.corsOrigin;
    if (!origin.empty()) {
      MHD_add_response_header(response, "Access-Control-Allow-Origin", origin.c_str());
      if (origin != "*") MHD_add_response_header(response, "Vary", "Origin");
    }
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
  }

  static MHD_Result Text(HttpServer* server, MHD_Connection* connection, unsigned status,
                         const std::string& text) {
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    return Queue(server, connection, status, response, nullptr);
  }

  static ssize_t ReadGrowing(void* cls, uint64_t pos, char* buffer, size_t max) {
    GrowingBody* body = static_cast<GrowingBody*>(cls);
    HttpServer* server = body->server;
    std::lock_guard<std::mutex> lock(server->mutex_);
    bool end = false;
    const size_t n = server->files_->Read(*body->file, static_cast<size_t>(pos),
                                          reinterpret_cast<uint8_t*>(buffer), max, &end);
    if (n > 0) return static_cast<ssize_t>(n);
    if (end) return MHD_CONTENT_READER_END_OF_STREAM;
    if (server->stopping_) return MHD_CONTENT_READER_END_WITH_ERROR;
    // Each wait for the next fragment has the same bound as a held request.
    server->Hold(body->connection,
                 HttpServer::Clock::now() + std::chrono::milliseconds(server->config_.holdMs));
    return 0;
  }

  static void FreeGrowing(void* cls) { delete static_cast<GrowingBody*>(cls); }

  // A whole file is sent from its own bytes (they no longer change); a growing one in chunks,
  // one per fragment at most, as the fragments come.
  static MHD_Result SendFile(HttpServer* server, MHD_Connection* connection,
                             const std::shared_ptr<const ServedFile>& file, const Kind* kind) {
    MHD_Response* response = nullptr;
    if (server->files_->Complete(*file)) {
      auto* holder = new std::shared_ptr<const ServedFile>(file);
      response = MHD_create_response_from_buffer_with_free_callback_cls(
          file->bytes.size(), const_cast<uint8_t*>(file->bytes.data()), &FreeHolder, holder);
      if (!response) delete holder;
    } else {
      auto* body = new GrowingBody{server, connection, file};
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &ReadGrowing, body,
                                                   &FreeGrowing);
      if (!response) delete body;
    }
    return Queue(server, connection, MHD_HTTP_OK, response, kind);
  }

  // The first look at a request: what it asks for, or why it is refused.
  static MHD_Result Begin(HttpServer* server, MHD_Connection* connection, Request* request,
                          const char* url) {
    request->name = std::strcmp(url, "/") == 0 ? "player.html" : url[0] == '/' ? url + 1 : "";
    if (request->name == "time") {
      // The clock of the UTCTiming element: the same wall clock the manifest is timed by.
      request->phase = Request::Phase::kAnswered;
      return Text(server, connection, MHD_HTTP_OK, IsoTime(WallClockMs()));
    }
    if (request->name == "index.m3u8") {
      request->msn = QueryNumber(connection, "_HLS_msn");
      request->part = QueryNumber(connection, "_HLS_part");
      if (request->msn == -2 || request->part == -2 || (request->part >= 0 && request->msn < 0)) {
        request->phase = Request::Phase::kAnswered;
        return Text(server, connection, MHD_HTTP_BAD_REQUEST, "bad _HLS_msn or _HLS_part\n");
      }
      // v2 also asks to skip date ranges, which the playlists never have.
      const char* skip =
          MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "_HLS_skip");
      if (skip && std::strcmp(skip, "YES") != 0 && std::strcmp(skip, "v2") != 0) {
        request->phase = Request::Phase::kAnswered;
        return Text(server, connection, MHD_HTTP_BAD_REQUEST, "bad _HLS_skip\n");
      }
      request->skip = skip != nullptr;
    }
    request->deadline =
        HttpServer::Clock::now() + std::chrono::milliseconds(server->config_.holdMs);
    return Look(server, connection, request);
  }

  // Answers, or holds the request until the files change.
  static MHD_Result Look(HttpServer* server, MHD_Connection* connection, Request* request) {
    std::shared_ptr<const ServedFile> file;
    std::unique_lock<std::mutex> lock(server->mutex_);
    const Lookup found = request->msn >= 0 || request->skip
                             ? server->files_->FindPlaylist(request->name, request->msn,
                                                            request->part, request->skip, &file)
                             : server->files_->Find(request->name, &file);
    const bool late = server->stopping_ || HttpServer::Clock::now() >= request->deadline;
    if (found == Lookup::kWait && !late) {
      request->phase = Request::Phase::kHeld;
      server->Hold(connection, request->deadline);
      return MHD_YES;
    }
    lock.unlock();
    request->phase = Request::Phase::kAnswered;
    switch (found) {
      case Lookup::kFound:
        return SendFile(server, connection, file, KindOf(request->name));
      case Lookup::kWait:
        return Text(server, connection, MHD_HTTP_SERVICE_UNAVAILABLE, "not there in time\n");
      case Lookup::kTooFar:
        return Text(server, connection, MHD_HTTP_BAD_REQUEST, "_HLS_msn too far ahead\n");
      case Lookup::kMissing:
        break;
    }
    return Text(server, connection, MHD_HTTP_NOT_FOUND, "not found\n");
  }

  static MHD_Result Advance(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char*, const char*, size_t* uploadSize,
                            void** state) {
    HttpServer* server = static_cast<HttpServer*>(cls);
    auto* request = static_cast<Request*>(*state);
    if (!request) {
      request = new Request;
      *state = request;
      // A body is never read: such a request is refused at once (the connection then
      // closes). Answering a GET in this first call would close it too, so that waits for
      // the library's next call.
      if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0) return MHD_YES;
      request->phase = Request::Phase::kAnswered;
      return Text(server, connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n");
    }
    *uploadSize = 0;  // a body is never read
    switch (request->phase) {
      case Request::Phase::kNew:
        return Begin(server, connection, request, url);
      case Request::Phase::kHeld:
        return Look(server, connection, request);
      case Request::Phase::kAnswered:
        break;
    }
    return MHD_YES;
  }

  static void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*state);
    *state = nullptr;
  }

  static void Notify(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    HttpServer* server = static_cast<HttpServer*>(cls);
    std::lock_guard<std::mutex> lock(server->mutex_);
    server->open_ += code == MHD_CONNECTION_NOTIFY_STARTED ? 1 : -1;
  }

  // The connection cap, with one log line every ten seconds while it refuses connections.
  static MHD_Result Accept(void* cls, const sockaddr*, socklen_t) {
    HttpServer* server = static_cast<HttpServer*>(cls);
    std::lock_guard<std::mutex> lock(server->mutex_);
    if (server->open_ < server->config_.maxConnections) return MHD_YES;
    const auto now = HttpServer::Clock::now();
    if (now - server->capLogged_ >= std::chrono::seconds(10)) {
      server->capLogged_ = now;
      std::fprintf(stderr,
                   "fragmux: %d connections open, the most the server takes: new ones"
                   " are refused\n",
                   server->open_);
    }
    return MHD_NO;
  }

  static void Log(void*, const char*, va_list) {}  // the tool prints its own lines

  // The path is kept as it came: the stream's names never need escaping, so a %-escape (a
  // NUL, a slash, a dot) never matches one, and no two spellings name one file.
  static size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }
};

HttpServer::HttpServer(ServedFiles* files, const ServeConfig& config)
    : files_(files), config_(config) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  sockaddr_storage address{};
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, config_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(config_.port));
  } else if (inet_pton(AF_INET6, config_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(config_.port));
    flags |= MHD_USE_IPv6;
  } else {
    throw UsageError("--serve: '" + config_.address + "' is not an IPv4 or IPv6 address");
  }
  daemon_ = MHD_start_daemon(
      flags, static_cast<uint16_t>(config_.port), &ServerAccess::Accept, this,
      &ServerAccess::Advance, this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(config_.threads), MHD_OPTION_CONNECTION_LIMIT,
      // The library's own cap lies above the one Accept() logs.
      static_cast<unsigned>(config_.maxConnections + 16), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(config_.idleSeconds),
      // Request line and headers must fit here; larger requests are refused.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
      MHD_OPTION_NOTIFY_COMPLETED, &ServerAccess::Completed, this, MHD_OPTION_NOTIFY_CONNECTION,
      &ServerAccess::Notify, this, MHD_OPTION_EXTERNAL_LOGGER, &ServerAccess::Log, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &ServerAccess::KeepEscapes, this, MHD_OPTION_END);
  if (!daemon_) {
    throw CliError("cannot serve on " + config_.address + " port " + std::to_string(config_.port) +
                   ": " + std::strerror(errno ? errno : EADDRINUSE));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : config_.port;
  files_->SetListener([this] { Wake(false); });
  housekeeper_ = std::thread([this] { Housekeeping(); });
}

void HttpServer::Hold(MHD_Connection* connection, Clock::time_point deadline) {
  MHD_suspend_connection(connection);
  held_.push_back(Held{connection, deadline});
}

void HttpServer::Wake(bool onlyExpired) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  size_t kept = 0;
  for (const Held& held : held_) {
    if (onlyExpired && held.deadline > now) {
      held_[kept++] = held;
    } else {
      MHD_resume_connection(held.connection);
    }
  }
  held_.resize(kept);
}

void HttpServer::Housekeeping() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    tick_.wait_for(lock, std::chrono::milliseconds(100));
    lock.unlock();
    Wake(true);
    lock.lock();
  }
}

void HttpServer::Stop() {
  if (!daemon_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  tick_.notify_all();
  housekeeper_.join();
  files_->SetListener(nullptr);
  Wake(false);
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace fragmux_cli
