// The libcurl transport's request logic: what a request may carry, one
// transfer per hop of its redirect chain (the client follows redirects
// itself, so that it decides per hop which headers go along), and the answer
// of the last hop. The transfers run on the transport's event loops
// (event_loop.h); the synchronous Do runs the same steps on one of them and
// waits.

#include <algorithm>
#include <coroutine>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "adapter-sdk/apiclient/event_loop.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/media_type.h"
#include "adapter-sdk/apiclient/proxy_env.h"
#include "adapter-sdk/apiclient/transfer.h"
#include "adapter-sdk/apiclient/transport.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/log/logger.h"
#include "goutils/text/text.h"

namespace apiclient::http {

namespace errors = goutils::errors;
namespace gofmt = goutils::gofmt;
using goutils::async::Executor;
using goutils::async::Task;

namespace {

using detail::Failure;
using detail::HopKind;
using detail::Transfer;
using Clock = detail::TransferClock;
using Outcome = errors::Result<std::shared_ptr<Response>>;

constexpr int kMaxRedirects = 10;


errors::Error Canceled(const Request& req) {
  return TransportError(req, kRequestCanceled, errors::ErrorKind::kCanceled);
}

// co_await RunOn{loop, &t, on}: runs `t` on `loop` and continues on `on`'s
// thread once it has ended (at once when `on` is the loop). Holds nothing to
// destroy: g++ 12 may destroy a temporary awaitable's members twice.
struct RunOn {
  detail::EventLoop& loop;
  const std::shared_ptr<Transfer>* transfer;
  Executor& on;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    const std::shared_ptr<Transfer>& t = *transfer;
    t->on_done = [h, loop = &loop, on = &on] {
      if (on != loop) {
        try {
          on->Post([h] { h.resume(); });
          return;
        } catch (...) {
          // Without memory to hand the task back, it continues here rather
          // than never (see Client::DoAsync).
        }
      }
      h.resume();
    };
    loop.Hand(t);
  }
  void await_resume() const noexcept {}
};

bool ValidHeaderValue(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The refusal of a URL the transport cannot send to, or none.
std::optional<std::string> Unsendable(const url::URL& u) {
  if (u.Scheme != "http" && u.Scheme != "https")
    return "unsupported protocol scheme " + gofmt::Quote(u.Scheme);
  if (u.Host.empty()) return "no Host in request URL";
  return std::nullopt;
}

// The URL of the request line: the fragment stays with the client.
std::string RequestTarget(const url::URL& u) {
  if (u.Fragment.empty()) return u.String();
  url::URL target = u;
  target.Fragment.clear();
  target.RawFragment.clear();
  return target.String();
}

bool HasInvalidURLChar(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

// Why the header fields of `req` cannot be sent, or none: a field that
// could split or smuggle a request.
std::optional<std::string> InvalidField(const Request& req) {
  for (const auto& [name, values] : req.Header.All()) {
    if (!IsToken(name)) return "invalid header field name " + gofmt::Quote(name);
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) return "invalid header field value for " + gofmt::Quote(name);
    }
  }
  return std::nullopt;
}

bool IsSensitive(const Request& req, const std::string& name) {
  if (IsCredentialHeader(name)) return true;
  return std::any_of(req.SensitiveHeaders.begin(), req.SensitiveHeaders.end(),
                     [&](const std::string& s) { return CanonicalHeaderKey(s) == name; });
}

}  // namespace

struct HeaderLines {
  std::shared_ptr<curl_slist> list;
  std::size_t size = 0;  // the bytes of the lines, each with its CRLF
  Header made_from;      // the fields they were made from
};

