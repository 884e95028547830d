// The watcher thread: runs its body on a stack of the size asked for, joins,
// and reports a stack it cannot have instead of running the body.
#include "adapters/corvane-waiter/thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace corvane_waiter {
namespace {

// Touches `bytes` of stack in 4 KiB frames; returns a value so it is not optimised away.
int useStack(std::size_t bytes) {
  volatile char frame[4096];
  std::memset(const_cast<char*>(frame), 1, sizeof frame);
  if (bytes <= sizeof frame) return frame[0];
  return frame[100] + useStack(bytes - sizeof frame);
}

TEST(ThreadTest, RunsTheBodyOnItsOwnStackAndJoins) {
  std::atomic<int> ran{0};
  auto t = Thread::Start([&] { ran = useStack(std::size_t{6} << 20) > 0 ? 1 : 2; }, std::size_t{8} << 20);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_TRUE(t->Joinable());
  t->Join();
  EXPECT_FALSE(t->Joinable());
  EXPECT_EQ(ran.load(), 1) << "6 MiB of stack fit in an 8 MiB reserve";
}

TEST(ThreadTest, MovedThreadsAreJoinedOnceByTheirLastOwner) {
  std::atomic<int> count{0};
  std::vector<Thread> threads;
  for (int i = 0; i < 50; ++i) {
    auto t = Thread::Start([&] { count.fetch_add(1); }, std::size_t{2} << 20);
    ASSERT_TRUE(t.has_value());
    threads.push_back(std::move(*t));
  }
  Thread moved = std::move(threads.front());
  EXPECT_FALSE(threads.front().Joinable());
  threads.clear();  // joins the others
  moved.Join();
  EXPECT_EQ(count.load(), 50);
}

TEST(ThreadTest, AStackThatCannotBeHadIsAnErrorAndTheBodyNeverRuns) {
  bool ran = false;
  auto t = Thread::Start([&] { ran = true; }, ~std::size_t{0} / 2);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), std::string("map thread stack: ") + std::strerror(ENOMEM));
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, PreparingForManyWaitingThreadsGrowsTheKernelsWaitTable) {
  // The process-private futex table of Linux 6.16 and later.
  constexpr int kFutexHash = 78, kGetSlots = 2;
  const int before = prctl(kFutexHash, kGetSlots, 0, 0, 0);
  if (before <= 0) GTEST_SKIP() << "this kernel keeps no per-process table of waiting threads";
  prepareForWaitingThreads(10000);
  EXPECT_GE(prctl(kFutexHash, kGetSlots, 0, 0, 0), 20000);
  // A smaller need never shrinks it.
  prepareForWaitingThreads(10);
  EXPECT_GE(prctl(kFutexHash, kGetSlots, 0, 0, 0), 20000);
  // Threads still start and wait as before.
  std::atomic<int> ran{0};
  auto t = Thread::Start([&] { ran = 1; }, std::size_t{1} << 20);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  t->Join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace corvane_waiter
