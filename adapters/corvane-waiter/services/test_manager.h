// The one call the waiter makes to the Corvane service: the state of one test
// from the Test Manager REST API, and the response records it decodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "goutils/async/executor.h"
#include "goutils/async/task.h"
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

// The service name of the client and the description of the request.
inline constexpr std::string_view kServiceName = "test manager service";
inline constexpr std::string_view kTestsMediaType = "application/vnd.tm.tests-1+json";

// The Test Manager as the waiter uses it.
//
// Thread safety: GetTestState may run from any number of coroutines on any
// number of executors at once.
class TestManager {
 public:
  virtual ~TestManager() = default;
  // Fetches the state of the test `testId`: the decoded answer (possibly
  // without items) or an error whose innermost text is the service's problem
  // detail when it sent one. Awaited from a coroutine on `on`, whose thread
  // runs the request and resumes the awaiter. `testId` must outlive the task.
  virtual goutils::async::Task<goutils::errors::Result<TestResponse>> GetTestState(
      const std::string& testId, goutils::async::Executor& on) const = 0;
};

// The Test Manager client of one run: one API client on `serverUrl` (the base
// URL, unchanged, parsed once) made with `options`, every request authorised
// by `accessToken`. When the client cannot be made, every call fails with
// "error while creating http client" wrapping the constructor's error, and
// nothing is sent.
std::unique_ptr<TestManager> NewTestManager(std::string_view serverUrl,
                                            std::string_view accessToken,
                                            const std::vector<apiclient::Option>& options = {});

// The same on a client already made, or on the error of making it.
std::unique_ptr<TestManager> NewTestManagerOn(
    goutils::errors::Result<std::shared_ptr<const apiclient::APIClientImpl>> client,
    std::string_view accessToken);

}  // namespace services
