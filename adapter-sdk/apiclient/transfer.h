// One hop of a request as libcurl runs it: what goes out, how the answer is
// read (within the size limit, nothing thrown out of a callback), how an
// easy handle is set up for it, and the cause text of its failure.
//
// Private to the transport: a Transfer is only touched by the event loop that
// runs it, and by its owner before it is handed over and after it has ended.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/trust_store.h"
#include "goutils/errors/errors.h"

namespace apiclient::http::detail {

using TransferClock = std::chrono::steady_clock;

// Owners of libcurl's handles (each a `void*` to C++, hence three deleters).
struct CurlEasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, CurlMultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, CurlShareDeleter>;

// libcurl's own bounds, past which it reports only "Out of memory": the
// request line with all header lines, and one header line of an answer.
inline constexpr std::size_t kMaxRequestHead = 1024 * 1024;
inline constexpr std::size_t kMaxAnswerHeaderLine = 100 * 1024;

// Why the transport itself ended a transfer.
enum class Failure {
  kNone,
  kNoAnswer,      // connected, and no byte of the answer within the idle limit
  kStalled,       // the answer began, then no byte within the idle limit
  kRequestLimit,  // the whole request took longer than its limit
  kTooLarge,      // the answer's body passed the size limit
  kOutOfMemory,   // an allocation for the answer failed
  kInternal,      // the event loop's own bookkeeping failed
};

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Input, fixed before the transfer is handed to a loop.
  std::string url;
  std::string method;
  std::shared_ptr<curl_slist> headers;      // only read: transfers may share one list
  std::size_t head_size = 0;                // the URL and the header lines given to libcurl
  std::shared_ptr<const std::string> body;  // none when null
  bool decode = true;
  bool tls = false;
  std::string origin;  // scheme://host:port of the URL: what connections are counted by
  std::string proxy;   // the proxy to go through, empty for a direct connection
  TrustSettings trust;
  bool fresh_connect = false;          // on a new connection, not one kept
  RequestLimits limits;                // effective values
  TransferClock::time_point deadline;  // of the whole request
  // Runs on the loop's thread once the transfer has ended, whatever the outcome.
  std::move_only_function<void()> on_done;

  // Progress, written by the loop's thread.
  std::size_t body_pos = 0;
  bool connected = false;       // the connection is ready: the request goes out
  bool answer_started = false;  // a byte of the answer arrived
  bool head_done = false;       // the final header block of the answer is complete
  // Once head_done: the declared body length (-1 when none) and whether
  // libcurl unpacks the body (see Unpacked).
  std::int64_t declared_length = -1;
  bool unpacked = false;
  TransferClock::time_point last_activity;
  TransferClock::time_point* loop_check = nullptr;  // the loop's next deadline check
  curl_socket_t socket = CURL_SOCKET_BAD;           // its connection, once connected
  std::int64_t received = 0;                        // body bytes, after unpacking
  Failure failure = Failure::kNone;

  // Result, written by the loop's thread.
  CURLcode code = CURLE_OK;
  bool canceled = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  long os_errno = 0;
  std::string primary_ip;
  long primary_port = 0;
  long request_size = 0;  // bytes of the request libcurl sent
  long http_version = 0;  // CURL_HTTP_VERSION_* of the answer, 0 when none came
  long connect_code = 0;  // the proxy's answer to CONNECT, 0 when none came
  long num_connects = 0;  // new connections the transfer made (0: it used a kept one)
  int status_code = 0;
  std::string status;
  std::string proto;
  Header header;
  std::string last_header_key;
  std::string response_body;

  // The loop's bookkeeping.
  EasyHandle easy;                 // its handle while running
  std::size_t active_index = 0;    // position in the loop's running list
  void* origin_slot = nullptr;     // the loop's count of the transfers to its origin
  std::shared_ptr<Transfer> next;  // in a TransferList

  // Whether the transport ended it (cancel, a limit, its own failure) or
  // libcurl reported an error.
  bool Failed() const { return canceled || failure != Failure::kNone || code != CURLE_OK; }
};

