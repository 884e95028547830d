// The transport's event loops: each a thread that owns one curl multi
// handle, a timer heap, a bounded pool of easy handles (which keep their
// connections between transfers) and a queue of transfers waiting for a
// handle. The loops together are the process's one connection pool.
//
// A loop is an Executor: posted callbacks, coroutine resumptions, timers and
// the completions of its transfers run on its thread between curl rounds.
// It drives libcurl through its socket interface (so that each socket's
// readiness is known as the activity of the transfer it serves) and waits
// for those sockets with the system's SocketPoller (whose cost grows with
// the ready sockets only), or where there is none in the portable
// curl_multi_poll (whose cost grows with every transfer: 12 us a round at
// 128), woken by curl_multi_wakeup. Transfers
// queue in the loop, never inside libcurl (whose pending list costs a walk
// on every removal), so libcurl never holds more transfers than the pool.
//
// Private to the transport.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/transfer.h"
#include "goutils/async/executor.h"
#include "goutils/platform/platform.h"

namespace apiclient::http {

class EventLoop final : public goutils::async::Executor {
 public:
  // Easy handles of one loop, and so the most transfers it runs at once
  // (also to one host); the connection cache holds as many connections.
  // All loops together hold at most kMaxLoops * kPoolSize = 256 connections.
  static constexpr std::size_t kPoolSize = 64;
  // The most transfers (and so connections) of one loop to one origin that
  // answers over HTTP/1.1, or whose protocol is not known yet: a server
  // with few workers serves its first connections only, and the others
  // would wait until their limits run out. An origin whose answers come over
  // HTTP/2 takes the whole pool on one multiplexed connection (as many
  // streams at once as it announces; libcurl opens another connection only
  // beyond that).
  static constexpr std::size_t kConnectionsPerOrigin = 8;
  // The most loops there are.
  static constexpr std::size_t kMaxLoops = 4;

  // Loop `index` (below kMaxLoops), started when first asked for. Loops live
  // as long as the process; their threads end at its exit.
  static EventLoop& Get(std::size_t index);
  // How many loops requests of threads that are not loops are spread over.
  static std::size_t DefaultCount();
  // For a request of a thread that is not a loop: the first loop while its
  // load is light, else of the first DefaultCount() loops the one with the
  // least work; its transfer is counted there at once (see Hand).
  static EventLoop& Reserve();

  // Ends every transfer, running or queued, with "request canceled", fires
  // every timer with false, and makes every later transfer and timer do so
  // at once (the process's cancellation). Idempotent; any thread.
  static void CancelAll();
  // The loop whose thread calls, or null.
  static EventLoop* Current();
  static bool Canceled();
  static TransportStats Stats();
  // Makes loops started from now on wait in curl_multi_poll even where the
  // system has a SocketPoller, as other systems do (for tests of that wait).
  static void PreferPortableWait();

  // Stops the loop's thread and waits for it (process exit).
  void Shutdown() noexcept;

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Post(goutils::async::Callback fn) override;
  void At(goutils::async::Clock::time_point at, goutils::async::TimerCallback fn) override;
  goutils::async::Clock::time_point Now() const override { return goutils::async::Clock::now(); }
  bool Stopped() const override { return Canceled(); }
  bool RunningHere() const override { return std::this_thread::get_id() == thread_id_; }

  // Runs `t`; its on_done runs on this loop's thread once it has ended
  // (never inside this call). Any thread. `reserved`: its place was counted
  // by Reserve.
  void Hand(std::shared_ptr<Transfer> t, bool reserved);

 private:
  explicit EventLoop(std::size_t index);
  ~EventLoop() override;

  struct Timer {
    goutils::async::Clock::time_point at;
    std::uint64_t seq;
    goutils::async::TimerCallback fn;
  };
  static bool Later(const Timer& a, const Timer& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }

  void Run() noexcept;
  // One round: run what is ready, start queued transfers, wait, let libcurl work.
  void Round();
  // After a round failed in the loop's own bookkeeping.
  void Recover() noexcept;
  void Wake();

  // Hand on the loop's thread.
  void Submit(std::shared_ptr<Transfer> t);
  bool RunPosted();
  bool RunTimers();
  // The timer due first, or null when none is set.
  const Timer* NextTimer() const;
  bool RunCompletions();
  // The transfers of one origin on this loop: those running and those waiting.
  struct OriginSlot {
    std::string origin;
    std::size_t active = 0;
    bool multiplexes = false;  // its last answer came over HTTP/2
    TransferList queued;       // oldest first
  };
  OriginSlot& SlotOf(const std::string& origin);
  static std::size_t Room(const OriginSlot& slot);
  // Calls `fn(slot)` for every origin.
  template <class F>
  void EachSlot(F&& fn) {
    for (OriginSlot& slot : origins_) fn(slot);
  }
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
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};

  // Shared with other threads.
  mutable std::mutex mu_;
  std::deque<goutils::async::Callback> posted_;  // guarded by mu_
  bool sleeping_ = false;                        // guarded by mu_: waits in curl_multi_poll
  bool quit_ = false;                            // guarded by mu_
  std::atomic<std::size_t> load_{0};             // transfers handed over and not ended

  // Only the loop's thread touches these.
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::vector<CURL*> free_;                        // idle handles, reset before reuse
  std::size_t handles_ = 0;                        // handles made and not freed (idle or running)
  std::vector<std::shared_ptr<Transfer>> active_;  // running in libcurl
  std::list<OriginSlot> origins_;                  // by origin; a place stays where it is
  TransferList done_;                              // ended, completions to run
  std::deque<goutils::async::Callback> running_;   // the posted callbacks of this round
  // Timers: those set in the order of their times (every watcher sleeps
  // the same interval) wait in a queue, the others in a heap by Later.
  std::deque<Timer> timer_queue_;
  std::vector<Timer> timers_;
  // Written by the loop's thread only; read by Stats.
  std::atomic<std::int64_t> finished_{0};        // transfers ended
  std::atomic<std::int64_t> peak_in_flight_{0};  // most running at once
  std::uint64_t timer_seq_ = 0;
  // The sockets libcurl waits for, each with the transfer it serves (null
  // when unknown); the same position in both.
  std::vector<curl_waitfd> sockets_;
  std::vector<Transfer*> socket_owner_;
  // By socket: its position in sockets_ plus one (0: none). The poller
  // watches a socket under its own number, which stays when positions change.
  std::vector<std::uint32_t> slot_of_fd_;
  std::vector<std::pair<curl_socket_t, int>> ready_;         // one round's ready sockets
  std::unique_ptr<goutils::platform::SocketPoller> poller_;  // null: wait in curl_multi_poll
  std::vector<goutils::platform::SocketPoller::Event> events_;
  bool curl_timer_set_ = false;
  TransferClock::time_point curl_timer_;
  TransferClock::time_point next_check_ = TransferClock::time_point::max();   // of active_
  TransferClock::time_point queue_check_ = TransferClock::time_point::max();  // of queued_
  bool cancel_done_ = false;
};

}  // namespace apiclient::http
