// The coroutine semaphore: its cap, its order and hand-overs from other threads.
#include "goutils/async/semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "goutils/async/loop.h"
#include "goutils/async/task.h"

namespace goutils::async {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, NeverMoreHoldersThanPermitsAndWaitersEnterInTheOrderTheyCame) {
  struct Case {
    std::size_t permits;
    int tasks;
  };
  // The cases cover a single permit, a last round that is not full (20 tasks on 3 permits), as
  // many tasks as permits, and more permits than tasks.
  for (const Case c : {Case{1, 5}, Case{3, 20}, Case{8, 8}, Case{4, 1}}) {
    SCOPED_TRACE(c.permits);
    Loop loop(Loop::Time::kVirtual);
    Semaphore sem(loop, c.permits);
    const Clock::time_point start = loop.Now();
    // Plain ints are enough: the tasks and their done callbacks all run on this thread, inside
    // loop.Run.
    int holders = 0, most = 0, running = c.tasks;
    std::vector<int> entered;
    auto user = [&](int id) -> Task<void> {
      Semaphore::Permit permit = co_await sem.Acquire();
      entered.push_back(id);
      most = std::max(most, ++holders);
      // Sleeping with the permit held makes the holders overlap and the rest queue. Without it
      // each task would end before the next began, and most would stay at 1.
      EXPECT_TRUE(co_await SleepFor(loop, 1s));
      --holders;
    };
    for (int i = 0; i < c.tasks; ++i) {
      Spawn(loop, user(i), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        if (--running == 0) loop.Quit();
      });
    }
    loop.Run();
    EXPECT_EQ(most, std::min<int>(c.tasks, static_cast<int>(c.permits)));
    std::vector<int> inOrder(c.tasks);
    for (int i = 0; i < c.tasks; ++i) inOrder[i] = i;
    EXPECT_EQ(entered, inOrder);
    // Rounds of `permits` holders, one second each.
    const auto rounds = (c.tasks + static_cast<int>(c.permits) - 1) / static_cast<int>(c.permits);
    // For 20 tasks on 3 permits this is (20 + 3 - 1) / 3 = 7 rounds. Virtual time makes the
    // comparison exact.
    EXPECT_EQ(loop.Now() - start, std::chrono::seconds(rounds));
    EXPECT_EQ(sem.Available(), c.permits) << "every permit came back";
  }
}

TEST(Semaphore, PermitsReleasedOnAnotherThreadResumeWaitersOnTheExecutor) {
  Loop loop;
  Semaphore sem(loop, 0);
  constexpr int kWaiters = 50;
  std::atomic<int> resumed{0}, elsewhere{0};
  std::atomic<int> running{kWaiters};
  auto waiter = [&]() -> Task<void> {
    Semaphore::Permit permit = co_await sem.Acquire();
    if (!loop.RunningHere()) ++elsewhere;
    ++resumed;
    // The move assignment releases the held permit, which posts the next waiter to the loop.
    permit = Semaphore::Permit();  // handed back early: the next release is not needed for it
  };
  for (int i = 0; i < kWaiters; ++i) {
    Spawn(loop, waiter(), [&](std::exception_ptr) {
      if (--running == 0) loop.Quit();
    });
  }
  std::thread runner([&] { loop.Run(); });
  // One permit from this thread: each holder returns it, which lets the next in.
  while (loop.Ran() < static_cast<std::uint64_t>(kWaiters)) std::this_thread::sleep_for(1ms);
  // Each waiter's first callback has now run up to its suspension in Acquire, so all 50 are queued
  // and the one permit below has to pass through every one of them.
  EXPECT_EQ(resumed.load(), 0) << "no permit, nobody enters";
  sem.Release();
  runner.join();
  EXPECT_EQ(resumed.load(), kWaiters);
  EXPECT_EQ(elsewhere.load(), 0);
  // The last holder found no waiter to hand its permit to, so it went back to the free count.
  EXPECT_EQ(sem.Available(), 1u);
}

TEST(Semaphore, APermitIsReturnedExactlyOnce) {
  Loop loop(Loop::Time::kVirtual);
  Semaphore sem(loop, 2);
  auto body = [&]() -> Task<void> {
    Semaphore::Permit a = co_await sem.Acquire();
    EXPECT_EQ(sem.Available(), 1u);
    Semaphore::Permit b = std::move(a);
    a.Reset();  // moved from: holds nothing
    EXPECT_EQ(sem.Available(), 1u);
    b.Reset();
    // The first Reset cleared the owner, so this one does nothing; a second release would bring
    // the count to 3.
    b.Reset();
    EXPECT_EQ(sem.Available(), 2u);
  };
  Spawn(loop, body(), [&](std::exception_ptr) { loop.Quit(); });
  loop.Run();
  EXPECT_EQ(sem.Available(), 2u);
}

}  // namespace
}  // namespace goutils::async
