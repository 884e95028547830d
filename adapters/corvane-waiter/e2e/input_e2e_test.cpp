// The built corvane-waiter as a process against the simulator on 127.0.0.1,
// fed state files and answers that used to lose tests, waste memory or leak
// into the log: exit code, output in every log form, the written-back file and
// the peak memory of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/testdata/process.h"
#include "adapters/corvane-waiter/e2e/waiter_fixture.h"

namespace {

using waiter_e2e::Count;
using waiter_e2e::kToken;
using waiter_e2e::Strings;

Strings Lines(const std::string& text) { return waiter_e2e::Sorted(waiter_e2e::SplitLines(text)); }

// The three log forms: plain messages, console lines, JSON lines.
const std::vector<Strings> kLogForms = {{}, {"--new-log"}, {"--new-log", "--json-log"}};

class InputE2E : public waiter_e2e::WaiterE2E {
 protected:
  // The state file's `corvane` member: `test` and the service's URL and token.
  std::string WriteState(const std::string& test, const std::string& serverUrl = "") {
    const std::string url = serverUrl.empty() ? sim_->BaseUrl() : serverUrl;
    return dir_.Write("state.json", R"({"data": {"corvane": {"test": )" + test +
                                        R"(, "serverUrl": ")" + url + R"(", "accessToken": ")" +
                                        kToken + R"("}}})");
  }

  sdktest::ProcessResult Run(const std::string& path, Strings options = {}) {
    Strings argv = {CORVANE_WAITER_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    auto r = sdktest::RunProcess(argv);
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // How often the simulator was polled for `id`.
  std::size_t Polls(const std::string& id) {
    auto times = sim_->RequestTimes(id);
    EXPECT_TRUE(times.has_value());
    return times ? times->size() : 0;
  }
};

TEST_F(InputE2E, PeakMemoryGrowsWithTheTestsNotWithTheAssessmentTypes) {
  // Every watcher is alive across one poll interval, so all of them hold
  // whatever they were handed at the same time. The simulator counts polls
  // per id across runs: each run has ids of its own.
  StartSim(R"({"tests": {"*": [{"state": "RUNNING"}, {"state": "completed"}]}})");
  constexpr int kTests = 2000;
  long peak[2] = {0, 0};
  for (int withTypes : {0, 1}) {
    std::string test = R"({"sast": {"pollTime": 1, "tests": {)";
    for (int i = 0; i < kTests; ++i) {
      if (i) test += ",";
      test += "\"t" + std::to_string(i) + "\":{\"id\":\"" + std::to_string(withTypes) + "-" +
              std::to_string(i) + "\",\"artifacts\":{\"uploadSuccessful\":true}}";
    }
    test += "}}";
    for (int i = 0; withTypes && i < kTests; ++i) test += ",\"other" + std::to_string(i) + "\": {}";
    const std::string path = WriteState(test + "}");
    auto r = Run(path);
    ASSERT_EQ(r.exitCode, 0) << r.out.substr(0, 2000);
    EXPECT_EQ(Count(sdktest::ReadAll(path), "\"completed\": true"),
              static_cast<std::size_t>(kTests));
    peak[withTypes] = r.maxRssKiB;
  }
  std::printf(
      "peak RSS, %d tests: %.1f MiB under one assessment type, %.1f MiB beside %d more types\n",
      kTests, static_cast<double>(peak[0]) / 1024, static_cast<double>(peak[1]) / 1024, kTests);
  // The 2,000 empty records themselves take well under 1 MiB; a copy of the
  // assessment-type map per watcher costs about 360 MiB here in a release
  // build. The allowance covers the noise of sanitizer builds, whose peak
  // varies by tens of MiB from run to run under load.
  const long allowance = 64 * 1024 + peak[0] / 4;
  EXPECT_LT(peak[1] - peak[0], allowance) << "KiB more for the empty assessment types";
}

TEST_F(InputE2E, TypesDifferingOnlyInCaseAreMergedAndNoTestIsDropped) {
  // U1 is polled twice, one second apart: its own type's pollTime. The
  // lower-case type has none, so its tests complete at the first poll.
  StartSim(
      R"({"tests": {"U1": [{"state": "RUNNING"}, {"state": "completed"}], "*": [{"state": "completed"}]}})");
  const std::string path = WriteState(R"({
      "SAST": {"pollTime": 1, "tests": {"u": {"id": "U1", "artifacts": {"uploadSuccessful": true}},
                                        "both": {"id": "B-upper", "artifacts": {"uploadSuccessful": true}}}},
      "sast": {"tests": {"l": {"id": "L1", "artifacts": {"uploadSuccessful": true}},
                         "both": {"id": "B-lower", "artifacts": {"uploadSuccessful": true}}}}})");
  auto r = Run(path);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), Lines(R"(Waiting for test with assessment type "SAST" and id "U1"
Waiting for test with assessment type "SAST" and id "L1"
Waiting for test with assessment type "SAST" and id "B-lower"
error while waiting for test with assessment type "SAST" and id "B-upper": the test key "both" is listed under both "sast" and "SAST", assessment types that differ only in case; only the record under "sast" is kept
The wait time for test with assessment type "SAST" and id "U1" is configured to be 1 seconds
Polling Test Manager: state of test with assessment type "SAST" and id "U1" is "RUNNING"
test with assessment type "SAST" and id "U1" completed successfully
test with assessment type "SAST" and id "L1" completed successfully
test with assessment type "SAST" and id "B-lower" completed successfully
)"));
  EXPECT_EQ(Polls("U1"), 2u);
  EXPECT_EQ(Polls("B-upper"), 0u);
  EXPECT_EQ(sdktest::ReadAll(path), R"({
  "data": {
    "corvane": {
      "assessment": {},
      "test": {
        "sast": {
          "tests": {
            "both": {
              "id": "B-lower",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": true
              }
            },
            "l": {
              "id": "L1",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": true
              }
            },
            "u": {
              "id": "U1",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": true
              }
            }
          },
          "pollTime": 1
        }
      },
      "serverUrl": ")" + sim_->BaseUrl() +
                                        R"(",
      "accessToken": ")" + kToken + R"("
    },
    "project": {
      "source": {
        "uploadSuccessful": false
      }
    }
  }
}
)");
}

