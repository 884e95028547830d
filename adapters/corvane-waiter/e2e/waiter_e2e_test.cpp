// The built corvane-waiter as a process against the simulator on 127.0.0.1:
// exit code, standard output, standard error and the written-back state file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/text_match.h"
#include "tools/corvane-sim/sim_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

Strings SplitLines(const std::string& text) {
  Strings lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The waiter as a child process; its standard output and standard error are
// collected as they come, so a test can wait for a line before it acts.
class Waiter {
 public:
  explicit Waiter(const Strings& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> all = {CORVANE_WAITER_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, CORVANE_WAITER_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }
  ~Waiter() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
    for (auto& t : readers_) t.join();
  }

  // Waits until standard output holds `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit code, or nullopt when the process did not end in time (it is
  // then killed) or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exited_ = true;
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    exited_ = true;
    for (auto& t : readers_) t.join();
    readers_.clear();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
  }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

struct Outcome {
  std::optional<int> code;
  std::string out, err;
};

Outcome RunWaiter(const Strings& args, std::chrono::milliseconds timeout = 60s) {
  Waiter w(args);
  Outcome r;
  r.code = w.Wait(timeout);
  r.out = w.Out();
  r.err = w.Err();
  return r;
}

constexpr const char* kToken = "e2e-token-5f1c";

class WaiterE2E : public ::testing::Test {
 protected:
  // Starts the simulator with `scenarios` and the token requirement.
  void StartSim(const std::string& scenarios) {
    corvane_sim::SimOptions opts;
    opts.scenarios = scenarios;
    opts.token_file = kToken;
    auto sim = corvane_sim::SimProcess::Start(opts);
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim);
  }

  // Writes a state file whose text has @URL@ and @TOKEN@ filled in.
  std::string WriteState(std::string text) {
    ReplaceAll(text, "@URL@", sim_ ? sim_->BaseUrl() : "http://127.0.0.1:9");
    ReplaceAll(text, "@TOKEN@", kToken);
    return dir_.Write("state.json", text);
  }
  std::string Expected(std::string text) const {
    ReplaceAll(text, "@URL@", sim_ ? sim_->BaseUrl() : "http://127.0.0.1:9");
    ReplaceAll(text, "@TOKEN@", kToken);
    return text;
  }

  std::int64_t Polls(const std::string& id) {
    auto stats = sim_->Stats();
    EXPECT_TRUE(stats.has_value());
    if (!stats) return -1;
    auto it = stats->requests_by_id.find(id);
    return it == stats->requests_by_id.end() ? 0 : it->second;
  }

  sdktest::TempDir dir_;
  std::unique_ptr<corvane_sim::SimProcess> sim_;
};

TEST_F(WaiterE2E, WorkedExampleWritesTheStateBackByteForByte) {
  StartSim(R"({"tests": {"101": [{"state": "COMPLETED"}], "102": [{"state": "completed"}]}})");
  const std::string path = WriteState(R"({
  "data": {
    "corvane": {
      "assessment": {"mode": "SOURCE_UPLOAD"},
      "test": {
        "SAST": {"pollTime": 30, "tests": {"t1": {"id": "101"}}},
        "sca": {"tests": {"web": {"id": "102", "completed": false}}}
      },
      "serverUrl": "@URL@",
      "accessToken": "@TOKEN@"
    },
    "project": {"source": {"uploadSuccessful": true}}
  }
})");
  Outcome r = RunWaiter({"--stage", "wait", path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sorted(SplitLines(r.out)),
            Sorted({R"(Waiting for test with assessment type "SAST" and id "101")",
                    R"~(Waiting for test with assessment type "SCA(web)" and id "102")~",
                    R"(The wait time for test with assessment type "SAST" and id "101" is configured to be 30 seconds)",
                    R"(test with assessment type "SAST" and id "101" completed successfully)",
                    R"~(test with assessment type "SCA(web)" and id "102" completed successfully)~"}));
  EXPECT_EQ(sdktest::ReadAll(path), Expected(R"({
  "data": {
    "corvane": {
      "assessment": {
        "mode": "SOURCE_UPLOAD"
      },
      "test": {
        "sast": {
          "tests": {
            "t1": {
              "id": "101",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": false
              }
            }
          },
          "pollTime": 30
        },
        "sca": {
          "tests": {
            "web": {
              "id": "102",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": false
              }
            }
          }
        }
      },
      "serverUrl": "@URL@",
      "accessToken": "@TOKEN@"
    },
    "project": {
      "source": {
        "uploadSuccessful": true
      }
    }
  }
}
)"));
  EXPECT_EQ(Polls("101"), 1);
  EXPECT_EQ(Polls("102"), 1);
}

