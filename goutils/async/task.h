// Task<T>: a coroutine that yields one value of T (or an exception) to the
// one coroutine that awaits it, and the awaitables of an executor: Resume
// (continue on its thread) and SleepUntil / SleepFor (its timers).
//
// A task is lazy: it starts when awaited, runs on the thread that awaits it
// until it suspends, and on completion resumes its awaiter at once, on the
// thread it ended on; a task that ends without suspending costs its awaiter
// no stack. Spawn starts a task of its own on an executor.
// A Task owns its coroutine frame: destroying a Task that never ran, or that
// has ended, frees it; destroying one that is suspended mid-way is a fault of
// the caller (its awaiter would never resume).
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "goutils/async/executor.h"

namespace goutils::async {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  // Set by whichever comes second of the awaiter's await_suspend and the
  // task's end decides who resumes the awaiter: a task that ends before its
  // awaiter has suspended lets the awaiter go on without suspending at all,
  // so a run of tasks that end at once needs no stack (this does not depend
  // on the compiler turning resumptions into tail calls).
  std::atomic<bool> handed_over{false};
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      // The awaiter has suspended already: resume it (it may free this frame).
      if (p.handed_over.exchange(true, std::memory_order_acq_rel)) p.continuation.resume();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T Take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void Take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Reset(); }

  bool Valid() const noexcept { return static_cast<bool>(h_); }

  // Awaiting starts the task; the awaiter resumes when it has ended and gets
  // its value, or its exception rethrown.
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    h_.resume();
    // False when the task has ended already: the awaiter goes on at once.
    return !h_.promise().handed_over.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return h_.promise().Take(); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  void Reset() noexcept {
    if (h_) h_.destroy();
    h_ = {};
  }
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine made suspended, started by resuming its handle, and that
// frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<> handle;
};

inline Detached RunDetached(Task<void> task, std::move_only_function<void(std::exception_ptr)> done) {
  std::exception_ptr error;
  {
    Task<void> running = std::move(task);
    try {
      co_await running;
    } catch (...) {
      error = std::current_exception();
    }
  }  // the task's frame is freed before `done` runs
  if (done) done(error);
}
}  // namespace detail

// Starts `task` on `executor`'s thread, on its own: nobody awaits it. Once it
// has ended, its frame is freed and `done` runs, given the exception the task
// ended with (null when none). `done` must not throw.
// Everything Spawn allocates, it allocates here: when it throws (for lack of
// memory), the task has not started and never will.
inline void Spawn(Executor& executor, Task<void> task,
                  std::move_only_function<void(std::exception_ptr)> done = {}) {
  // Owns the suspended frame until it is started: a callback dropped unrun
  // frees it, with the task and `done`.
  struct Start {
    std::coroutine_handle<> frame;
    explicit Start(std::coroutine_handle<> h) noexcept : frame(h) {}
    Start(Start&& other) noexcept : frame(std::exchange(other.frame, {})) {}
    Start& operator=(Start&&) = delete;
    ~Start() {
      if (frame) frame.destroy();
    }
    void operator()() { std::exchange(frame, {}).resume(); }
  };
  executor.Post(Start(detail::RunDetached(std::move(task), std::move(done)).handle));
}

// co_await Resume(executor): continues on the executor's thread (always by a
// Post, also when already there, so it also yields to other work).
struct Resume {
  Executor& executor;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { executor.Post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

// co_await SleepUntil(executor, at): continues on the executor's thread once
// its clock has reached `at` (true), or once it is stopped (false; at once,
// without suspending, when it already is).
struct SleepUntil {
  Executor& executor;
  Clock::time_point at;
  bool reached = false;
  bool await_ready() const noexcept { return executor.Stopped(); }
  void await_suspend(std::coroutine_handle<> h) {
    executor.At(at, [this, h](bool r) {
      reached = r;
      h.resume();
    });
  }
  bool await_resume() const noexcept { return reached; }
};

// co_await SleepFor(executor, d): SleepUntil of Now() + d.
inline SleepUntil SleepFor(Executor& executor, Clock::duration d) {
  return SleepUntil{executor, executor.Now() + d};
}

}  // namespace goutils::async
