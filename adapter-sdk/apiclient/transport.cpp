// The process-wide libcurl transport: a few transfer loops, each a thread
// driving one multi handle through its socket interface and epoll, together
// form the one connection pool. libcurl handles must not be used by two
// threads at once, so every curl handle belongs to one loop and is only
// touched by its thread; callers only queue a transfer and wait for it to
// finish. Transfers to one host are bounded per loop; the rest wait in the
// engine's per-host queue.

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/media_type.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/sync/stopper.h"
#include "goutils/text/text.h"

namespace apiclient::http {

namespace errors = goutils::errors;
namespace gofmt = goutils::gofmt;

namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 15;
constexpr long kMaxRedirects = 10;
// At most this many transfers to one host run at once on one transfer loop
// (and there are at most kMaxLoops loops); later ones wait in
// the transport's own queue, holding no curl handle, buffer or connection.
// Enough to keep a loopback or LAN service busy, and small enough that
// libcurl's connection-cache walks stay short.
constexpr int kMaxInFlightPerHostAndLoop = 32;
constexpr int kMaxLoops = 4;
constexpr long kMinConnectionCache = 2 * kMaxInFlightPerHostAndLoop;
// Idle handles kept for reuse per loop; handles are only ever made for
// transfers in flight, so the list stays small.
constexpr std::size_t kMaxFreeHandles = 2 * kMaxInFlightPerHostAndLoop;
// Host slots are kept while idle until there are more than this many.
constexpr std::size_t kMaxIdleHostSlots = 64;
constexpr const char* kUserAgent = "corvane-apiclient/1.0";

struct HostSlot;

// One request on its way through a transfer loop. The caller owns it and
// waits on `cv` until `done`; the engine and the loop touch it only in between.
struct Transfer {
  // Input, fixed before the transfer is queued.
  std::string url;
  std::string host_key;  // scheme and host: the unit of admission
  std::string method;
  curl_slist* headers = nullptr;
  bool has_body = false;
  std::string body;
  bool decode = true;
  std::string ca_file;
  std::string ca_dir;

  // Progress and result, written by the transfer thread.
  std::size_t body_pos = 0;
  CURLcode code = CURLE_OK;
  bool canceled = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  long os_errno = 0;
  std::string primary_ip;
  long primary_port = 0;
  std::string effective_url;
  int status_code = 0;
  std::string status;
  std::string proto;
  Header header;
  std::string last_header_key;
  std::string response_body;

