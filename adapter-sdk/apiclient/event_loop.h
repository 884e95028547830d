// The transport's event loop: a thread that owns one curl multi handle, one
// timer heap, one queue of posted callbacks, a bounded pool of easy handles
// (which keep their connections between transfers) and the queue of
// transfers waiting for a handle.
//
// A loop is an Executor: posted callbacks, coroutine resumptions, timers and
// the completions of its transfers run on its thread between curl rounds.
// libcurl tells it the sockets of its transfers (so that a socket's readiness
// counts as the activity of the transfer it serves); it waits for them with
// the system's SocketPoller where there is one (its cost grows with the ready
// sockets only: HTTP/2 streams of one connection make many short rounds),
// else in the portable curl_multi_poll (whose cost grows with every
// transfer), woken by curl_multi_wakeup. Transfers queue in
// the loop, never inside libcurl (whose pending list costs a walk on every
// removal), so libcurl never holds more transfers than the pool.
//
// On virtual time the loop's clock jumps to its next timer whenever nothing
// is ready to run and no transfer is running or queued, so that hours of
// timers pass in microseconds (tests of code that sleeps).
//
// Private to the transport: a Transport makes, owns and ends its loops.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/transfer.h"
#include "adapter-sdk/apiclient/transport.h"
#include "goutils/async/executor.h"
#include "goutils/platform/platform.h"

namespace apiclient::http::detail {

class EventLoop final : public goutils::async::Executor {
 public:
  // Easy handles of one loop, and so the most transfers it runs at once
  // (also to one host); the connection cache holds as many connections.
  static constexpr std::size_t kPoolSize = Transport::kPoolSize;
  // The most transfers (and so connections) of one loop to one origin that
  // answers over HTTP/1.1, or whose protocol is not known yet: a server
  // with few workers serves its first connections only, and the others
  // would wait until their limits run out. An origin whose answers come over
  // HTTP/2 takes the whole pool on one multiplexed connection (as many
  // streams at once as it announces; libcurl opens another connection only
  // beyond that).
  static constexpr std::size_t kConnectionsPerOrigin = 8;

  // Starts the loop's thread. `canceled` is its transport's flag: once set,
  // every transfer and timer of the loop ends at once. It must outlive the loop.
  EventLoop(std::size_t index, bool virtual_time, const std::atomic<bool>& canceled);
  // Runs what a canceled loop still has to do (every completion, every timer
  // with false), then stops the thread and waits for it. Callbacks still
  // posted after that are dropped unrun. Not on the loop's own thread.
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Post(goutils::async::Callback fn) override;
  void At(goutils::async::Clock::time_point at, goutils::async::TimerCallback fn) override;
  goutils::async::Clock::time_point Now() const override;
  bool Stopped() const override { return canceled_.load(std::memory_order_acquire); }
  bool RunningHere() const override { return std::this_thread::get_id() == thread_id_; }

  // Runs `t`; its on_done runs on this loop's thread once it has ended
  // (never inside this call). Any thread.
  void Hand(std::shared_ptr<Transfer> t);

  // Places among the kPoolSize requests of the loop under way (see
  // Transport::Place). On the loop's thread only.
  bool TryTakePlace() noexcept;
  void WaitForPlace(std::coroutine_handle<> h) { waiting_for_place_.push_back(h); }
  void ReleasePlace() noexcept;

  // Makes the loop look at its work now (after its transport was canceled).
  void Wake() noexcept;

  // Transfers handed over and not ended.
  std::size_t Load() const { return load_.load(std::memory_order_relaxed); }
  std::int64_t Finished() const { return finished_.load(std::memory_order_relaxed); }
  std::int64_t PeakInFlight() const { return peak_in_flight_.load(std::memory_order_relaxed); }

 private:
  struct Timer {
    goutils::async::Clock::time_point at;
    std::uint64_t seq;
    goutils::async::TimerCallback fn;
  };
  static bool Later(const Timer& a, const Timer& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }
  // The transfers of one origin on this loop: those running and those waiting.
  struct OriginSlot {
    std::string origin;
    std::size_t active = 0;
    bool multiplexes = false;  // its last answer came over HTTP/2
    TransferList queued;       // oldest first
  };

  void Run() noexcept;
  // One round: run what is ready, start queued transfers, wait, let libcurl work.
  void Round();
  // After a round failed in the loop's own bookkeeping.
  void Recover() noexcept;
  // Whether a canceled loop that is asked to quit has nothing left to run.
  bool Drained() const;

