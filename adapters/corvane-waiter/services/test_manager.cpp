/*
 * Fetches the state of one test over HTTP and hands back a decoded record or a wrapped error. The
 * request is prepared once, when the client is built; a failure at that stage is stored and
 * becomes the answer to every later query, so the factories report nothing themselves. A query
 * adds only its id to the prepared request and changes no member, which lets coroutines on several
 * executors share one client.
 */
#include "adapters/corvane-waiter/services/test_manager.h"

#include <map>
#include <utility>

#include "goutils/gofmt/gofmt.h"
#include "goutils/text/text.h"

namespace services {

namespace errors = goutils::errors;

namespace {

using ClientResult = errors::Result<std::shared_ptr<const apiclient::APIClientImpl>>;

class testManagerClient final : public TestManager {
 public:
  testManagerClient(ClientResult client, std::string_view accessToken) {
    // Returning here leaves client_ null. That is never dereferenced, because request_ then holds
    // an error and GetTestState tests it first.
    if (!client) {
      request_ = errors::Fail(errors::Wrap("error while creating http client", client.error()));
      return;
    }
    client_ = std::move(*client);
    apiclient::RequestMeta meta;
    meta.Description = std::string(kServiceName);
    meta.Method = "GET";
    meta.Path = "/api/test-manager/tests";
    meta.Headers = {
        {"Authorization", goutils::gofmt::Sprintf("Bearer %s", accessToken)},
        {"API-Token", std::string(accessToken)},
    };
    meta.MediaType = std::string(kTestsMediaType);
    meta.AcceptContentTypes = {std::string(kTestsMediaType)};
    meta.DisableEncoding = false;
    // An error from Prepare is stored as well, and queries return it without the "creating http
    // client" text.
    request_ = client_->Prepare(meta);
  }

  goutils::async::Task<errors::Result<TestResponse>> GetTestState(
      const std::string& testId, goutils::async::Executor& on) const override {
    if (!request_) co_return errors::Fail(request_.error());
    // The id, both records and the one-element span's target live in the coroutine frame, so they
    // stay valid while the request is suspended.
    const apiclient::QueryParam id{"id", testId};

    TestResponse result;
    errorDetails details;
    apiclient::DoReqResult r = co_await client_->DoPreparedAsync(
        **request_, std::span(&id, 1), apiclient::Target(&result), apiclient::Target(&details), on);
    // No error is success even if nothing was decoded; result then has no items.
    if (!r.Err) co_return result;
    if (!details.Detail.empty()) {
      // Only the request error's text (and its kind) is kept; the service's
      // detail is the cause, escaped so that it cannot forge log lines or
      // drive the terminal.
      co_return errors::Fail(errors::Wrap(
          "error while fetching test state",
          errors::Wrap(r.Err->Text(), errors::New(goutils::text::EscapeControl(details.Detail)))
              .WithKind(r.Err->Kind())));
    }
    co_return errors::Fail(errors::Wrap("error while fetching test state", *r.Err));
  }

 private:
  std::shared_ptr<const apiclient::APIClientImpl> client_;
  // The request without its id, or the error every call gives.
  errors::Result<std::shared_ptr<const apiclient::PreparedRequest>> request_;
};

}  // namespace

std::unique_ptr<TestManager> NewTestManager(std::string_view serverUrl,
                                            std::string_view accessToken,
                                            const std::vector<apiclient::Option>& options) {
  auto client = apiclient::New(kServiceName, serverUrl, options);
  if (!client) return NewTestManagerOn(errors::Fail(client.error()), accessToken);
  return NewTestManagerOn(std::shared_ptr<const apiclient::APIClientImpl>(std::move(*client)),
                          accessToken);
}

std::unique_ptr<TestManager> NewTestManagerOn(ClientResult client, std::string_view accessToken) {
  return std::make_unique<testManagerClient>(std::move(client), accessToken);
}

}  // namespace services
