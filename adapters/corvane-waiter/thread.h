// A joinable thread whose stack is reserved address space of a chosen size.
//
// The stack is mapped without reserving swap or memory, so only the pages a
// thread touches cost resident memory; a guard page below it turns an overflow
// into a fault instead of silent corruption. Used for the watchers, of which
// there can be thousands, each waiting most of its life.
#pragma once

#include <cstddef>
#include <functional>

#include "goutils/errors/errors.h"

namespace corvane_waiter {

class Thread {
 public:
  Thread() = default;
  // Joins a thread that was not joined yet.
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread with a stack of `stackSize` bytes (rounded
  // up to whole pages). Fails with the system's reason when the stack cannot
  // be mapped or the thread cannot be created; `body` has not run then.
  // `body` must not throw.
  static goutils::errors::Result<Thread> Start(std::function<void()> body, std::size_t stackSize);

  bool Joinable() const noexcept { return started_; }
  // Waits for the thread to end and releases its stack. Only from another thread.
  void Join();

 private:
  unsigned long handle_ = 0;  // pthread_t
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  bool started_ = false;
};

// Prepares the process for about `threads` threads that mostly wait. On Linux
// the kernel's per-process table of waiting threads is otherwise sized by the
// number of CPUs, so with thousands of sleepers every wake-up would walk long
// chains; this gives it about two slots per thread. Best effort: where the
// kernel has no such table nothing changes.
void prepareForWaitingThreads(std::size_t threads);

}  // namespace corvane_waiter