TEST_F(InputE2E, ATestWithoutAnIdFailsWithoutARequestAndKeepsItsRecord) {
  StartSim(R"({"tests": {"*": [{"state": "completed"}]}})");
  const std::string path = WriteState(R"({"sast": {"tests": {
      "a": {"id": "", "completed": true, "artifacts": {"uploadSuccessful": true}},
      "b": {"id": "7", "artifacts": {"uploadSuccessful": true}}}}})");
  auto r = Run(path);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), Lines(R"(Waiting for test with assessment type "SAST" and id ""
Waiting for test with assessment type "SAST" and id "7"
error while waiting for test with assessment type "SAST" and id "": the test has no id
test with assessment type "SAST" and id "7" completed successfully
)"));
  auto stats = sim_->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->requests, 1) << "only the test with an id was asked for";
  const std::string file = sdktest::ReadAll(path);
  EXPECT_NE(file.find(R"("a": {
              "completed": true,
              "artifacts": {
                "uploadSuccessful": true
              }
            },)"),
            std::string::npos)
      << file;
}

TEST_F(InputE2E, ServerTextIsEscapedInEveryLogForm) {
  // A detail that would end the line, forge another one and clear the screen.
  StartSim(R"({"tests": {"9": [{"kind": "problem", "status": 404,
      "detail": "gone\nERROR: forged line\r\u001b[2J\u009b1m\u0007"}]}})");
  const std::string path = WriteState(
      R"({"sast": {"tests": {"k": {"id": "9", "artifacts": {"uploadSuccessful": true}}}}})");
  const std::string original = sdktest::ReadAll(path);
  for (const Strings& form : kLogForms) {
    SCOPED_TRACE(form.empty() ? "plain" : form.back());
    dir_.Write("state.json", original);
    auto r = Run(path, form);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Count(r.out, "\n"), 2u) << "the waiting line and the error line, nothing forged:\n"
                                      << r.out;
    for (const std::string raw : {"\x1b", "\r", "\a", "\xC2\x9B"}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << "a raw control character reached the output";
    }
    if (form.size() < 2) {
      EXPECT_NE(
          r.out.find(R"(from test manager service: gone\nERROR: forged line\r\x1b[2J\u009b1m\a)"),
          std::string::npos)
          << r.out;
    }
  }
}

TEST_F(InputE2E, PasswordsInMalformedServiceUrlsNeverReachTheOutput) {
  // Connections to port 1 are refused at once; no name is looked up.
  const Strings urls = {
      "http:/user:SECRETpw1@127.0.0.1:1/",         // one slash missing
      "http//user:SECRETpw1@127.0.0.1:1/",         // the colon missing
      "http:user:SECRETpw1@127.0.0.1:1/",          // no slashes
      "http:\\\\\\\\user:SECRETpw1@127.0.0.1:1/",  // backslashes (JSON-escaped)
      "http:///user:SECRETpw1@127.0.0.1:1/",       // one slash too many
      "http://user:SECRET@pw1@127.0.0.1:1/",       // an '@' in the password
      "http://user:SECRET%41pw1@127.0.0.1:1/",     // a percent escape
      "http://user:SECRET%zzpw1@127.0.0.1:1/",     // a bad percent escape
      "http://user:SECRET pw1@127.0.0.1:1/",       // a space
      "http:/user:SECRET/pw1@127.0.0.1:1/",        // a slash in the password
      "http://user:SECRETpw1@127.0.0.1:1/",        // well formed
  };
  for (const std::string& url : urls) {
    const std::string path = dir_.Write(
        "state.json",
        R"({"data": {"corvane": {"serverUrl": ")" + url +
            R"(", "test": {"sast": {"tests": {"k": {"id": "1", "artifacts": {"uploadSuccessful": true}}}}}}}})");
    const std::string original = sdktest::ReadAll(path);
    for (const Strings& form : kLogForms) {
      SCOPED_TRACE(url + (form.empty() ? " plain" : " " + form.back()));
      dir_.Write("state.json", original);
      auto r = Run(path, form);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.out.find("error while waiting for test"), std::string::npos) << r.out;
      for (const std::string piece : {"SECRET", "pw1"}) {
        EXPECT_EQ(r.out.find(piece), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(piece), std::string::npos) << r.err;
      }
    }
  }
}

}  // namespace
