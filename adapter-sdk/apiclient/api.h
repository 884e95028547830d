// A small, generic client for REST services: describe a request as a
// RequestMeta and hand it to DoReq with a result and an error target.
//
// DoReq builds the request from the client's base URL, encodes the body by its
// media type, sends it (again while the retry policy asks for it) and decodes
// the answer into the result target on 2xx, into the error target otherwise.
// It never throws and never ends the process.
//
// Thread safety: a client is not changed after New; DoReq may run on any
// number of threads at once, on one client or on several.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter-sdk/apiclient/decode.h"
#include "adapter-sdk/apiclient/defaults.h"
#include "adapter-sdk/apiclient/encode.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/io.h"
#include "adapter-sdk/apiclient/retry_policy.h"
#include "adapter-sdk/apiclient/transport.h"
#include "adapter-sdk/apiclient/url.h"
#include "adapter-sdk/apiclient/value.h"
#include "goutils/async/executor.h"
#include "goutils/async/task.h"
#include "goutils/errors/errors.h"

namespace apiclient {

// Media types whose response bodies are never decoded.
extern const std::set<std::string, std::less<>> skipDecodingMediaTypes;

// The description of one request.
struct RequestMeta {
  std::string Description;  // begins the pipeline's own error texts for the call
  std::string Method;       // empty means GET
  std::string Path;  // URL reference joined to the base path; its query and fragment are kept
  std::map<std::string, std::string> Headers;   // added under their canonical names
  std::string MediaType;                        // sent as Content-Type; selects the body encoder
  std::vector<std::string> AcceptContentTypes;  // one Accept value each, in order
  // Only texts and lists of texts take effect; other values are skipped.
  std::map<std::string, AnyValue> QueryParams;
  // A value for the encoder, or with DisableEncoding an AnyValue::Stream sent unchanged.
  AnyValue BodyContent;
  bool DisableEncoding = false;
  // Names (any case) of further headers that carry credentials: they are not
  // sent on after a redirect to another origin, like Authorization,
  // Api-Token, Cookie and Proxy-Authorization always are not.
  std::set<std::string> SensitiveHeaders;
};

// What DoReq gives back: the response (may be null) and an error (may be none).
// The caller owns the response and its body.
struct DoReqResult {
  std::shared_ptr<http::Response> Resp;
  goutils::errors::Status Err;
};

// A query parameter of one call of a prepared request.
struct QueryParam {
  std::string_view Key;
  std::string_view Value;
};

// A request built once for many calls: what the pipeline does with a meta
// before the first send (the URL from the base URL, Path and QueryParams,
// the headers from Headers, MediaType and AcceptContentTypes) is done when it
// is prepared, so that a call only adds its own query parameters.
struct PreparedRequest {
  std::string Description;  // of the meta
  http::Request Request;
};

class APIClientImpl {
 public:
  virtual ~APIClientImpl() = default;
  // Sends the request and waits for the outcome.
  virtual DoReqResult DoReq(const RequestMeta& meta, Target result, Target error) const = 0;
  // The same pipeline without blocking a thread: the task runs on `on`'s
  // thread and resumes its awaiter there. `meta` and both targets must
  // outlive the task.
  virtual goutils::async::Task<DoReqResult> DoReqAsync(const RequestMeta& meta, Target result,
                                                       Target error,
                                                       goutils::async::Executor& on) const = 0;
  // Builds `meta`, which has no BodyContent, for DoPreparedAsync; the error
  // is the one DoReq would give for it.
  virtual goutils::errors::Result<std::shared_ptr<const PreparedRequest>> Prepare(
      const RequestMeta& meta) const = 0;
  // DoReqAsync of the prepared meta with `query` added to its QueryParams.
  // `prepared` and the texts of `query` must outlive the task.
  virtual goutils::async::Task<DoReqResult> DoPreparedAsync(const PreparedRequest& prepared,
                                                            std::span<const QueryParam> query,
                                                            Target result, Target error,
                                                            goutils::async::Executor& on) const = 0;
};

// The request operation bound to one client.
using DoReqFn = DoReqResult(const RequestMeta&, Target, Target);

class APIClient : public APIClientImpl {
 public:
  std::string Service;  // shown in the retry log line and in the status error
  url::URL BaseURL;
  std::shared_ptr<RetryStrategy> RetryPolicy;
  std::shared_ptr<http::Client> HTTPClient;
  // The budget of values of one decoded answer (RequestLimits::max_response_values).
  std::size_t MaxResponseValues = kMaxResponseValues;

