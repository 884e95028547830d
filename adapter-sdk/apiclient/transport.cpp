// The process-wide libcurl transport: a few transfer loops, each a thread
// driving one multi handle through its socket interface and epoll, together
// form the one connection pool. libcurl handles must not be used by two
// threads at once, so every curl handle belongs to one loop and is only
// touched by its thread; callers only queue a transfer and wait for it to
// finish. Transfers to one host are bounded per loop; the rest wait in the
// engine's per-host queue.
//
// libcurl follows no redirect itself: the caller's side of the client turns
// each redirect into a new transfer, so that it decides per hop which
// headers go along. Each loop enforces the time limits of its transfers and
// each transfer's callbacks the size limit of its answer; nothing a transfer
// does throws out of a callback or out of the loop.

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
#include <new>
#include <optional>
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

using Clock = std::chrono::steady_clock;

constexpr long kKeepAliveSeconds = 15;
constexpr int kMaxRedirects = 10;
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
// libcurl's own bounds, past which it reports only "Out of memory": the
// request line with all header lines, and one header line of an answer.
constexpr std::size_t kMaxRequestHead = 1024 * 1024;
constexpr std::size_t kMaxAnswerHeaderLine = 100 * 1024;
// Sockets of one transfer whose readiness counts as its activity.
constexpr int kMaxTrackedSockets = 4;

// Why the transport itself ended a transfer.
enum class Failure {
  kNone,
  kNoAnswer,      // connected, and no byte of the answer within the idle limit
  kStalled,       // the answer began, then no byte within the idle limit
  kRequestLimit,  // the whole request took longer than its limit
  kTooLarge,      // the answer's body passed the size limit
  kOutOfMemory,   // an allocation for the answer failed
  kInternal,      // the transfer loop's own bookkeeping failed
};

struct HostSlot;

// One request on its way through a transfer loop (one hop of a redirect
// chain). The caller owns it and waits on `cv` until `done`; the engine and
// the loop touch it only in between.
struct Transfer {
  // Input, fixed before the transfer is queued.
  std::string url;
  std::string host_key;  // scheme and host: the unit of admission
  std::string method;
  curl_slist* headers = nullptr;
  std::size_t head_size = 0;                // the URL and the header lines given to libcurl
  std::shared_ptr<const std::string> body;  // none when null
  bool decode = true;
  bool tls = false;
  std::string ca_file;
  std::string ca_dir;
  RequestLimits limits;        // effective values
  Clock::time_point deadline;  // of the whole request

  // Progress, written by the transfer thread.
  std::size_t body_pos = 0;
  bool connected = false;       // the connection is ready: the request goes out
  bool answer_started = false;  // a byte of the answer arrived
  bool head_done = false;       // the final header block of the answer is complete
  Clock::time_point last_activity;
  Clock::time_point* loop_check = nullptr;  // the loop's next deadline check
  std::int64_t received = 0;                // body bytes, after unpacking
  Failure failure = Failure::kNone;
  curl_socket_t sockets[kMaxTrackedSockets] = {};
  int socket_count = 0;

