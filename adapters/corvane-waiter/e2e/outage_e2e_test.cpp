// The outage tolerance of the built corvane-waiter against the simulator:
// CORVANE_WAITER_OUTAGE_TOLERANCE carries a poll through 503s, Retry-After
// and dropped connections, within its budget; without it the first failed
// poll fails its test as it always did.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapters/corvane-waiter/e2e/waiter_fixture.h"

namespace {

using namespace waiter_e2e;

constexpr const char* kVariable = "CORVANE_WAITER_OUTAGE_TOLERANCE";

Spawn WithTolerance(const std::string& value) {
  Spawn how;
  how.env = {std::string(kVariable) + "=" + value};
  return how;
}
Spawn WithoutTolerance() {
  Spawn how;
  how.env = {kVariable};
  return how;
}

// The lines of `out` that are not the retry's own.
Strings WithoutRetryLines(const std::string& out) {
  Strings kept;
  for (const auto& line : SplitLines(out)) {
    if (line == "Request to test manager service service failed" ||
        line.starts_with("Retrying request in ")) {
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

class OutageE2E : public WaiterE2E {
 protected:
  // A state file with one SAST test of id `id`, polled every second.
  std::string OneTest(const std::string& id) {
    return WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 1, "tests": {"a": {"id": ")" +
                      id + R"(", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  }
  std::vector<std::int64_t> Times(const std::string& id) {
    auto times = sim_->RequestTimes(id);
    EXPECT_TRUE(times.has_value());
    return times ? *times : std::vector<std::int64_t>{};
  }
};

constexpr const char* kFlaky = R"({"tests": {"flaky": [
    {"state": "RUNNING"},
    {"kind": "problem", "status": 503, "detail": "down for maintenance"},
    {"kind": "reset", "polls": 2},
    {"state": "COMPLETED"}]}})";

constexpr const char* k503Error =
    R"(error while waiting for test with assessment type "SAST" and id "flaky": error while )"
    R"(fetching test state: test manager service: received unexpected response status code )"
    R"('503 Service Unavailable' from test manager service: down for maintenance)";

TEST_F(OutageE2E, WithoutTheVariableTheFirstFailedPollFailsItsTest) {
  StartSim(kFlaky);
  const std::string path = OneTest("flaky");
  Outcome r = RunWaiter({path}, 60s, WithoutTolerance());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      SplitLines(r.out),
      (Strings{
          R"(Waiting for test with assessment type "SAST" and id "flaky")",
          R"(The wait time for test with assessment type "SAST" and id "flaky" is configured to be 1 seconds)",
          R"(Polling Test Manager: state of test with assessment type "SAST" and id "flaky" is "RUNNING")",
          k503Error}));
  EXPECT_EQ(Polls("flaky"), 2);
  EXPECT_NE(sdktest::ReadAll(path).find(R"("completed": false)"), std::string::npos);
}

// The dropped connection is polled through once the transport reports a
// connection that closed before its answer as unreachable. It is dropped
// twice: libcurl itself sends a request again, once, on a fresh connection
// when a reused one closes without an answer, and that second drop reaches
// the policy.
TEST_F(OutageE2E, WithTheVariableA503AndAResetConnectionArePolledThrough) {
  StartSim(kFlaky);
  const std::string path = OneTest("flaky");
  Outcome r = RunWaiter({path}, 60s, WithTolerance("1m"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      WithoutRetryLines(r.out),
      (Strings{
          R"(Waiting for test with assessment type "SAST" and id "flaky")",
          R"(The wait time for test with assessment type "SAST" and id "flaky" is configured to be 1 seconds)",
          R"(Polling Test Manager: state of test with assessment type "SAST" and id "flaky" is "RUNNING")",
          R"(test with assessment type "SAST" and id "flaky" completed successfully)"}));
  // The 503 and at least one dropped connection went through the policy.
  const std::size_t failed = Count(r.out, "Request to test manager service service failed\n");
  EXPECT_GE(failed, 2u) << r.out;
  EXPECT_LE(failed, 3u) << r.out;
  EXPECT_EQ(Count(r.out, "Retrying request in "), failed) << r.out;
  EXPECT_EQ(Polls("flaky"), 5);
  EXPECT_NE(sdktest::ReadAll(path).find(R"("id": "flaky",
              "completed": true)"),
            std::string::npos);
}

TEST_F(OutageE2E, RetryAfterIsHonoured) {
  StartSim(R"({"tests": {"busy": [
      {"kind": "problem", "status": 503, "retryAfter": 2, "detail": "busy"},
      {"state": "COMPLETED"}]}})");
  const std::string path = OneTest("busy");
  Outcome r = RunWaiter({path}, 60s, WithTolerance("1m"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Count(r.out, "Retrying request in 2s\n"), 1u) << r.out;
  const auto times = Times("busy");
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 2000);
}

