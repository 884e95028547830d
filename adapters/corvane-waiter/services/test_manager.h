// The one call the waiter makes to the Corvane service: the state of one test
// from the Test Manager REST API.
//
// Thread safety: GetTestState may run on many threads at once; each call makes
// its own client and records. The two replaceable operations and the client
// options are set before anything runs and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "goutils/errors/errors.h"
#include "goutils/json/json.h"

namespace services {

struct TestState {
  std::string Name;
  std::string Message;
  std::int64_t Progress = 0;
  bool Error = false;
  bool ManualInterventionRequired = false;
  std::vector<goutils::json::Value> Operations;
};

struct TestData {
  std::string Id;
  services::TestState State;
};

struct TestResponse {
  std::vector<TestData> Items;
};

// The problem description the service sends with a failed request.
struct errorDetails {
  std::string Title;
  std::int64_t Status = 0;
  std::string Detail;
};

inline const goutils::json::Record<TestState>& JsonRecord(const TestState*) {
  static const auto r =
      goutils::json::Record<TestState>("services.TestState")
          .Field("Name", &TestState::Name, "name,omitempty", "")
          .Field("Message", &TestState::Message, "message,omitempty", "")
          .Field("Progress", &TestState::Progress, "progress,omitempty", "")
          .Field("Error", &TestState::Error, "error,omitempty", "")
          .Field("ManualInterventionRequired", &TestState::ManualInterventionRequired,
                 "manualInterventionRequired,omitempty", "")
          .Field("Operations", &TestState::Operations, "operations,omitempty", "");
  return r;
}

inline const goutils::json::Record<TestData>& JsonRecord(const TestData*) {
  static const auto r = goutils::json::Record<TestData>("services.TestData")
                            .Field("Id", &TestData::Id, "id,omitempty", "")
                            .Field("State", &TestData::State, "state,omitempty", "");
  return r;
}

inline const goutils::json::Record<TestResponse>& JsonRecord(const TestResponse*) {
  static const auto r = goutils::json::Record<TestResponse>("services.TestResponse")
                            .Field("Items", &TestResponse::Items, "_items,omitempty", "");
  return r;
}

inline const goutils::json::Record<errorDetails>& JsonRecord(const errorDetails*) {
  static const auto r = goutils::json::Record<errorDetails>("services.errorDetails")
                            .Field("Title", &errorDetails::Title, "title,omitempty", "")
                            .Field("Status", &errorDetails::Status, "status,omitempty", "")
                            .Field("Detail", &errorDetails::Detail, "detail,omitempty", "");
  return r;
}

// The client constructor: service name, base URL, options.
using NewAPIClientFn = std::function<goutils::errors::Result<std::shared_ptr<apiclient::APIClientImpl>>(
    std::string_view service, std::string_view baseUrl, const std::vector<apiclient::Option>& options)>;
// The request operation of a client, bound to it.
using BindDoReqFn =
    std::function<std::function<apiclient::DoReqFn>(std::shared_ptr<const apiclient::APIClientImpl> client)>;

// Process-wide and replaceable; the defaults are apiclient::New and
// apiclient::BindDoReq. Replace them only before any call; afterwards they are
// only read.
extern NewAPIClientFn newAPIClient;
extern BindDoReqFn bindDoReq;

// The options every client of GetTestState is made with; none by default, so
// that the client's own limits apply. Set only before any call.
extern std::vector<apiclient::Option> clientOptions;

// The service name of the client and the description of the request.
inline constexpr std::string_view kServiceName = "test manager service";
inline constexpr std::string_view kTestsMediaType = "application/vnd.tm.tests-1+json";

// Fetches the state of the test `testId` from the service at `serverUrl`
// (the client's base URL, unchanged), authorised by `accessToken`. Returns the
// decoded answer (possibly without items) or an error whose innermost text is
// the service's problem detail when it sent one.
goutils::errors::Result<TestResponse> GetTestState(const std::string& testId, const std::string& serverUrl,
                                                   const std::string& accessToken);

}  // namespace services
