/*
 * Callers on any thread queue work under one mutex and wake the thread in Run, which takes one
 * item at a time and calls it with the mutex released, so a callback may itself post, set timers
 * or quit. Ready callbacks go before timers, even overdue ones. On virtual time the clock moves
 * only when a timer is taken.
 */
#include "goutils/async/loop.h"

#include <algorithm>
#include <utility>

namespace goutils::async {

Loop::Loop(Time time) : time_(time), virtual_now_(Clock::now()) {}

Loop::~Loop() = default;

// The notifications are sent under the lock: a callback may end the
// thread's wait for the loop, which then destroys it, as soon as Run sees it.
void Loop::Post(Callback fn) {
  std::lock_guard lock(mu_);
  ready_.push_back(std::move(fn));
  cv_.notify_one();
}

void Loop::At(Clock::time_point at, TimerCallback fn) {
  std::lock_guard lock(mu_);
  // The sequence number breaks ties: timers due at the same instant fire in the order they were
  // added.
  timers_.push_back({at, seq_++, std::move(fn)});
  std::push_heap(timers_.begin(), timers_.end(), Later);
  cv_.notify_one();
}

Clock::time_point Loop::Now() const {
  if (time_ == Time::kReal) return Clock::now();
  std::lock_guard lock(mu_);
  return virtual_now_;
}

bool Loop::RunningHere() const { return runner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

void Loop::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_one();
}

void Loop::Stop() {
  stopped_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);  // orders the flag before a waiting Run looks again
  cv_.notify_one();
}

void Loop::Run() {
  runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!ready_.empty()) {
      Callback fn = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      fn();
      ran_.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      continue;
    }
    if (!timers_.empty()) {
      // Read once, so that the choice to fire, the clock and the argument of fn agree even if Stop
      // comes in between.
      const bool stopped = Stopped();
      const Clock::time_point now = time_ == Time::kReal ? Clock::now() : virtual_now_;
      const Clock::time_point due = timers_.front().at;
      if (stopped || due <= now || time_ == Time::kVirtual) {
        // The clock never goes back: at 10 s, a timer set for 4 s fires with the clock still at 10
        // s.
        if (time_ == Time::kVirtual && !stopped) virtual_now_ = std::max(virtual_now_, due);
        std::pop_heap(timers_.begin(), timers_.end(), Later);
        TimerCallback fn = std::move(timers_.back().fn);
        timers_.pop_back();
        lock.unlock();
        fn(!stopped);
        ran_.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
        continue;
      }
      // An earlier timer or a callback may end this wait, so the loop looks at everything again.
      cv_.wait_until(lock, due);
      continue;
    }
    cv_.wait(lock);
  }
  quit_ = false;
  runner_.store(std::thread::id{}, std::memory_order_relaxed);
}

}  // namespace goutils::async
