#include "output/publisher.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "input/frame_source.h"

namespace fragmux_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Each upload is tried this often, waiting kFirstWait, then twice as long each time, up to
// kLongestWait; each try may take kTryTimeout (kConnectTimeout to connect).
constexpr int kAttempts = 6;
constexpr auto kFirstWait = std::chrono::milliseconds(250);
constexpr auto kLongestWait = std::chrono::milliseconds(4000);
constexpr long kConnectTimeoutMs = 5000;
constexpr long kTryTimeoutMs = 20000;

enum class Kind { kMedia, kList, kDelete };

// The phases of one file's upload. Worker::Decide() is the one place that lets a waiting job
// start or drops it; Worker::Complete() moves a sent one on.
enum class Phase {
  kWaiting,  // queued, or between tries
  kSending,
  kDone,     // answered 2xx (DELETE: also 404)
  kLost,     // given up: tries used, queue full, refused
  kDropped,  // not needed any more: a newer list replaced it, or it names a file given up
};

bool Settled(Phase phase) { return phase != Phase::kWaiting && phase != Phase::kSending; }

struct Job {
  uint64_t id = 0;  // rises in the order given
  Kind kind = Kind::kMedia;
  std::string name;
  std::string body;
  std::vector<std::string> names;  // a list: the files it names
  Phase phase = Phase::kWaiting;
  int attempts = 0;
  Clock::time_point queued;
  Clock::time_point notBefore;
  size_t offset = 0;     // of the body, while sending
  CURL* easy = nullptr;  // while sending
  std::string why;       // the last failure
};

enum class Decision { kHold, kStart, kDrop };

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "Name: value" with a token name and no control characters; trims the value.
bool ParseHeaderLine(std::string line, std::string* header) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(line[i]))) return false;
  }
  for (unsigned char c : line) {
    if (c < 0x20 && c != '\t') return false;
  }
  size_t start = colon + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  if (start == line.size()) return false;
  *header = line.substr(0, colon) + ": " + line.substr(start);
  return true;
}

void ReadHeaderText(const std::string& text, const std::string& where,
                    std::vector<std::string>* headers) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty() || line == "\r" || line[0] == '#') continue;
    std::string header;
    if (!ParseHeaderLine(line, &header)) {
      throw CliError(where + " line " + std::to_string(number) +
                     ": not a 'Name: value' header line");
    }
    headers->push_back(header);
  }
}

size_t ReadBody(char* buffer, size_t size, size_t count, void* userdata) {
  Job* job = static_cast<Job*>(userdata);
  const size_t n = std::min(size * count, job->body.size() - job->offset);
  std::memcpy(buffer, job->body.data() + job->offset, n);
  job->offset += n;
  return n;
}

int SeekBody(void* userdata, curl_off_t offset, int origin) {
  Job* job = static_cast<Job*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > job->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  job->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t IgnoreAnswer(char*, size_t size, size_t count, void*) { return size * count; }

std::string ReadWholeFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::string> ReadPublishHeaders(const std::string& file, const char* variableValue) {
  std::vector<std::string> headers;
  if (!file.empty()) {
    ReadHeaderText(ReadWholeFile(file, "--publish-header-file"),
                   "--publish-header-file '" + file + "'", &headers);
  }
  if (variableValue) ReadHeaderText(variableValue, kPublishHeadersVariable, &headers);
  return headers;
}

std::string CheckPublishUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return "out of memory";
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  char* user = nullptr;
  char* query = nullptr;
  char* fragment = nullptr;
  if (code == CURLUE_OK) {
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed, CURLUPART_USER, &user, 0);
    curl_url_get(parsed, CURLUPART_QUERY, &query, 0);
    curl_url_get(parsed, CURLUPART_FRAGMENT, &fragment, 0);
  }
  std::string problem;
  const std::string schemeText = scheme ? scheme : "";
  if (code != CURLUE_OK) {
    problem = "not a URL";
  } else if (schemeText != "http" && schemeText != "https") {
    problem = "give an http:// or https:// URL";
  } else if (user) {
    // A password on the command line is seen by every user of the machine.
    problem = "no user or password in the URL: give credentials in --publish-header-file";
  } else if (query || fragment || url.back() != '/') {
    problem = "give a base that ends in '/', such as http://127.0.0.1:8080/live/";
  }
  for (char* part : {scheme, user, query, fragment}) curl_free(part);
  curl_url_cleanup(parsed);
  return problem;
}

