#include "adapter-sdk/apiclient/event_loop.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "goutils/async/frame_pool.h"
#include "goutils/platform/platform.h"

namespace apiclient::http {

namespace {

using Clock = TransferClock;

std::atomic<bool> canceled{false};
std::atomic<bool> portable_wait{false};

// Sockets of a full pool with room to spare (a connect may try two).
constexpr std::size_t kSocketRoom = 2 * EventLoop::kPoolSize + 16;

thread_local EventLoop* current_loop = nullptr;

std::mutex loops_mu;
std::array<std::atomic<EventLoop*>, EventLoop::kMaxLoops> loops{};

// Runs a callback that must not throw; should it throw all the same, the
// exception ends there and the loop goes on.
template <class F>
void Contained(F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

// Stops the loops' threads at process exit, before libcurl's and the TLS
// library's own exit handlers run.
struct ExitStop {
  ~ExitStop();
};
const ExitStop exit_stop;

}  // namespace

EventLoop& EventLoop::Get(std::size_t index) {
  index = std::min(index, kMaxLoops - 1);
  if (EventLoop* loop = loops[index].load(std::memory_order_acquire)) return *loop;
  std::lock_guard lock(loops_mu);
  if (EventLoop* loop = loops[index].load(std::memory_order_relaxed)) return *loop;
  // libcurl and its TLS library are set up when the first request needs a
  // loop, not at start: a run without requests does not pay for it.
  static const bool curl_ready = (curl_global_init(CURL_GLOBAL_ALL), true);
  (void)curl_ready;
  // Lives until the process ends; its thread is stopped at exit.
  auto* loop = new EventLoop(index);
  loop->thread_ = std::thread([loop] { loop->Run(); });
  loops[index].store(loop, std::memory_order_release);
  return *loop;
}

std::size_t EventLoop::DefaultCount() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>((cores + 3) / 4, 1, kMaxLoops);
}

EventLoop& EventLoop::Reserve() {
  // A light load stays on the first loop and its connections; a heavier
  // one goes to the loop with the least work, so that every loop's thread
  // takes a share.
  constexpr std::size_t kLightLoad = 32;
  EventLoop& first = Get(0);
  std::size_t load = first.load_.load(std::memory_order_relaxed);
  while (load < kLightLoad) {
    if (first.load_.compare_exchange_weak(load, load + 1, std::memory_order_relaxed)) return first;
  }
  const std::size_t n = DefaultCount();
  while (true) {
    EventLoop* best = &first;
    std::size_t best_load = first.load_.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < n; ++i) {
      EventLoop& loop = Get(i);
      const std::size_t l = loop.load_.load(std::memory_order_relaxed);
      if (l < best_load) {
        best = &loop;
        best_load = l;
      }
    }
    // Counted only if the load did not change meanwhile, so that no loop
    // queues while another has a free handle.
    if (best->load_.compare_exchange_weak(best_load, best_load + 1, std::memory_order_relaxed))
      return *best;
  }
}

void EventLoop::CancelAll() {
  if (canceled.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& slot : loops) {
    if (EventLoop* loop = slot.load(std::memory_order_acquire)) loop->Wake();
  }
}

void EventLoop::PreferPortableWait() { portable_wait.store(true, std::memory_order_relaxed); }

EventLoop* EventLoop::Current() { return current_loop; }

bool EventLoop::Canceled() { return canceled.load(std::memory_order_acquire); }

TransportStats EventLoop::Stats() {
  TransportStats stats;
  for (const auto& slot : loops) {
    if (const EventLoop* loop = slot.load(std::memory_order_acquire)) {
      stats.transfers += loop->finished_.load(std::memory_order_relaxed);
      stats.peak_in_flight += loop->peak_in_flight_.load(std::memory_order_relaxed);
    }
  }
  return stats;
}