  // Transfer-thread bookkeeping.
  HostSlot* slot = nullptr;      // its host's admission state
  std::size_t active_index = 0;  // position in the active list while running
  CURL* easy = nullptr;          // its handle while running

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  ~Transfer() { curl_slist_free_all(headers); }
};

std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Header lines of every response of the transfer arrive here; a status line
// starts a new response (after a redirect or an interim 1xx answer).
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line = TrimCRLF(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    t->header = Header();
    t->last_header_key.clear();
    const auto sp = line.find(' ');
    t->proto.assign(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto sp2 = rest.find(' ');
    const std::string_view code_text = rest.substr(0, sp2);
    int code = 0;
    for (char c : code_text) {
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    t->status_code = code;
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view{} : TrimBlanks(rest.substr(sp2 + 1));
    if (reason.empty()) reason = ReasonPhrase(code);
    t->status = std::string(code_text);
    if (!reason.empty()) {
      t->status.push_back(' ');
      t->status.append(reason);
    }
    return n;
  }
  if (line.empty()) return n;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line.
    if (!t->last_header_key.empty()) {
      auto values = t->header.Values(t->last_header_key);
      if (!values.empty()) {
        values.back() += " ";
        values.back() += TrimBlanks(line);
        t->header.Del(t->last_header_key);
        for (auto& v : values) t->header.Add(t->last_header_key, std::move(v));
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->last_header_key = CanonicalHeaderKey(TrimBlanks(line.substr(0, colon)));
  t->header.Add(t->last_header_key, std::string(TrimBlanks(line.substr(colon + 1))));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response_body.append(data, size * count);
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, t->body.size() - t->body_pos);
  std::memcpy(buffer, t->body.data() + t->body_pos, n);
  t->body_pos += n;
  return n;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->body_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

class Engine;

// One transfer loop: a thread driving one multi handle through its socket
// interface and epoll. Every curl call on its handles happens on its thread.
// The engine hands it admitted transfers; the loop runs them and reports each
// end back to the engine.
class TransferLoop {
 public:
  TransferLoop(Engine* engine, int index);
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  void Start();
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Releases the loop's handles and descriptors, once its thread has ended.
  void Close();

  // Called by the engine under its lock: queue `t` for this loop. Returns
  // whether the loop sleeps and must be woken (after the lock is released).
  bool PushLocked(std::shared_ptr<Transfer> t) {
    pending_.push_back(std::move(t));
    const bool wake = sleeping_;
    sleeping_ = false;
    return wake;
  }
  // Called by the engine under its lock when canceling or stopping.
  bool StopSleepingLocked() {
    const bool wake = sleeping_;
    sleeping_ = false;
    return wake;
  }

  void Wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread, so a failed write loses nothing.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

  int index() const { return index_; }

 private:
  // libcurl's per-socket pointer marks a socket already in the epoll set, so
  // each change costs one epoll_ctl.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void* socketp) {
    auto* e = static_cast<TransferLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(e->epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    if (socketp != nullptr) {
      if (epoll_ctl(e->epoll_fd_, EPOLL_CTL_MOD, s, &ev) == 0 || errno != ENOENT) return 0;
    }
    if (epoll_ctl(e->epoll_fd_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
      epoll_ctl(e->epoll_fd_, EPOLL_CTL_MOD, s, &ev);
    }
    curl_multi_assign(e->multi_, s, e);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* e = static_cast<TransferLoop*>(user);
    if (timeout_ms < 0) {
      e->timer_set_ = false;
    } else {
      e->timer_set_ = true;
      e->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void Run();

  // What decides the options of a handle beyond those set for every transfer.
  struct Shape {
    std::string method;
    bool has_body = false;
    bool decode = true;
    std::string ca_file;
    std::string ca_dir;
  };

  static Shape ShapeOf(const Transfer& t) {
    return Shape{t.method, t.has_body, t.decode, t.ca_file, t.ca_dir};
  }

  static bool SameShape(const Shape& s, const Transfer& t) {
    return s.has_body == t.has_body && s.decode == t.decode && s.method == t.method && s.ca_file == t.ca_file &&
           s.ca_dir == t.ca_dir;
  }

  // Hands `t` to libcurl. On failure `t` has been finished with its error.
  bool Start(const std::shared_ptr<Transfer>& t) {
    CURL* easy = nullptr;
    // Prefer a handle last used for a transfer of the same shape: it needs
    // no reset, only the per-transfer options.
    bool same_shape = false;
    for (std::size_t i = free_.size(); i-- > 0;) {
      if (SameShape(free_[i].second, *t)) {
        easy = free_[i].first;
        free_[i] = std::move(free_.back());
        free_.pop_back();
        same_shape = true;
        break;
      }
    }
    if (easy == nullptr && !free_.empty()) {
      easy = free_.back().first;
      free_.pop_back();
      curl_easy_reset(easy);
    }
    if (easy == nullptr) easy = curl_easy_init();
    if (easy == nullptr) {
      t->code = CURLE_OUT_OF_MEMORY;
      Finish(t, nullptr, false);
      return false;
    }
    if (!same_shape) Configure(*t, easy);
    ConfigureTransfer(*t, easy);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      t->code = CURLE_FAILED_INIT;
      Finish(t, nullptr, false);
      curl_easy_cleanup(easy);
      return false;
    }
    t->easy = easy;
    t->active_index = active_.size();
    active_.push_back(t);
    // Keep every connection of the busiest moment for reuse.
    if (static_cast<long>(active_.size()) * 2 > max_connects_) {
      max_connects_ = static_cast<long>(active_.size()) * 2;
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connects_);
    }
    return true;
  }

  // Takes `t` off the active list; returns the list's reference to it.
  std::shared_ptr<Transfer> Deactivate(Transfer& t) {
    const std::size_t i = t.active_index;
    std::shared_ptr<Transfer> out = std::move(active_[i]);
    if (i + 1 != active_.size()) {
      active_[i] = std::move(active_.back());
      active_[i]->active_index = i;
    }
    active_.pop_back();
    t.easy = nullptr;
    return out;
  }

  // The options that depend only on the transfer's shape.
  void Configure(const Transfer& t, CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, t.ca_file.c_str());
    if (!t.ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, t.ca_dir.c_str());
    if (t.decode) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);

    const std::string& m = t.method;
    if (t.has_body) {
      // A body of undeclared length: chunked on HTTP/1.1.
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, OnSeek);
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "POST" || m == "PUT" || m == "PATCH") {
      // No body: these methods still declare a length of zero.
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  }

  // The options that point into this transfer.
  static void ConfigureTransfer(Transfer& t, CURL* easy) {
    t.errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    if (t.has_body) {
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    }
  }

  static void Collect(Transfer& t, CURL* easy) {
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &t.os_errno);
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) t.primary_ip = ip;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &t.primary_port);
    char* eff = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) {
      t.effective_url = eff;
    }
  }

  // Returns the handle for reuse and wakes the caller.
  void Finish(const std::shared_ptr<Transfer>& t, CURL* easy, bool canceled);

  // Ends every running transfer as canceled.
  void AbandonAll() {
    while (!active_.empty()) {
      std::shared_ptr<Transfer> t = std::move(active_.back());
      active_.pop_back();
      CURL* easy = t->easy;
      t->easy = nullptr;
      curl_multi_remove_handle(multi_, easy);
      Finish(t, easy, true);
    }
  }

  Engine* const engine_;
  const int index_;

  // Guarded by the engine's lock.
  std::vector<std::shared_ptr<Transfer>> pending_;
  bool sleeping_ = false;  // the thread waits in epoll_wait

  // Only the loop's thread touches these.
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::vector<std::pair<CURL*, Shape>> free_;
  std::vector<std::shared_ptr<Transfer>> active_;  // running in libcurl
  long max_connects_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool timer_set_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// The transfers of one host: how many run on each loop, and the ones waiting.