// The transfers: a thread of their own around one libcurl multi handle, which keeps the
// connections to the origin open between files. Everything shared sits under mutex_.
class Publisher::Worker {
 public:
  Worker(const PublishOptions& options, Console* console);
  ~Worker();

  // Queues a job; in a file run waits for room. Throws CliError after a refusal.
  void Add(Job job);
  // Waits until every job is settled (deletes only held by a list still naming them are
  // dropped). Throws CliError after a refusal; in a file run when any file was lost.
  void Settle();
  std::vector<std::string> TakeLost();
  // Whether the newest list of this name reached the origin.
  bool ListSent(const std::string& name);
  PublishStats stats();

 private:
  void Loop();
  void Schedule(Clock::time_point now);
  Decision Decide(const Job& job, const std::unordered_set<std::string>& busy, bool listBefore,
                  Clock::time_point now) const;
  void Start(Job* job);
  void Complete(CURL* easy, CURLcode result);
  void Close(Job* job, Phase phase);
  void Retry(Job* job, const std::string& why);
  void GiveUp(Job* job, const std::string& why);
  void Refuse(const std::string& why);
  void MakeRoom(size_t size, std::unique_lock<std::mutex>& lock);
  void Prune();
  void Say(std::unique_lock<std::mutex>& lock);
  void ThrowIfRefused();
  CURL* Easy(Job* job);

  PublishOptions options_;
  Console* console_;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string caBundle_;  // the system's store and --publish-ca, when given
  std::vector<CURL*> idle_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Job>> jobs_;  // in the order given; settled ones leave the front
  uint64_t queuedBytes_ = 0;
  int sending_ = 0;
  bool stop_ = false;
  bool settling_ = false;
  std::string refused_;                                  // a 401/403 or a certificate: the run ends
  std::unordered_set<std::string> lostNames_;            // media given up and not deleted since
  std::vector<std::string> lostForSink_;                 // for TakeLost()
  std::vector<std::string> lostInFileRun_;               // named when a file run ends
  std::vector<std::string> messages_;                    // one line each, printed by the caller
  std::map<std::string, std::set<std::string>> listed_;  // each list as the origin holds it
  std::map<std::string, uint64_t> newestList_;           // id of the newest list of a name
  std::map<std::string, Phase> listOutcome_;             // how the newest list of a name ended
  uint64_t nextId_ = 0;
  PublishStats stats_;
  std::thread thread_;
};

Publisher::Worker::Worker(const PublishOptions& options, Console* console)
    : options_(options), console_(console) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw CliError("cannot start libcurl");
  multi_ = curl_multi_init();
  if (!multi_) throw CliError("cannot start libcurl");
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(options.connections));
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(options.connections));
  // A body of more than 1 MiB would otherwise wait up to a second for "100 Continue".
  headers_ = curl_slist_append(nullptr, "Expect:");
  for (const std::string& header : options.headers) {
    headers_ = curl_slist_append(headers_, header.c_str());
  }
  if (!options.caFile.empty()) {
    CURL* probe = curl_easy_init();
    char* system = nullptr;
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &system) == CURLE_OK && system) {
      std::ifstream in(system, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      caBundle_ = text.str() + "\n";
    }
    curl_easy_cleanup(probe);
    caBundle_ += ReadWholeFile(options.caFile, "--publish-ca");
  }
  // The worker takes no signals: they must reach the packager's blocking reads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread(&Worker::Loop, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Publisher::Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

void Publisher::Worker::Loop() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      Schedule(Clock::now());
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) Complete(message->easy_handle, message->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
  // Abandoned transfers (the run failed).
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& job : jobs_) {
    if (job->phase != Phase::kSending) continue;
    curl_multi_remove_handle(multi_, job->easy);
    idle_.push_back(job->easy);
    job->phase = Phase::kLost;
  }
}