EventLoop::EventLoop(std::size_t index) : index_(index) {
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (multi_ == nullptr || share_ == nullptr) throw std::bad_alloc();
  // Every handle of this loop lives on its thread, so the share needs no locks.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Keep a connection for every handle, so that a full pool reconnects nothing.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kPoolSize));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Room made up front for what a full pool uses, so that the loop's own
  // bookkeeping allocates nothing while memory is short.
  free_.reserve(kPoolSize);
  active_.reserve(kPoolSize);
  if (!portable_wait.load(std::memory_order_relaxed))
    poller_ = goutils::platform::SocketPoller::Make();
  events_.resize(64);
  sockets_.reserve(kSocketRoom);
  socket_owner_.reserve(kSocketRoom);
  ready_.reserve(kSocketRoom);
}

EventLoop::~EventLoop() {
  for (CURL* easy : free_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

void EventLoop::Shutdown() noexcept {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  Wake();
  if (thread_.joinable() && !RunningHere()) thread_.join();
}

ExitStop::~ExitStop() {
  for (auto& slot : loops) {
    if (EventLoop* loop = slot.load(std::memory_order_acquire))
      Contained([&] { loop->Shutdown(); });
  }
}

void EventLoop::Wake() {
  if (poller_ != nullptr) {
    poller_->Wake();
  } else {
    curl_multi_wakeup(multi_);
  }
}

void EventLoop::Post(goutils::async::Callback fn) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
    wake = std::exchange(sleeping_, false);
  }
  if (wake) Wake();
}

void EventLoop::At(goutils::async::Clock::time_point at, goutils::async::TimerCallback fn) {
  if (RunningHere()) {
    Timer timer{at, timer_seq_++, std::move(fn)};
    if (timer_queue_.empty() || timer_queue_.back().at <= at) {
      timer_queue_.push_back(std::move(timer));
    } else {
      timers_.push_back(std::move(timer));
      std::push_heap(timers_.begin(), timers_.end(), Later);
    }
    return;
  }
  Post([this, at, fn = std::move(fn)]() mutable { At(at, std::move(fn)); });
}

void EventLoop::Hand(std::shared_ptr<Transfer> t, bool reserved) {
  if (!reserved) load_.fetch_add(1, std::memory_order_relaxed);
  if (RunningHere()) {
    Submit(std::move(t));
  } else {
    Post([this, t = std::move(t)]() mutable { Submit(std::move(t)); });
  }
}

void EventLoop::Submit(std::shared_ptr<Transfer> t) {
  if (Canceled()) {
    t->canceled = true;
    Complete(std::move(t));
    return;
  }
  OriginSlot* slot = nullptr;
  try {
    slot = &SlotOf(t->origin);
  } catch (...) {
    // Without memory for the origin's place, the transfer ends at once.
    t->failure = Failure::kOutOfMemory;
    Complete(std::move(t));
    return;
  }
  t->origin_slot = slot;
  queue_check_ = std::min(queue_check_, t->deadline);
  slot->queued.PushBack(std::move(t));
}

EventLoop::OriginSlot& EventLoop::SlotOf(const std::string& origin) {
  for (OriginSlot& slot : origins_) {
    if (slot.origin == origin) return slot;
  }
  // Places of origins with nothing to do go, so that a process that talks
  // to many origins over time keeps few.
  constexpr std::size_t kIdleSlotsKept = 16;
  if (origins_.size() >= kIdleSlotsKept) {
    origins_.remove_if(
        [](const OriginSlot& slot) { return slot.active == 0 && slot.queued.Empty(); });
  }
  origins_.push_back(OriginSlot{origin, 0, false, TransferList()});
  return origins_.back();
}

std::size_t EventLoop::Room(const OriginSlot& slot) {
  const std::size_t cap = slot.multiplexes ? kPoolSize : kConnectionsPerOrigin;
  return slot.active < cap ? cap - slot.active : 0;
}

void EventLoop::Run() noexcept {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  current_loop = this;
  goutils::platform::NameThisThread("http-loop-" + std::to_string(index_));
  // The loop lives as long as the process and ends frames for every request.
  goutils::async::detail::EnableFrameCache();
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (quit_) break;
    }
    try {
      Round();
    } catch (...) {
      // Each transfer's own failures end only that transfer; should the
      // loop's bookkeeping fail all the same, its transfers end with an
      // error and the loop goes on.
      Recover();
    }
  }
  // Process exit: the transfers still running are dropped with the process.
}

