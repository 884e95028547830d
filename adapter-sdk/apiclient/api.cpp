/*
 * Carries out REST calls from a request description to a decoded outcome. DoReq hands DoReqAsync
 * to a transport loop and blocks until it ends; DoReqAsync builds URL, headers, query and encoded
 * body, then passes the request to exchange, which sends, retries and decodes. Prepare does the
 * building half once, and DoPreparedAsync copies the stored request, adds the call's own query and
 * enters the same exchange. Failures of a step come back in the Err of a DoReqResult or as a
 * failed Result. New sets up the client and lets the options change it before it is handed out.
 */
#include "adapter-sdk/apiclient/api.h"

#include <new>
#include <optional>

#include "adapter-sdk/apiclient/media_type.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/log/logger.h"
#include "goutils/text/text.h"

namespace apiclient {

namespace errors = goutils::errors;
namespace gofmt = goutils::gofmt;
namespace json = goutils::json;

// The transparent comparator lets a string_view be looked up without building a std::string.
// Entries are lower case, the form in which the parsed media type is compared.
const std::set<std::string, std::less<>> skipDecodingMediaTypes = {
    "application/zip",
    "application/octet-stream",
};

// Joins the two paths before resolving, so a path with a leading slash stays below the base:
// "/prefix/" and "/api/tests" give "/prefix/api/tests".
errors::Result<http::Request> APIClient::buildRequest(const RequestMeta& meta) const {
  auto ref = url::Parse(meta.Path);
  if (!ref) {
    // The path ends up in error texts and logs, so a password in it is masked and a line feed in
    // it shows as \n.
    return errors::Fail(errors::Wrap(
        gofmt::Sprintf("%s: provided URL path %v is not valid", meta.Description,
                       goutils::text::EscapeControl(url::MaskPassword(meta.Path))),
        ref.error()));
  }
  // The reference's own encoding is kept only while it still decodes to the
  // joined path; otherwise the joined path is written in the default encoding.
  ref->Path = url::JoinPath({BaseURL.Path, ref->Path});
  // The joined path replaces the reference's own, so resolving supplies what the reference lacks,
  // such as scheme and host.
  const url::URL resolved = BaseURL.ResolveReference(*ref);

  std::shared_ptr<readCloserSeeker> stream;
  if (meta.BodyContent.HasValue() && meta.DisableEncoding) {
    const auto* given = meta.BodyContent.As<std::shared_ptr<readCloserSeeker>>();
    // A null `given` means the content has another type, an empty pointer means a stream that is
    // not there; both are refused before anything is sent.
    if (given == nullptr || !*given) {
      return errors::Fail(errors::New(
          gofmt::Sprintf("%s: the body content must be a byte stream when encoding is disabled",
                         meta.Description)));
    }
    // The stream is shared with the meta, not copied, so sending it also moves the position that
    // the caller's pointer sees.
    stream = *given;
  }
  auto req = http::NewRequest(meta.Method, resolved.String());
  if (req) req->BodyStream = std::move(stream);
  return req;
}

// Seekable is asked first, so that a one-way stream gets this text and not whatever its Seek would
// report.
errors::Status trySeekStart(readCloserSeeker& body) {
  if (!body.Seekable()) {
    return errors::New("Request body must be seekable in order for request to be retryable");
  }
  auto pos = body.Seek(0, kSeekStart);
  if (!pos) return pos.error();
  return std::nullopt;
}

// Called by exchange after the wait and before the next send; an error from here ends the request.
errors::Status parseRequestBody(http::Request& req) {
  if (!req.BodyStream) return std::nullopt;
  return trySeekStart(*req.BodyStream);
}

std::shared_ptr<readCloserSeeker> seekableNoopReadCloser(std::shared_ptr<readCloserSeeker> stream) {
  return std::make_shared<noopReaderCloserSeeker>(std::move(stream));
}

namespace {

// Adds `query` to the query of `req`: the whole query is rebuilt, ordered by
// key, each key's values in order (the path's first). When it ends up empty,
// a bare '?' of the path goes too.
void AddQuery(http::Request& req, std::span<const QueryParam> query) {
  std::string& raw = req.URL.RawQuery;
  if (raw.empty()) {
    // Nothing to merge with: the parameters are encoded as they are, in key order.
    std::vector<const QueryParam*> sorted;
    sorted.reserve(query.size());
    for (const QueryParam& q : query) sorted.push_back(&q);
    // The sort must be stable to keep the values of one key in call order: z=p, a=1, z=q becomes
    // a=1&z=p&z=q.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const QueryParam* a, const QueryParam* b) { return a->Key < b->Key; });
    for (const QueryParam* q : sorted) {
      if (!raw.empty()) raw.push_back('&');
      raw += url::QueryEscape(q->Key);
      raw.push_back('=');
      raw += url::QueryEscape(q->Value);
    }
  } else {
    // Pairs of the path that cannot be decoded get lost here: "b=2&bad=%zz" keeps only b.
    url::Values values = url::ParseQuery(raw);
    for (const QueryParam& q : query) values[std::string(q.Key)].emplace_back(q.Value);
    raw = url::EncodeValues(values);
  }
  req.URL.ForceQuery = false;
}

// The effective query parameters of `meta` (see RequestMeta::QueryParams),
// as views into it.
std::vector<QueryParam> QueryOf(const RequestMeta& meta) {
  // The views point into the meta's map, so the list must not outlive `meta`. An empty list of
  // texts adds no parameter, and a JSON value counts only when it is a string, not an array of
  // strings.
  std::vector<QueryParam> out;
  for (const auto& [key, value] : meta.QueryParams) {
    if (const auto* s = value.As<std::string>()) {
      out.push_back({key, *s});
    } else if (const auto* list = value.As<std::vector<std::string>>()) {
      for (const auto& v : *list) out.push_back({key, v});
    } else if (const auto* v = value.As<json::Value>()) {
      if (const auto* text = std::get_if<std::string>(&v->v)) out.push_back({key, *text});
    }
  }
  return out;
}

}  // namespace

errors::Result<http::Request> APIClient::buildHeaders(const RequestMeta& meta) const {
  auto made = buildRequest(meta);
  if (!made) return made;
  http::Request& req = *made;
  if (!meta.MediaType.empty()) req.Header.Set("Content-Type", meta.MediaType);
  for (const auto& accept : meta.AcceptContentTypes) req.Header.Add("Accept", accept);
  // Add keeps what is already set: with MediaType "application/json", an entry "Content-Type:
  // text/csv" makes the request carry both values, in that order.
  for (const auto& [key, value] : meta.Headers) req.Header.Add(key, value);
  req.SensitiveHeaders = meta.SensitiveHeaders;
  return made;
}

DoReqResult APIClient::DoReq(const RequestMeta& meta, Target result, Target error) const {
  // The pipeline runs on a loop of the client's transport, this thread waits.
  http::Transport* transport = HTTPClient ? HTTPClient->OnTransport() : nullptr;
  if (transport == nullptr) transport = http::Transport::OfProcess();
  try {
    // Waiting on the loop's own thread would block the very loop that has to finish the task. The
    // request is still built, so that a bad path gives its own error and the transport error can
    // name the request.
    if (transport == nullptr || transport->OnALoop()) {
      // No loop to run on, or this thread is the loop that would have to run it.
      auto req = buildHeaders(meta);
      if (!req) return {nullptr, req.error()};
      if (!meta.QueryParams.empty()) AddQuery(*req, QueryOf(meta));
      return {nullptr, http::TransportError(*req, transport == nullptr ? http::kNoTransport
                                                                       : http::kBlockingOnALoop)};
    }
    // Capturing by reference holds because this frame waits until the task has ended.
    return transport->RunAndWait<DoReqResult>(
        [&](goutils::async::Executor& on) { return DoReqAsync(meta, result, error, on); });
  } catch (const std::bad_alloc&) {
    return {nullptr, errors::New(gofmt::Sprintf("%s: out of memory", meta.Description))};
  }
}

// Goes through the same buildHeaders and AddQuery as DoReqAsync, so a bad path gives the same
// error text. The result is const and shared, so that many calls can start from it.
errors::Result<std::shared_ptr<const PreparedRequest>> APIClient::Prepare(
    const RequestMeta& meta) const {
  if (meta.BodyContent.HasValue()) {
    return errors::Fail(errors::New(
        gofmt::Sprintf("%s: a request with a body cannot be prepared", meta.Description)));
  }
  auto made = buildHeaders(meta);
  if (!made) return errors::Fail(made.error());
  if (!meta.QueryParams.empty()) AddQuery(*made, QueryOf(meta));
  // Has to follow the last header change made here, since it works from the headers as they now
  // stand.
  http::PrepareHeaderLines(*made);
  return std::make_shared<const PreparedRequest>(
      PreparedRequest{meta.Description, std::move(*made)});
}

goutils::async::Task<DoReqResult> APIClient::DoPreparedAsync(const PreparedRequest& prepared,
                                                             std::span<const QueryParam> query,
                                                             Target result, Target error,
                                                             goutils::async::Executor& on) const {
  // Each call works on its own copy, which leaves the shared prepared request unchanged for the
  // next one.
  http::Request req = prepared.Request;
  // Prepared parameters already stand in the URL and come first for an equal key: prepared c=3
  // with c=4 and a=1 gives a=1&c=3&c=4.
  if (!query.empty()) AddQuery(req, query);
  co_return co_await exchange(prepared.Description, std::move(req), std::move(result),
                              std::move(error), on);
}

goutils::async::Task<DoReqResult> APIClient::DoReqAsync(const RequestMeta& meta, Target result,
                                                        Target error,
                                                        goutils::async::Executor& on) const {
  auto made = buildHeaders(meta);
  if (!made) co_return DoReqResult{nullptr, made.error()};
  http::Request req = std::move(*made);
  if (!meta.QueryParams.empty()) AddQuery(req, QueryOf(meta));

  // With DisableEncoding, buildRequest has already attached the stream, so a request carries
  // either Body or BodyStream.
  if (meta.BodyContent.HasValue() && !meta.DisableEncoding) {
    auto encoded = encodeReqBody(meta.BodyContent, meta.MediaType);
    if (!encoded) {
      co_return DoReqResult{
          nullptr,
          errors::Wrap(gofmt::Sprintf("%v: error encoding data for request", meta.Description),
                       encoded.error())};
    }
    // The bytes are immutable and shared, so a retry sends them again without a rewind.
    req.Body = std::make_shared<const std::string>(std::move(*encoded));
  }
  co_return co_await exchange(meta.Description, std::move(req), std::move(result), std::move(error),
                              on);
}

// The loop settles the last attempt's outcome first; the checks after it then run in a fixed
// order, and the first that applies decides the result.
goutils::async::Task<DoReqResult> APIClient::exchange(const std::string& description,
                                                      http::Request req, Target result,
                                                      Target error,
                                                      goutils::async::Executor& on) const {
  // Send, and send again while the policy asks for it.
  // Used through a plain pointer: this API client holds its HTTP client for
  // the whole call, and counting a reference on every call from every loop
  // would contend on one cache line.
  std::shared_ptr<http::Client> made;
  http::Client* client = HTTPClient.get();
  if (client == nullptr) {
    made = DefaultHTTPClient();
    client = made.get();
  }
  std::shared_ptr<http::Response> resp;
  errors::Status err;
  Duration delay{0};
  goutils::async::Clock::time_point first_ended{};  // when the first attempt ended
  for (int attempt = 0;; ++attempt) {
    auto sent = co_await client->DoAsync(req, on);
    // Each attempt overwrites both variables, so no response or error of an earlier attempt is
    // left over. A value holding a null pointer also lands here and is caught after the loop.
    if (sent) {
      resp = *sent;
      err.reset();
    } else {
      resp = nullptr;
      err = sent.error();
    }
    if (!RetryPolicy) break;
    const auto now = on.Now();
    // Failing time counts from the end of the first attempt, so the policy is told 0 then; with
    // waits of 5 s and instant answers it sees 0, 5 and 10 s.
    if (attempt == 0) first_ended = now;
    // Successful answers go through the policy too, so with a policy set it is its decision that
    // ends the loop.
    const RetryDecision decision = RetryPolicy->RetryFailing(
        delay, attempt, resp, err, std::chrono::duration_cast<Duration>(now - first_ended));
    // Handed back to the policy next time: a policy that waits 50 ms sees 0 first and 50 ms
    // afterwards.
    delay = decision.delay;
    if (!decision.retry) break;
    const auto& logger = goutils::log::GlobalLogger();
    if (goutils::log::DebugLinesOn() && logger.Enabled(goutils::log::kDebug)) {
      // The cause as an error shows it: transport errors are escaped and
      // name the URL with its password masked; a status is the server's text.
      const std::string cause =
          err ? goutils::text::EscapeControl(err->Text())
              : gofmt::Sprintf("status %q", resp ? resp->Status : std::string());
      logger.Emit(goutils::log::kDebug,
                  gofmt::Sprintf("retrying after attempt %d failed: %s", attempt + 1, cause));
    }
    logger.Infof("Request to %v service failed", Service);
    logger.Infof("Retrying request in %v", gofmt::Duration{delay.count()});
    // A delay on the executor's clock, cut short by its stop: a stopped
    // request ends at once, as the transport ends one stopped under way.
    const bool stopped =
        on.Stopped() ||
        (delay.count() > 0 &&
         !co_await goutils::async::SleepFor(
             on, std::chrono::duration_cast<goutils::async::Clock::duration>(delay)));
    // SleepFor gives false when a stop cut it short; with a delay of 0 no sleep starts and Stopped
    // alone decides. The last attempt's response is dropped.
    if (stopped) {
      co_return DoReqResult{
          nullptr, http::TransportError(req, http::kRequestCanceled, errors::ErrorKind::kCanceled)};
    }
    // A failed rewind replaces the outcome of the last attempt, even when that one had a response.
    if (auto seek_err = parseRequestBody(req)) co_return DoReqResult{nullptr, *seek_err};
  }

  if (!err && !resp) {
    // A client that reports neither an answer nor an error must not read as success.
    co_return DoReqResult{nullptr, http::TransportError(req, "no response")};
  }
  if (err) co_return DoReqResult{resp, err};
  // Tested before the result target, so a call that expects no content may pass none.
  if (resp->StatusCode == 204) co_return DoReqResult{resp, std::nullopt};

  const std::string_view content_type = resp->Header.GetView("Content-Type");
  // Comes before the status check: a 500 without a result target reports the missing target, not
  // the status.
  if (result.absent()) {
    co_return DoReqResult{
        resp, errors::New(gofmt::Sprintf(
                  "%s: the result argument must be a pointer to an interface", description))};
  }

  const bool success = resp->StatusCode >= 200 && resp->StatusCode <= 299;
  errors::Status status_err;
  const Target& target = success ? result : error;
  if (!success) {
    // The reason phrase is the server's text: escaped, it cannot forge log lines.
    status_err = errors::Error(
        gofmt::Sprintf("%s: received unexpected response status code '%v' from %v", description,
                       goutils::text::EscapeControl(resp->Status), Service),
        errors::ErrorKind::kStatus);
  }

  auto media = ParseMediaType(content_type);
  // A 2xx answer needs a readable Content-Type even when its body is empty; for other statuses the
  // status error matters more and is returned alone.
  if (!media) {
    if (success) {
      co_return DoReqResult{
          resp, errors::Wrap(gofmt::Sprintf("%s: error parsing Content-Type header in response",
                                            description),
                             media.error())
                    .WithKind(errors::ErrorKind::kDecode)};
    }
    co_return DoReqResult{resp, status_err};
  }
  // Only a declared length of 0 counts as empty; a chunked body goes on to the decoder.
  if (skipDecodingMediaTypes.contains(media->type) || resp->ContentLength == 0)
    co_return DoReqResult{resp, status_err};

  auto decode_err = decodeResp(*resp, media->type, target, MaxResponseValues);
  if (!decode_err) co_return DoReqResult{resp, status_err};
  // The status error stays the outcome, and a body that does not fit the error target, such as an
  // HTML page from a proxy, leaves just a warning.
  if (!success) {
    goutils::log::GlobalLogger().Warn(*decode_err);
    co_return DoReqResult{resp, status_err};
  }
  co_return DoReqResult{
      resp,
      errors::Wrap(gofmt::Sprintf("%v: error decoding data for response", description), *decode_err)
          .WithKind(errors::ErrorKind::kDecode)};
}

errors::Result<std::shared_ptr<APIClientImpl>> New(std::string_view service,
                                                   std::string_view base_url,
                                                   const std::vector<Option>& options) {
  auto parsed = url::Parse(base_url);
  if (!parsed) {
    return errors::Fail(errors::Wrap(
        gofmt::Sprintf("Provided base URL %v is not valid",
                       goutils::text::EscapeControl(url::MaskPassword(base_url))),
        parsed.error()));
  }
  auto client = std::make_shared<APIClient>();
  client->Service.assign(service);
  client->BaseURL = std::move(*parsed);
  client->RetryPolicy = std::make_shared<NeverRetryPolicy>();
  client->HTTPClient = DefaultHTTPClient();
  // Options run on a complete client, as WithLimits looks at the HTTP client already there to find
  // its transport.
  for (const auto& option : options) {
    if (option) option(*client);
  }
  return std::shared_ptr<APIClientImpl>(std::move(client));
}

Option WithTransport(http::Transport& transport) {
  return [&transport](APIClient& client) {
    client.HTTPClient = http::NewCurlClient(transport);
    // The budget goes back to the default, so a WithLimits placed before this option loses its
    // effect.
    client.MaxResponseValues = static_cast<std::size_t>(RequestLimits{}.Effective().max_response_values);
  };
}

Option WithLimits(RequestLimits limits) {
  return [limits](APIClient& client) {
    // Read before HTTPClient is replaced, as the transport is known only through the old client.
    http::Transport* transport = client.HTTPClient ? client.HTTPClient->OnTransport() : nullptr;
    client.HTTPClient = transport != nullptr ? http::NewCurlClient(*transport, limits)
                                             : http::NewCurlClient(limits);
    client.MaxResponseValues = static_cast<std::size_t>(limits.Effective().max_response_values);
  };
}

Option WithRetryPolicy(std::shared_ptr<RetryStrategy> policy) {
  return [policy = std::move(policy)](APIClient& client) {
    // The option keeps its policy and can be applied again; clients made with the same option then
    // share one policy object.
    client.RetryPolicy = policy ? policy : std::make_shared<NeverRetryPolicy>();
  };
}

std::function<DoReqFn> BindDoReq(std::shared_ptr<const APIClientImpl> client) {
  return [client = std::move(client)](const RequestMeta& meta, Target result,
                                      Target error) -> DoReqResult {
    // A null client is reported at each call, not when binding.
    if (!client) return {nullptr, errors::New("no API client to send the request with")};
    return client->DoReq(meta, std::move(result), std::move(error));
  };
}

}  // namespace apiclient
