// Tasks, their awaitables and the Loop executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/async/loop.h"
#include "goutils/async/task.h"

namespace goutils::async {
namespace {

using namespace std::chrono_literals;

Task<int> Value(int v) { co_return v; }
Task<int> Sum(int a, int b) { co_return co_await Value(a) + co_await Value(b); }
Task<int> Throws() {
  throw std::runtime_error("boom");
  co_return 0;
}
Task<std::string> Catches() {
  try {
    co_await Throws();
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not thrown";
}

// Runs `task` on a virtual-time loop on this thread and returns its value.
template <class T>
T RunOn(Loop& loop, Task<T> task) {
  std::optional<T> out;
  auto body = [](Task<T> t, std::optional<T>& o) -> Task<void> { o = co_await t; };
  Spawn(loop, body(std::move(task), out), [&loop](std::exception_ptr) { loop.Quit(); });
  loop.Run();
  return std::move(*out);
}

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  Loop loop(Loop::Time::kVirtual);
  EXPECT_EQ(RunOn(loop, Sum(2, 40)), 42);
  EXPECT_EQ(RunOn(loop, Catches()), "caught boom");
}

TEST(Task, AChainOfSynchronousCompletionsDoesNotGrowTheStack) {
  // A million tasks that end without suspending, awaited one after another:
  // none resumes its awaiter by a nested call.
  auto count = []() -> Task<long> {
    long total = 0;
    for (int i = 0; i < 1'000'000; ++i) total += co_await Value(1);
    co_return total;
  };
  Loop loop(Loop::Time::kVirtual);
  EXPECT_EQ(RunOn(loop, count()), 1'000'000);
}

TEST(Spawn, ReportsTheExceptionATaskEndedWith) {
  Loop loop(Loop::Time::kVirtual);
  std::string what;
  auto failing = []() -> Task<void> { co_await Throws(); };
  Spawn(loop, failing(), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
    loop.Quit();
  });
  loop.Run();
  EXPECT_EQ(what, "boom");
}

TEST(SleepOnVirtualTime, TimersFireInTimeOrderAndTheClockJumps) {
  Loop loop(Loop::Time::kVirtual);
  const Clock::time_point start = loop.Now();
  std::vector<std::pair<int, Clock::duration>> woke;
  int running = 3;
  auto sleeper = [&](int id, Clock::duration d) -> Task<void> {
    const bool reached = co_await SleepFor(loop, d);
    EXPECT_TRUE(reached);
    woke.emplace_back(id, loop.Now() - start);
  };
  const auto done = [&](std::exception_ptr) {
    if (--running == 0) loop.Quit();
  };
  Spawn(loop, sleeper(1, 3h), done);
  Spawn(loop, sleeper(2, 1s), done);
  Spawn(loop, sleeper(3, 1s), done);  // same time as 2: set later, fires later
  const auto wall = std::chrono::steady_clock::now();
  loop.Run();
  EXPECT_LT(std::chrono::steady_clock::now() - wall, 1s);
  ASSERT_EQ(woke.size(), 3u);
  EXPECT_EQ(woke[0], (std::pair<int, Clock::duration>{2, 1s}));
  EXPECT_EQ(woke[1], (std::pair<int, Clock::duration>{3, 1s}));
  EXPECT_EQ(woke[2], (std::pair<int, Clock::duration>{1, 3h}));
}

TEST(SleepOnRealTime, WaitsAtLeastTheTimeAskedFor) {
  Loop loop;
  Clock::duration slept{};
  auto sleeper = [&]() -> Task<void> {
    const auto before = loop.Now();
    EXPECT_TRUE(co_await SleepFor(loop, 50ms));
    slept = loop.Now() - before;
  };
  Spawn(loop, sleeper(), [&](std::exception_ptr) { loop.Quit(); });
  loop.Run();
  EXPECT_GE(slept, 50ms);
}

TEST(Stop, CutsEveryPendingSleepShortAndLaterOnesReturnAtOnce) {
  Loop loop;  // real time: the sleeps would take an hour
  std::atomic<int> cut{0};
  int running = 100;
  auto sleeper = [&]() -> Task<void> {
    if (!co_await SleepFor(loop, 1h)) ++cut;
    // After the stop a sleep does not suspend at all.
    if (!co_await SleepFor(loop, 1h)) ++cut;
  };
  for (int i = 0; i < 100; ++i) {
    Spawn(loop, sleeper(), [&](std::exception_ptr) {
      if (--running == 0) loop.Quit();
    });
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.Stop();
  });
  const auto wall = std::chrono::steady_clock::now();
  loop.Run();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - wall, 10s);
  EXPECT_EQ(cut.load(), 200);
  EXPECT_TRUE(loop.Stopped());
}

TEST(Loop, CallbacksPostedFromManyThreadsAllRunOnTheLoopThreadInPostOrderPerThread) {
  Loop loop;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<int> last(kThreads, -1);
  std::atomic<int> out_of_order{0}, elsewhere{0};
  int remaining = kThreads * kEach;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.Post([&, t, i] {
          if (!loop.RunningHere()) ++elsewhere;
          if (i != last[t] + 1) ++out_of_order;
          last[t] = i;
          if (--remaining == 0) loop.Quit();
        });
      }
    });
  }
  loop.Run();
  for (auto& p : posters) p.join();
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(loop.Ran(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_FALSE(loop.RunningHere());
}

// A poster on another thread that outlives the loops it posts to: each loop
// is destroyed as soon as the callback that quits it has run, while the
// poster may still be returning from its Post.
TEST(Loop, MayBeDestroyedOnceTheCallbackThatQuitsItHasRun) {
  std::mutex mu;
  std::condition_variable cv;
  Loop* target = nullptr;  // guarded by mu
  bool done = false;       // guarded by mu
  std::thread poster([&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return target != nullptr || done; });
      if (done) return;
      Loop* loop = std::exchange(target, nullptr);
      lock.unlock();
      loop->Post([loop] { loop->Quit(); });
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Loop loop;
    {
      std::lock_guard lock(mu);
      target = &loop;
    }
    cv.notify_all();
    loop.Run();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  poster.join();
}

TEST(Resume, ContinuesOnTheExecutorsThread) {
  Loop loop;
  std::thread runner([&] { loop.Run(); });
  std::atomic<bool> onLoop{false};
  std::atomic<bool> finished{false};
  auto hop = [&]() -> Task<void> {
    co_await Resume{loop};
    onLoop = loop.RunningHere();
  };
  // Started here, on a loop of this thread's own, then continued on `loop`.
  Loop here(Loop::Time::kVirtual);
  Spawn(here, hop(), [&](std::exception_ptr) {
    finished = true;
    loop.Quit();
  });
  here.Post([&] { here.Quit(); });
  here.Run();
  runner.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(onLoop.load());
}

}  // namespace
}  // namespace goutils::async