void EventLoop::Recover() noexcept {
  Contained([&] {
    while (!active_.empty()) {
      Transfer& t = *active_.back();
      t.failure = Failure::kInternal;
      Finish(t, false);
    }
  });
  Contained([&] {
    EachSlot([&](OriginSlot& slot) {
      while (!slot.queued.Empty()) {
        std::shared_ptr<Transfer> t = slot.queued.PopFront();
        t->failure = Failure::kInternal;
        Complete(std::move(t));
      }
    });
  });
}

void EventLoop::Round() {
  bool ready = RunPosted();
  if (Canceled() && !cancel_done_) CancelHere();
  ready = RunTimers() || ready;
  ready = RunCompletions() || ready;
  StartQueued();
  // Transfers just added start at once: libcurl asks for its timer now.
  int running = 0;
  if (curl_timer_set_ && Clock::now() >= curl_timer_) {
    curl_timer_set_ = false;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    CollectDone();
  }
  Clock::time_point now = Clock::now();
  CheckQueue(now);
  ready = ready || !done_.Empty();

  int wait_ms = WaitMillis(now, ready);
  if (wait_ms > 0) {
    std::lock_guard lock(mu_);
    if (!posted_.empty() || quit_) {
      wait_ms = 0;
    } else {
      sleeping_ = true;
    }
  }
  Wait(wait_ms);
  if (wait_ms > 0) {
    std::lock_guard lock(mu_);
    sleeping_ = false;
  }
  for (const auto& [fd, flags] : ready_) curl_multi_socket_action(multi_, fd, flags, &running);
  if (curl_timer_set_ && Clock::now() >= curl_timer_) {
    curl_timer_set_ = false;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  CollectDone();
  CheckDeadlines(Clock::now());
  // What ended continues at once; the transfers it starts are started by the next round.
  RunCompletions();
}

void EventLoop::Wait(int wait_ms) {
  // Socket actions change the socket list: ready_ is a copy of what is ready.
  ready_.clear();
  const auto add = [&](std::size_t i, bool in, bool out, bool err) {
    int flags = 0;
    if (in) flags |= CURL_CSELECT_IN;
    if (out) flags |= CURL_CSELECT_OUT;
    if (err) flags |= CURL_CSELECT_ERR;
    if ((in || err) && socket_owner_[i] != nullptr) MarkReadable(*socket_owner_[i]);
    ready_.emplace_back(sockets_[i].fd, flags);
  };
  if (poller_ != nullptr) {
    const std::size_t n = poller_->Wait(wait_ms, events_.data(), events_.size());
    for (std::size_t k = 0; k < n; ++k) {
      const auto& e = events_[k];
      if (e.tag >= slot_of_fd_.size()) continue;
      const std::size_t slot = slot_of_fd_[e.tag];
      if (slot != 0 && slot <= sockets_.size()) add(slot - 1, e.in, e.out, e.err);
    }
    return;
  }
  for (auto& s : sockets_) s.revents = 0;
  curl_multi_poll(multi_, sockets_.data(), static_cast<unsigned>(sockets_.size()), wait_ms,
                  nullptr);
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    const short ev = sockets_[i].revents;
    if (ev == 0) continue;
    add(i, (ev & CURL_WAIT_POLLIN) != 0, (ev & CURL_WAIT_POLLOUT) != 0,
        (ev & ~(CURL_WAIT_POLLIN | CURL_WAIT_POLLOUT | CURL_WAIT_POLLPRI)) != 0);
  }
}

bool EventLoop::RunPosted() {
  {
    std::lock_guard lock(mu_);
    if (posted_.empty()) return false;
    running_.swap(posted_);  // swapping allocates nothing
  }
  while (!running_.empty()) {
    goutils::async::Callback fn = std::move(running_.front());
    running_.pop_front();
    Contained(fn);
  }
  return true;
}

