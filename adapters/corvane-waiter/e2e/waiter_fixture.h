// The fixture of the waiter's end-to-end tests: the built corvane-waiter as a
// child process against the simulator on 127.0.0.1, a temporary folder for
// the state file, and helpers to compare output lines.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "tools/corvane-sim/sim_process.h"

extern char** environ;

namespace waiter_e2e {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

inline Strings SplitLines(const std::string& text) {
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

inline Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// How often `what` stands in `text`, without overlaps.
inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

inline void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// How the waiter is started. By default as a host starts it: standard input
// on /dev/null, standard output and standard error into pipes that are read
// to the end, every signal at its default action and none blocked (the test
// process itself ignores SIGPIPE and SIGXFSZ, which a child would inherit).
struct Spawn {
  bool close_stdout = false;                          // descriptor 1 closed at start
  bool close_stderr = false;                          // descriptor 2 closed at start
  bool stdout_reader_stops_after_first_line = false;  // like `| head -n 1`
  std::optional<uid_t> user;                          // run as this user and its group
  std::optional<rlim_t> file_size_limit;              // RLIMIT_FSIZE
  std::optional<rlim_t> address_space_limit;          // RLIMIT_AS
  const char* binary = CORVANE_WAITER_BINARY;         // or CORVANE_WAITER_SHORT_LIMITS_BINARY
  const char* launcher = nullptr;  // when set, runs `binary` through it: launcher binary args...
  Strings env;                     // changes to the inherited environment, see ChildEnvironment
};

// The environment of a child: the process's own, changed by `changes`. An
// entry "NAME=value" replaces or adds the variable, a bare "NAME" removes it.
inline Strings ChildEnvironment(const Strings& changes) {
  Strings all;
  const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (std::none_of(changes.begin(), changes.end(),
                     [&](const std::string& x) { return name(x) == name(entry); })) {
      all.push_back(entry);
    }
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) all.push_back(c);
  }
  return all;
}

// The waiter as a child process; its standard output and standard error are
// collected as they come, so a test can wait for a line before it acts.
class Waiter {
 public:
  explicit Waiter(const Strings& args, const Spawn& how = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> all;
    if (how.launcher != nullptr) all.push_back(how.launcher);
    all.push_back(how.binary);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Strings env = ChildEnvironment(how.env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* program = argv[0];
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd < 0 || dup2(null_fd, 0) < 0) _exit(126);
      if (null_fd != 0) close(null_fd);
      if (how.close_stdout ? close(1) != 0 : dup2(out[1], 1) < 0) _exit(126);
      if (how.close_stderr ? close(2) != 0 : dup2(err[1], 2) < 0) _exit(126);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (how.file_size_limit) {
        const rlimit lim{*how.file_size_limit, *how.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
      }
      if (how.address_space_limit) {
        const rlimit lim{*how.address_space_limit, *how.address_space_limit};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
      }
      if (how.user) {
        const gid_t group = *how.user;
        if (setgroups(1, &group) != 0 || setgid(group) != 0 || setuid(*how.user) != 0) _exit(126);
      }
      execve(program, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
      close(out[0]);
      close(err[0]);
      throw std::runtime_error("fork failed");
    }
    readers_.emplace_back([this, fd = out[0], first = how.stdout_reader_stops_after_first_line] {
      Drain(fd, out_, first);
    });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_, false); });
  }
  ~Waiter() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
    for (auto& t : readers_) t.join();
  }

  pid_t Pid() const { return pid_; }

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
  // Reads `fd` into `into` until its end, or only up to the first line feed
  // when `first_line_only` (the reading end is then closed, as a reader that
  // exits closes it).
  void Drain(int fd, std::string& into, bool first_line_only) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, first_line_only ? 1 : sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
      if (first_line_only && buf[0] == '\n') break;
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

// The end of a run stopped during its wait (after it exited): nothing on
// standard error, the interruption as the last line and no error line, and
// in the state file at `path` the test `done_id` saved as completed and
// `waiting_id` as not.
inline void ExpectStoppedAndSaved(Waiter& w, const std::string& path, const std::string& done_id,
                                  const std::string& waiting_id) {
  EXPECT_EQ(w.Err(), "");
  const Strings lines = SplitLines(w.Out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "the wait for tests was interrupted");
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("error")) << l;
  const std::string file = sdktest::ReadAll(path);
  EXPECT_NE(file.find("\"id\": \"" + done_id + "\",\n              \"completed\": true"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\"id\": \"" + waiting_id + "\",\n              \"completed\": false"),
            std::string::npos)
      << file;
}