TEST_F(OutageE2E, AnAnswerThatIsNoOutageStillFailsAtOnce) {
  StartSim(R"({"tests": {"gone": [
      {"kind": "problem", "status": 401, "detail": "the token has expired"},
      {"state": "COMPLETED"}]}})");
  const std::string path = OneTest("gone");
  Outcome r = RunWaiter({path}, 60s, WithTolerance("1m"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Polls("gone"), 1);
  EXPECT_EQ(Count(r.out, "Request to test manager service service failed"), 0u) << r.out;
  EXPECT_EQ(
      SplitLines(r.out).back(),
      R"(error while waiting for test with assessment type "SAST" and id "gone": error while )"
      R"(fetching test state: test manager service: received unexpected response status code )"
      R"('401 Unauthorized' from test manager service: the token has expired)");
}

TEST_F(OutageE2E, AToleranceUsedUpReportsTheLastErrorAsWithoutIt) {
  StartSim(R"({"tests": {"flaky": [
      {"kind": "problem", "status": 503, "detail": "down for maintenance"}]}})");
  const std::string path = OneTest("flaky");
  Outcome r = RunWaiter({path}, 60s, WithTolerance("3s"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      WithoutRetryLines(r.out),
      (Strings{
          R"(Waiting for test with assessment type "SAST" and id "flaky")",
          R"(The wait time for test with assessment type "SAST" and id "flaky" is configured to be 1 seconds)",
          k503Error}));
  // Waits of about 1 and 2 s, then what is left of the 3 s.
  const auto times = Times("flaky");
  ASSERT_GE(times.size(), 3u);
  ASSERT_LE(times.size(), 4u);
  EXPECT_GE(times.back() - times.front(), 2500);
  EXPECT_EQ(Count(r.out, "Request to test manager service service failed\n"), times.size() - 1);
}

TEST_F(OutageE2E, SigtermDuringABackOffEndsTheRunAndSavesWhatCompleted) {
  StartSim(R"({"tests": {"done": [{"state": "completed"}],
      "busy": [{"kind": "problem", "status": 503, "retryAfter": 60}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {
          "a": {"id": "done", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "busy", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Waiter w({path}, WithTolerance("10m"));
  ASSERT_TRUE(
      w.WaitForOutput(R"(test with assessment type "SAST" and id "done" completed successfully)"));
  ASSERT_TRUE(w.WaitForOutput("Retrying request in 1m0s\n"));
  const auto signalled = std::chrono::steady_clock::now();
  w.Signal(SIGTERM);
  EXPECT_EQ(w.Wait(20s), 1);
  // Far sooner than the minute of the back-off.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  EXPECT_EQ(Polls("busy"), 1);
  ExpectStoppedAndSaved(w, path, "done", "busy");
}

TEST_F(OutageE2E, ABadValueIsOneErrorLineAndNothingIsPolledOrWritten) {
  StartSim(kFlaky);
  const std::string path = OneTest("flaky");
  const std::string before = sdktest::ReadAll(path);
  struct Case {
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"soon",
       R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "soon": want a duration such as 90s, 15m or 1h30m)"},
      {"90",
       R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "90": want a duration such as 90s, 15m or 1h30m)"},
      {"-1m",
       R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "-1m": the duration must not be negative)"},
      {"1000h",
       R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "1000h": the duration must be at most 168h0m0s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Outcome r = RunWaiter({path}, 60s, WithTolerance(c.value));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sdktest::ReadAll(path), before);
  }
  // The console form, like every other start-up error: one line.
  Outcome r = RunWaiter({"--new-log", "--json-log", path}, 60s, WithTolerance("soon"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(SplitLines(r.out).size(), 1u) << r.out;
  EXPECT_NE(r.out.find(R"(\"soon\")"), std::string::npos) << r.out;
  auto stats = sim_->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->requests, 0);
  EXPECT_EQ(sdktest::ReadAll(path), before);
}

}  // namespace
