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
  // Any duration is honoured: one beyond the clock's range sleeps until the
  // stop instead of overflowing into "already elapsed".
  template <class Rep, class Period>
  bool SleepFor(std::chrono::duration<Rep, Period> d) {
    const auto stopped = [&] { return Stopped(); };
    // Seconds as a floating value: never overflows, whatever the unit.
    const double total = std::chrono::duration<double>(d).count();
    std::unique_lock lock(mu_);
    if (!(total > 0)) return !stopped();  // nothing to wait for (zero, negative, NaN)
    if (total <= kSliceSeconds) return !cv_.wait_for(lock, d, stopped);
    // Longer sleeps go in slices the clock can represent.
    for (double left = total; left > 0; left -= kSliceSeconds) {
      const auto slice = left > kSliceSeconds ? std::chrono::duration<double>(kSliceSeconds)
                                              : std::chrono::duration<double>(left);
      if (cv_.wait_for(lock, slice, stopped)) return false;
    }
    return true;
  }

 private:
  static constexpr double kSliceSeconds = 86400.0 * 365;  // a year

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

}  // namespace goutils::sync