// Under mutex_. One pass in the order given, knowing what is unsettled before each job. Of the
// lists of one name that may go, only the newest goes: it says more, and waiting for no one
// else's turn, a slow origin still gets fresh lists.
void Publisher::Worker::Schedule(Clock::time_point now) {
  Prune();
  std::unordered_set<std::string> busy;  // names with a job before this one not settled
  bool listBefore = false;
  std::map<std::string, Job*> newestReady;
  for (size_t i = 0; i < jobs_.size(); ++i) {
    Job* job = jobs_[i].get();
    if (job->phase == Phase::kWaiting) {
      switch (Decide(*job, busy, listBefore, now)) {
        case Decision::kStart:
          if (job->kind != Kind::kList) {
            Start(job);
            break;
          }
          if (Job*& older = newestReady[job->name]) Close(older, Phase::kDropped);
          newestReady[job->name] = job;
          break;
        case Decision::kDrop:
          Close(job, Phase::kDropped);
          break;
        case Decision::kHold:
          break;
      }
    }
    if (Settled(job->phase)) continue;
    listBefore = listBefore || job->kind == Kind::kList;
    // A waiting list holds back no file of its name: a newer list replaces it.
    if (job->kind != Kind::kList || job->phase == Phase::kSending) busy.insert(job->name);
  }
  for (const auto& ready : newestReady) {
    if (ready.second->phase == Phase::kWaiting && sending_ < options_.connections) {
      Start(ready.second);
    }
  }
}

// The ordering rules, all of them.
Decision Publisher::Worker::Decide(const Job& job, const std::unordered_set<std::string>& busy,
                                   bool listBefore, Clock::time_point now) const {
  if (!refused_.empty()) return Decision::kDrop;
  // One file's jobs go in the order given: a DELETE never overtakes the PUT it undoes.
  if (now < job.notBefore || busy.count(job.name)) return Decision::kHold;
  if (job.kind == Kind::kList) {
    // Every file it names is answered first; one given up is not to be pointed at.
    for (const std::string& name : job.names) {
      if (lostNames_.count(name)) return Decision::kDrop;
      if (busy.count(name)) return Decision::kHold;
    }
    return Decision::kStart;
  }
  if (job.kind == Kind::kDelete) {
    // Not before the lists given earlier are settled, nor while a list the origin holds
    // names the file (once everything else is settled, it stays).
    if (listBefore) return Decision::kHold;
    for (const auto& list : listed_) {
      if (list.second.count(job.name)) return settling_ ? Decision::kDrop : Decision::kHold;
    }
  }
  return sending_ < options_.connections ? Decision::kStart : Decision::kHold;
}

CURL* Publisher::Worker::Easy(Job* job) {
  CURL* easy = nullptr;
  if (!idle_.empty()) {
    easy = idle_.back();
    idle_.pop_back();
    curl_easy_reset(easy);
  } else {
    easy = curl_easy_init();
  }
  if (!easy) return nullptr;
  const std::string url = options_.url + job->name;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, job);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never through a proxy from the environment, never to another host on a redirect: the
  // headers may hold credentials for this origin only.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTryTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &IgnoreAnswer);
  if (!caBundle_.empty()) {
    curl_blob blob{caBundle_.data(), caBundle_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (job->kind == Kind::kDelete) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    job->offset = 0;
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job->body.size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, job);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, job);
  }
  return easy;
}

// Under mutex_.
void Publisher::Worker::Start(Job* job) {
  CURL* easy = Easy(job);
  ++job->attempts;
  if (!easy || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    if (easy) idle_.push_back(easy);
    Retry(job, "out of memory");
    return;
  }
  job->easy = easy;
  job->phase = Phase::kSending;
  ++sending_;
}

