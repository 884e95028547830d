#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "goutils/sync/stopper.h"

namespace goutils::sync {
namespace {

using namespace std::chrono_literals;

TEST(StopperTest, StopCutsASleepShort) {
  Stopper s;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    s.Stop();
  });
  EXPECT_FALSE(s.SleepFor(10s));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(s.Stopped());
  EXPECT_FALSE(s.SleepFor(1s)) << "a stopped stopper never sleeps";
}

TEST(StopperTest, HugeDurationsSleepUntilStopped) {
  // Durations too large for the clock must not wrap into "already elapsed".
  struct Case {
    const char* name;
    std::function<bool(Stopper&)> sleep;
  };
  const std::vector<Case> cases = {
      {"seconds max", [](Stopper& s) { return s.SleepFor(std::chrono::seconds::max()); }},
      {"hours max", [](Stopper& s) { return s.SleepFor(std::chrono::hours::max()); }},
      {"a thousand years",
       [](Stopper& s) { return s.SleepFor(std::chrono::hours(24 * 365 * 1000)); }},
      {"floating seconds",
       [](Stopper& s) { return s.SleepFor(std::chrono::duration<double>(1e300)); }},
  };
  for (const auto& c : cases) {
    // A stop cannot be undone, so each case needs a fresh Stopper.
    Stopper s;
    std::thread t([&] {
      std::this_thread::sleep_for(30ms);
      s.Stop();
    });
    EXPECT_FALSE(c.sleep(s)) << c.name << ": only the stop may end this sleep";
    t.join();
  }
}

TEST(StopperTest, ZeroAndNegativeDurationsReturnAtOnce) {
  Stopper s;
  EXPECT_TRUE(s.SleepFor(0ms));
  EXPECT_TRUE(s.SleepFor(-5s));
  EXPECT_TRUE(s.SleepFor(std::chrono::seconds::min()));
  // NaN compares false with everything, so it fails the `total > 0` test and returns at once.
  EXPECT_TRUE(s.SleepFor(std::chrono::duration<double>(std::nan(""))));
  s.Stop();
  EXPECT_FALSE(s.SleepFor(0ms)) << "a stopped stopper reports the stop";
}

TEST(StopperTest, SleepRunsToTheEndWithoutStop) {
  Stopper s;
  EXPECT_TRUE(s.SleepFor(10ms));
}

}  // namespace
}  // namespace goutils::sync