TEST_F(WaiterE2E, NoTestsIsAnErrorLineAndExitCodeZero) {
  for (const char* data : {R"({"data": {}})", R"({"data": {"corvane": {"test": null}}})",
                           R"({"data": {"corvane": {"test": {}}}, "stages": ["a"]})"}) {
    SCOPED_TRACE(data);
    const std::string path = WriteState(data);
    Outcome r = RunWaiter({path});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "did not find any test, exiting now...\n");
    EXPECT_EQ(r.err, "");
    const std::string stages = std::string(data).find("stages") != std::string::npos
                                   ? ",\n  \"stages\": [\n    \"a\"\n  ]"
                                   : "";
    EXPECT_EQ(sdktest::ReadAll(path), R"({
  "data": {
    "corvane": {
      "assessment": {}
    },
    "project": {
      "source": {
        "uploadSuccessful": false
      }
    }
  })" + stages + "\n}\n");
  }
}

TEST_F(WaiterE2E, SastAndScaSideBySideWithLabelsAndLowerCasedKeys) {
  StartSim(R"({"tests": {"*": [{"state": "RUNNING"}, {"state": "Completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {
        "SAST": {"pollTime": 1, "tests": {"Main": {"id": "s1", "artifacts": {"uploadSuccessful": true}}}},
        "Sca": {"pollTime": 1, "tests": {"web": {"id": "c1", "artifacts": {"uploadSuccessful": true}},
                                         "API": {"id": "c2", "artifacts": {"uploadSuccessful": true}}}}
      },
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  Strings expected;
  for (auto [label, id] : {std::pair{"SAST", "s1"}, std::pair{"SCA(web)", "c1"}, std::pair{"SCA(API)", "c2"}}) {
    const std::string l = label, i = id;
    expected.push_back("Waiting for test with assessment type \"" + l + "\" and id \"" + i + "\"");
    expected.push_back("The wait time for test with assessment type \"" + l + "\" and id \"" + i +
                       "\" is configured to be 1 seconds");
    expected.push_back("Polling Test Manager: state of test with assessment type \"" + l + "\" and id \"" + i +
                       "\" is \"RUNNING\"");
    expected.push_back("test with assessment type \"" + l + "\" and id \"" + i + "\" completed successfully");
  }
  EXPECT_EQ(Sorted(SplitLines(r.out)), Sorted(expected));
  const std::string file = sdktest::ReadAll(path);
  EXPECT_NE(file.find("\"sast\": {"), std::string::npos);
  EXPECT_NE(file.find("\"sca\": {"), std::string::npos);
  EXPECT_EQ(file.find("\"SAST\""), std::string::npos);
  EXPECT_EQ(file.find("\"Sca\""), std::string::npos);
  EXPECT_NE(file.find("\"API\": {"), std::string::npos) << "test keys keep their case";
}

TEST_F(WaiterE2E, TwoOfThreeFailAndEveryErrorIsLoggedAfterTheThirdEnded) {
  StartSim(R"({"tests": {
      "1": [{"state": "RUNNING"}, {"state": "CANCELLED"}],
      "3": [{"state": "QUEUED"}, {"state": "RUNNING", "polls": 2}, {"state": "completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 1, "tests": {
          "a": {"id": "1", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "2", "artifacts": {"uploadSuccessful": false}},
          "c": {"id": "3", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const Strings lines = SplitLines(r.out);
  const std::string cancelled =
      R"(error while waiting for test with assessment type "SAST" and id "1": the test is cancelled)";
  const std::string gate =
      R"(error while waiting for test with assessment type "SAST" and id "2": the artifact uploaded was found unsuccessful)";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), cancelled), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), gate), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"(test with assessment type "SAST" and id "3" completed successfully)")
      << "the errors come as they arrive; the process ends only after the slow test";
  EXPECT_EQ(Polls("2"), 0);
  EXPECT_EQ(Polls("3"), 4);
  const std::string file = sdktest::ReadAll(path);
  EXPECT_NE(file.find(R"("id": "3",
              "completed": true)"),
            std::string::npos);
  EXPECT_NE(file.find(R"("id": "1",
              "completed": false)"),
            std::string::npos);
}