void Publisher::Worker::Complete(CURL* easy, CURLcode result) {
  long status = 0;
  Job* job = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
  curl_multi_remove_handle(multi_, easy);
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(easy);
  job->easy = nullptr;
  --sending_;
  const std::string method = job->kind == Kind::kDelete ? "DELETE " : "PUT ";
  const bool ok = result == CURLE_OK && status >= 200 && status < 300;
  if (ok || (result == CURLE_OK && job->kind == Kind::kDelete && status == 404)) {
    ++stats_.sent;
    if (job->kind == Kind::kMedia) {
      stats_.latencyMs.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - job->queued)
              .count());
    }
    if (job->kind == Kind::kList) listed_[job->name] = {job->names.begin(), job->names.end()};
    if (job->kind == Kind::kDelete) lostNames_.erase(job->name);
    Close(job, Phase::kDone);
  } else if (result == CURLE_OK && (status == 401 || status == 403)) {
    Refuse("the origin refused " + method + options_.url + job->name + " (HTTP " +
           std::to_string(status) + "): check the credentials");
  } else if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE) {
    Refuse("cannot trust the origin " + options_.url + ": " + curl_easy_strerror(result));
  } else if (result != CURLE_OK) {
    Retry(job, curl_easy_strerror(result));
  } else if (status >= 500 || status == 408 || status == 429) {
    Retry(job, "HTTP " + std::to_string(status));
  } else {
    GiveUp(job, "HTTP " + std::to_string(status));
  }
}

// Under mutex_: the job is settled.
void Publisher::Worker::Close(Job* job, Phase phase) {
  job->phase = phase;
  job->body = std::string();
  if (job->kind == Kind::kList && newestList_[job->name] == job->id) {
    listOutcome_[job->name] = phase;
  }
  changed_.notify_all();
}

// Under mutex_.
void Publisher::Worker::Retry(Job* job, const std::string& why) {
  job->why = why;
  if (job->attempts >= kAttempts) {
    GiveUp(job, why);
    return;
  }
  auto wait = kFirstWait * (1 << std::max(0, job->attempts - 1));
  job->notBefore = Clock::now() + std::min<Clock::duration>(wait, kLongestWait);
  job->phase = Phase::kWaiting;
}

// Under mutex_.
void Publisher::Worker::GiveUp(Job* job, const std::string& why) {
  Close(job, Phase::kLost);
  ++stats_.lost;
  if (!refused_.empty()) return;
  if (job->kind == Kind::kMedia) {
    lostNames_.insert(job->name);
    lostForSink_.push_back(job->name);
  }
  if (!options_.live) {
    lostInFileRun_.push_back(job->name + " (" + why + ")");
  } else if (job->kind == Kind::kMedia) {
    messages_.push_back("could not send " + job->name + " to the origin in time (" + why +
                        "): the playlists leave it out");
  } else {
    messages_.push_back("could not " +
                        std::string(job->kind == Kind::kDelete ? "delete " : "send ") + job->name +
                        " on the origin (" + why + ")");
  }
}

// Under mutex_.
void Publisher::Worker::Refuse(const std::string& why) {
  if (refused_.empty()) refused_ = why;
  for (const auto& job : jobs_) {
    if (job->phase == Phase::kWaiting) Close(job.get(), Phase::kLost);
  }
  changed_.notify_all();
}

// Under mutex_: settled jobs leave the front, their memory with them.
void Publisher::Worker::Prune() {
  while (!jobs_.empty() && Settled(jobs_.front()->phase)) jobs_.pop_front();
  uint64_t bytes = 0;
  for (const auto& job : jobs_) bytes += job->body.size();
  queuedBytes_ = bytes;
}

// Under mutex_: a live run gives up the oldest waiting segments; a file run waits. Init
// segments and the page are kept: every later segment needs its init segment, and neither
// comes again.
void Publisher::Worker::MakeRoom(size_t size, std::unique_lock<std::mutex>& lock) {
  const auto full = [&] { return queuedBytes_ + size > options_.queueBytes; };
  Prune();
  if (!options_.live) {
    while (full() && refused_.empty() && !jobs_.empty() && !Interrupted()) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      Prune();
    }
    return;
  }
  for (auto& job : jobs_) {
    if (!full()) break;
    if (job->kind != Kind::kMedia || job->phase != Phase::kWaiting) continue;
    const std::string& name = job->name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".m4s") != 0) continue;
    queuedBytes_ -= job->body.size();
    GiveUp(job.get(), "the queue of --publish-queue bytes is full");
  }
}

