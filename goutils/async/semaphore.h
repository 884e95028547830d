// Semaphore: a count of permits that coroutines wait for without blocking a
// thread. A waiter costs only its suspended frame; waiters get permits in the
// order they came and resume on the semaphore's executor.
//
// Thread safety: every operation may be called from any thread. Destroying a
// semaphore while coroutines wait on it is a fault of the caller.
#pragma once

#include <coroutine>
#include <cstddef>
#include <mutex>
#include <utility>

#include "goutils/async/executor.h"

namespace goutils::async {

class Semaphore {
 public:
  // A held permit; returned to its semaphore when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        Reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Reset(); }

    // Returns the permit now (nothing when none is held).
    void Reset() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->Release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_ = nullptr;
  };

  // The awaitable of Acquire. It lives in the waiting coroutine's frame and
  // is the node of the wait queue, so that waiting allocates nothing.
  class Acquirer {
   public:
    bool await_ready() const noexcept { return false; }
    // Takes a free permit and continues at once, or queues.
    bool await_suspend(std::coroutine_handle<> h) {
      handle_ = h;
      return !sem_.TakeOrQueue(this);
    }
    Permit await_resume() noexcept { return Permit(&sem_); }

   private:
    friend class Semaphore;
    explicit Acquirer(Semaphore& sem) : sem_(sem) {}
    Semaphore& sem_;
    std::coroutine_handle<> handle_;
    Acquirer* next_ = nullptr;
  };

  // `permits` may be zero: then every Acquire waits for a Release.
  Semaphore(Executor& executor, std::size_t permits) : executor_(executor), free_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // co_await Acquire(): a Permit, at once when one is free, else once one is
  // handed over (the waiter then resumes on the executor's thread).
  Acquirer Acquire() { return Acquirer(*this); }

  // Adds a permit: hands it to the longest waiter, if any.
  void Release() {
    Acquirer* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (head_ == nullptr) {
        ++free_;
        return;
      }
      next = head_;
      head_ = next->next_;
      if (head_ == nullptr) tail_ = nullptr;
    }
    // Posted, not resumed here: the releaser goes on first, and the stack
    // does not grow along a chain of hand-overs.
    executor_.Post([h = next->handle_] { h.resume(); });
  }

  // The permits free now.
  std::size_t Available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  // True when a permit was taken; false when `waiter` was queued.
  bool TakeOrQueue(Acquirer* waiter) {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
    if (tail_ != nullptr) {
      tail_->next_ = waiter;
    } else {
      head_ = waiter;
    }
    tail_ = waiter;
    return false;
  }

  Executor& executor_;
  mutable std::mutex mu_;
  std::size_t free_;          // guarded by mu_
  Acquirer* head_ = nullptr;  // guarded by mu_; the queue, oldest first
  Acquirer* tail_ = nullptr;  // guarded by mu_
};

}  // namespace goutils::async
