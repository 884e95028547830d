// The HTTP(S) client: requests, responses, headers and the client on
// libcurl (curl_client.cpp).
//
// Every client from NewCurlClient runs on one Transport (transport.h; the
// process's unless it is handed another): a few event loops, each a thread driving a
// curl multi handle with a bounded pool of easy handles, whose connection
// caches together are one pool, shared by all clients and threads of the
// transport, so connections are reused across calls.
// A request started on a loop (DoAsync with the loop as executor) runs its
// transfers there; a request from any other thread goes to the least busy
// loop. When a loop's pool is busy, requests wait in the loop's queue,
// oldest first, holding no connection; so do requests beyond 8 at once to
// one origin that answers over HTTP/1.1 (a server with few workers would
// leave further connections unserved). Over TLS, HTTP/2 is offered: all
// requests of a loop to an origin that takes it share one connection.
// A pooled handle is reset before each reuse. The transfer never runs on the
// caller's stack. Compressed answers are unpacked, proxies come from the usual
// environment settings (http_proxy, https_proxy or HTTPS_PROXY, all_proxy or
// ALL_PROXY, no_proxy or NO_PROXY; a client reads them when it is made),
// connections use TCP keep-alive, and TLS always verifies the peer and the
// host name, of the server and of a proxy reached over TLS alike, against
// the system trust store (SSL_CERT_FILE in place of its file, SSL_CERT_DIR
// in place of its folder, when set; a client reads them when it is made).
//
// Redirects (301, 302, 303, 307, 308) are followed by the client itself, at
// most 10: 301, 302 and 303 turn any method but GET and HEAD into a GET
// without body, 307 and 308 keep the method and the body. A redirect to
// another origin (scheme, host or port) drops every credential header (see
// IsCredentialHeader); a redirect from https to http is refused.
//
// Every request ends within its client's RequestLimits: a bounded connect,
// a bounded silence of the server, a bounded whole, and a bounded answer.
//
// Errors of Do read `<Method> "<url>": <cause>` with the method's first letter
// in upper case, the URL as the caller gave it and any password in it masked.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter-sdk/apiclient/io.h"
#include "adapter-sdk/apiclient/url.h"
#include "goutils/async/executor.h"
#include "goutils/async/task.h"
#include "goutils/errors/errors.h"

namespace apiclient::http {

// "api-token" -> "Api-Token". A name holding a blank or another byte that
// header names may not contain is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// The header lines of a request as the transport sends them (opaque here).
struct HeaderLines;

// Header fields by canonical name, each with its values in order.
class Header {
 public:
  // A field: its canonical name and its values in order.
  using Field = std::pair<std::string, std::vector<std::string>>;

  void Add(std::string_view key, std::string value);
  void Set(std::string_view key, std::string value);
  void Del(std::string_view key);
  // The first value, or the empty text.
  std::string Get(std::string_view key) const;
  // The same as a view into this header, valid until it changes.
  std::string_view GetView(std::string_view key) const;
  // All values of `key` (empty when there are none).
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every field, ordered by name (bytewise).
  const std::vector<Field>& All() const;
  bool operator==(const Header&) const = default;

 private:
  // The field named `canonical`, or where it would go.
  std::vector<Field>::const_iterator Find(std::string_view canonical) const;
  // The field named `canonical`, added without values when there is none.
  std::vector<std::string>& Slot(std::string canonical);