  // Hand on the loop's thread.
  void Submit(std::shared_ptr<Transfer> t);
  bool RunPosted();
  bool RunTimers();
  bool RunCompletions();
  OriginSlot& SlotOf(const std::string& origin);
  static std::size_t Room(const OriginSlot& slot);
  bool AnyQueued() const;
  void StartQueued();
  void Start(const std::shared_ptr<Transfer>& t);
  // Ends `t` (not running in libcurl) and queues its completion.
  void Complete(std::shared_ptr<Transfer> t) noexcept;
  // Takes the running `t` out of libcurl, returns its handle to the pool
  // (when `reuse`) and queues its completion.
  void Finish(Transfer& t, bool reuse) noexcept;
  void CollectDone();
  void CheckDeadlines(TransferClock::time_point now);
  void CheckQueue(TransferClock::time_point now);
  void CancelHere();
  int WaitMillis(TransferClock::time_point now, bool ready) const;
  // Waits up to `wait_ms` and fills ready_ with the sockets that are ready.
  void Wait(int wait_ms);
  // Jumps the virtual clock to the next timer when nothing else can happen first.
  bool JumpToNextTimer();
  // libcurl's socket and timer callbacks.
  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socketp) noexcept;
  static int OnTimer(CURLM* multi, long timeout_ms, void* user) noexcept;
  void MarkReadable(Transfer& t) noexcept;
  // Has the poller (when there is one) watch socket slot `i` as libcurl asks.
  void WatchSlot(std::size_t i) noexcept;
  // Notes socket `s` at position `i` of sockets_, or not there any more.
  void SetSlotOfFd(curl_socket_t s, std::size_t i) noexcept;
  void ForgetFd(curl_socket_t s) noexcept;

  const std::size_t index_;
  const bool virtual_time_;
  const std::atomic<bool>& canceled_;
  std::atomic<std::thread::id> thread_id_{};
  // The virtual clock, in ticks of goutils::async::Clock; written by the loop's thread.
  std::atomic<goutils::async::Clock::rep> virtual_now_;

  // Shared with other threads.
  mutable std::mutex mu_;
  std::deque<goutils::async::Callback> posted_;  // guarded by mu_
  bool sleeping_ = false;                        // guarded by mu_: waits in curl_multi_poll
  bool quit_ = false;                            // guarded by mu_
  std::atomic<std::size_t> load_{0};             // transfers handed over and not ended

  // Only the loop's thread touches these (declared before the handles that
  // use them, so that they are freed after those).
  MultiHandle multi_;
  ShareHandle share_;
  std::vector<EasyHandle> free_;                   // idle handles, reset before reuse
  std::vector<std::shared_ptr<Transfer>> active_;  // running in libcurl
  std::list<OriginSlot> origins_;                  // by origin; a place stays where it is
  TransferList done_;                              // ended, completions to run
  std::deque<goutils::async::Callback> running_;   // the posted callbacks of this round
  std::vector<Timer> timers_;                      // a heap by Later
  std::size_t placed_ = 0;                         // places taken
  std::deque<std::coroutine_handle<>> waiting_for_place_;  // oldest first
  std::uint64_t timer_seq_ = 0;
  // Written by the loop's thread only; read by the transport's Stats.
  std::atomic<std::int64_t> finished_{0};        // transfers ended
  std::atomic<std::int64_t> peak_in_flight_{0};  // most running at once
  // The sockets libcurl waits for, each with the transfer it serves (null
  // when unknown); the same position in both.
  std::vector<curl_waitfd> sockets_;
  std::vector<Transfer*> socket_owner_;
  std::vector<std::pair<curl_socket_t, int>> ready_;  // one round's ready sockets
  // By socket: its position in sockets_ plus one (0: none). The poller
  // watches a socket under its own number, which stays when positions change.
  std::vector<std::uint32_t> slot_of_fd_;
  std::unique_ptr<goutils::platform::SocketPoller> poller_;  // null: wait in curl_multi_poll
  std::vector<goutils::platform::SocketPoller::Event> events_;
  bool curl_timer_set_ = false;
  TransferClock::time_point curl_timer_;
  TransferClock::time_point next_check_ = TransferClock::time_point::max();   // of active_
  TransferClock::time_point queue_check_ = TransferClock::time_point::max();  // of queued
  bool cancel_done_ = false;

  std::thread thread_;  // last: starts once every member above is made
};

}  // namespace apiclient::http::detail
