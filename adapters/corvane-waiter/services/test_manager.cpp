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
  testManagerClient(ClientResult client, std::string_view accessToken)
      : client_(std::move(client)) {
    if (!client_) {
      client_ = errors::Fail(errors::Wrap("error while creating http client", client_.error()));
    }
    request_.Description = std::string(kServiceName);
    request_.Method = "GET";
    request_.Path = "/api/test-manager/tests";
    request_.Headers = {
        {"Authorization", goutils::gofmt::Sprintf("Bearer %s", accessToken)},
        {"API-Token", std::string(accessToken)},
    };
    request_.MediaType = std::string(kTestsMediaType);
    request_.AcceptContentTypes = {std::string(kTestsMediaType)};
    request_.DisableEncoding = false;
  }

  goutils::async::Task<errors::Result<TestResponse>> GetTestState(
      const std::string& testId, goutils::async::Executor& on) const override {
    if (!client_) co_return errors::Fail(client_.error());
    apiclient::RequestMeta meta = request_;
    meta.QueryParams = {{"id", apiclient::AnyValue(testId)}};

    TestResponse result;
    errorDetails details;
    apiclient::DoReqResult r = co_await (*client_)->DoReqAsync(meta, apiclient::Target(&result),
                                                               apiclient::Target(&details), on);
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
  ClientResult client_;             // or the error every call gives
  apiclient::RequestMeta request_;  // the request without its id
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