bool EventLoop::RunTimers() {
  bool ran = false;
  const bool stopped = Canceled();
  const auto now = goutils::async::Clock::now();
  for (const Timer* next = NextTimer(); next != nullptr && (stopped || next->at <= now);
       next = NextTimer()) {
    goutils::async::TimerCallback fn;
    if (!timer_queue_.empty() && next == &timer_queue_.front()) {
      fn = std::move(timer_queue_.front().fn);
      timer_queue_.pop_front();
    } else {
      std::pop_heap(timers_.begin(), timers_.end(), Later);
      fn = std::move(timers_.back().fn);
      timers_.pop_back();
    }
    Contained([&] { fn(!stopped); });
    ran = true;
  }
  return ran;
}

const EventLoop::Timer* EventLoop::NextTimer() const {
  if (timer_queue_.empty()) return timers_.empty() ? nullptr : &timers_.front();
  if (timers_.empty() || Later(timers_.front(), timer_queue_.front())) return &timer_queue_.front();
  return &timers_.front();
}

bool EventLoop::RunCompletions() {
  if (done_.Empty()) return false;
  // Completions may end more transfers: this round runs those ended before it.
  TransferList batch = std::move(done_);
  done_ = TransferList();
  while (!batch.Empty()) {
    std::shared_ptr<Transfer> t = batch.PopFront();
    // The callback may free the transfer's owner: it is moved out first.
    std::move_only_function<void()> fn = std::move(t->on_done);
    if (fn) Contained(fn);
  }
  return true;
}

void EventLoop::StartQueued() {
  bool waiting = false;
  EachSlot([&](OriginSlot& slot) {
    for (std::size_t room = Room(slot);
         room > 0 && !slot.queued.Empty() && active_.size() < kPoolSize; --room) {
      Start(slot.queued.PopFront());
    }
    waiting = waiting || !slot.queued.Empty();
  });
  if (!waiting) queue_check_ = Clock::time_point::max();
}

void EventLoop::Complete(std::shared_ptr<Transfer> t) noexcept {
  load_.fetch_sub(1, std::memory_order_relaxed);
  // Counted by this loop alone, so that loops share no counter per transfer.
  finished_.store(finished_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  done_.PushBack(std::move(t));
}

void EventLoop::Start(const std::shared_ptr<Transfer>& t) {
  if (Clock::now() >= t->deadline) {
    // Its time ran out while it waited for a handle: it is not sent.
    t->failure = Failure::kRequestLimit;
    Complete(t);
    return;
  }
  CURL* easy = nullptr;
  if (!free_.empty()) {
    // Reset before each use: besides the options, libcurl keeps per handle
    // a count of the reconnects after a connection the server closed while
    // idle, and ends a transfer once it has run out.
    easy = free_.back();
    free_.pop_back();
    curl_easy_reset(easy);
  }
  if (easy == nullptr) {
    easy = curl_easy_init();
    if (easy == nullptr) {
      t->code = CURLE_OUT_OF_MEMORY;
      Complete(t);
      return;
    }
    ++handles_;
  }
  Configure(*t, easy, share_);
  ConfigureTransfer(*t, easy);
  t->loop_check = &next_check_;
  t->last_activity = Clock::now();
  t->easy = easy;
  active_.push_back(t);  // room reserved: never more than the pool
  t->active_index = active_.size() - 1;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    t->code = CURLE_FAILED_INIT;
    active_.pop_back();
    t->easy = nullptr;
    Unbind(easy);
    curl_easy_cleanup(easy);
    --handles_;
    Complete(t);
    return;
  }
  ++static_cast<OriginSlot*>(t->origin_slot)->active;
  next_check_ = std::min(next_check_, t->deadline);
  if (static_cast<std::int64_t>(active_.size()) > peak_in_flight_.load(std::memory_order_relaxed)) {
    peak_in_flight_.store(static_cast<std::int64_t>(active_.size()), std::memory_order_relaxed);
  }
}

