// Tasks and Spawn, on an executor of the test's own thread. The awaitables
// of timers and threads are tested with the event loop (apiclient).
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "goutils/async/task.h"

namespace goutils::async {
namespace {

// Runs posted callbacks on the thread that calls RunAll, in the order posted.
// It has no timers: these tests set none.
class Queue final : public Executor {
 public:
  void Post(Callback fn) override { posted_.push_back(std::move(fn)); }
  void At(Clock::time_point, TimerCallback) override {
    throw std::logic_error("the test queue has no timers");
  }
  Clock::time_point Now() const override { return Clock::now(); }
  bool Stopped() const override { return false; }
  bool RunningHere() const override { return true; }
  void RunAll() {
    while (!posted_.empty()) {
      Callback fn = std::move(posted_.front());
      posted_.pop_front();
      fn();
    }
  }

 private:
  std::deque<Callback> posted_;
};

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

template <class T>
T RunOn(Queue& queue, Task<T> task) {
  std::optional<T> out;
  auto body = [](Task<T> t, std::optional<T>& o) -> Task<void> { o = co_await t; };
  bool ended = false;
  Spawn(queue, body(std::move(task), out), [&](std::exception_ptr) { ended = true; });
  queue.RunAll();
  EXPECT_TRUE(ended);
  return std::move(*out);
}

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  Queue queue;
  EXPECT_EQ(RunOn(queue, Sum(2, 40)), 42);
  EXPECT_EQ(RunOn(queue, Catches()), "caught boom");
}

TEST(Task, AChainOfSynchronousCompletionsDoesNotGrowTheStack) {
  // A million tasks that end without suspending, awaited one after another:
  // none resumes its awaiter by a nested call.
  auto count = []() -> Task<long> {
    long total = 0;
    for (int i = 0; i < 1'000'000; ++i) total += co_await Value(1);
    co_return total;
  };
  Queue queue;
  EXPECT_EQ(RunOn(queue, count()), 1'000'000);
}

TEST(Spawn, ReportsTheExceptionATaskEndedWith) {
  Queue queue;
  std::string what;
  auto failing = []() -> Task<void> { co_await Throws(); };
  Spawn(queue, failing(), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
  });
  queue.RunAll();
  EXPECT_EQ(what, "boom");
}

TEST(Spawn, ATaskNeverStartedIsFreedWithItsCallback) {
  // The posted start is dropped unrun: the task's frame and `done` go with it.
  auto shared = std::make_shared<int>(0);
  {
    Queue queue;
    auto holds = [](std::shared_ptr<int> p) -> Task<void> {
      ++*p;
      co_return;
    };
    Spawn(queue, holds(shared), [keep = shared](std::exception_ptr) {});
    EXPECT_EQ(shared.use_count(), 3);
  }
  EXPECT_EQ(*shared, 0);
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace goutils::async
