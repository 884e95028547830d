// Loop: an executor without input or output of its own, run by the thread
// that calls Run. On real time it waits for its next timer; on virtual time,
// whenever nothing is ready to run, its clock jumps to the next timer, so
// that hours of timers pass in microseconds (tests of code that sleeps).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "goutils/async/executor.h"

namespace goutils::async {

class Loop final : public Executor {
 public:
  enum class Time { kReal, kVirtual };
  explicit Loop(Time time = Time::kReal);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Callbacks and timers still pending are dropped unrun.
  ~Loop() override;

  void Post(Callback fn) override;
  void At(Clock::time_point at, TimerCallback fn) override;
  Clock::time_point Now() const override;
  bool Stopped() const override { return stopped_.load(std::memory_order_acquire); }
  bool RunningHere() const override;

  // Runs callbacks and timers on the calling thread until Quit is called (a
  // Quit before Run makes it return at once). One thread at a time.
  void Run();
  // Makes Run return after the callback that runs now. Any thread.
  void Quit();
  // Requests the stop: every pending and later timer fires at once, with
  // false. Idempotent; any thread.
  void Stop();

  // The number of callbacks and timers that have run.
  std::uint64_t Ran() const { return ran_.load(std::memory_order_relaxed); }

 private:
  struct Timer {
    Clock::time_point at;
    std::uint64_t seq;
    TimerCallback fn;
  };
  static bool Later(const Timer& a, const Timer& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }

  const Time time_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Callback> ready_;  // guarded by mu_
  std::vector<Timer> timers_;   // a heap by Later; guarded by mu_
  std::uint64_t seq_ = 0;       // guarded by mu_
  Clock::time_point virtual_now_;  // guarded by mu_
  bool quit_ = false;              // guarded by mu_
  std::atomic<bool> stopped_{false};
  std::atomic<std::thread::id> runner_{};
  std::atomic<std::uint64_t> ran_{0};
};

}  // namespace goutils::async