void EventLoop::Finish(Transfer& t, bool reuse) noexcept {
  CURL* easy = t.easy;
  curl_multi_remove_handle(multi_, easy);
  const std::size_t i = t.active_index;
  std::shared_ptr<Transfer> owned = std::move(active_[i]);
  if (i + 1 != active_.size()) {
    active_[i] = std::move(active_.back());
    active_[i]->active_index = i;
  }
  active_.pop_back();
  for (auto& owner : socket_owner_) {
    if (owner == &t) owner = nullptr;
  }
  t.easy = nullptr;
  t.loop_check = nullptr;
  Collect(t, easy);
  auto& slot = *static_cast<OriginSlot*>(t.origin_slot);
  --slot.active;
  // What the origin's last answer came over decides how many transfers it takes.
  if (t.code == CURLE_OK && t.http_version != 0)
    slot.multiplexes = t.http_version >= CURL_HTTP_VERSION_2_0;
  // The handle must not point into the finished transfer any more.
  Unbind(easy);
  bool kept = false;
  if (reuse) {
    try {
      free_.push_back(easy);  // room reserved: never more than the pool
      kept = true;
    } catch (...) {
      // Without memory for its shape, the handle goes.
    }
  }
  if (!kept) {
    curl_easy_cleanup(easy);
    --handles_;
  }
  Complete(std::move(owned));
}

void EventLoop::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    if (priv == nullptr) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    auto& t = *reinterpret_cast<Transfer*>(priv);
    t.code = code;
    // A handle whose transfer this side ended may be left mid-way: it goes.
    Finish(t, t.failure == Failure::kNone);
  }
}

void EventLoop::CheckDeadlines(Clock::time_point now) {
  if (now < next_check_) return;
  Clock::time_point next = Clock::time_point::max();
  for (std::size_t i = 0; i < active_.size();) {
    Transfer& t = *active_[i];
    Failure why = Failure::kNone;
    if (now >= t.deadline) {
      why = Failure::kRequestLimit;
    } else if (t.connected && now - t.last_activity >= t.limits.idle) {
      why = t.answer_started ? Failure::kStalled : Failure::kNoAnswer;
    }
    if (why != Failure::kNone) {
      t.failure = why;
      Finish(t, false);  // moves the last transfer to position i
      continue;
    }
    next = std::min(next, t.deadline);
    if (t.connected) next = std::min(next, t.last_activity + t.limits.idle);
    ++i;
  }
  next_check_ = next;
}

void EventLoop::CheckQueue(Clock::time_point now) {
  if (now < queue_check_) return;
  Clock::time_point next = Clock::time_point::max();
  EachSlot([&](OriginSlot& slot) {
    slot.queued.Extract(
        [&](const Transfer& t) {
          if (now >= t.deadline) return true;
          next = std::min(next, t.deadline);
          return false;
        },
        [&](std::shared_ptr<Transfer> t) {
          t->failure = Failure::kRequestLimit;
          Complete(std::move(t));
        });
  });
  queue_check_ = next;
}

void EventLoop::CancelHere() {
  cancel_done_ = true;
  while (!active_.empty()) {
    Transfer& t = *active_.back();
    t.canceled = true;
    Finish(t, false);
  }
  EachSlot([&](OriginSlot& slot) {
    while (!slot.queued.Empty()) {
      std::shared_ptr<Transfer> t = slot.queued.PopFront();
      t->canceled = true;
      Complete(std::move(t));
    }
  });
  queue_check_ = Clock::time_point::max();
  next_check_ = Clock::time_point::max();
}

int EventLoop::WaitMillis(Clock::time_point now, bool ready) const {
  // A canceled loop fires its timers at once.
  if (ready || (Canceled() && NextTimer() != nullptr)) return 0;
  // Without work, a minute at most: every hand-over from another thread
  // wakes the loop, so an idle loop need not look for work on its own
  // (each extra wake-up is a context switch of an idle waiter).
  int wait_ms = 60'000;
  const auto until = [&](Clock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, wait_ms));
  };
  if (curl_timer_set_) until(curl_timer_);
  if (next_check_ != Clock::time_point::max()) until(next_check_);
  if (queue_check_ != Clock::time_point::max()) until(queue_check_);
  if (const Timer* next = NextTimer()) until(next->at);
  return wait_ms;
}

