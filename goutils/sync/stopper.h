// Stopper: a one-way stop request that cuts sleeps short.
// Thread safety: all operations may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace goutils::sync {

class Stopper {
 public:
  Stopper() = default;
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Requests the stop and wakes every sleeper. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool Stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // Sleeps for `d` unless a stop is requested first.
  // Returns true when the full duration elapsed, false when stopped.
  template <class Rep, class Period>
  bool SleepFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return Stopped(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

}  // namespace goutils::sync