struct HostSlot {
  std::vector<int> active;  // per loop
  std::deque<std::shared_ptr<Transfer>> waiting;
  bool Idle() const {
    return waiting.empty() && std::all_of(active.begin(), active.end(), [](int n) { return n == 0; });
  }
};

// The process-wide transport: a few transfer loops that together form one
// pool. A request runs on the first loop with room for its host, so a light
// load stays on one loop and its connections; when every loop is full for
// that host, the request waits in the host's queue, holding no curl handle,
// buffer or connection, until a transfer of that host ends.
class Engine {
 public:
  static Engine& Get() {
    static Engine* engine = [] {
      auto* e = new Engine();  // lives until the process ends; Shutdown stops its threads
      e->StartLoops();
      Started().store(e, std::memory_order_release);
      return e;
    }();
    return *engine;
  }

  // Stops the transfer threads if they were ever started (at process exit).
  static void ShutdownIfStarted() {
    if (Engine* e = Started().load(std::memory_order_acquire)) e->Shutdown();
  }

  // Runs `t` on a transfer loop and returns once it has finished. The loop
  // holds its own reference while it works on `t`, so that waking the caller
  // never touches freed memory.
  void Run(const std::shared_ptr<Transfer>& t) {
    TransferLoop* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      if (canceled_ || stopping_) {
        t->canceled = true;
        return;
      }
      HostSlot& slot = SlotLocked(t->host_key);
      t->slot = &slot;
      if (TransferLoop* loop = AssignLocked(slot)) {
        if (loop->PushLocked(t)) wake = loop;
      } else {
        slot.waiting.push_back(t);
      }
    }
    if (wake != nullptr) wake->Wake();
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->done; });
  }

  // Called by a loop for the transfers that ended in one round: frees their
  // places and returns the waiting transfers that the loop runs next.
  void Released(int loop_index, std::vector<HostSlot*>& slots, std::vector<std::shared_ptr<Transfer>>& next) {
    std::lock_guard lock(mu_);
    for (HostSlot* slot : slots) {
      --slot->active[static_cast<std::size_t>(loop_index)];
      --in_flight_;
      if (canceled_ || stopping_) continue;
      if (!slot->waiting.empty()) {
        std::shared_ptr<Transfer> t = std::move(slot->waiting.front());
        slot->waiting.pop_front();
        ++slot->active[static_cast<std::size_t>(loop_index)];
        ++in_flight_;
        next.push_back(std::move(t));
      }
    }
    slots.clear();
    if (hosts_.size() > kMaxIdleHostSlots) {
      std::erase_if(hosts_, [](const auto& entry) { return entry.second.Idle(); });
    }
  }

  // Called by a loop: takes what was queued for it. Returns whether to cancel
  // and whether to stop.
  void TakePending(std::vector<std::shared_ptr<Transfer>>& pending, std::vector<std::shared_ptr<Transfer>>& mine,
                   bool& cancel, bool& stop) {
    std::lock_guard lock(mu_);
    pending.swap(mine);
    cancel = canceled_;
    stop = stopping_;
  }

  // Called by a loop before it sleeps: false when work is already queued or
  // a cancel or stop waits to be acted on. A loop that has ended its
  // transfers for the cancel (`cancel_done`) may sleep: a cancel is final and
  // no transfer reaches a loop after it.
  bool MaySleep(std::vector<std::shared_ptr<Transfer>>& pending, bool& sleeping, bool cancel_done) {
    std::lock_guard lock(mu_);
    if (!pending.empty() || (canceled_ && !cancel_done) || stopping_) return false;
    sleeping = true;
    return true;
  }
  void Awake(bool& sleeping) {
    std::lock_guard lock(mu_);
    sleeping = false;
  }

  void CancelAll() { EndAll(canceled_); }

  TransportStats Stats() const {
    return TransportStats{transfers_.load(std::memory_order_relaxed), peak_.load(std::memory_order_relaxed)};
  }

  void Counted() { transfers_.fetch_add(1, std::memory_order_relaxed); }

 private:
  static std::atomic<Engine*>& Started() {
    static std::atomic<Engine*> started{nullptr};
    return started;
  }

  static int LoopCount() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::clamp((cores + 3) / 4, 1u, static_cast<unsigned>(kMaxLoops)));
  }

  Engine() {
    const int n = LoopCount();
    for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<TransferLoop>(this, i));
  }

  void StartLoops() {
    for (auto& loop : loops_) loop->Start();
  }

  void Shutdown() {
    if (!EndAll(stopping_)) return;
    for (auto& loop : loops_) loop->Join();
    for (auto& loop : loops_) loop->Close();
  }

  // Sets `flag` (canceled_ or stopping_), which no later transfer gets past,
  // ends the transfers waiting for a place and wakes the sleeping loops, which
  // end their running ones. An awake loop sees the flag before it sleeps.
  // False when `flag` was set already.
  bool EndAll(bool& flag) {
    std::vector<std::shared_ptr<Transfer>> waiting;
    std::vector<TransferLoop*> wake;
    {
      std::lock_guard lock(mu_);
      if (flag) return false;
      flag = true;
      TakeWaitingLocked(waiting);
      for (auto& loop : loops_) {
        if (loop->StopSleepingLocked()) wake.push_back(loop.get());
      }
    }
    for (auto& t : waiting) FinishWaiting(t);
    for (TransferLoop* loop : wake) loop->Wake();
    return true;
  }

  HostSlot& SlotLocked(const std::string& key) {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      it = hosts_.emplace(key, HostSlot{}).first;
      it->second.active.assign(loops_.size(), 0);
    }
    return it->second;
  }

  // The first loop with room for one more transfer of `slot`'s host, or none.
  TransferLoop* AssignLocked(HostSlot& slot) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      if (slot.active[i] < kMaxInFlightPerHostAndLoop) {
        ++slot.active[i];
        ++in_flight_;
        if (in_flight_ > peak_.load(std::memory_order_relaxed)) peak_.store(in_flight_, std::memory_order_relaxed);
        return loops_[i].get();
      }
    }
    return nullptr;
  }

  void TakeWaitingLocked(std::vector<std::shared_ptr<Transfer>>& out) {
    for (auto& [key, slot] : hosts_) {
      for (auto& t : slot.waiting) out.push_back(std::move(t));
      slot.waiting.clear();
    }
  }

  // Ends a transfer that never reached a loop.
  void FinishWaiting(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(t->mu);
      t->canceled = true;
      t->done = true;
    }
    t->cv.notify_one();
  }

  std::mutex mu_;  // guards hosts_, in_flight_, canceled_, stopping_ and each loop's queue
  std::unordered_map<std::string, HostSlot> hosts_;
  std::int64_t in_flight_ = 0;
  bool canceled_ = false;
  bool stopping_ = false;
  std::vector<std::unique_ptr<TransferLoop>> loops_;  // fixed after construction
  std::atomic<std::int64_t> transfers_{0};
  std::atomic<std::int64_t> peak_{0};
};

