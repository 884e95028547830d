// Writing a large container on helper threads while the calling thread hands
// the finished runs of its elements to the stream (see WriteChunked).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "goutils/json/json.h"

namespace goutils::json::detail {

namespace {

// Containers with fewer elements are written by the plain loop: starting
// threads would cost more than it gains.
constexpr std::size_t kChunkedMin = 4096;
// Runs per container: few, since each hand-over wakes a thread (slow on a
// shared machine), yet each a small part of the container, so that the runs
// in flight (two per helper) take little memory; a huge container is cut
// into more runs of at most kMaxRunElements.
constexpr std::size_t kRuns = 32;
constexpr std::size_t kMaxRunElements = 16384;
constexpr unsigned kMaxHelpers = 3;

unsigned Helpers() {
  static const unsigned n = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores < 2 ? 0u : std::min(kMaxHelpers, cores - 1);
  }();
  return n;
}

// One run's output between the helper that wrote it and the writing thread.
// Each on cache lines of its own: a helper updates its buffer's length with
// every byte it appends.
struct alignas(128) Slot {
  Writer w;
  std::size_t run = 0;
  bool ready = false;
  std::exception_ptr thrown;
};

// The runs of one container: helpers take them in order, at most `window`
// ahead of the one the writing thread hands over next.
class Runs {
 public:
  Runs(const Writer& w, std::size_t runs, const RunWriter& write_run, std::size_t window)
      : runs_(runs), write_run_(write_run), slots_(window) {
    for (Slot& s : slots_) {
      s.w.indent = w.indent;
      s.w.depth = w.depth;
    }
  }

  // A helper's loop: writes runs until none is left or the writing stopped.
  void Help() {
    std::unique_lock lock(mu_);
    for (;;) {
      free_.wait(lock, [&] { return stop_ || next_ >= runs_ || next_ < handed_ + slots_.size(); });
      if (stop_ || next_ >= runs_) return;
      const std::size_t j = next_++;
      Slot& s = slots_[j % slots_.size()];
      const int depth = s.w.depth;
      lock.unlock();
      s.w.out.resize(0);  // keeps its memory for the next run
      s.w.err.reset();
      try {
        write_run_(s.w, j);
      } catch (...) {
        s.thrown = std::current_exception();
      }
      s.w.depth = depth;
      lock.lock();
      s.run = j;
      s.ready = true;
      ready_.notify_all();
    }
  }

  // The writing thread's loop: hands the runs to `w` in order and stops at
  // the first error; an exception of a run is returned.
  std::exception_ptr HandOver(Writer& w) {
    for (std::size_t j = 0; j < runs_; ++j) {
      Slot& s = slots_[j % slots_.size()];
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return s.ready && s.run == j; });
      }
      if (s.thrown) return s.thrown;
      w.out.PassThrough(s.w.out.view());
      if (s.w.err) w.Fail(*s.w.err);
      if (w.err || w.out.failed()) break;
      std::lock_guard lock(mu_);
      s.ready = false;
      ++handed_;
      free_.notify_all();
    }
    return nullptr;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    free_.notify_all();
  }

 private:
  const std::size_t runs_;
  const RunWriter& write_run_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable ready_, free_;
  std::size_t next_ = 0;    // the next run a helper takes
  std::size_t handed_ = 0;  // runs handed over
  bool stop_ = false;
};

}  // namespace

std::size_t ChunkElements(const Writer& w, std::size_t n) {
  if (!w.out.streaming() || n < kChunkedMin || Helpers() == 0) return 0;
  return std::min((n + kRuns - 1) / kRuns, kMaxRunElements);
}

void WriteChunked(Writer& w, std::size_t runs, const RunWriter& write_run) {
  Runs work(w, runs, write_run, 2 * std::size_t{Helpers()});
  std::vector<std::thread> helpers;
  // The helpers refer to `work`: they are stopped and joined before it goes.
  auto join = [&] {
    work.Stop();
    for (auto& t : helpers) t.join();
  };
  try {
    for (unsigned i = 0; i < Helpers(); ++i) helpers.emplace_back([&work] { work.Help(); });
  } catch (const std::system_error&) {
    // Fewer helpers than wanted: those started do the work.
  }
  if (helpers.empty()) {
    for (std::size_t j = 0; j < runs && !w.err && !w.out.failed(); ++j) write_run(w, j);
    return;
  }
  std::exception_ptr thrown;
  try {
    thrown = work.HandOver(w);
  } catch (...) {
    thrown = std::current_exception();
  }
  join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace goutils::json::detail
