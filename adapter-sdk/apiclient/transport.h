// The transport: the event loops every client of it runs its requests on,
// their one pool of connections, and the cancellation of every transfer; the
// process-wide set-up of libcurl it needs; and the transport registered as
// the process's, which DefaultHTTPClient and the free functions below use.
#pragma once

#include <array>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "goutils/async/executor.h"
#include "goutils/async/task.h"

namespace apiclient::http {

// Counters of a transport, for tests and benchmarks.
struct TransportStats {
  std::int64_t transfers = 0;  // finished transfers
  // The most transfers running at once on each loop, summed: at least the
  // most at once in all (queued ones not counted).
  std::int64_t peak_in_flight = 0;
};

namespace detail {
class EventLoop;
}  // namespace detail

// libcurl's process-wide set-up (curl_global_init) for the owner's lifetime.
// Made once, in main before any other thread exists; every Transport needs
// one alive. Throws std::runtime_error when libcurl cannot be set up.
class CurlLibrary {
 public:
  CurlLibrary();
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
  static bool Alive();
};

// A few event loops and the cancellation of every transfer on them: each
// loop a thread driving a curl multi handle with a bounded pool of easy
// handles, whose connection caches together are the transport's one pool.
// Loops are started when first needed and ended (after a cancel that lets
// every transfer and timer end) by the destructor, which must not run on one
// of them and only once nothing uses the transport any more.
// On virtual time (tests) the loops' clocks jump to their next timer
// whenever nothing else can happen first. Thread safety: every member may be
// called from any thread.
class Transport {
 public:
  enum class Time { kReal, kVirtual };
  static constexpr std::size_t kMaxLoops = 4;
  // Easy handles of one loop, and so the most transfers it runs at once.
  static constexpr std::size_t kPoolSize = 64;

  // Throws std::logic_error when no CurlLibrary is alive (a programming error).
  explicit Transport(Time time = Time::kReal);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The first `count` (at least 1, at most kMaxLoops) loops, the same on
  // every call. Work posted to a loop runs on its thread between its curl
  // rounds; a request whose DoAsync runs on a loop has its transfers there.
  std::vector<goutils::async::Executor*> Loops(std::size_t count);

  // Ends every transfer in flight or queued at once and makes every later one
  // fail, each with an error whose cause reads "request canceled"; stops
  // every loop (their timers fire at once, with false). Idempotent; not from
  // a signal handler.
  void CancelAll();
  bool Canceled() const { return canceled_.load(std::memory_order_acquire); }
  TransportStats Stats() const;

  // A place among the requests under way on one loop, of which there are as
  // many as the loop's pool has handles (kPoolSize). A caller that starts many
  // requests on a loop at once (the waiter's watchers) takes one before each
  // and holds it until the request has ended, so that the requests beyond
  // the pool wait, oldest first, as small suspended callers rather than as
  // requests whose frames, copies and transfers are all built. Empty when
  // taken for an executor that is not one of the loops. Released (and handed
  // to the oldest waiter) on the loop's thread, where it was taken.
  struct PlaceAwaiter;
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend struct PlaceAwaiter;
    explicit Place(detail::EventLoop* loop) noexcept : loop_(loop) {}
    detail::EventLoop* loop_ = nullptr;
  };
  struct PlaceAwaiter {
    detail::EventLoop* loop;
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> h);
    Place await_resume() const noexcept { return Place(loop); }
  };
  // co_await TakePlace(on), from a coroutine running on `on`: a Place of that loop.
  PlaceAwaiter TakePlace(goutils::async::Executor& on);

  // For the transport's clients. The loop `on` is, when it is one of these.
  detail::EventLoop* LoopOf(const goutils::async::Executor& on) const;
  // Whether the calling thread is one of the loops.
  bool OnALoop() const;
  // The loop for a request of a thread that is not a loop: the first while
  // its load is light, else the least busy of the first DefaultLoopCount().
  detail::EventLoop& Pick();
  // Runs the task `make` starts on a loop of its choice, waits for it and
  // returns its value (rethrowing what it threw). Not on a loop's thread.
  template <class T>
  T RunAndWait(std::move_only_function<goutils::async::Task<T>(goutils::async::Executor&)> make) {
    std::optional<T> out;
    RunTaskAndWait([&](goutils::async::Executor& on) { return StoreInto(make(on), out); });
    return std::move(*out);
  }

  // The transport registered as the process's (ProcessTransport), or null.
  static Transport* OfProcess();

 private:
  template <class T>
  static goutils::async::Task<void> StoreInto(goutils::async::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await task);
  }
  void RunTaskAndWait(
      std::move_only_function<goutils::async::Task<void>(goutils::async::Executor&)> make);
  detail::EventLoop& Get(std::size_t index);

  const Time time_;
  std::atomic<bool> canceled_{false};
  mutable std::mutex mu_;  // guards the starting of loops
  std::array<std::unique_ptr<detail::EventLoop>, kMaxLoops> owned_;
  std::array<std::atomic<detail::EventLoop*>, kMaxLoops> loops_{};
};

// Makes `transport` the process's for its own lifetime: the transport of
// DefaultHTTPClient, of NewCurlClient without one, and of the free functions
// below. One at a time; made and ended where no request runs.
class ProcessTransport {
 public:
  explicit ProcessTransport(Transport& transport);
  ~ProcessTransport();
  ProcessTransport(const ProcessTransport&) = delete;
  ProcessTransport& operator=(const ProcessTransport&) = delete;

 private:
  Transport* const transport_;
};

// Transport::CancelAll of the process's transport (nothing without one).
// Callable from any thread (a signal watcher, for instance).
void CancelAllTransfers();
bool TransfersCanceled();

// Loops of the process's transport (empty without one).
std::vector<goutils::async::Executor*> EventLoops(std::size_t count);

// How many loops requests of threads that are not loops are spread over:
// one per group of four cores, at most Transport::kMaxLoops.
std::size_t DefaultLoopCount();
// The most transfers that requests from threads other than the loops run at
// once (more wait in the loops' queues): 64 per loop, on DefaultLoopCount() loops.
std::size_t MaxTransfersInFlight();
// The most connections requests from threads other than the loops open at
// once to one origin that answers over HTTP/1.1: 8 per loop.
std::size_t MaxHTTP1ConnectionsPerOrigin();

// Stats of the process's transport (zero without one).
TransportStats GetTransportStats();

}  // namespace apiclient::http