TEST_F(WaiterE2E, FailedRequestsCarryTheServiceDetailAndClientErrors) {
  StartSim(R"({"tests": {
      "404": [{"kind": "problem", "status": 404, "detail": "no test with this id"}],
      "500": [{"kind": "problem", "status": 500, "detail": ""}],
      "empty": [{"kind": "empty"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {
          "a": {"id": "404", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "500", "artifacts": {"uploadSuccessful": true}},
          "c": {"id": "empty", "artifacts": {"uploadSuccessful": true}},
          "d": null}}, "sca": null},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  Strings errors;
  for (const auto& l : SplitLines(r.out)) {
    if (l.starts_with("error")) errors.push_back(l);
  }
  EXPECT_EQ(Sorted(errors),
            Sorted({R"(error while waiting for test with assessment type "SAST" and id "404": error while fetching test state: test manager service: received unexpected response status code '404 Not Found' from test manager service: no test with this id)",
                    R"(error while waiting for test with assessment type "SAST" and id "500": error while fetching test state: test manager service: received unexpected response status code '500 Internal Server Error' from test manager service)",
                    R"(error while waiting for test with assessment type "SAST" and id "empty": received empty test items)",
                    R"(error while waiting for tests with assessment type "SAST": the test record "d" is null)",
                    R"(error while waiting for tests with assessment type "SCA": the test data is null)"}));
  const std::string file = sdktest::ReadAll(path);
  EXPECT_NE(file.find("\"d\": null"), std::string::npos) << "a null record is kept";
  EXPECT_NE(file.find("\"sca\": null"), std::string::npos) << "a null type is kept";
}

TEST_F(WaiterE2E, AnUnparsableServiceUrlFailsBeforeAnyRequest) {
  StartSim(R"({"tests": {"*": [{"state": "completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {"a": {"id": "1", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "http://127.0.0.1:%zz/", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const std::string prefix =
      R"(error while waiting for test with assessment type "SAST" and id "1": error while creating http client: Provided base URL http://127.0.0.1:%zz/ is not valid: )";
  EXPECT_NE(r.out.find("\n" + prefix), std::string::npos) << r.out;
  auto stats = sim_->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->requests_by_id.count("1"), 0u);
}

TEST_F(WaiterE2E, PollTimeOneSpacesThePollsOneSecondApart) {
  StartSim(R"({"tests": {"77": [{"state": "RUNNING", "polls": 3}, {"state": "completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sca": {"pollTime": 1, "tests": {"w": {"id": "77", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 0);
  auto times = sim_->RequestTimes("77");
  ASSERT_TRUE(times.has_value());
  ASSERT_EQ(times->size(), 4u);
  for (std::size_t i = 1; i < times->size(); ++i) {
    const std::int64_t gap = (*times)[i] - (*times)[i - 1];
    EXPECT_GE(gap, 990) << "poll " << i;
    EXPECT_LT(gap, 5000) << "poll " << i << ": the default of 10 s would show here";
  }
}

TEST_F(WaiterE2E, InterruptionSavesWhatCompletedAndExitsOne) {
  StartSim(R"({"tests": {"done": [{"state": "completed"}], "slow": [{"state": "RUNNING"}]}})");
  // The slow test sleeps ten minutes after its first poll: only a sleep cut
  // short by the signal ends the process in time.
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 600, "tests": {
          "a": {"id": "done", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "slow", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Waiter w({path});
  ASSERT_TRUE(w.WaitForOutput(R"(test with assessment type "SAST" and id "done" completed successfully)"));
  ASSERT_TRUE(w.WaitForOutput(R"(state of test with assessment type "SAST" and id "slow" is "RUNNING")"));
  w.Signal(SIGTERM);
  EXPECT_EQ(w.Wait(20s), 1);
  EXPECT_EQ(Polls("slow"), 1);
  EXPECT_EQ(w.Err(), "");
  const Strings lines = SplitLines(w.Out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "the wait for tests was interrupted");
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("error")) << l;
  const std::string file = sdktest::ReadAll(path);
  EXPECT_NE(file.find(R"("id": "done",
              "completed": true)"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("id": "slow",
              "completed": false)"),
            std::string::npos)
      << file;
}

TEST_F(WaiterE2E, InterruptionAbandonsARequestUnderWay) {
  StartSim(R"({"tests": {"hang": [{"state": "completed", "delayMs": 600000}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {"a": {"id": "hang", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Waiter w({path});
  ASSERT_TRUE(w.WaitForOutput(R"(Waiting for test with assessment type "SAST" and id "hang")"));
  // Wait until the request has reached the simulator.
  for (int i = 0; i < 2000 && Polls("hang") < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Polls("hang"), 1);
  w.Signal(SIGINT);
  EXPECT_EQ(w.Wait(20s), 1);
  EXPECT_EQ(w.Out(), "Waiting for test with assessment type \"SAST\" and id \"hang\"\n"
                     "the wait for tests was interrupted\n");
  EXPECT_NE(sdktest::ReadAll(path).find("\"completed\": false"), std::string::npos);
}

TEST_F(WaiterE2E, ModelOptionReportsTheUntaggedServerUrl) {
  const std::string message = "add resource 'corvane.serverUrl' to model error: should have state tag\n";
  {
    SCOPED_TRACE("no state file");
    Outcome r = RunWaiter({"--model"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, message);
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("state file that does not exist");
    Outcome r = RunWaiter({"--model", dir_.Path("missing.json")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, message);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing.json")));
  }
  {
    SCOPED_TRACE("host asks for console lines");
    const std::string state = R"({"data": {"orvend": {"log": {"newlog": true}}}})";
    const std::string path = WriteState(state);
    Outcome r = RunWaiter({"-model", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sdktest::Matches(r.out, "{time} [Corvane Waiter] ERROR: " + message)) << r.out;
    EXPECT_EQ(sdktest::ReadAll(path), state) << "the model option never writes the state file";
  }
}

}  // namespace
