#include "adapter-sdk/sdk/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/log/capture.h"
#include "goutils/platform/platform.h"
#include "goutils/platform/testing/test_support.h"
#include "goutils/sync/stopper.h"

#ifndef _WIN32
#include <csignal>

#include <signal.h>
#include <unistd.h>
#endif

namespace sdk {
namespace {

using goutils::platform::testing::ChildRole;
using goutils::platform::testing::ProcessResult;
using goutils::platform::testing::RunThisTestInChild;

// A process whose exits are recorded (they return, unlike the real one).
struct RecordedExits {
  std::mutex mu;
  std::vector<int> codes;
  ProcessHooks hooks() {
    return ProcessHooks{[this](int code) {
                          std::lock_guard lock(mu);
                          codes.push_back(code);
                        },
                        [](std::string_view) { return goutils::errors::Status(); }};
  }
  std::vector<int> taken() {
    std::lock_guard lock(mu);
    return codes;
  }
};

TEST(Process, AStopEndsTheProcessBeforeTheRunAndCallsTheStopsDuringIt) {
  struct Case {
    const char* name;
    bool run_started;
    std::vector<int> exits;
    std::vector<std::string> errors;
    std::vector<std::string> stopsCalled;
  };
  const std::vector<Case> cases = {
      {"before the run", false, {1}, {"interrupted early"}, {}},
      {"during the run", true, {}, {}, {"transport", "watchers"}},
  };
  for (const auto& c : cases) {
    goutils::log::ScopedCapture capture;
    RecordedExits exits;
    Process process({"adapter", "state.json"}, exits.hooks());
    std::vector<std::string> called;
    process.OnStop([&] { called.push_back("transport"); });
    process.OnStop([&] { called.push_back("watchers"); });
    if (c.run_started) process.MarkRunStarted();
    process.HandleStop("interrupted early");
    EXPECT_EQ(exits.taken(), c.exits) << c.name;
    EXPECT_EQ(capture.Messages(goutils::log::kError), c.errors) << c.name;
    EXPECT_EQ(capture.Lines().size(), c.errors.size()) << c.name;
    EXPECT_EQ(called, c.stopsCalled) << c.name;
  }
}

TEST(Process, HoldsItsArgumentsAndPublishesThemForTheStateFilePath) {
  RecordedExits exits;
  Process process({"/bin/adapter", "--stage", "scan", "state.json"}, exits.hooks());
  const std::vector<std::string> want{"/bin/adapter", "--stage", "scan", "state.json"};
  EXPECT_EQ(process.Args(), want);
  EXPECT_EQ(goutils::platform::Args(), want);
  process.Exit(3);
  EXPECT_EQ(exits.taken(), std::vector<int>{3});
  goutils::platform::SetArgs({"test"});
}

// The logger set-up replaces the logger a stop logs through: a stop that
// comes meanwhile waits for it and then ends the process.
TEST(Process, AStopDuringTheLoggerSetUpWaitsForIt) {
  goutils::log::ScopedCapture capture;
  RecordedExits exits;
  Process process({"adapter"}, exits.hooks());
  std::thread stopper;
  std::atomic<bool> setUpDone{false};
  process.HoldingStops([&] {
    stopper = std::thread([&] { process.HandleStop("interrupted early"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(exits.taken().empty());  // the stop is held
    setUpDone = true;
  });
  stopper.join();
  EXPECT_TRUE(setUpDone);
  EXPECT_EQ(exits.taken(), std::vector<int>{1});
}

// A stop racing the start of the run either ends the process or stops the
// run, never both and never neither.
TEST(Process, AStopRacingTheRunStartIsHandledOnce) {
  goutils::log::ScopedCapture capture;
  for (int round = 0; round < 200; ++round) {
    RecordedExits exits;
    Process process({"adapter"}, exits.hooks());
    std::atomic<int> stops{0};
    process.OnStop([&] { ++stops; });
    std::thread stopper([&] { process.HandleStop("interrupted early"); });
    process.MarkRunStarted();
    stopper.join();
    const std::size_t ended = exits.taken().size();
    ASSERT_EQ(ended + static_cast<std::size_t>(stops.load()), 1u) << "round " << round;
  }
}

#ifndef _WIN32
// The real process: SIGTERM and SIGINT reach the process object through its
// signal thread. Each case runs in a child (the test binary again).
TEST(Process, StopSignalsGoThroughTheProcessObject) {
  const std::string role = ChildRole();
  if (role == "before-run") {
    Process process(0, nullptr, "interrupted early");
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::_Exit(8);  // the stop did not end the process
  }
  if (role == "during-run") {
    Process process(0, nullptr, "interrupted early");
    goutils::sync::Stopper stopped;
    process.OnStop([&] { stopped.Stop(); });
    process.MarkRunStarted();
    ::kill(::getpid(), SIGINT);
    std::_Exit(stopped.SleepFor(std::chrono::seconds(20)) ? 9 : 0);
  }
  if (role == "not-watched") {
    Process process(0, nullptr);
    ::kill(::getpid(), SIGTERM);  // the default action: killed
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::_Exit(8);
  }
  const ProcessResult before = RunThisTestInChild("before-run");
  EXPECT_EQ(before.exitCode, 1);
  EXPECT_TRUE(before.out.ends_with("interrupted early\n")) << before.out;
  const ProcessResult during = RunThisTestInChild("during-run");
  EXPECT_EQ(during.exitCode, 0);
  EXPECT_EQ(during.out, "");
  const ProcessResult unwatched = RunThisTestInChild("not-watched");
  EXPECT_EQ(unwatched.exitCode, -1);  // killed by the signal
}

// Making the process object prepares the process: a SIGPIPE no longer kills it.
TEST(Process, MakingItIgnoresSigpipe) {
  if (ChildRole() == "prepare") {
    ::signal(SIGPIPE, SIG_DFL);
    Process process(0, nullptr);
    ::raise(SIGPIPE);
    std::_Exit(0);
  }
  EXPECT_EQ(RunThisTestInChild("prepare").exitCode, 0);
}
#endif

}  // namespace
}  // namespace sdk