struct Outcome {
  std::optional<int> code;
  std::string out, err;
};

inline Outcome RunWaiter(const Strings& args, std::chrono::milliseconds timeout = 60s,
                         const Spawn& how = {}) {
  Waiter w(args, how);
  Outcome r;
  r.code = w.Wait(timeout);
  r.out = w.Out();
  r.err = w.Err();
  return r;
}

inline constexpr const char* kToken = "e2e-token-5f1c";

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

  // A run that a stop request ends while one test has completed and the
  // other sleeps ten minutes after its first poll: only a sleep cut short by
  // the request ends the process in time.
  struct InterruptedRun {
    WaiterE2E* fixture;
    std::string path;  // the state file

    // Waits until the first test completed and the second was polled, sends
    // `signal`, and checks the run: exit code 1, the interruption as the last
    // line and no error, the completed test saved as completed.
    void ExpectInterruptedAndSaved(Waiter& w, int signal) const {
      ASSERT_TRUE(
          w.WaitForOutput(R"(test with assessment type "SAST" and id "done" completed successfully)"));
      ASSERT_TRUE(
          w.WaitForOutput(R"(state of test with assessment type "SAST" and id "slow" is "RUNNING")"));
      w.Signal(signal);
      EXPECT_EQ(w.Wait(std::chrono::seconds(20)), 1);
      EXPECT_EQ(fixture->Polls("slow"), 1);
      ExpectStoppedAndSaved(w, path, "done", "slow");
    }
  };
  // A run whose one test's poll gets its answer only after ten minutes: a
  // stop request must abandon the request under way.
  struct HangingRun {
    WaiterE2E* fixture;
    std::string path;  // the state file

    // Waits until the request has reached the simulator, sends `signal`, and
    // checks the run: exit code 1, the interruption logged, nothing saved as
    // completed.
    void ExpectRequestAbandoned(Waiter& w, int signal) const {
      ASSERT_TRUE(w.WaitForOutput(R"(Waiting for test with assessment type "SAST" and id "hang")"));
      for (int i = 0; i < 2000 && fixture->Polls("hang") < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(fixture->Polls("hang"), 1);
      w.Signal(signal);
      EXPECT_EQ(w.Wait(std::chrono::seconds(20)), 1);
      EXPECT_EQ(w.Out(),
                "Waiting for test with assessment type \"SAST\" and id \"hang\"\n"
                "the wait for tests was interrupted\n");
      EXPECT_NE(sdktest::ReadAll(path).find("\"completed\": false"), std::string::npos);
    }
  };
  HangingRun StartHangingRun() {
    StartSim(R"({"tests": {"hang": [{"state": "completed", "delayMs": 600000}]}})");
    return HangingRun{this, WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {"a": {"id": "hang", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})")};
  }

  InterruptedRun StartInterruptedRun() {
    StartSim(R"({"tests": {"done": [{"state": "completed"}], "slow": [{"state": "RUNNING"}]}})");
    return InterruptedRun{this, WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 600, "tests": {
          "a": {"id": "done", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "slow", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})")};
  }

  sdktest::TempDir dir_;
  std::unique_ptr<corvane_sim::SimProcess> sim_;
};

// The worked example: the simulator's scenarios, the state file, the lines
// the run logs (in any order) and the state file it writes back ("@URL@" and
// "@TOKEN@" stand for the simulator's address and token).
struct WorkedExample {
  static constexpr const char* kScenarios =
      R"({"tests": {"101": [{"state": "COMPLETED"}], "102": [{"state": "completed"}]}})";
  static constexpr const char* kState = R"({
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
})";
  static inline const Strings kLines = {
      R"(Waiting for test with assessment type "SAST" and id "101")",
      R"~(Waiting for test with assessment type "SCA(web)" and id "102")~",
      R"(The wait time for test with assessment type "SAST" and id "101" is configured to be 30 seconds)",
      R"(test with assessment type "SAST" and id "101" completed successfully)",
      R"~(test with assessment type "SCA(web)" and id "102" completed successfully)~"};
  static constexpr const char* kWritten = R"({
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
)";
};

}  // namespace waiter_e2e