  // Result, written by the transfer thread.
  CURLcode code = CURLE_OK;
  bool canceled = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  long os_errno = 0;
  std::string primary_ip;
  long primary_port = 0;
  long request_size = 0;  // bytes of the request libcurl sent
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
  // Links the transfer into a loop's list of released places, or the
  // engine's list of transfers to start next; a list needs no allocation.
  std::shared_ptr<Transfer> next_in_list;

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

// The declared length of a Content-Length value, or -1 when it is not a plain number.
std::int64_t DeclaredLength(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Whether libcurl unpacks the body of this answer: it asked for any
// encoding, the answer names one, and there is a body to unpack.
bool Unpacked(const Transfer& t, const Header& header, int status) {
  if (!t.decode || t.method == "HEAD" || status < 200 || status == 204 || status == 304)
    return false;
  if (DeclaredLength(header.Get("Content-Length")) == 0) return false;
  const std::string encoding = goutils::text::ToLowerASCII(header.Get("Content-Encoding"));
  return !encoding.empty() && encoding != "identity";
}

void Touch(Transfer& t) { t.last_activity = Clock::now(); }

// Frees what the answer holds so far, so that memory runs short no longer
// than needed, and records why the transfer ends.
void Abort(Transfer& t, Failure why) {
  t.failure = why;
  std::string().swap(t.response_body);
}

// Runs the part of a callback that may throw: any exception ends this
// transfer alone, and libcurl gets `abort_value`.
template <class R, class F>
R Guarded(Transfer& t, R abort_value, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    Abort(t, Failure::kOutOfMemory);
  } catch (...) {
    Abort(t, Failure::kInternal);
  }
  return abort_value;
}

// One header line of the answer. False ends the transfer (its failure is set).
bool HeaderLine(Transfer& t, std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts a new answer (after an interim 1xx one).
    t.header = Header();
    t.last_header_key.clear();
    t.head_done = false;
    const auto sp = line.find(' ');
    t.proto.assign(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto sp2 = rest.find(' ');
    const std::string_view code_text = rest.substr(0, sp2);
    int code = 0;
    for (char c : code_text) {
      if (c < '0' || c > '9' || code > 99999) break;
      code = code * 10 + (c - '0');
    }
    t.status_code = code;
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view{} : TrimBlanks(rest.substr(sp2 + 1));
    if (reason.empty()) reason = ReasonPhrase(code);
    t.status = std::string(code_text);
    if (!reason.empty()) {
      t.status.push_back(' ');
      t.status.append(reason);
    }
    return true;
  }
  if (line.empty()) {
    if (t.status_code < 200) return true;  // the end of an interim answer
    t.head_done = true;
    // A body declared larger than the limit is refused before it is read.
    // An unpacked body's declared length is its packed one, so it is
    // counted as it is unpacked instead.
    const std::int64_t declared = DeclaredLength(t.header.Get("Content-Length"));
    if (t.method != "HEAD" && t.status_code != 204 && t.status_code != 304 &&
        !Unpacked(t, t.header, t.status_code) && declared > t.limits.max_response_bytes) {
      Abort(t, Failure::kTooLarge);
      return false;
    }
    if (declared > 0 && !Unpacked(t, t.header, t.status_code)) {
      t.response_body.reserve(
          static_cast<std::size_t>(std::min(declared, t.limits.max_response_bytes)));
    }
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line.
    if (!t.last_header_key.empty()) {
      auto values = t.header.Values(t.last_header_key);
      if (!values.empty()) {
        values.back() += " ";
        values.back() += TrimBlanks(line);
        t.header.Del(t.last_header_key);
        for (auto& v : values) t.header.Add(t.last_header_key, std::move(v));
      }
    }
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  t.last_header_key = CanonicalHeaderKey(TrimBlanks(line.substr(0, colon)));
  t.header.Add(t.last_header_key, std::string(TrimBlanks(line.substr(colon + 1))));
  return true;
}

// Header lines of every answer of the transfer arrive here.
size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.answer_started = true;
  Touch(t);
  return Guarded(t, size_t{0},
                 [&] { return HeaderLine(t, TrimCRLF(std::string_view(data, n))) ? n : 0; });
}

// Body bytes, after unpacking. Returning less than `n` ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.answer_started = true;
  Touch(t);
  if (static_cast<std::uint64_t>(t.received) + n >
      static_cast<std::uint64_t>(t.limits.max_response_bytes)) {
    Abort(t, Failure::kTooLarge);
    return 0;
  }
  return Guarded(t, size_t{0}, [&] {
    t.response_body.append(data, n);
    t.received += static_cast<std::int64_t>(n);
    return n;
  });
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  Touch(t);
  const size_t n = std::min(size * count, t.body->size() - t.body_pos);
  std::memcpy(buffer, t.body->data() + t.body_pos, n);
  t.body_pos += n;
  return n;
}

int OnSeek(void* user, curl_off_t offset, int origin) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.body->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.body_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The connection is ready and the request is about to go out: from now on
// the server's silence counts.
int OnPrerequest(void* user, char*, char*, int, int) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  Touch(t);
  if (t.loop_check != nullptr)
    *t.loop_check = std::min(*t.loop_check, t.last_activity + t.limits.idle);
  return CURL_PREREQFUNC_OK;
}

class Engine;

