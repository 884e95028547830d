#include "adapter-sdk/apiclient/transfer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "adapter-sdk/apiclient/media_type.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/platform/platform.h"
#include "goutils/text/text.h"

namespace apiclient::http::detail {

namespace {

using Clock = TransferClock;

// Serves as both the idle time before the first probe and the gap between probes. It is a long
// because curl_easy_setopt is variadic and reads its numeric arguments as long.
constexpr long kKeepAliveSeconds = 15;
constexpr const char* kUserAgent = "corvane-apiclient/1.0";

// The blank line that ends a header block, "\r\n", becomes empty here, which is how HeaderLine
// recognizes it.
std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fills in for a status line that carries no reason, as in HTTP/2. An unlisted code gives an empty
// text, and the status is then the bare code.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace

std::int64_t DeclaredLength(std::string_view text) {
  // Eighteen digits stay below the 64-bit maximum (about 9.2e18), so the sum below cannot
  // overflow. Leading zeros count towards the eighteen. A sign, a blank or a list such as "10, 10"
  // gives -1.
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool Unpacked(const Transfer& t, const Header& header, int status) {
  if (!t.decode || t.method == "HEAD" || status < 200 || status == 204 || status == 304)
    return false;
  // Only a declared zero means there is nothing to unpack. A missing or malformed length gives -1
  // and goes on to the encoding.
  if (DeclaredLength(header.GetView("Content-Length")) == 0) return false;
  const std::string_view encoding = header.GetView("Content-Encoding");
  return !encoding.empty() && !goutils::text::EqualFoldASCII(encoding, "identity");
}

// Freeing what the answer holds at once keeps a shortage of memory short.
void Abort(Transfer& t, Failure why) {
  t.failure = why;
  // clear() would keep the capacity; swapping with a temporary releases the buffer as the
  // temporary dies.
  std::string().swap(t.response_body);
}

namespace {

// Runs the part of a callback that may throw: any exception ends this
// transfer alone, and libcurl gets `abort_value`.
template <class R, class F>
R Guarded(Transfer& t, R abort_value, F&& body) noexcept {
  // The callbacks are called from libcurl's C code, which an exception must not cross. Both users
  // pass 0 as the abort value: it differs from the byte count offered, so libcurl stops the
  // transfer.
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
    // Without this, a folded line right after the new status line would be joined to a header name
    // of the previous answer.
    t.last_header_key.clear();
    t.head_done = false;
    // "HTTP/1.1 404 Not Found" gives proto "HTTP/1.1", code 404 and status "404 Not Found".
    // "HTTP/2 200" has no second space, so the reason comes from ReasonPhrase and the status is
    // "200 OK".
    const auto sp = line.find(' ');
    t.proto.assign(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto sp2 = rest.find(' ');
    const std::string_view code_text = rest.substr(0, sp2);
    int code = 0;
    for (char c : code_text) {
      // The bound is tested before multiplying, so the code never exceeds 999999 and fits an int.
      // Parsing stops at the first character that is not a digit: "20x" gives 20, and no digits at
      // all give 0.
      if (c < '0' || c > '9' || code > 99999) break;
      code = code * 10 + (c - '0');
    }
    t.status_code = code;
    std::string_view reason =
        sp2 == std::string_view::npos ? std::string_view{} : TrimBlanks(rest.substr(sp2 + 1));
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
    const std::int64_t declared = DeclaredLength(t.header.GetView("Content-Length"));
    const bool unpacked = Unpacked(t, t.header, t.status_code);
    t.declared_length = declared;
    t.unpacked = unpacked;
    // Answers to HEAD and those with 204 or 304 bring no body, so a large declared length is no
    // reason to refuse them.
    if (t.method != "HEAD" && t.status_code != 204 && t.status_code != 304 && !unpacked &&
        declared > t.limits.max_response_bytes) {
      Abort(t, Failure::kTooLarge);
      return false;
    }
    // Reserving once spares regrowth while OnBody appends. The min matters for HEAD, 204 and 304
    // answers, which passed the check above with any length. If the allocation fails, Guarded ends
    // the transfer as out of memory.
    if (declared > 0 && !unpacked) {
      t.response_body.reserve(
          static_cast<std::size_t>(std::min(declared, t.limits.max_response_bytes)));
    }
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line.
    if (!t.last_header_key.empty()) {
      // The continuation belongs to the latest value of the field: "X-A: one" followed by "  two"
      // becomes "one two". The field is then deleted and its values added again in the same order,
      // so earlier values of a repeated header survive.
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
  // Set for interim answers too: from the first header line on, silence counts as a stall rather
  // than as no answer.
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
  // The limit itself is allowed: with 1000 as the limit and 900 received, 100 more bytes pass and
  // 101 end the transfer. The bytes are counted unpacked, which bounds a small packed body that
  // grows large.
  if (static_cast<std::uint64_t>(t.received) + n >
      static_cast<std::uint64_t>(t.limits.max_response_bytes)) {
    Abort(t, Failure::kTooLarge);
    return 0;
  }
  return Guarded(t, size_t{0}, [&] {
    t.response_body.append(data, n);
    // Counted only after the append succeeded, so received matches what response_body holds.
    t.received += static_cast<std::int64_t>(n);
    return n;
  });
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  Touch(t);
  // body_pos never passes the body's size, since this function advances by at most the rest and
  // OnSeek refuses more, so the subtraction cannot wrap. Ten bytes read through a four-byte buffer
  // go out as 4, 4 and 2; the next call returns 0, which tells libcurl the body is complete.
  const size_t n = std::min(size * count, t.body->size() - t.body_pos);
  std::memcpy(buffer, t.body->data() + t.body_pos, n);
  t.body_pos += n;
  return n;
}

// libcurl rewinds through this when it has to send the body again, for example after a reused
// connection turned out to be dead. An offset equal to the size is accepted, and the next read
// then reports the end.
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
  // The loop may have planned its next check later than this transfer's new idle deadline. With a
  // check due in 60 seconds and an idle limit of 10, it is moved to 10; it is never moved back.
  // Touch must come first, as the sum uses last_activity.
  if (t.loop_check != nullptr)
    *t.loop_check = std::min(*t.loop_check, t.last_activity + t.limits.idle);
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void Configure(const Transfer& t, CURL* easy, CURLSH* share) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A transfer whose name lookup runs out of time, or that is ended during
  // one, leaves the resolver's thread to finish alone instead of waiting
  // for it (the lookup itself cannot be cut short).
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Over HTTP/2 every transfer to an origin shares one connection: a
  // transfer waits for a connection that may multiplex instead of opening
  // its own before the first one's protocol is known. Only TLS offers HTTP/2
  // (by ALPN, known once the handshake is done); over plain HTTP the wait
  // would last until the first answer.
  if (t.tls) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  // The proxy chosen from the environment (proxy_env.h), and no list of
  // hosts without one, so that libcurl does just that.
  curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (t.fresh_connect) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the client, hop by hop.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only a connection over TLS, to the server or to the proxy, needs the
  // certificate store.
  if (t.tls || t.proxy.starts_with("https://")) ConfigureTrust(easy, t.trust);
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

// Needed for every transfer, also on a reused handle. libcurl keeps the error buffer, the header
// list and the callback data as plain pointers, so the transfer must stay alive and in place while
// the handle runs.
void ConfigureTransfer(Transfer& t, CURL* easy) {
  // Cause prefers this buffer whenever it is not empty, so old text must not remain.
  t.errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  // Rounded up and held to at least 1, because libcurl reads 0 as its own default timeout: 500
  // microseconds become 1 millisecond, where truncating would give 0. The upper bound fits a
  // 32-bit long.
  const auto connect_ms = std::chrono::ceil<std::chrono::milliseconds>(t.limits.connect).count();
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::clamp<std::int64_t>(connect_ms, 1, 0x7fffffff)));
  if (t.body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
  }
}

// The handle can outlive the transfer, and libcurl holds the header list and error buffer without
// copying them.
void Unbind(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
}

void Collect(Transfer& t, CURL* easy) noexcept {
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &t.os_errno);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &t.primary_port);
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &t.request_size);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &t.http_version);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &t.connect_code);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &t.num_connects);
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
    try {
      t.primary_ip = ip;
    } catch (...) {
      // The address only improves a connect error's text.
    }
  }
}

