// Where asynchronous work runs: an executor owns one thread (its loop) on
// which it runs posted callbacks and timers, one at a time.
//
// Every operation may be called from any thread. Callbacks never run inside
// the call that hands them over, and they must not throw.
#pragma once

#include <chrono>
#include <functional>

namespace goutils::async {

using Clock = std::chrono::steady_clock;
using Callback = std::move_only_function<void()>;
// Given true when the timer's time was reached, false when the executor was
// stopped first.
using TimerCallback = std::move_only_function<void(bool reached)>;

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `fn` on the executor's thread soon. Callbacks posted by one thread
  // run in the order posted.
  virtual void Post(Callback fn) = 0;

  // Runs `fn(true)` on the executor's thread once Now() has reached `at`, or
  // `fn(false)` as soon as the executor is stopped (at once when it already
  // is). Timers due at the same time run in the order they were set.
  virtual void At(Clock::time_point at, TimerCallback fn) = 0;

  // The executor's clock, by which timers fire.
  virtual Clock::time_point Now() const = 0;

  // Whether a stop was requested: from then on every timer fires at once,
  // with false. Posted callbacks still run.
  virtual bool Stopped() const = 0;

  // Whether the calling thread is the executor's thread.
  virtual bool RunningHere() const = 0;
};

}  // namespace goutils::async