// One transfer loop: a thread driving one multi handle through its socket
// interface and epoll. Every curl call on its handles happens on its thread.
// The engine hands it admitted transfers; the loop runs them, ends those
// that pass their time limits, and reports each end back to the engine.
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

  // Called by the engine under its lock: queue `t` for this loop (may throw
  // std::bad_alloc, leaving nothing queued). Returns whether the loop sleeps
  // and must be woken (after the lock is released).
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
  // each change costs one epoll_ctl. The transfer named with a socket is the
  // one whose activity that socket's readiness shows.
  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socketp) noexcept {
    auto* e = static_cast<TransferLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(e->epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
      e->sock_owner_.erase(s);
      return 0;
    }
    e->TrackSocket(easy, s);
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

  static int OnTimer(CURLM*, long timeout_ms, void* user) noexcept {
    auto* e = static_cast<TransferLoop*>(user);
    if (timeout_ms < 0) {
      e->timer_set_ = false;
    } else {
      e->timer_set_ = true;
      e->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Remembers that `s` serves the transfer of `easy`. Without room for it
  // (memory or slots) the transfer's callbacks still show its activity.
  void TrackSocket(CURL* easy, curl_socket_t s) noexcept {
    char* priv = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) != CURLE_OK ||
        priv == nullptr)
      return;
    auto* t = reinterpret_cast<Transfer*>(priv);
    try {
      sock_owner_[s] = t;
    } catch (...) {
      return;
    }
    for (int i = 0; i < t->socket_count; ++i) {
      if (t->sockets[i] == s) return;
    }
    if (t->socket_count < kMaxTrackedSockets) t->sockets[t->socket_count++] = s;
  }

  // Readiness of `s` to read: bytes (or the end) arrived from the server.
  void MarkReadable(curl_socket_t s) {
    auto it = sock_owner_.find(s);
    if (it == sock_owner_.end()) return;
    Transfer& t = *it->second;
    Touch(t);
    // On TLS, records without data (session tickets) arrive unasked; only
    // the callbacks show that the answer itself began.
    if (t.connected && !t.tls) t.answer_started = true;
  }

  // The loop's thread: rounds until the engine stops. Nothing escapes it.
  void Run() noexcept;
  // After a round failed in the loop's own bookkeeping: ends the transfers it
  // was handling with an error and hands their places back.
  void Recover(std::vector<std::shared_ptr<Transfer>>& incoming) noexcept;
  // One round of the loop; false when the loop is to end.
  bool Round(std::vector<std::shared_ptr<Transfer>>& incoming, std::vector<epoll_event>& events,
             bool& cancel_done);

  // What decides the options of a handle beyond those set for every transfer.
  struct Shape {
    std::string method;
    bool has_body = false;
    bool decode = true;
    std::string ca_file;
    std::string ca_dir;
  };

  static Shape ShapeOf(const Transfer& t) {
    return Shape{t.method, t.body != nullptr, t.decode, t.ca_file, t.ca_dir};
  }

  static bool SameShape(const Shape& s, const Transfer& t) {
    return s.has_body == (t.body != nullptr) && s.decode == t.decode && s.method == t.method &&
           s.ca_file == t.ca_file && s.ca_dir == t.ca_dir;
  }

  // Hands `t` to libcurl. On failure `t` has been finished with its error
  // and its place released.
  void Start(const std::shared_ptr<Transfer>& t) {
    if (Clock::now() >= t->deadline) {
      // Its time ran out while it waited for a place: it is not sent.
      t->failure = Failure::kRequestLimit;
      Release(t);
      Finish(t, nullptr, false, false);
      return;
    }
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
      Release(t);
      Finish(t, nullptr, false, false);
      return;
    }
    if (!same_shape) Configure(*t, easy);
    ConfigureTransfer(*t, easy);
    t->loop_check = &next_check_;
    t->last_activity = Clock::now();
    try {
      active_.push_back(t);
    } catch (...) {
      t->failure = Failure::kInternal;
      Release(t);
      Finish(t, easy, false, false);
      return;
    }
    t->active_index = active_.size() - 1;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      active_.pop_back();
      t->code = CURLE_FAILED_INIT;
      Release(t);
      Finish(t, easy, false, false);
      return;
    }
    t->easy = easy;
    next_check_ = std::min(next_check_, t->deadline);
    // Keep every connection of the busiest moment for reuse.
    if (static_cast<long>(active_.size()) * 2 > max_connects_) {
      max_connects_ = static_cast<long>(active_.size()) * 2;
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connects_);
    }
  }

  // Takes `t` off the active list and forgets its sockets; returns the
  // list's reference to it.
  std::shared_ptr<Transfer> Deactivate(Transfer& t) {
    const std::size_t i = t.active_index;
    std::shared_ptr<Transfer> out = std::move(active_[i]);
    if (i + 1 != active_.size()) {
      active_[i] = std::move(active_.back());
      active_[i]->active_index = i;
    }
    active_.pop_back();
    for (int k = 0; k < t.socket_count; ++k) {
      auto it = sock_owner_.find(t.sockets[k]);
      if (it != sock_owner_.end() && it->second == &t) sock_owner_.erase(it);
    }
    t.socket_count = 0;
    t.easy = nullptr;
    t.loop_check = nullptr;
    return out;
  }

  // The options that depend only on the transfer's shape.
  void Configure(const Transfer& t, CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the client, hop by hop.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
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
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrerequest);

    const std::string& m = t.method;
    if (t.body != nullptr) {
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

  // The options that point into this transfer or come from its limits.
  static void ConfigureTransfer(Transfer& t, CURL* easy) {
    t.errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    const auto connect_ms = std::chrono::ceil<std::chrono::milliseconds>(t.limits.connect).count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::clamp<std::int64_t>(connect_ms, 1, 0x7fffffff)));
    if (t.body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    }
  }

  static void Collect(Transfer& t, CURL* easy) noexcept {
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &t.os_errno);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &t.primary_port);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &t.request_size);
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
      try {
        t.primary_ip = ip;
      } catch (...) {
        // The address only improves a connect error's text.
      }
    }
  }

  // Returns the handle for reuse (when `reuse` and there is room) and wakes
  // the caller.
  void Finish(const std::shared_ptr<Transfer>& t, CURL* easy, bool canceled, bool reuse);

  // Queues the place of `t` for release to the engine, once this round's
  // transfers are done with.
  void Release(const std::shared_ptr<Transfer>& t) {
    t->next_in_list = std::move(released_);
    released_ = t;
  }

  // Hands the released places back to the engine and starts the waiting
  // transfers that take them, until none is left.
  void ProcessReleased();

  // Ends the running transfer `t` with `why` (its connection is closed).
  void Expire(Transfer& t, Failure why) {
    CURL* easy = t.easy;
    curl_multi_remove_handle(multi_, easy);
    std::shared_ptr<Transfer> owned = Deactivate(t);
    owned->failure = why;
    Release(owned);
    Finish(owned, easy, false, false);
  }

  // Ends the transfers past their idle or whole-request limit, once the
  // earliest of those moments has come, and notes the next one. Activity
  // only moves a transfer's moment later, so none is missed.
  void CheckDeadlines(Clock::time_point now) {
    if (now < next_check_) return;
    Clock::time_point next = Clock::time_point::max();
    for (std::size_t i = 0; i < active_.size();) {
      Transfer& t = *active_[i];
      Failure why = Failure::kNone;
      if (now >= t.deadline) {
        why = Failure::kRequestLimit;
      } else if (t.connected && now - t.last_activity >= t.limits.idle) {
        why = t.answer_started ? Failure::kStalled : Failure::kNoAnswer;
      }
      if (why != Failure::kNone) {
        Expire(t, why);  // moves the last transfer to position i
        continue;
      }
      next = std::min(next, t.deadline);
      if (t.connected) next = std::min(next, t.last_activity + t.limits.idle);
      ++i;
    }
    next_check_ = next;
  }

  // Ends every running transfer as canceled.
  void AbandonAll() {
    while (!active_.empty()) {
      Transfer& t = *active_.back();
      CURL* easy = t.easy;
      curl_multi_remove_handle(multi_, easy);
      std::shared_ptr<Transfer> owned = Deactivate(t);
      Finish(owned, easy, true, false);
    }
  }

  // Ends every transfer of this loop with `why`, running or taken from the
  // engine and not started yet: what is left after the loop's own
  // bookkeeping failed.
  void FailAll(std::vector<std::shared_ptr<Transfer>>& incoming, Failure why) noexcept {
    while (!active_.empty()) Expire(*active_.back(), why);
    for (auto& t : incoming) {
      if (t && t->easy == nullptr && !t->done) {
        t->failure = why;
        Release(t);
        Finish(t, nullptr, false, false);
      }
    }
    incoming.clear();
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
  std::unordered_map<curl_socket_t, Transfer*> sock_owner_;
  std::shared_ptr<Transfer> released_;  // list of places to hand back
  std::vector<epoll_event> events_ = std::vector<epoll_event>(256);  // made with the loop
  Clock::time_point next_check_ = Clock::time_point::max();
  long max_connects_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool timer_set_ = false;
  Clock::time_point deadline_;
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
// buffer or connection, until a transfer of that host ends or its request's
// time is up.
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
  // never touches freed memory. May throw std::bad_alloc before `t` is queued.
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
      if (TransferLoop* loop = FreeLoopLocked(slot)) {
        if (loop->PushLocked(t)) wake = loop;
        CountLocked(slot, loop->index());
      } else {
        slot.waiting.push_back(t);
      }
    }
    if (wake != nullptr) wake->Wake();
    std::unique_lock lock(t->mu);
    if (t->cv.wait_until(lock, t->deadline, [&] { return t->done; })) return;
    // Out of time: a transfer still waiting for a place ends here; one that
    // reached a loop is ended by the loop.
    lock.unlock();
    if (Withdraw(t)) return;
    lock.lock();
    t->cv.wait(lock, [&] { return t->done; });
  }

  // Called by a loop with its list of released places: frees them and
  // returns, as a list, the waiting transfers that the loop runs next.
  void Released(int loop_index, std::shared_ptr<Transfer>& released,
                std::shared_ptr<Transfer>& next) {
    std::lock_guard lock(mu_);
    while (released) {
      std::shared_ptr<Transfer> t = std::move(released);
      released = std::move(t->next_in_list);
      HostSlot* slot = t->slot;
      --slot->active[static_cast<std::size_t>(loop_index)];
      --in_flight_;
      if (canceled_ || stopping_ || slot->waiting.empty()) continue;
      std::shared_ptr<Transfer> w = std::move(slot->waiting.front());
      slot->waiting.pop_front();
      CountLocked(*slot, loop_index);
      w->next_in_list = std::move(next);
      next = std::move(w);
    }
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

  // Takes `t` out of its host's queue when it still waits there and ends it
  // as out of time. False when `t` has reached a loop or has finished.
  bool Withdraw(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mu_);
    {
      // A transfer that is not done still holds its place or its queue
      // entry, so its host slot is still there.
      std::lock_guard tlock(t->mu);
      if (t->done) return true;
    }
    auto& waiting = t->slot->waiting;
    auto it = std::find(waiting.begin(), waiting.end(), t);
    if (it == waiting.end()) return false;
    waiting.erase(it);
    {
      std::lock_guard tlock(t->mu);
      t->failure = Failure::kRequestLimit;
      t->done = true;
    }
    return true;
  }

  HostSlot& SlotLocked(const std::string& key) {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      HostSlot slot;
      slot.active.assign(loops_.size(), 0);
      it = hosts_.emplace(key, std::move(slot)).first;
    }
    return it->second;
  }

  // The first loop with room for one more transfer of `slot`'s host, or none.
  TransferLoop* FreeLoopLocked(const HostSlot& slot) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      if (slot.active[i] < kMaxInFlightPerHostAndLoop) return loops_[i].get();
    }
    return nullptr;
  }

  void CountLocked(HostSlot& slot, int loop_index) {
    ++slot.active[static_cast<std::size_t>(loop_index)];
    ++in_flight_;
    if (in_flight_ > peak_.load(std::memory_order_relaxed))
      peak_.store(in_flight_, std::memory_order_relaxed);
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

void TransferLoop::Finish(const std::shared_ptr<Transfer>& t, CURL* easy, bool canceled,
                          bool reuse) {
  if (easy != nullptr) {
    // The handle must not point into the finished transfer any more.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    bool kept = false;
    if (reuse && free_.size() < kMaxFreeHandles) {
      try {
        free_.emplace_back(easy, ShapeOf(*t));
        kept = true;
      } catch (...) {
        // Without room to keep it, the handle goes.
      }
    }
    if (!kept) curl_easy_cleanup(easy);
  }
  engine_->Counted();
  {
    std::lock_guard lock(t->mu);
    if (canceled) t->canceled = true;
    t->done = true;
  }
  t->cv.notify_one();
}

void TransferLoop::ProcessReleased() {
  std::shared_ptr<Transfer> next;
  while (released_) {
    engine_->Released(index_, released_, next);
    while (next) {
      std::shared_ptr<Transfer> t = std::move(next);
      next = std::move(t->next_in_list);
      Start(t);  // a failed start releases its place again
    }
  }
}

bool TransferLoop::Round(std::vector<std::shared_ptr<Transfer>>& incoming,
                         std::vector<epoll_event>& events, bool& cancel_done) {
  bool cancel = false;
  bool stop = false;
  engine_->TakePending(pending_, incoming, cancel, stop);
  if (cancel || stop) {
    for (auto& t : incoming) Finish(t, nullptr, true, false);
    incoming.clear();
    AbandonAll();
    if (stop) return false;
    cancel_done = true;
  }
  for (auto& t : incoming) Start(t);
  incoming.clear();
  ProcessReleased();

  // Sleep until a socket is ready, libcurl's timer or a transfer's limit is
  // due, or a caller wakes us.
  const auto now = Clock::now();
  int wait_ms = 1000;
  const auto until = [&](Clock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, wait_ms));
  };
  if (timer_set_) until(deadline_);
  if (next_check_ != Clock::time_point::max()) until(next_check_);
  int n = 0;
  if (wait_ms > 0 && engine_->MaySleep(pending_, sleeping_, cancel_done)) {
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
    if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) MarkReadable(fd);
    curl_multi_socket_action(multi_, fd, flags, &running);
  }
  if (timer_set_ && Clock::now() >= deadline_) {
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
    Release(t);
    // A handle whose transfer this side ended may be left mid-way: it goes.
    Finish(t, easy, false, t->failure == Failure::kNone);
  }
  CheckDeadlines(Clock::now());
  // One lock for every place freed in this round; the waiting transfers
  // that take them start on this loop.
  ProcessReleased();
  return true;
}

