// The per-thread cache of coroutine frames.
#include "goutils/async/frame_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "goutils/async/loop.h"
#include "goutils/async/task.h"

namespace goutils::async {
namespace {

using detail::AllocateFrame;
using detail::FreeFrame;

#if !defined(__SANITIZE_ADDRESS__)

TEST(FramePool, AFreedFrameIsHandedOutAgainForTheSameSizeClass) {
  std::thread([] {
    detail::EnableFrameCache();
    void* a = AllocateFrame(100);
    FreeFrame(a, 100);
    void* b = AllocateFrame(110);  // the same class of 97 to 112 bytes
    EXPECT_EQ(b, a);
    FreeFrame(b, 110);
    void* big = AllocateFrame(detail::kMaxCachedFrameSize + 1);  // never cached
    FreeFrame(big, detail::kMaxCachedFrameSize + 1);
    void* c = AllocateFrame(100);
    EXPECT_EQ(c, a);
    FreeFrame(c, 100);
  }).join();
}

TEST(FramePool, AThreadWithoutACacheKeepsNothing) {
  std::thread([] {
    void* a = AllocateFrame(100);
    FreeFrame(a, 100);
    void* b = AllocateFrame(100);
    void* c = AllocateFrame(100);
    EXPECT_TRUE(b != a || c != a);  // at most one of them is `a` again, by the allocator
    FreeFrame(b, 100);
    FreeFrame(c, 100);
  }).join();
}

TEST(FramePool, AFrameFreedOnAnotherThreadJoinsThatThreadsCache) {
  void* frame = AllocateFrame(500);
  void* again = nullptr;
  std::thread([&] {
    detail::EnableFrameCache();
    FreeFrame(frame, 500);
    again = AllocateFrame(500);
    FreeFrame(again, 500);
  }).join();
  EXPECT_EQ(again, frame);
}

TEST(FramePool, AThreadCachesAtMostItsBoundAndTheRestGoesBack) {
  std::thread([] {
    detail::EnableFrameCache();
    constexpr std::size_t kSize = 64;
    const std::size_t cap = detail::kMaxCachedFrameBytes / kSize;
    std::vector<void*> frames;
    for (std::size_t i = 0; i < cap + 10; ++i) frames.push_back(AllocateFrame(kSize));
    for (void* f : frames) FreeFrame(f, kSize);
    // The last ten did not fit: the newest cached frame is the cap-th one.
    void* first = AllocateFrame(kSize);
    EXPECT_EQ(first, frames[cap - 1]);
    FreeFrame(first, kSize);
  }).join();
}

#endif

// Tasks with small and large frames in use, started on this thread and
// ended on another loop's thread, give their values.
Task<int> WithBuffer(Executor& on, int n) {
  char buffer[3000];
  const int keep = n % 2 == 0 ? 40 : 2900;
  for (int i = 0; i < keep; ++i) buffer[i] = static_cast<char>(n);
  co_await Resume{on};
  int sum = 0;
  for (int i = 0; i < keep; ++i) sum += buffer[i];
  co_return sum / keep;
}
Task<int> Small(Executor& on, int n) {
  co_await Resume{on};
  co_return n;
}

TEST(FramePool, TasksEndedOnOtherThreadsKeepTheirValues) {
  constexpr int kTasks = 300;
  Loop here;  // outlives every use by `other`'s thread, which is joined first
  Loop other;
  std::thread runner([&] {
    detail::EnableFrameCache();
    other.Run();
  });
  std::vector<int> got(kTasks, -1);
  std::atomic<int> left{kTasks};
  auto body = [](Task<int> t, int& out) -> Task<void> { out = co_await t; };
  for (int n = 0; n < kTasks; ++n) {
    Task<int> task = n % 3 == 0 ? Small(other, n % 100) : WithBuffer(other, n % 100);
    Spawn(here, body(std::move(task), got[n]), [&](std::exception_ptr) {
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) here.Quit();
    });
  }
  here.Run();
  other.Quit();
  runner.join();
  for (int n = 0; n < kTasks; ++n) EXPECT_EQ(got[n], n % 100) << n;
}

}  // namespace
}  // namespace goutils::async