namespace {
std::string DurationText(std::chrono::nanoseconds d) {
  return goutils::gofmt::DurationText(d.count());
}
}  // namespace

std::string Cause(const Transfer& t, const url::URL& u) {
  if (t.canceled) return std::string(kRequestCanceled);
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
    // libcurl reports no address for a failed connect: name the one asked
    // for, the proxy's when the request goes through one.
    const bool proxied = !t.proxy.empty();
    url::URL proxy_url;
    if (proxied) {
      auto parsed = url::Parse(t.proxy.find("://") == std::string::npos ? "http://" + t.proxy
                                                                          : t.proxy);
      if (parsed) proxy_url = std::move(*parsed);
    }
    const url::URL& peer = proxied ? proxy_url : u;
    std::string host = t.primary_ip.empty() ? peer.Hostname() : t.primary_ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string port = t.primary_port != 0 ? std::to_string(t.primary_port) : peer.Port();
    if (port.empty()) port = proxied ? (peer.Scheme == "https" ? "443" : "1080")
                                     : (u.Scheme == "https" ? "443" : "80");
    return std::string(proxied ? "proxyconnect tcp: " : "") + "dial tcp " + host + ":" + port +
           ": " + goutils::platform::ConnectErrorText(t.os_errno);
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

namespace {

std::string QuotedURL(const Transfer& t) { return goutils::gofmt::Quote(url::MaskPassword(t.url)); }

std::string_view VersionText(const Transfer& t) {
  switch (t.http_version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return t.proto.empty() ? std::string_view("HTTP/?") : std::string_view(t.proto);
  }
}

std::string_view ConnectionText(const Transfer& t) {
  if (!t.connected) return "no connection";
  return t.num_connects == 0 ? "connection reused" : "new connection";
}

}  // namespace

std::string DebugRequestLine(const Transfer& t, HopKind kind, int redirect) {
  std::string line = "request " + t.method + " " + QuotedURL(t);
  switch (kind) {
    case HopKind::kFirst:
      break;
    case HopKind::kRedirect:
      line += " (redirect " + std::to_string(redirect) + ")";
      break;
    case HopKind::kAgain:
      line += " (again on a new connection)";
      break;
  }
  return line;
}

std::string DebugAnswerLine(const Transfer& t, const url::URL& u, std::chrono::nanoseconds took) {
  // Shown to the microsecond: the nanoseconds of a clock reading say nothing.
  const std::string duration = DurationText(std::chrono::round<std::chrono::microseconds>(took));
  std::string line = "answer " + t.method + " " + QuotedURL(t) + " ";
  if (t.Failed()) {
    // The cause may quote what the server sent (libcurl's error text).
    line += "failed in " + duration + " (" + std::string(ConnectionText(t)) +
            "): " + goutils::text::EscapeControl(Cause(t, u));
  } else {
    line += std::to_string(t.status_code) + " " + std::string(VersionText(t)) + " " +
            std::to_string(t.received) + " bytes in " + duration + " (" +
            std::string(ConnectionText(t)) + ")";
  }
  return line;
}

goutils::errors::ErrorKind FailureKind(const Transfer& t) {
  using goutils::errors::ErrorKind;
  if (t.canceled) return ErrorKind::kCanceled;
  switch (t.failure) {
    case Failure::kNone:
      break;
    case Failure::kNoAnswer:
    case Failure::kStalled:
    case Failure::kRequestLimit:
      return ErrorKind::kUnreachable;
    case Failure::kTooLarge:
    case Failure::kOutOfMemory:
    case Failure::kInternal:
      return ErrorKind::kTransport;
  }
  switch (t.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:     // the connection closed before any answer
    case CURLE_SEND_ERROR:      // reset or closed while sending
    case CURLE_RECV_ERROR:  // reset while receiving, unless a proxy refused the tunnel
      return t.connect_code >= 400 ? ErrorKind::kTransport : ErrorKind::kUnreachable;
    case CURLE_PARTIAL_FILE:    // closed before the whole body came
    case CURLE_HTTP2:           // the connection ended (a front that restarts)
    case CURLE_HTTP2_STREAM:    // the stream was reset
      return ErrorKind::kUnreachable;
    default:
      return ErrorKind::kTransport;
  }
}

}  // namespace apiclient::http::detail
