#include "adapters/corvane-waiter/services/test_manager.h"

#include <map>
#include <utility>

#include "goutils/gofmt/gofmt.h"
#include "goutils/text/text.h"

namespace services {

namespace errors = goutils::errors;

NewAPIClientFn newAPIClient = [](std::string_view service, std::string_view baseUrl,
                                 const std::vector<apiclient::Option>& options) {
  return apiclient::New(service, baseUrl, options);
};

BindDoReqFn bindDoReq = [](std::shared_ptr<const apiclient::APIClientImpl> client) {
  return apiclient::BindDoReq(std::move(client));
};

errors::Result<TestResponse> GetTestState(const std::string& testId, const std::string& serverUrl,
                                          const std::string& accessToken) {
  auto client = newAPIClient(kServiceName, serverUrl, {});
  if (!client)
    return errors::Fail(errors::Wrap("error while creating http client", client.error()));

  apiclient::RequestMeta meta;
  meta.Description = std::string(kServiceName);
  meta.Method = "GET";
  meta.Path = "/api/test-manager/tests";
  meta.Headers = {
      {"Authorization", goutils::gofmt::Sprintf("Bearer %s", accessToken)},
      {"API-Token", accessToken},
  };
  meta.MediaType = std::string(kTestsMediaType);
  meta.AcceptContentTypes = {std::string(kTestsMediaType)};
  meta.QueryParams = {{"id", apiclient::AnyValue(testId)}};
  meta.DisableEncoding = false;

  TestResponse result;
  errorDetails details;
  auto doReq = bindDoReq(*client);
  apiclient::DoReqResult r = doReq(meta, apiclient::Target(&result), apiclient::Target(&details));
  if (!r.Err) return result;
  if (!details.Detail.empty()) {
    // Only the request error's text is kept; the service's detail is the
    // cause, escaped so that it cannot forge log lines or drive the terminal.
    return errors::Fail(errors::Wrap(
        "error while fetching test state",
        errors::Wrap(r.Err->Text(), errors::New(goutils::text::EscapeControl(details.Detail)))));
  }
  return errors::Fail(errors::Wrap("error while fetching test state", *r.Err));
}

}  // namespace services
