// What the end-to-end tests through real fronts and proxies share: the
// waiter's fixture, state files of many tests, the child's environment with
// every proxy and trust variable set or cleared explicitly (so that the
// machine's own cannot change a result), and the checks of a run in which
// every test completed.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "adapters/corvane-waiter/e2e/waiter_fixture.h"
#include "tools/test-fronts/test_fronts.h"

namespace waiter_e2e {

// The variables that choose a proxy or the trusted certificates.
inline constexpr const char* kRouteVariables[] = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",   "all_proxy",
    "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Changes for Spawn::env: the variables in `set` get their values, every
// other variable of kRouteVariables is removed.
inline Strings RouteEnvironment(const std::map<std::string, std::string>& set) {
  Strings env;
  for (const char* name : kRouteVariables) {
    const auto it = set.find(name);
    env.push_back(it == set.end() ? std::string(name) : std::string(name) + "=" + it->second);
  }
  for (const auto& [name, value] : set) {
    if (std::find(std::begin(kRouteVariables), std::end(kRouteVariables), name) ==
        std::end(kRouteVariables)) {
      env.push_back(name + "=" + value);
    }
  }
  return env;
}

inline Spawn Route(const std::map<std::string, std::string>& set,
                   const char* binary = CORVANE_WAITER_BINARY) {
  Spawn how;
  how.env = RouteEnvironment(set);
  how.binary = binary;
  return how;
}

// Unwraps the result of starting a front; a failure (a program not
// installed, above all) fails the test with its message.
template <typename T>
std::unique_ptr<T> Started(goutils::errors::Result<std::unique_ptr<T>> r) {
  if (!r) ADD_FAILURE() << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

class FrontsE2E : public WaiterE2E {
 protected:
  // Scenarios in which every test is final on its `polls`-th poll.
  static std::string FinalOnPoll(int polls) {
    if (polls <= 1) return R"({"tests": {"*": [{"state": "completed"}]}})";
    return R"({"tests": {"*": [{"state": "RUNNING", "polls": )" + std::to_string(polls - 1) +
           R"(}, {"state": "completed"}]}})";
  }
  static std::string Id(int i, const std::string& prefix = "t-") {
    return prefix + std::to_string(i);
  }

  // A state file of `n` SAST tests (ids PREFIX0, PREFIX1, ...) polled every
  // `poll_time` seconds on `url`. The simulator counts the polls of each id
  // over runs: a later run against it takes another prefix.
  std::string WriteTests(int n, int poll_time, const std::string& url,
                         const std::string& prefix = "t-") {
    std::string tests;
    for (int i = 0; i < n; ++i) {
      if (i) tests += ",";
      tests += "\"" + Id(i, prefix) + "\": {\"id\": \"" + Id(i, prefix) +
               "\", \"artifacts\": {\"uploadSuccessful\": true}}";
    }
    return WriteState(R"({"data": {"corvane": {"test": {"sast": {"pollTime": )" +
                      std::to_string(poll_time) + R"(, "tests": {)" + tests +
                      R"(}}}, "serverUrl": ")" + url + R"(", "accessToken": "@TOKEN@"}}})");
  }

  // Every one of `n` tests completed: exit code 0, nothing on standard
  // error, no error line, each completion logged once and saved.
  void ExpectAllCompleted(const Outcome& r, const std::string& path, int n) {
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::size_t errors = 0;
    for (const auto& l : SplitLines(r.out)) {
      if (l.starts_with("error") && ++errors <= 5) ADD_FAILURE() << l;
    }
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(Count(r.out, "completed successfully"), static_cast<std::size_t>(n));
    EXPECT_EQ(Count(sdktest::ReadAll(path), "\"completed\": true"), static_cast<std::size_t>(n));
  }

  // Polls the simulator counted over every id.
  std::int64_t AllPolls() {
    auto stats = sim_->Stats();
    EXPECT_TRUE(stats.has_value());
    std::int64_t n = 0;
    if (stats) {
      for (const auto& [id, count] : stats->requests_by_id) n += count;
    }
    return n;
  }
};

}  // namespace waiter_e2e
