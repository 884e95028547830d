// The loop on which a synchronous call runs the asynchronous pipeline: the
// calling thread runs it until the call's task has ended, so that the steps
// between transfers (encoding, decoding, the retry policy) run on the caller's
// thread as before. CancelAllTransfers stops every such loop, which cuts its
// timers (the retry delays) short.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "goutils/async/loop.h"
#include "goutils/async/task.h"

namespace apiclient::http {

// A real-time Loop that CancelAllTransfers stops (at once when it already
// ran). One per call, on the stack of the calling thread.
class CallLoop final : public goutils::async::Executor {
 public:
  CallLoop();
  ~CallLoop() override;
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  void Post(goutils::async::Callback fn) override { loop_.Post(std::move(fn)); }
  void At(goutils::async::Clock::time_point at, goutils::async::TimerCallback fn) override {
    loop_.At(at, std::move(fn));
  }
  goutils::async::Clock::time_point Now() const override { return loop_.Now(); }
  bool Stopped() const override { return loop_.Stopped(); }
  bool RunningHere() const override { return loop_.RunningHere(); }
  void Run() { loop_.Run(); }
  void Quit() { loop_.Quit(); }

 private:
  goutils::async::Loop loop_;
  friend void StopCallLoops();
  CallLoop* prev_ = nullptr;  // the list of live call loops; guarded by its lock
  CallLoop* next_ = nullptr;
};

// Stops every live CallLoop, and every later one at its start.
void StopCallLoops();

namespace detail {
template <class T>
goutils::async::Task<void> StoreInto(goutils::async::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await task);
}
}  // namespace detail

// Runs the task that `make` starts on a CallLoop of the calling thread and
// returns its value once it has ended (rethrowing what it threw).
template <class T>
T RunOnCallLoop(std::move_only_function<goutils::async::Task<T>(goutils::async::Executor&)> make) {
  CallLoop loop;
  std::optional<T> out;
  std::exception_ptr error;
  goutils::async::Spawn(loop, detail::StoreInto(make(loop), out), [&](std::exception_ptr e) {
    error = e;
    loop.Quit();
  });
  loop.Run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace apiclient::http
