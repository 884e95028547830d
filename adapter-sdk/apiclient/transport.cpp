/*
 * Starts up to four event loops on demand, chooses one for each request from an outside thread,
 * and cancels them together. Get creates a loop under the mutex and publishes its pointer in an
 * atomic slot, so lookups, statistics and placement read the slots without locking. A CurlLibrary
 * must be alive before a Transport is built, and a ProcessTransport then makes that transport
 * reachable through the free functions at the end, which return an empty result when none is
 * registered.
 */
#include "adapter-sdk/apiclient/transport.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "adapter-sdk/apiclient/event_loop.h"

namespace apiclient::http {

namespace {

std::atomic<int> curl_libraries{0};
std::atomic<Transport*> process_transport{nullptr};

}  // namespace

// The count goes up first, so only the owner that finds 0 sets libcurl up; a failure takes its
// count back before throwing, because the destructor of a half-built object does not run.
CurlLibrary::CurlLibrary() {
  if (curl_libraries.fetch_add(1, std::memory_order_acq_rel) == 0 &&
      curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    curl_libraries.fetch_sub(1, std::memory_order_acq_rel);
    throw std::runtime_error("libcurl could not be initialised");
  }
}

CurlLibrary::~CurlLibrary() {
  if (curl_libraries.fetch_sub(1, std::memory_order_acq_rel) == 1) curl_global_cleanup();
}

bool CurlLibrary::Alive() { return curl_libraries.load(std::memory_order_acquire) > 0; }

Transport::Transport(Time time) : time_(time) {
  if (!CurlLibrary::Alive()) throw std::logic_error("a transport needs a live CurlLibrary");
}

Transport::~Transport() {
  CancelAll();
  // Each loop runs what the cancel ended, then its thread stops.
  for (auto& loop : owned_) loop.reset();
}

// An index past the end gives the last loop: 7 becomes 3.
detail::EventLoop& Transport::Get(std::size_t index) {
  index = std::min(index, kMaxLoops - 1);
  if (detail::EventLoop* loop = loops_[index].load(std::memory_order_acquire)) return *loop;
  std::lock_guard lock(mu_);
  // Checked again under the lock, since two threads may both have found the slot empty; the second
  // takes the loop the first made.
  if (!owned_[index]) {
    owned_[index] = std::make_unique<detail::EventLoop>(index, time_ == Time::kVirtual, canceled_);
    // Stored only once the loop is fully built; the release pairs with the acquire loads
    // elsewhere, so a non-null slot leads to a constructed loop.
    loops_[index].store(owned_[index].get(), std::memory_order_release);
  }
  return *owned_[index];
}

std::vector<goutils::async::Executor*> Transport::Loops(std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, kMaxLoops);
  std::vector<goutils::async::Executor*> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(&Get(i));
  return out;
}

void Transport::CancelAll() {
  // The flag is set before the lock is taken, so a loop is either already in owned_ and woken
  // below, or created later with the flag up.
  if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(mu_);  // a loop being started sees the flag at its first round
  for (auto& loop : owned_) {
    if (loop) loop->Wake();
  }
}

TransportStats Transport::Stats() const {
  TransportStats stats;
  for (const auto& slot : loops_) {
    if (const detail::EventLoop* loop = slot.load(std::memory_order_acquire)) {
      stats.transfers += loop->Finished();
      stats.peak_in_flight += loop->PeakInFlight();
    }
  }
  return stats;
}

detail::EventLoop* Transport::LoopOf(const goutils::async::Executor& on) const {
  for (const auto& slot : loops_) {
    detail::EventLoop* loop = slot.load(std::memory_order_acquire);
    if (loop != nullptr && loop == &on) return loop;
  }
  return nullptr;
}

bool Transport::OnALoop() const {
  for (const auto& slot : loops_) {
    const detail::EventLoop* loop = slot.load(std::memory_order_acquire);
    if (loop != nullptr && loop->RunningHere()) return true;
  }
  return false;
}

// A moved-from Place holds null, so one place is given back once.
Transport::Place::~Place() {
  if (loop_ != nullptr) loop_->ReleasePlace();
}

bool Transport::PlaceAwaiter::await_ready() const noexcept {
  return loop == nullptr || loop->TryTakePlace();
}

// await_resume builds the Place without taking one, so the loop must have assigned it to this
// caller before resuming `h`.
void Transport::PlaceAwaiter::await_suspend(std::coroutine_handle<> h) { loop->WaitForPlace(h); }

Transport::PlaceAwaiter Transport::TakePlace(goutils::async::Executor& on) {
  return PlaceAwaiter{LoopOf(on)};
}

detail::EventLoop& Transport::Pick() {
  // A light load stays on the first loop and its connections; a heavier
  // one goes to the loop with the least work, so that every loop's thread
  // takes a share.
  constexpr std::size_t kLightLoad = 32;
  detail::EventLoop* best = &Get(0);
  if (best->Load() < kLightLoad) return *best;
  const std::size_t n = DefaultLoopCount();
  for (std::size_t i = 1; i < n; ++i) {
    detail::EventLoop& loop = Get(i);
    // Strictly less, so a tie keeps the lower index: loads of 40, 12 and 12 pick the second loop.
    if (loop.Load() < best->Load()) best = &loop;
  }
  return *best;
}

void Transport::RunTaskAndWait(
    std::move_only_function<goutils::async::Task<void>(goutils::async::Executor&)> make) {
  detail::EventLoop& loop = Pick();
  // Notified under the lock, so that these outlive every use of them.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::exception_ptr error;
  goutils::async::Spawn(loop, make(loop), [&](std::exception_ptr e) {
    std::lock_guard lock(mu);
    error = e;
    ended = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The flag covers a task that ended before the wait began, as well as spurious wake-ups.
  cv.wait(lock, [&] { return ended; });
  // Rethrown on the caller's thread, so RunAndWait never reads a result that was not stored.
  if (error) std::rethrow_exception(error);
}

Transport* Transport::OfProcess() { return process_transport.load(std::memory_order_acquire); }

ProcessTransport::ProcessTransport(Transport& transport) : transport_(&transport) {
  Transport* none = nullptr;
  if (!process_transport.compare_exchange_strong(none, transport_, std::memory_order_acq_rel))
    throw std::logic_error("the process has a transport already");
}

ProcessTransport::~ProcessTransport() {
  Transport* mine = transport_;
  // Clears the slot only if it still holds this transport.
  process_transport.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
}

std::size_t DefaultLoopCount() {
  // hardware_concurrency may return 0 when the number is unknown; that counts as one core.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Rounds up: 6 cores give 2 loops, 16 give 4, and 32 would give 8 but are held to 4.
  return std::clamp<std::size_t>((cores + 3) / 4, 1, Transport::kMaxLoops);
}

std::size_t MaxTransfersInFlight() { return DefaultLoopCount() * detail::EventLoop::kPoolSize; }

std::size_t MaxHTTP1ConnectionsPerOrigin() {
  return DefaultLoopCount() * detail::EventLoop::kConnectionsPerOrigin;
}

void CancelAllTransfers() {
  if (Transport* t = Transport::OfProcess()) t->CancelAll();
}

bool TransfersCanceled() {
  const Transport* t = Transport::OfProcess();
  return t != nullptr && t->Canceled();
}

std::vector<goutils::async::Executor*> EventLoops(std::size_t count) {
  if (Transport* t = Transport::OfProcess()) return t->Loops(count);
  return {};
}

TransportStats GetTransportStats() {
  const Transport* t = Transport::OfProcess();
  return t != nullptr ? t->Stats() : TransportStats{};
}

}  // namespace apiclient::http