TransferLoop::TransferLoop(Engine* engine, int index) : engine_(engine), index_(index) {
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  // Every handle of this loop lives on its thread, so the share needs no locks.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMinConnectionCache);
  max_connects_ = kMinConnectionCache;
  // Sockets are watched with epoll, so each round costs only the sockets
  // that have something to do, not every transfer in flight.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

TransferLoop::~TransferLoop() {
  Join();
  Close();
}

void TransferLoop::Close() {
  for (auto& [easy, shape] : free_) curl_easy_cleanup(easy);
  free_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  multi_ = nullptr;
  share_ = nullptr;
  epoll_fd_ = -1;
  wake_fd_ = -1;
}

void TransferLoop::Start() {
  thread_ = std::thread([this] { Run(); });
  const std::string name = "http-transfer-" + std::to_string(index_);
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

void TransferLoop::Finish(const std::shared_ptr<Transfer>& t, CURL* easy, bool canceled) {
  if (easy != nullptr) {
    // The handle must not point into the finished transfer any more.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    if (canceled || free_.size() >= kMaxFreeHandles) {
      curl_easy_cleanup(easy);
    } else {
      free_.emplace_back(easy, ShapeOf(*t));
    }
  }
  engine_->Counted();
  {
    std::lock_guard lock(t->mu);
    if (canceled) t->canceled = true;
    t->done = true;
  }
  t->cv.notify_one();
}

void TransferLoop::Run() {
  std::vector<std::shared_ptr<Transfer>> incoming;
  std::vector<std::shared_ptr<Transfer>> next;
  std::vector<HostSlot*> released;
  std::vector<epoll_event> events(256);
  bool cancel_done = false;
  while (true) {
    bool cancel = false;
    bool stop = false;
    engine_->TakePending(pending_, incoming, cancel, stop);
    if (cancel || stop) {
      for (auto& t : incoming) Finish(t, nullptr, true);
      incoming.clear();
      AbandonAll();
      if (stop) return;
      cancel_done = true;
    }
    for (auto& t : incoming) {
      if (!Start(t)) released.push_back(t->slot);
    }
    incoming.clear();

    // Sleep until a socket is ready, libcurl's timer is due or a caller wakes us.
    int wait_ms = 1000;
    if (timer_set_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
    }
    int n = 0;
    if (wait_ms > 0 && released.empty() && engine_->MaySleep(pending_, sleeping_, cancel_done)) {
      n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_ms);
      engine_->Awake(sleeping_);
    } else {
      n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
    }
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
    if (timer_set_ && std::chrono::steady_clock::now() >= deadline_) {
      timer_set_ = false;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }

    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      if (priv == nullptr) continue;
      std::shared_ptr<Transfer> t = Deactivate(*reinterpret_cast<Transfer*>(priv));
      t->code = code;
      Collect(*t, easy);
      released.push_back(t->slot);
      Finish(t, easy, false);
    }
    // One lock for every place freed in this round; the waiting transfers
    // that take them start on this loop.
    while (!released.empty()) {
      engine_->Released(index_, released, next);
      for (auto& t : next) {
        if (!Start(t)) released.push_back(t->slot);
      }
      next.clear();
    }
  }
}