void Publisher::Worker::Add(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  ThrowIfRefused();
  if (job.kind == Kind::kMedia) MakeRoom(job.body.size(), lock);
  ThrowIfRefused();
  job.id = nextId_++;
  job.queued = Clock::now();
  job.notBefore = job.queued;
  if (job.kind == Kind::kList) newestList_[job.name] = job.id;
  queuedBytes_ += job.body.size();
  jobs_.push_back(std::make_unique<Job>(std::move(job)));
  Say(lock);
  curl_multi_wakeup(multi_);
}

void Publisher::Worker::ThrowIfRefused() {
  if (!refused_.empty()) throw CliError(refused_);
}

// Under mutex_: the worker's lines, printed by the caller's thread.
void Publisher::Worker::Say(std::unique_lock<std::mutex>&) {
  for (const std::string& line : messages_) console_->Warn(line);
  messages_.clear();
}

void Publisher::Worker::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  settling_ = true;
  curl_multi_wakeup(multi_);
  // A signal to a file run does not wait for the uploads; it wakes no one, hence the polling.
  while (true) {
    Prune();
    if (jobs_.empty() || !refused_.empty() || (Interrupted() && !options_.live)) break;
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  settling_ = false;
  Say(lock);
  ThrowIfRefused();
  if (Interrupted() && !options_.live) throw CliError("interrupted");
  if (!lostInFileRun_.empty()) {
    std::string names;
    for (const std::string& name : lostInFileRun_) names += (names.empty() ? "" : ", ") + name;
    throw CliError("could not send " + std::to_string(lostInFileRun_.size()) +
                   " file(s) to the origin " + options_.url + ": " + names);
  }
}

std::vector<std::string> Publisher::Worker::TakeLost() {
  std::unique_lock<std::mutex> lock(mutex_);
  Say(lock);
  ThrowIfRefused();
  std::vector<std::string> lost;
  lost.swap(lostForSink_);
  return lost;
}

bool Publisher::Worker::ListSent(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto outcome = listOutcome_.find(name);
  return outcome == listOutcome_.end() || outcome->second == Phase::kDone;
}

PublishStats Publisher::Worker::stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

Publisher::Publisher(const PublishOptions& options, Console* console)
    : worker_(std::make_unique<Worker>(options, console)), url_(options.url) {}

Publisher::~Publisher() = default;

void Publisher::Begin(const std::string& name) {
  name_ = name;
  body_.clear();
  partStart_ = 0;
}

void Publisher::EndPart(const std::string& name) {
  Job job;
  job.kind = Kind::kMedia;
  job.name = name;
  job.body = body_.substr(partStart_);
  partStart_ = body_.size();
  worker_->Add(std::move(job));
}

void Publisher::Write(const uint8_t* data, size_t size) {
  body_.append(reinterpret_cast<const char*>(data), size);
}

void Publisher::End() {
  Job job;
  job.kind = Kind::kMedia;
  job.name = name_;
  job.body.swap(body_);
  worker_->Add(std::move(job));
}

void Publisher::WriteList(const std::string& name, const std::string& text,
                          const std::vector<std::string>& names) {
  Job job;
  job.kind = Kind::kList;
  job.name = name;
  job.body = text;
  job.names = names;
  worker_->Add(std::move(job));
}

void Publisher::Remove(const std::string& name, bool) {
  Job job;
  job.kind = Kind::kDelete;
  job.name = name;
  worker_->Add(std::move(job));
}

void Publisher::Settle() { worker_->Settle(); }

std::vector<std::string> Publisher::TakeLost() { return worker_->TakeLost(); }

void Publisher::Finish() {
  worker_->Settle();
  if (!worker_->ListSent("index.m3u8")) {
    throw CliError("could not send the final playlist to the origin " + url_);
  }
}

PublishStats Publisher::stats() const { return worker_->stats(); }

}  // namespace fragmux_cli
