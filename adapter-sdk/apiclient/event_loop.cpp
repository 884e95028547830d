#include "adapter-sdk/apiclient/event_loop.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "adapter-sdk/apiclient/http.h"

namespace apiclient::http {

namespace detail {

namespace {

using Clock = TransferClock;

// Sockets of a full pool with room to spare (a connect may try two).
constexpr std::size_t kSocketRoom = 2 * EventLoop::kPoolSize + 16;

// Runs a callback that must not throw; should it throw all the same, the
// exception ends there and the loop goes on.
template <class F>
void Contained(F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

EventLoop::EventLoop(std::size_t index, bool virtual_time, const std::atomic<bool>& canceled)
    : index_(index),
      virtual_time_(virtual_time),
      canceled_(canceled),
      virtual_now_(goutils::async::Clock::now().time_since_epoch().count()),
      multi_(curl_multi_init()),
      share_(curl_share_init()) {
  if (multi_ == nullptr || share_ == nullptr) throw std::bad_alloc();
  // Every handle of this loop lives on its thread, so the share needs no locks.
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Keep a connection for every handle, so that a full pool reconnects nothing.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(kPoolSize));
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  // Room made up front for what a full pool uses, so that the loop's own
  // bookkeeping allocates nothing while memory is short.
  free_.reserve(kPoolSize);
  active_.reserve(kPoolSize);
  sockets_.reserve(kSocketRoom);
  socket_owner_.reserve(kSocketRoom);
  ready_.reserve(kSocketRoom);
  poller_ = goutils::platform::SocketPoller::Make();
  events_.resize(64);
  thread_ = std::thread([this] { Run(); });
}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  // Handles still in libcurl leave it before the multi handle goes.
  for (const auto& t : active_) curl_multi_remove_handle(multi_.get(), t->easy.get());
}

goutils::async::Clock::time_point EventLoop::Now() const {
  if (!virtual_time_) return goutils::async::Clock::now();
  return goutils::async::Clock::time_point(
      goutils::async::Clock::duration(virtual_now_.load(std::memory_order_acquire)));
}

void EventLoop::Wake() noexcept {
  if (poller_ != nullptr) {
    poller_->Wake();
  } else {
    curl_multi_wakeup(multi_.get());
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
    timers_.push_back(Timer{at, timer_seq_++, std::move(fn)});
    std::push_heap(timers_.begin(), timers_.end(), Later);
    return;
  }
  Post([this, at, fn = std::move(fn)]() mutable { At(at, std::move(fn)); });
}

void EventLoop::Hand(std::shared_ptr<Transfer> t) {
  load_.fetch_add(1, std::memory_order_relaxed);
  if (RunningHere()) {
    Submit(std::move(t));
  } else {
    Post([this, t = std::move(t)]() mutable { Submit(std::move(t)); });
  }
}

void EventLoop::Submit(std::shared_ptr<Transfer> t) {
  if (Stopped()) {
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

bool EventLoop::TryTakePlace() noexcept {
  if (placed_ >= kPoolSize) return false;
  ++placed_;
  return true;
}

void EventLoop::ReleasePlace() noexcept {
  if (waiting_for_place_.empty()) {
    --placed_;
    return;
  }
  // The place goes over to the oldest waiter, which continues in its own callback.
  const std::coroutine_handle<> next = waiting_for_place_.front();
  waiting_for_place_.pop_front();
  try {
    Post([next] { next.resume(); });
  } catch (...) {
    next.resume();  // without memory to post it, it continues here
  }
}

bool EventLoop::AnyQueued() const {
  return std::any_of(origins_.begin(), origins_.end(),
                     [](const OriginSlot& slot) { return !slot.queued.Empty(); });
}

void EventLoop::Run() noexcept {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  goutils::platform::NameThisThread("http-loop-" + std::to_string(index_));
  while (true) {
    {
      std::lock_guard lock(mu_);
      // Asked to quit: a canceled loop first runs what it still has (every
      // transfer and timer ends at once), so that no awaiter is left hanging.
      if (quit_ && (!Stopped() || Drained())) break;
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
}

bool EventLoop::Drained() const {
  return posted_.empty() && timers_.empty() && active_.empty() && done_.Empty() && !AnyQueued() &&
         waiting_for_place_.empty();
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
    for (OriginSlot& slot : origins_) {
      while (!slot.queued.Empty()) {
        std::shared_ptr<Transfer> t = slot.queued.PopFront();
        t->failure = Failure::kInternal;
        Complete(std::move(t));
      }
    }
  });
}

void EventLoop::Round() {
  bool ready = RunPosted();
  if (Stopped() && !cancel_done_) CancelHere();
  ready = RunTimers() || ready;
  ready = RunCompletions() || ready;
  StartQueued();
  // Transfers just added start at once: libcurl asks for its timer now.
  int running = 0;
  if (curl_timer_set_ && Clock::now() >= curl_timer_) {
    curl_timer_set_ = false;
    curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    CollectDone();
  }
  Clock::time_point now = Clock::now();
  CheckQueue(now);
  ready = ready || !done_.Empty();

  int wait_ms = WaitMillis(now, ready);
  if (wait_ms > 0 && virtual_time_ && JumpToNextTimer()) wait_ms = 0;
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
  for (const auto& [fd, flags] : ready_) curl_multi_socket_action(multi_.get(), fd, flags, &running);
  if (curl_timer_set_ && Clock::now() >= curl_timer_) {
    curl_timer_set_ = false;
    curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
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
      if (slot != 0 && slot <= sockets_.size()) {
        add(slot - 1, e.in, e.out, e.err);
      } else {
        // A socket libcurl no longer waits for (see OnSocket) leaves the set
        // once it shows an event.
        poller_->Unwatch(static_cast<int>(e.tag));
      }
    }
    return;
  }
  for (auto& s : sockets_) s.revents = 0;
  curl_multi_poll(multi_.get(), sockets_.data(), static_cast<unsigned>(sockets_.size()), wait_ms,
                  nullptr);
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    const short ev = sockets_[i].revents;
    if (ev == 0) continue;
    add(i, (ev & CURL_WAIT_POLLIN) != 0, (ev & CURL_WAIT_POLLOUT) != 0,
        (ev & ~(CURL_WAIT_POLLIN | CURL_WAIT_POLLOUT | CURL_WAIT_POLLPRI)) != 0);
  }
}

bool EventLoop::JumpToNextTimer() {
  if (timers_.empty() || !active_.empty() || AnyQueued() || !done_.Empty()) return false;
  std::lock_guard lock(mu_);
  if (!posted_.empty() || quit_) return false;
  const auto due = timers_.front().at.time_since_epoch().count();
  if (due > virtual_now_.load(std::memory_order_relaxed))
    virtual_now_.store(due, std::memory_order_release);
  return true;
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
  const bool stopped = Stopped();
  const auto now = Now();
  while (!timers_.empty() && (stopped || timers_.front().at <= now)) {
    std::pop_heap(timers_.begin(), timers_.end(), Later);
    goutils::async::TimerCallback fn = std::move(timers_.back().fn);
    timers_.pop_back();
    Contained([&] { fn(!stopped); });
    ran = true;
  }
  return ran;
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
  for (OriginSlot& slot : origins_) {
    for (std::size_t room = Room(slot);
         room > 0 && !slot.queued.Empty() && active_.size() < kPoolSize; --room) {
      Start(slot.queued.PopFront());
    }
    waiting = waiting || !slot.queued.Empty();
  }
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
  EasyHandle easy;
  if (!free_.empty()) {
    // Reset before each use: besides the options, libcurl keeps per handle
    // a count of the reconnects after a connection the server closed while
    // idle, and ends a transfer once it has run out.
    easy = std::move(free_.back());
    free_.pop_back();
    curl_easy_reset(easy.get());
  } else {
    easy.reset(curl_easy_init());
    if (easy == nullptr) {
      t->code = CURLE_OUT_OF_MEMORY;
      Complete(t);
      return;
    }
  }
  Configure(*t, easy.get(), share_.get());
  ConfigureTransfer(*t, easy.get());
  if (curl_multi_add_handle(multi_.get(), easy.get()) != CURLM_OK) {
    t->code = CURLE_FAILED_INIT;
    Unbind(easy.get());
    Complete(t);
    return;
  }
  t->loop_check = &next_check_;
  t->last_activity = Clock::now();
  t->easy = std::move(easy);
  active_.push_back(t);  // room reserved: never more than the pool
  t->active_index = active_.size() - 1;
  ++static_cast<OriginSlot*>(t->origin_slot)->active;
  next_check_ = std::min(next_check_, t->deadline);
  if (static_cast<std::int64_t>(active_.size()) > peak_in_flight_.load(std::memory_order_relaxed)) {
    peak_in_flight_.store(static_cast<std::int64_t>(active_.size()), std::memory_order_relaxed);
  }
}

void EventLoop::Finish(Transfer& t, bool reuse) noexcept {
  EasyHandle easy = std::move(t.easy);
  curl_multi_remove_handle(multi_.get(), easy.get());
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
  t.loop_check = nullptr;
  Collect(t, easy.get());
  auto& slot = *static_cast<OriginSlot*>(t.origin_slot);
  --slot.active;
  // What the origin's last answer came over decides how many transfers it takes.
  if (t.code == CURLE_OK && t.http_version != 0)
    slot.multiplexes = t.http_version >= CURL_HTTP_VERSION_2_0;
  // The handle must not point into the finished transfer any more.
  Unbind(easy.get());
  // Room reserved: never more than the pool. A handle not reused goes here.
  if (reuse) free_.push_back(std::move(easy));
  Complete(std::move(owned));
}

void EventLoop::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    if (priv == nullptr) {
      curl_multi_remove_handle(multi_.get(), easy);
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
  for (OriginSlot& slot : origins_) {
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
  }
  queue_check_ = next;
}

void EventLoop::CancelHere() {
  cancel_done_ = true;
  while (!active_.empty()) {
    Transfer& t = *active_.back();
    t.canceled = true;
    Finish(t, false);
  }
  for (OriginSlot& slot : origins_) {
    while (!slot.queued.Empty()) {
      std::shared_ptr<Transfer> t = slot.queued.PopFront();
      t->canceled = true;
      Complete(std::move(t));
    }
  }
  queue_check_ = Clock::time_point::max();
  next_check_ = Clock::time_point::max();
}

int EventLoop::WaitMillis(Clock::time_point now, bool ready) const {
  // A canceled loop fires its timers at once.
  if (ready || (Stopped() && !timers_.empty())) return 0;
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
  // Timers on virtual time are reached by jumping the clock, not by waiting.
  if (!virtual_time_ && !timers_.empty()) until(timers_.front().at);
  return wait_ms;
}

int EventLoop::OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socketp) noexcept {
  auto* loop = static_cast<EventLoop*>(user);
  // libcurl's per-socket pointer holds the socket's position plus one.
  const auto slot = reinterpret_cast<std::uintptr_t>(socketp);
  if (what == CURL_POLL_REMOVE) {
    if (slot == 0 || slot > loop->sockets_.size()) return 0;
    const std::size_t i = slot - 1;
    // The poller keeps watching it: a kept connection is mostly asked for
    // again by the next transfer (one change of interests instead of a
    // removal and an addition), and an idle one is quiet; one that shows an
    // event meanwhile goes in Wait, and a closed one leaves the set by itself.
    loop->ForgetFd(s);
    if (i + 1 != loop->sockets_.size()) {
      // The last socket moves into the gap; the poller still knows it by its number.
      loop->sockets_[i] = loop->sockets_.back();
      loop->socket_owner_[i] = loop->socket_owner_.back();
      curl_multi_assign(loop->multi_.get(), loop->sockets_[i].fd, reinterpret_cast<void*>(i + 1));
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
    curl_multi_assign(loop->multi_.get(), s, reinterpret_cast<void*>(i + 1));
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

}  // namespace detail
}  // namespace apiclient::http