int EventLoop::OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socketp) noexcept {
  auto* loop = static_cast<EventLoop*>(user);
  // libcurl's per-socket pointer holds the socket's position plus one.
  const auto slot = reinterpret_cast<std::uintptr_t>(socketp);
  if (what == CURL_POLL_REMOVE) {
    if (slot == 0 || slot > loop->sockets_.size()) return 0;
    const std::size_t i = slot - 1;
    if (loop->poller_ != nullptr) loop->poller_->Unwatch(s);
    loop->ForgetFd(s);
    if (i + 1 != loop->sockets_.size()) {
      // The last socket moves into the gap; the poller still knows it by its number.
      loop->sockets_[i] = loop->sockets_.back();
      loop->socket_owner_[i] = loop->socket_owner_.back();
      curl_multi_assign(loop->multi_, loop->sockets_[i].fd, reinterpret_cast<void*>(i + 1));
      loop->SetSlotOfFd(loop->sockets_[i].fd, i);
    }
    loop->sockets_.pop_back();
    loop->socket_owner_.pop_back();
    return 0;
  }
  short events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= CURL_WAIT_POLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= CURL_WAIT_POLLOUT;
  std::size_t i = 0;
  if (slot != 0 && slot <= loop->sockets_.size() && loop->sockets_[slot - 1].fd == s) {
    i = slot - 1;
  } else {
    if (s == CURL_SOCKET_BAD) return -1;
    try {
      // Only a poller's sockets are small numbers (descriptors) to index by.
      if (loop->poller_ != nullptr && static_cast<std::size_t>(s) >= loop->slot_of_fd_.size()) {
        loop->slot_of_fd_.resize(static_cast<std::size_t>(s) + 1, 0);
      }
      loop->sockets_.push_back(curl_waitfd{s, 0, 0});
      loop->socket_owner_.push_back(nullptr);
    } catch (...) {
      if (loop->sockets_.size() > loop->socket_owner_.size()) loop->sockets_.pop_back();
      return -1;  // libcurl fails the transfer
    }
    i = loop->sockets_.size() - 1;
    loop->SetSlotOfFd(s, i);
    curl_multi_assign(loop->multi_, s, reinterpret_cast<void*>(i + 1));
  }
  loop->sockets_[i].events = events;
  loop->WatchSlot(i);
  // The transfer named with a socket is the one whose activity its readiness shows.
  char* priv = nullptr;
  if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK &&
      priv != nullptr) {
    loop->socket_owner_[i] = reinterpret_cast<Transfer*>(priv);
  }
  return 0;
}

void EventLoop::WatchSlot(std::size_t i) noexcept {
  if (poller_ == nullptr) return;
  const short events = sockets_[i].events;
  // A socket that cannot be watched is still served by libcurl's timers and
  // ended by the transfer's limits.
  (void)poller_->Watch(sockets_[i].fd, (events & CURL_WAIT_POLLIN) != 0,
                       (events & CURL_WAIT_POLLOUT) != 0,
                       static_cast<std::uintptr_t>(sockets_[i].fd));
}

void EventLoop::SetSlotOfFd(curl_socket_t s, std::size_t i) noexcept {
  const auto fd = static_cast<std::size_t>(s);
  if (fd < slot_of_fd_.size()) slot_of_fd_[fd] = static_cast<std::uint32_t>(i + 1);
}

void EventLoop::ForgetFd(curl_socket_t s) noexcept {
  const auto fd = static_cast<std::size_t>(s);
  if (fd < slot_of_fd_.size()) slot_of_fd_[fd] = 0;
}

int EventLoop::OnTimer(CURLM*, long timeout_ms, void* user) noexcept {
  auto* loop = static_cast<EventLoop*>(user);
  if (timeout_ms < 0) {
    loop->curl_timer_set_ = false;
  } else {
    loop->curl_timer_set_ = true;
    loop->curl_timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void EventLoop::MarkReadable(Transfer& t) noexcept {
  Touch(t);
  // On TLS, records without data (session tickets) arrive unasked; only
  // the callbacks show that the answer itself began.
  if (t.connected && !t.tls) t.answer_started = true;
}

}  // namespace apiclient::http