  // Sorted by name: a request or an answer has a handful of fields, and one
  // flat block costs fewer allocations to build than a tree of nodes.
  std::vector<Field> fields_;
};

struct Request {
  std::string Method = "GET";
  url::URL URL;
  http::Header Header;
  // The body: bytes (shared, so that retries and redirects send them without
  // a copy), or a stream the caller passed unchanged, read to its end and
  // closed when sent. Neither when both are null.
  std::shared_ptr<const std::string> Body;
  std::shared_ptr<readCloserSeeker> BodyStream;
  // Names (any case) of further headers that carry credentials: like
  // Authorization, Api-Token, Cookie and Proxy-Authorization they are not sent
  // on after a redirect to another origin.
  std::set<std::string> SensitiveHeaders;
  // The header lines the transport sends for Header when the credentials go
  // along, made once by PrepareHeaderLines for a request that is sent many
  // times, and shared by its sends (and copies). Used only while Header is
  // what they were made from; else, or when null, each send makes its own.
  std::shared_ptr<const HeaderLines> Lines;
};

// Sets `request.Lines` when its header fields are all valid; leaves it null
// otherwise (each send then reports the fault) or without memory for them.
void PrepareHeaderLines(Request& request);

// Whether a header named `name` (any case) carries credentials by itself:
// Authorization, Api-Token, Cookie or Proxy-Authorization.
bool IsCredentialHeader(std::string_view name);

// Whether `a` and `b` have one origin: the same scheme and host (both compared
// without regard to case) and the same port, a missing port counting as 80 for
// http and 443 for https.
bool SameOrigin(const url::URL& a, const url::URL& b);

// The bounds within which every request of a client ends. A value that is not
// above zero stands for its default; a duration is at most 100 years.
struct RequestLimits {
  // TCP connect and TLS handshake of a new connection.
  std::chrono::nanoseconds connect = std::chrono::seconds(30);
  // Once connected, the longest time without a byte from the server.
  std::chrono::nanoseconds idle = std::chrono::seconds(60);
  // The whole request from Do to its answer: waiting for a place in the
  // transport, every redirect and the whole body included.
  std::chrono::nanoseconds request = std::chrono::minutes(5);
  // The most bytes the body of one answer may hold after unpacking.
  std::int64_t max_response_bytes = 4 * 1024 * 1024;
  // The most list elements, map entries and members or elements of values of
  // any kind that decoding one JSON answer may build (see decode.h). The
  // answers of the services are a few hundred bytes to some hundred kilobytes
  // of JSON, well under this; it keeps what a 4 MiB body can become (each `{}`
  // or `0` a node of 60 bytes and more, each list element a whole record) to
  // some megabytes instead of hundreds, so that many decodes at once stay
  // small whatever a server sends.
  std::int64_t max_response_values = 100'000;

  // These limits with every value that is not above zero set to its default.
  RequestLimits Effective() const;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Proto;   // "HTTP/1.1"
  http::Header Header;
  // The declared body length, -1 when unknown (chunked, or unpacked by the
  // transparent decompression). A declared length of 0 stays 0 whatever the
  // Content-Encoding: there is nothing to unpack, and headers stay as sent.
  std::int64_t ContentLength = -1;
  bool Uncompressed = false;  // the body was unpacked
  std::string Body;           // the whole body, after unpacking
  std::size_t BodyRead = 0;   // how much of Body a decoder has read
  // What no decoder has read of Body.
  std::string_view UnreadBody() const {
    return std::string_view(Body).substr(std::min(BodyRead, Body.size()));
  }
  url::URL URL;  // the URL that answered (after redirects)
};

// Makes a request without a body: an empty method means GET; a method that
// is not a token is refused with `invalid method "<method>"`; the URL text
// must parse.
goutils::errors::Result<Request> NewRequest(std::string_view method, std::string_view url_text);

// An error in the shape of the HTTP client's own: the method with only its
// first letter upper case, the URL quoted with any password masked, the cause:
// `Get "http://u:***@host/x": <cause>`. Of kind kTransport unless told otherwise.
goutils::errors::Error TransportError(
    const Request& request, std::string_view cause,
    goutils::errors::ErrorKind kind = goutils::errors::ErrorKind::kTransport);

// The cause of the errors of requests ended by CancelAllTransfers (of kind kCanceled).
inline constexpr std::string_view kRequestCanceled = "request canceled";
// The causes of requests that cannot run: no transport to run them, or a
// synchronous call on a loop's own thread (which would wait for itself).
inline constexpr std::string_view kNoTransport = "no HTTP transport in this process";
inline constexpr std::string_view kBlockingOnALoop =
    "a request that blocks cannot run on the transport's event loop (await DoAsync on it instead)";

class Transport;

// Sends requests. Implementations may be used from any number of threads.
class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and returns the whole answer, or an error. A body
  // stream is read to its end and closed before the request goes out.
  virtual goutils::errors::Result<std::shared_ptr<Response>> Do(const Request& request) = 0;
  // The same without blocking a thread: the task continues on `on`'s thread
  // once the answer is there (should handing it back to `on` fail for lack
  // of memory, it continues on the transport's loop instead, which is safe
  // while `on`'s thread only waits for it, as for a synchronous call).
  // `request` must outlive the task. This default
  // runs Do on `on`'s thread (blocking it); the transport's clients run the
  // request on its event loops.
  virtual goutils::async::Task<goutils::errors::Result<std::shared_ptr<Response>>> DoAsync(
      const Request& request, goutils::async::Executor& on);
  // The transport whose loops run this client's requests, or null.
  virtual Transport* OnTransport() const { return nullptr; }
};

// A client on `transport` (which must outlive it) whose requests end within `limits`.
std::shared_ptr<Client> NewCurlClient(Transport& transport, RequestLimits limits = {});
// The same on the process's transport; without one, every request fails
// with "no HTTP transport in this process".
std::shared_ptr<Client> NewCurlClient(RequestLimits limits = {});

}  // namespace apiclient::http