  DoReqResult DoReq(const RequestMeta& meta, Target result, Target error) const override;
  goutils::async::Task<DoReqResult> DoReqAsync(const RequestMeta& meta, Target result, Target error,
                                               goutils::async::Executor& on) const override;
  goutils::errors::Result<std::shared_ptr<const PreparedRequest>> Prepare(
      const RequestMeta& meta) const override;
  goutils::async::Task<DoReqResult> DoPreparedAsync(const PreparedRequest& prepared,
                                                    std::span<const QueryParam> query,
                                                    Target result, Target error,
                                                    goutils::async::Executor& on) const override;

  // The steps of DoReq.
  goutils::errors::Result<http::Request> buildRequest(const RequestMeta& meta) const;
  // The codec lookups; they read no member of the client.
  static goutils::errors::Result<std::string> encodeReqBody(const AnyValue& value,
                                                            std::string_view media_type) {
    return apiclient::encodeReqBody(value, media_type);
  }
  static goutils::errors::Status decodeResp(http::Response& resp, std::string_view media_type,
                                            const Target& target,
                                            std::size_t max_values = kMaxResponseValues) {
    return apiclient::decodeResp(resp, media_type, target, max_values);
  }

 private:
  // The URL and headers of `meta`, without its query parameters and body.
  goutils::errors::Result<http::Request> buildHeaders(const RequestMeta& meta) const;
  // From here on the same for every face: the attempt loop, the decision
  // table, decoding.
  goutils::async::Task<DoReqResult> exchange(const std::string& description, http::Request req,
                                             Target result, Target error,
                                             goutils::async::Executor& on) const;
};

// An option receives the new client and may change any of its members; an
// empty option is skipped.
using Option = std::function<void(APIClient&)>;

using http::RequestLimits;

// Gives the client an HTTP client on `transport` (which must outlive the
// client) with the default RequestLimits, in place of the one it has; a
// WithLimits after it keeps the transport.
Option WithTransport(http::Transport& transport);

// Gives the client an HTTP client whose requests end within `limits` (in
// place of the one it has), on the transport of the one it has, else on the
// process's, and decodes its answers within `limits.max_response_values`. Without it a client has the
// defaults of RequestLimits: connect 30 s, 60 s without a byte from the
// server, 5 minutes for a whole request, 4 MiB and 100,000 values for one answer.
Option WithLimits(RequestLimits limits);

// Gives the client `policy` in place of its NeverRetryPolicy (null keeps
// never retrying). The one policy is asked after every attempt of every
// request of the client, from any thread (see RetryStrategy).
Option WithRetryPolicy(std::shared_ptr<RetryStrategy> policy);

// Makes a client for `service` on `base_url` (parsed as a URL reference),
// with a NeverRetryPolicy and a DefaultHTTPClient, then applies the options in order.
goutils::errors::Result<std::shared_ptr<APIClientImpl>> New(
    std::string_view service, std::string_view base_url, const std::vector<Option>& options = {});

// DoReq of `client` as a function value; the function keeps the client alive.
std::function<DoReqFn> BindDoReq(std::shared_ptr<const APIClientImpl> client);

// Ends every transfer in flight and every later one (see http.h); the
// program calls it when asked to stop, so that no caller stays blocked.
using http::CancelAllTransfers;

// Rewinds the body stream of `req` before a retry (bytes in memory, or no
// body: nothing to do).
goutils::errors::Status parseRequestBody(http::Request& req);
// Seeks `body` to its start; a body that cannot seek is refused.
goutils::errors::Status trySeekStart(readCloserSeeker& body);
// Wraps a readable, seekable stream so that closing it does nothing.
std::shared_ptr<readCloserSeeker> seekableNoopReadCloser(std::shared_ptr<readCloserSeeker> stream);

}  // namespace apiclient
