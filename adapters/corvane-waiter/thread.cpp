/*
 * Runs a function on a POSIX thread whose stack is mapped here and not by the thread library, so
 * this code must also unmap it. Start maps the stack with its guard page, hands a heap copy of the
 * function to runBody and returns a Thread that owns handle and mapping. Join waits for the thread
 * and then unmaps; moves pass that duty on, and destruction or assignment joins whatever is still
 * held. Separately, prepareForWaitingThreads enlarges the kernel's futex hash for the process.
 */
#include "adapters/corvane-waiter/thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace corvane_waiter {

namespace {

// The handle is kept as an unsigned long and cast back in Join, so a wider pthread_t would lose
// bits.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the handle");

std::string systemError(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Takes ownership of the heap function and destroys it on the new thread, so its captures are gone
// before Join returns.
void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Linux 6.16 and later: the process-private futex hash.
constexpr int kPrFutexHash = 78;
constexpr int kPrFutexHashSetSlots = 1;
constexpr int kPrFutexHashGetSlots = 2;

}  // namespace

void prepareForWaitingThreads(std::size_t threads) {
  constexpr std::size_t kMaxSlots = std::size_t{1} << 16;
  // Doubles from 16 up to the first power of two that holds two slots per thread: 10000 threads
  // need 20000 and get 32768. The cap is 65536.
  std::size_t slots = 16;
  while (slots < 2 * threads && slots < kMaxSlots) slots *= 2;
  const int current = prctl(kPrFutexHash, kPrFutexHashGetSlots, 0, 0, 0);
  // Fails with EINVAL on kernels without the table; 0 means the global table.
  if (current <= 0 || static_cast<std::size_t>(current) >= slots) return;
  (void)prctl(kPrFutexHash, kPrFutexHashSetSlots, static_cast<unsigned long>(slots), 0, 0);
}

Thread::~Thread() {
  if (started_) Join();
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappingSize_(std::exchange(other.mappingSize_, 0)),
      started_(std::exchange(other.started_, false)) {}

// Joins the thread held so far before taking over the other, since overwriting the fields would
// lose its stack mapping. The assignment can therefore block.
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (started_) Join();
    handle_ = std::exchange(other.handle_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappingSize_ = std::exchange(other.mappingSize_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

goutils::errors::Result<Thread> Thread::Start(std::function<void()> body, std::size_t stackSize) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Checked before the rounding below, so that adding page sizes to a huge request cannot wrap
  // around to a small mapping.
  if (stackSize > (std::size_t{1} << 40)) {
    return goutils::errors::Fail(goutils::errors::New(systemError("map thread stack", ENOMEM)));
  }
  const std::size_t wanted = std::max(stackSize, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  // With 4096-byte pages, a request of 20000 bytes becomes 5 pages, 20480 bytes, and total is
  // 24576.
  const std::size_t size = (wanted + page - 1) / page * page;
  const std::size_t total = size + page;  // one guard page below the stack

  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    return goutils::errors::Fail(goutils::errors::New(systemError("map thread stack", errno)));
  }
  // The stack grows downwards, so the guard is the lowest page, and the stack given to the thread
  // starts one page above it.
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    // Saved first, because munmap may change errno.
    const int err = errno;
    munmap(mapping, total);
    return goutils::errors::Fail(goutils::errors::New(systemError("protect stack guard", err)));
  }

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstack(&attr, static_cast<char*>(mapping) + page, size);
    auto* arg = new (std::nothrow) std::function<void()>(std::move(body));
    if (arg == nullptr) rc = ENOMEM;
    pthread_t handle{};
    // From a successful create on, the new thread owns arg, and it may already be deleted here.
    // Only the failure path below may delete it.
    if (rc == 0) rc = pthread_create(&handle, &attr, runBody, arg);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      Thread t;
      t.handle_ = static_cast<unsigned long>(handle);
      t.mapping_ = mapping;
      t.mappingSize_ = total;
      t.started_ = true;
      return t;
    }
    delete arg;
  }
  munmap(mapping, total);
  return goutils::errors::Fail(goutils::errors::New(systemError("create thread", rc)));
}

// The unmapping must follow pthread_join, as the thread runs on that memory until it ends.
// Clearing the fields makes a second Join, or the destructor, do nothing.
void Thread::Join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  munmap(mapping_, mappingSize_);
  started_ = false;
  mapping_ = nullptr;
  mappingSize_ = 0;
  handle_ = 0;
}

}  // namespace corvane_waiter