// A first-in, first-out list of transfers linked through Transfer::next:
// adding and taking never allocate, so a loop short of memory still queues
// and completes its transfers.
class TransferList {
 public:
  bool Empty() const { return head_ == nullptr; }
  void PushBack(std::shared_ptr<Transfer> t) {
    Transfer* raw = t.get();
    raw->next = nullptr;
    if (tail_ == nullptr) {
      head_ = std::move(t);
    } else {
      tail_->next = std::move(t);
    }
    tail_ = raw;
  }
  std::shared_ptr<Transfer> PopFront() {
    std::shared_ptr<Transfer> t = std::move(head_);
    head_ = std::move(t->next);
    if (head_ == nullptr) tail_ = nullptr;
    return t;
  }
  // Takes out, in order, every transfer for which `take` is true and hands it to `out`.
  template <class Take, class Out>
  void Extract(Take&& take, Out&& out) {
    TransferList kept;
    while (!Empty()) {
      std::shared_ptr<Transfer> t = PopFront();
      if (take(*t)) {
        out(std::move(t));
      } else {
        kept.PushBack(std::move(t));
      }
    }
    *this = std::move(kept);
  }

 private:
  std::shared_ptr<Transfer> head_;
  Transfer* tail_ = nullptr;
};

// The declared length of a Content-Length value, or -1 when it is not a plain number.
std::int64_t DeclaredLength(std::string_view text);

// Whether libcurl unpacks the body of this answer: it asked for any
// encoding, the answer names one, and there is a body to unpack.
bool Unpacked(const Transfer& t, const Header& header, int status);

// Frees what the answer holds so far and records why the transfer ends.
void Abort(Transfer& t, Failure why);

// Marks activity of the server (or of sending) now.
inline void Touch(Transfer& t) { t.last_activity = TransferClock::now(); }

// Every option of `easy` that does not point into `t`, on a handle that is
// new or was reset; `share` carries the DNS and TLS session caches.
void Configure(const Transfer& t, CURL* easy, CURLSH* share);
// The options that point into `t` or come from its limits.
void ConfigureTransfer(Transfer& t, CURL* easy);
// Takes every pointer into a finished transfer out of its handle.
void Unbind(CURL* easy);
// Reads what the error text of `t` needs from its handle, once it ended.
void Collect(Transfer& t, CURL* easy) noexcept;

// The cause of the failure of `t`, sent to `u`, as the error text shows it.
std::string Cause(const Transfer& t, const url::URL& u);
// The kind of that failure: kUnreachable where the peer (or the proxy) could
// not be reached or stopped answering, which may pass (a refused or reset
// connection, a time-out, a name that does not resolve, a connection closed
// before the whole answer came), else kTransport (TLS and certificates, the
// size limit, the protocol, the client's own failures).
goutils::errors::ErrorKind FailureKind(const Transfer& t);

// The debug lines of one hop (see DebugRequestLine and DebugAnswerLine):
// what the line says beyond the request itself. The URL is the one sent,
// its password masked; neither line holds a header value or a body.
enum class HopKind { kFirst, kRedirect, kAgain };
// `request GET "https://h/p?q=1"`, with " (redirect N)" for the Nth hop of a
// redirect chain and " (again on a new connection)" for a request sent once
// more after its kept connection closed.
std::string DebugRequestLine(const Transfer& t, HopKind kind, int redirect);
// Once `t` has ended after `took`:
// `answer GET "https://h/p" 200 HTTP/2 183 bytes in 2.4ms (connection reused)`,
// or `answer GET "https://h/p" failed in 30s (new connection): <cause>`; the
// connection is "connection reused", "new connection", or "no connection"
// when none was ready. `u` is the hop's URL, as Cause takes it.
std::string DebugAnswerLine(const Transfer& t, const url::URL& u, std::chrono::nanoseconds took);

}  // namespace apiclient::http::detail