void TransferLoop::Run() noexcept {
  std::vector<std::shared_ptr<Transfer>> incoming;  // filled by swapping, never allocates
  bool cancel_done = false;
  while (true) {
    try {
      if (!Round(incoming, events_, cancel_done)) return;
    } catch (...) {
      // Each transfer's own failures end only that transfer; should the
      // loop's bookkeeping fail all the same, the transfers it was handling
      // end with an error and the loop goes on.
      Recover(incoming);
    }
  }
}

void TransferLoop::Recover(std::vector<std::shared_ptr<Transfer>>& incoming) noexcept {
  FailAll(incoming, Failure::kInternal);
  try {
    ProcessReleased();
  } catch (...) {
    // Out of memory even for handing places back: give the process a moment
    // to free some; the next round tries again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

std::string DurationText(std::chrono::nanoseconds d) { return gofmt::DurationText(d.count()); }

std::string Cause(const Transfer& t, const url::URL& u) {
  if (t.canceled) return "request canceled";
  switch (t.failure) {
    case Failure::kNone:
      break;
    case Failure::kNoAnswer:
      return "no answer from the server within " + DurationText(t.limits.idle);
    case Failure::kStalled:
      return "the answer stalled: no data from the server for " + DurationText(t.limits.idle);
    case Failure::kRequestLimit:
      return "no complete answer within the request limit of " + DurationText(t.limits.request);
    case Failure::kTooLarge:
      return "the answer is larger than the limit of " +
             std::to_string(t.limits.max_response_bytes) + " bytes";
    case Failure::kOutOfMemory:
      return "out of memory while reading the answer";
    case Failure::kInternal:
      return "the transfer failed in the client's own bookkeeping";
  }
  if (t.code == CURLE_COULDNT_CONNECT && t.os_errno != 0) {
    // libcurl reports no address for a failed connect: name the one asked for.
    std::string host = t.primary_ip.empty() ? u.Hostname() : t.primary_ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string port = t.primary_port != 0 ? std::to_string(t.primary_port) : u.Port();
    if (port.empty()) port = u.scheme == "https" ? "443" : "80";
    return "dial tcp " + host + ":" + port +
           ": connect: " + goutils::text::ToLowerASCII(std::strerror(static_cast<int>(t.os_errno)));
  }
  if (t.code == CURLE_OUT_OF_MEMORY) {
    // libcurl reports its own size bounds as a lack of memory.
    if (t.request_size == 0 && t.head_size > kMaxRequestHead / 2) {
      return "the request headers are too large (the limit is " + std::to_string(kMaxRequestHead) +
             " bytes)";
    }
    if (t.request_size > 0 && !t.head_done) {
      return "a header line of the answer is too large (the limit is " +
             std::to_string(kMaxAnswerHeaderLine) + " bytes)";
    }
  }
  return std::string(TrimCRLF(t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(t.code)));
}

// The refusal of a URL the transport cannot send to, or none.
std::optional<std::string> Unsendable(const url::URL& u) {
  if (u.scheme != "http" && u.scheme != "https")
    return "unsupported protocol scheme " + gofmt::Quote(u.scheme);
  if (u.host.empty()) return "no Host in request URL";
  return std::nullopt;
}

// The URL of the request line: the fragment stays with the client.
std::string RequestTarget(const url::URL& u) {
  url::URL target = u;
  target.fragment.clear();
  target.raw_fragment.clear();
  return target.String();
}

bool HasInvalidURLChar(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

// One hop of a request: what is sent to one URL.
struct Hop {
  std::string method;
  url::URL url;
  std::shared_ptr<const std::string> body;  // none when null
  bool credentials = true;                  // the caller's credential headers go along
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlClient : public Client {
 public:
  explicit CurlClient(RequestLimits limits) : limits_(limits.Effective()) {}

  errors::Result<std::shared_ptr<Response>> Do(const Request& req) override {
    try {
      return Send(req);
    } catch (const std::bad_alloc&) {
      return errors::Fail(TransportError(req, "out of memory"));
    } catch (const std::exception& e) {
      // A transfer thread that could not be started, for one.
      return errors::Fail(TransportError(req, e.what()));
    }
  }

 private:
  errors::Result<std::shared_ptr<Response>> Send(const Request& req) {
    if (auto refused = Unsendable(req.url)) return errors::Fail(TransportError(req, *refused));
    if (!IsToken(req.method)) {
      return errors::Fail(TransportError(req, "invalid method " + gofmt::Quote(req.method)));
    }
    if (HasInvalidURLChar(RequestTarget(req.url)))
      return errors::Fail(TransportError(req, "invalid character in URL"));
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
    Hop hop{req.method, req.url, nullptr, true};
    if (req.body) {
      auto data = ReadAll(*req.body);
      if (auto* closer = dynamic_cast<Closer*>(req.body.get())) (void)closer->Close();
      if (!data) return errors::Fail(TransportError(req, data.error().Text()));
      hop.body = std::make_shared<const std::string>(std::move(*data));
    }
    std::string ca_file;
    std::string ca_dir;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') ca_dir = d;
    const Clock::time_point deadline = Clock::now() + limits_.request;

    for (int redirects = 0;; ++redirects) {
      auto t = std::make_shared<Transfer>();
      if (auto err = Prepare(req, hop, *t)) return errors::Fail(*err);
      t->ca_file = ca_file;
      t->ca_dir = ca_dir;
      t->deadline = deadline;
      if (cancellation.Stopped()) return errors::Fail(TransportError(req, "request canceled"));
      Engine::Get().Run(t);
      if (t->canceled || t->failure != Failure::kNone || t->code != CURLE_OK) {
        return errors::Fail(TransportError(req, Cause(*t, hop.url)));
      }
      const std::string location = t->header.Get("Location");
      if (!IsRedirect(t->status_code) || location.empty()) return Answer(*t, hop);
      if (redirects == kMaxRedirects) {
        return errors::Fail(
            TransportError(req, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      }
      if (auto err = Redirect(req, *t, location, hop)) return errors::Fail(*err);
    }
  }

  // Turns `hop` into the next one after the redirect answer `t`, or returns
  // why it is not followed.
  static std::optional<errors::Error> Redirect(const Request& req, const Transfer& t,
                                               const std::string& location, Hop& hop) {
    auto ref = url::Parse(location);
    if (!ref) {
      return TransportError(req, "failed to parse Location header " +
                                     gofmt::Quote(url::MaskPassword(location)) + ": " +
                                     ref.error().Text());
    }
    url::URL next = hop.url.ResolveReference(*ref);
    if (!next.host.empty() && next.host.back() == ':') next.host.pop_back();
    if (hop.url.scheme == "https" && next.scheme == "http") {
      return TransportError(
          req, "redirect from https to http refused (to " + gofmt::Quote(next.Redacted()) + ")");
    }
    if (auto refused = Unsendable(next)) {
      return TransportError(
          req, "redirect to " + gofmt::Quote(next.Redacted()) + " refused: " + *refused);
    }
    // Once the chain has left the caller's origin, credentials stay behind,
    // even when a later redirect leads back.
    hop.credentials = hop.credentials && SameOrigin(req.url, next);
    if (t.status_code == 301 || t.status_code == 302 || t.status_code == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    hop.url = std::move(next);
    return std::nullopt;
  }

  // Fills the input of `t` for `hop` of `req`.
  std::optional<errors::Error> Prepare(const Request& req, const Hop& hop, Transfer& t) const {
    t.method = hop.method;
    t.limits = limits_;
    t.body = hop.body;
    t.tls = hop.url.scheme == "https";
    t.url = RequestTarget(hop.url);
    t.host_key = goutils::text::ToLowerASCII(hop.url.scheme + "://" + hop.url.host);
    if (HasInvalidURLChar(t.url)) return TransportError(req, "invalid character in URL");
    t.head_size = t.url.size();
    const auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(t.headers, line.c_str());
      if (next == nullptr) return false;
      t.headers = next;
      t.head_size += line.size() + 2;
      return true;
    };
    for (const auto& [name, values] : req.header.All()) {
      if (!hop.credentials && IsSensitive(req, name)) continue;
      for (const auto& v : values) {
        // "Name;" is how libcurl sends a header with an empty value.
        if (!append(v.empty() ? name + ";" : name + ": " + v))
          return TransportError(req, "out of memory");
      }
    }
    // libcurl's own defaults that would change the request: an "Accept: */*"
    // line, a form Content-Type on bodies and an "Expect: 100-continue" wait.
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!req.header.Has(name) && !append(std::string(name) + ":"))
        return TransportError(req, "out of memory");
    }
    // A caller that asks for an encoding itself gets the body as sent.
    t.decode = !req.header.Has("Accept-Encoding");
    return std::nullopt;
  }

  static bool IsSensitive(const Request& req, const std::string& name) {
    if (IsCredentialHeader(name)) return true;
    return std::any_of(req.sensitive_headers.begin(), req.sensitive_headers.end(),
                       [&](const std::string& s) { return CanonicalHeaderKey(s) == name; });
  }

  // The answer of the last hop.
  static std::shared_ptr<Response> Answer(Transfer& t, const Hop& hop) {
    auto resp = std::make_shared<Response>();
    resp->status_code = t.status_code;
    resp->status = std::move(t.status);
    resp->proto = std::move(t.proto);
    if (Unpacked(t, t.header, t.status_code)) {
      // libcurl unpacked the body: its declared length no longer applies.
      t.header.Del("Content-Encoding");
      t.header.Del("Content-Length");
      resp->uncompressed = true;
    } else {
      resp->content_length = DeclaredLength(t.header.Get("Content-Length"));
    }
    resp->header = std::move(t.header);
    resp->url = hop.url;
    resp->body = std::make_shared<BytesReader>(std::move(t.response_body));
    return resp;
  }

  const RequestLimits limits_;
};

}  // namespace

std::shared_ptr<Client> NewCurlClient(RequestLimits limits) {
  return std::make_shared<CurlClient>(limits);
}

void StopEventLoops();

void CancelAllTransfers() {
  cancellation.Stop();
  Engine::Get().CancelAll();
  StopEventLoops();
}

bool TransfersCanceled() { return cancellation.Stopped(); }

bool SleepUnlessCanceled(std::chrono::nanoseconds d) { return cancellation.SleepFor(d); }

TransportStats GetTransportStats() { return Engine::Get().Stats(); }

}  // namespace apiclient::http