namespace {

// The prepared lines of `req` while its fields are still those they were made from, or null.
const HeaderLines* LinesOf(const Request& req) {
  return req.Lines && req.Lines->made_from == req.Header ? req.Lines.get() : nullptr;
}

// The header lines `req` sends, its credential headers only when
// `credentials`, in order, then libcurl's own defaults that would change
// the request blanked out: an "Accept: */*" line, a form Content-Type on
// bodies and an "Expect: 100-continue" wait. None without memory.
std::optional<HeaderLines> BuildLines(const Request& req, bool credentials) {
  HeaderLines out;
  curl_slist* list = nullptr;
  std::string line;
  auto append = [&](std::string_view name, std::string_view sep, std::string_view value) {
    line.assign(name).append(sep).append(value);
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    if (list == nullptr) out.list.reset(next, curl_slist_free_all);  // owns the list as it grows
    list = next;
    out.size += line.size() + 2;
    return true;
  };
  bool built = true;
  for (const auto& [name, values] : req.Header.All()) {
    if (!credentials && IsSensitive(req, name)) continue;
    // "Name;" is how libcurl sends a header with an empty value.
    for (const auto& v : values) built = built && append(name, v.empty() ? ";" : ": ", v);
  }
  for (std::string_view name : {"Accept", "Content-Type", "Expect"}) {
    if (!req.Header.Has(name)) built = built && append(name, ":", "");
  }
  if (!built) return std::nullopt;
  return out;
}

// One hop of a request: what is sent to one URL.
struct Hop {
  std::string method;
  url::URL url;
  std::shared_ptr<const std::string> body;  // none when null
  bool credentials = true;                  // the caller's credential headers go along
};

// The value of the environment variable `name`, empty when it is not set.
std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Whether the hop `t` failed on a connection kept from an earlier request
// before any answer came, as when the server closed it while it was idle
// and the close is seen only once the request went out (over TLS the close
// notice makes a closed connection look alive). Such a request is sent once
// more on a new connection when its method may be repeated.
bool DiedOnReusedConnection(const Transfer& t) {
  if (t.canceled || t.failure != Failure::kNone || t.num_connects != 0 || t.status_code != 0)
    return false;
  if (t.code != CURLE_SEND_ERROR && t.code != CURLE_RECV_ERROR && t.code != CURLE_GOT_NOTHING)
    return false;
  return t.method == "GET" || t.method == "HEAD" || t.method == "OPTIONS" || t.method == "TRACE";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlClient : public Client {
 public:
  CurlClient(Transport* transport, RequestLimits limits)
      : transport_(transport),
        limits_(limits.Effective()),
        trust_{EnvText("SSL_CERT_FILE"), EnvText("SSL_CERT_DIR")},
        proxies_(ProxyEnvironment::FromProcess()) {}

  Outcome Do(const Request& req) override {
    if (transport_ == nullptr) return errors::Fail(TransportError(req, kNoTransport));
    // The loop's thread would wait for a transfer that only it can run.
    if (transport_->OnALoop()) return errors::Fail(TransportError(req, kBlockingOnALoop));
    try {
      return transport_->RunAndWait<Outcome>([&](Executor& on) { return DoAsync(req, on); });
    } catch (const std::bad_alloc&) {
      return errors::Fail(TransportError(req, "out of memory"));
    }
  }

  Transport* OnTransport() const override { return transport_; }

  Task<Outcome> DoAsync(const Request& req, Executor& on) override {
    std::optional<Outcome> out;
    try {
      out.emplace(co_await Send(req, on));
    } catch (const std::bad_alloc&) {
      out.emplace(errors::Fail(TransportError(req, "out of memory")));
    } catch (const std::exception& e) {
      out.emplace(errors::Fail(TransportError(req, e.what())));
    }
    co_return std::move(*out);
  }

 private:
  Task<Outcome> Send(const Request& req, Executor& on) {
    if (transport_ == nullptr) co_return errors::Fail(TransportError(req, kNoTransport));
    if (auto refused = Unsendable(req.URL)) co_return errors::Fail(TransportError(req, *refused));
    if (!IsToken(req.Method)) {
      co_return errors::Fail(TransportError(req, "invalid method " + gofmt::Quote(req.Method)));
    }
    std::string target = RequestTarget(req.URL);
    if (HasInvalidURLChar(target))
      co_return errors::Fail(TransportError(req, "invalid character in URL"));
    // Prepared lines were made from fields found valid.
    if (LinesOf(req) == nullptr) {
      if (auto bad = InvalidField(req)) co_return errors::Fail(TransportError(req, *bad));
    }
    Hop hop{req.Method, req.URL, req.Body, true};
    if (req.BodyStream) {
      auto data = ReadAll(*req.BodyStream);
      (void)req.BodyStream->Close();
      if (!data) co_return errors::Fail(TransportError(req, data.error().Text()));
      hop.body = std::make_shared<const std::string>(std::move(*data));
    }
    const Clock::time_point deadline = Clock::now() + limits_.request;
    // The transfers run on `on` itself when it is a loop, so that nothing
    // changes threads; else on the loop the transport picks.
    detail::EventLoop* loop = transport_->LoopOf(on);

    // Locals of the coroutine live outside the loop: each hop reassigns them.
    std::shared_ptr<Transfer> t;
    std::optional<Outcome> out;
    bool again = false;  // the hop is sent again, on a new connection
    for (int redirects = 0; !out;) {
      std::string hop_target = again           ? t->url
                               : redirects > 0 ? RequestTarget(hop.url)
                                               : std::move(target);
      t = std::make_shared<Transfer>();
      if (auto err = Prepare(req, hop, std::move(hop_target), *t)) {
        out = errors::Fail(*err);
        break;
      }
      t->trust = trust_;
      t->deadline = deadline;
      t->fresh_connect = again;
      if (transport_->Canceled()) break;
      if (loop == nullptr) loop = &transport_->Pick();
      // One debug line as the hop goes out and one once it has ended, made
      // only when debug lines are on.
      const bool debug = goutils::log::DebugLinesOn() &&
                         goutils::log::GlobalLogger().Enabled(goutils::log::kDebug);
      Clock::time_point sent_at{};
      if (debug) {
        const HopKind kind = again           ? HopKind::kAgain
                             : redirects > 0 ? HopKind::kRedirect
                                             : HopKind::kFirst;
        goutils::log::GlobalLogger().Emit(goutils::log::kDebug,
                                          detail::DebugRequestLine(*t, kind, redirects));
        sent_at = Clock::now();
      }
      co_await RunOn{*loop, &t, on};
      if (debug) {
        goutils::log::GlobalLogger().Emit(goutils::log::kDebug,
                                          detail::DebugAnswerLine(*t, hop.url, Clock::now() - sent_at));
      }
      if (!again && DiedOnReusedConnection(*t)) {
        again = true;
        continue;
      }
      again = false;
      out = AfterHop(req, *t, redirects, hop);
      ++redirects;
    }
    if (!out) co_return errors::Fail(Canceled(req));
    co_return std::move(*out);
  }

  // The outcome of the request once the hop `t` has ended, or none when it
  // was a redirect to follow (then `hop` is the next one).
  static std::optional<Outcome> AfterHop(const Request& req, Transfer& t, int redirects, Hop& hop) {
    if (t.canceled) return errors::Fail(Canceled(req));
    if (t.Failed()) return errors::Fail(TransportError(req, detail::Cause(t, hop.url), detail::FailureKind(t)));
    if (!IsRedirect(t.status_code) || t.header.GetView("Location").empty()) return Answer(t, hop);
    const std::string location = t.header.Get("Location");
    if (redirects == kMaxRedirects) {
      return errors::Fail(
          TransportError(req, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    if (auto err = Redirect(req, t, location, hop)) return errors::Fail(*err);
    return std::nullopt;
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
    if (!next.Host.empty() && next.Host.back() == ':') next.Host.pop_back();
    if (hop.url.Scheme == "https" && next.Scheme == "http") {
      return TransportError(
          req, "redirect from https to http refused (to " + gofmt::Quote(next.Redacted()) + ")");
    }
    if (auto refused = Unsendable(next)) {
      return TransportError(
          req, "redirect to " + gofmt::Quote(next.Redacted()) + " refused: " + *refused);
    }
    // Once the chain has left the caller's origin, credentials stay behind,
    // even when a later redirect leads back.
    hop.credentials = hop.credentials && SameOrigin(req.URL, next);
    if (t.status_code == 301 || t.status_code == 302 || t.status_code == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    hop.url = std::move(next);
    return std::nullopt;
  }

  // Fills the input of `t` for `hop` of `req`, sent to `target` (RequestTarget of hop.url).
  std::optional<errors::Error> Prepare(const Request& req, const Hop& hop, std::string target,
                                       Transfer& t) const {
    t.method = hop.method;
    t.limits = limits_;
    t.body = hop.body;
    t.tls = hop.url.Scheme == "https";
    t.origin = hop.url.Scheme + "://" + goutils::text::ToLowerASCII(hop.url.Host);
    t.proxy = proxies_.ProxyFor(hop.url.Scheme, hop.url.Hostname());
    t.url = std::move(target);
    if (HasInvalidURLChar(t.url)) return TransportError(req, "invalid character in URL");
    t.head_size = t.url.size();
    if (const HeaderLines* prepared = hop.credentials ? LinesOf(req) : nullptr) {
      // The request's own lines, shared by its sends (libcurl only reads them).
      t.headers = std::shared_ptr<curl_slist>(req.Lines, prepared->list.get());
      t.head_size += prepared->size;
    } else {
      std::optional<HeaderLines> lines = BuildLines(req, hop.credentials);
      if (!lines) return TransportError(req, "out of memory");
      t.headers = std::move(lines->list);
      t.head_size += lines->size;
    }
    // A caller that asks for an encoding itself gets the body as sent.
    t.decode = !req.Header.Has("Accept-Encoding");
    return std::nullopt;
  }

  // The answer of the last hop.
  static std::shared_ptr<Response> Answer(Transfer& t, Hop& hop) {
    auto resp = std::make_shared<Response>();
    resp->StatusCode = t.status_code;
    resp->Status = std::move(t.status);
    resp->Proto = std::move(t.proto);
    // What the end of the header block found, else the same from the header.
    if (t.head_done ? t.unpacked : detail::Unpacked(t, t.header, t.status_code)) {
      // libcurl unpacked the body: its declared length no longer applies.
      t.header.Del("Content-Encoding");
      t.header.Del("Content-Length");
      resp->Uncompressed = true;
    } else {
      resp->ContentLength =
          t.head_done ? t.declared_length : detail::DeclaredLength(t.header.GetView("Content-Length"));
    }
    resp->Header = std::move(t.header);
    resp->URL = std::move(hop.url);  // the last hop: nothing reads it after
    resp->Body = std::move(t.response_body);
    return resp;
  }

  Transport* const transport_;  // null: the process had none when the client was made
  const RequestLimits limits_;
  // The trust and proxy settings of the environment, read once when the
  // client is made.
  const TrustSettings trust_;
  const ProxyEnvironment proxies_;
};

}  // namespace

void PrepareHeaderLines(Request& request) {
  request.Lines = nullptr;
  if (InvalidField(request)) return;
  try {
    if (std::optional<HeaderLines> lines = BuildLines(request, true)) {
      lines->made_from = request.Header;
      request.Lines = std::make_shared<const HeaderLines>(std::move(*lines));
    }
  } catch (const std::bad_alloc&) {
    // Without memory for them, each send makes its own.
  }
}

std::shared_ptr<Client> NewCurlClient(Transport& transport, RequestLimits limits) {
  return std::make_shared<CurlClient>(&transport, limits);
}

std::shared_ptr<Client> NewCurlClient(RequestLimits limits) {
  return std::make_shared<CurlClient>(Transport::OfProcess(), limits);
}

}  // namespace apiclient::http