// libcurl is initialised once during process start-up, before any thread
// exists; the transfer threads are stopped before libcurl's own exit handlers run.
struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_ALL); }
  ~GlobalInit() { Engine::ShutdownIfStarted(); }
};
const GlobalInit global_init;

// Set once by CancelAllTransfers; cuts the retry sleeps short.
goutils::sync::Stopper cancellation;

bool ValidHeaderValue(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string Cause(const Transfer& t, const url::URL& u) {
  if (t.canceled) return "request canceled";
  if (t.code == CURLE_COULDNT_CONNECT && t.os_errno != 0) {
    // libcurl reports no address for a failed connect: name the one asked for.
    std::string host = t.primary_ip.empty() ? u.Hostname() : t.primary_ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string port = t.primary_port != 0 ? std::to_string(t.primary_port) : u.Port();
    if (port.empty()) port = u.scheme == "https" ? "443" : "80";
    return "dial tcp " + host + ":" + port +
           ": connect: " + goutils::text::ToLowerASCII(std::strerror(static_cast<int>(t.os_errno)));
  }
  return std::string(TrimCRLF(t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(t.code)));
}

class CurlClient : public Client {
 public:
  errors::Result<std::shared_ptr<Response>> Do(const Request& req) override {
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return errors::Fail(
          TransportError(req, "unsupported protocol scheme " + gofmt::Quote(req.url.scheme)));
    }
    if (req.url.host.empty()) return errors::Fail(TransportError(req, "no Host in request URL"));
    if (!IsToken(req.method)) {
      return errors::Fail(TransportError(req, "invalid method " + gofmt::Quote(req.method)));
    }

    auto t = std::make_shared<Transfer>();
    t->method = req.method;
    // The request line carries no fragment.
    url::URL target = req.url;
    target.fragment.clear();
    target.raw_fragment.clear();
    t->url = target.String();
    t->host_key = goutils::text::ToLowerASCII(req.url.scheme + "://" + req.url.host);
    for (char ch : t->url) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7f) {
        return errors::Fail(TransportError(req, "invalid character in URL"));
      }
    }

    // Refuse header fields that could split or smuggle a request.
    for (const auto& [name, values] : req.header.All()) {
      if (!IsToken(name)) {
        return errors::Fail(TransportError(req, "invalid header field name " + gofmt::Quote(name)));
      }
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) {
          return errors::Fail(TransportError(req, "invalid header field value for " + gofmt::Quote(name)));
        }
      }
    }
    for (const auto& [name, values] : req.header.All()) {
      for (const auto& v : values) {
        // "Name;" is how libcurl sends a header with an empty value.
        const std::string line = v.empty() ? name + ";" : name + ": " + v;
        curl_slist* next = curl_slist_append(t->headers, line.c_str());
        if (next == nullptr) return errors::Fail(TransportError(req, "out of memory"));
        t->headers = next;
      }
    }
    // libcurl's own defaults that would change the request: an "Accept: */*"
    // line, a form Content-Type on bodies and an "Expect: 100-continue" wait.
    auto suppress = [&](const char* name, const char* line) {
      if (req.header.Has(name)) return true;
      curl_slist* next = curl_slist_append(t->headers, line);
      if (next == nullptr) return false;
      t->headers = next;
      return true;
    };
    if (!suppress("Accept", "Accept:") || !suppress("Content-Type", "Content-Type:") ||
        !suppress("Expect", "Expect:")) {
      return errors::Fail(TransportError(req, "out of memory"));
    }
    // A caller that asks for an encoding itself gets the body as sent.
    t->decode = !req.header.Has("Accept-Encoding");

    if (req.body) {
      auto data = ReadAll(*req.body);
      if (auto* closer = dynamic_cast<Closer*>(req.body.get())) (void)closer->Close();
      if (!data) return errors::Fail(TransportError(req, data.error().Text()));
      t->has_body = true;
      t->body = std::move(*data);
    }
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') t->ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') t->ca_dir = d;

    if (cancellation.Stopped()) {
      return errors::Fail(TransportError(req, "request canceled"));
    }
    Engine::Get().Run(t);
    if (t->canceled || t->code != CURLE_OK) return errors::Fail(TransportError(req, Cause(*t, req.url)));

    auto resp = std::make_shared<Response>();
    resp->status_code = t->status_code;
    resp->status = std::move(t->status);
    resp->proto = std::move(t->proto);
    resp->header = std::move(t->header);
    const std::string encoding = goutils::text::ToLowerASCII(resp->header.Get("Content-Encoding"));
    if (t->decode && !encoding.empty() && encoding != "identity") {
      // libcurl unpacked the body: its declared length no longer applies.
      resp->header.Del("Content-Encoding");
      resp->header.Del("Content-Length");
      resp->uncompressed = true;
    } else {
      const std::string length = resp->header.Get("Content-Length");
      if (!length.empty() && length.size() <= 18 &&
          std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        resp->content_length = std::stoll(length);
      }
    }
    resp->url = req.url;
    if (!t->effective_url.empty() && t->effective_url != t->url) {
      // Redirected: the answer came from another URL.
      if (auto u = url::Parse(t->effective_url)) resp->url = std::move(*u);
    }
    resp->body = std::make_shared<BytesReader>(std::move(t->response_body));
    return resp;
  }
};

}  // namespace

std::shared_ptr<Client> NewCurlClient() { return std::make_shared<CurlClient>(); }

void CancelAllTransfers() {
  cancellation.Stop();
  Engine::Get().CancelAll();
}

bool TransfersCanceled() { return cancellation.Stopped(); }

bool SleepUnlessCanceled(std::chrono::nanoseconds d) { return cancellation.SleepFor(d); }

TransportStats GetTransportStats() { return Engine::Get().Stats(); }

}  // namespace apiclient::http
