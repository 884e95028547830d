// The waiter's job: one watcher per listed test, each polling the Test Manager
// until its test is final, and the run function that starts and collects them.
//
// Threads: the run function's own thread starts every watcher on a thread of
// its own, then receives their errors from one unbuffered channel until a
// closer thread, which waits for all watchers on a wait group, closes it. A
// watcher sends at most one error and marks the wait group done only after
// the send was taken, so no error is lost and the run function returns only
// after the last watcher has ended.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter-sdk/sdk/state_file.h"
#include "adapters/corvane-waiter/services/test_manager.h"
#include "adapters/corvane-waiter/state.h"
#include "goutils/errors/errors.h"
#include "goutils/sync/channel.h"
#include "goutils/sync/wait_group.h"

namespace corvane_waiter {

// The query a watcher makes once per poll: test id, service URL, access
// token. With no error it always returns a response.
using TestStateQuery = std::function<goutils::errors::Result<services::TestResponse>(
    const std::string& testId, const std::string& serverUrl, const std::string& accessToken)>;

// The process-wide query; its default is services::GetTestState. Replace it
// only before any watcher runs; afterwards it is only read.
extern TestStateQuery getTestState;

// How watchers wait between polls and learn that the wait was interrupted.
// Thread safety: Sleep and Stopped are called from every watcher at once.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // Sleeps for `d` unless the stop is requested first (or already was).
  // Returns true when the full time elapsed, false when stopped.
  virtual bool Sleep(std::chrono::seconds d) = 0;
  // True once the stop was requested.
  virtual bool Stopped() const = 0;
};

// The production pacer: real sleeps on the steady clock, cut short by Stop.
// Each sleeping watcher waits on a condition of its own, registered in one of
// several lists, so that thousands of sleepers neither share one futex (whose
// wake-ups the kernel would scan them all for) nor queue on one lock.
class StopperPacer final : public Pacer {
 public:
  StopperPacer() = default;
  StopperPacer(const StopperPacer&) = delete;
  StopperPacer& operator=(const StopperPacer&) = delete;

  bool Sleep(std::chrono::seconds d) override;
  bool Stopped() const override { return stopped_.load(std::memory_order_acquire); }
  // Requests the stop and wakes every sleeping watcher. Idempotent; any thread.
  void Stop();

 private:
  struct sleeper {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
    sleeper* prev = nullptr;
    sleeper* next = nullptr;
  };
  struct shard {
    std::mutex mu;
    sleeper* head = nullptr;
  };
  static constexpr std::size_t kShards = 64;

  std::atomic<bool> stopped_{false};
  std::array<shard, kShards> shards_;
};

// The process's pacer, used by the run function that Run calls.
StopperPacer& processPacer();

// Called on SIGINT or SIGTERM: stops the process's pacer, then abandons every
// transfer under way, so that each watcher ends at once without a report.
void requestStop();

// How a watcher ended.
enum class watchOutcome {
  kCompleted,           // `completed` set, nothing sent
  kManualIntervention,  // warning logged, nothing sent
  kFailed,              // one error sent
  kStopped,             // the wait was interrupted, nothing sent
};

// The upload gate of one test: whether the upload the test depends on
// succeeded. An error for an assessment type other than sast and sca, and for
// a failed source upload in source-upload mode.
goutils::errors::Result<bool> isUploadSuccessful(const State& state, std::string_view assessmentType,
                                                 std::string_view testKey);

// Waits for one test: upload gate, then a poll every pollTime seconds until the
// test is final. Sends at most one error on `errors`, then marks `wg` done
// exactly once, as its very last access to `wg`, `errors` and `pacer`.
// `assessmentType` is the lower-case key of corvane.test, `label` the display
// label of the messages, `testKey` the key of the test's record.
watchOutcome waitForTest(State state, goutils::sync::WaitGroup& wg, const std::string& assessmentType,
                         const std::string& label, const std::string& testKey,
                         const std::string& testId, goutils::sync::Channel<goutils::errors::Error>& errors,
                         Pacer& pacer);

// The run function on an explicit pacer: lower-cases the assessment types,
// waits for every listed test at once, logs every failure at error level and
// returns 1 if there was one (or the wait was interrupted), else 0.
int waitForTests(State& state, Pacer& pacer);

// The run function as Run calls it, on the process's pacer.
int waitForTests(sdk::SDKState<State>& sdkState, State& state);

// Reserved stack of each watcher thread. Only touched pages cost memory; the
// reserve covers the JSON binder's recursion over a response nested as deep
// as the reader allows.
std::size_t watcherStackSize();

}  // namespace corvane_waiter
