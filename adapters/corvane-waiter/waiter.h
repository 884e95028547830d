// The waiter's job: one watcher per listed test, each polling the Test Manager
// until its test is final, and the run function that starts and collects them.
//
// Threads: the run function's own thread starts every watcher on a thread of
// its own, then receives their errors from one unbuffered channel until a
// closer thread, which waits for all watchers on a wait group, closes it. A
// watcher sends at most one error and marks the wait group done only after
// the send was taken, so no error is lost and the run function returns only
// after the last watcher has ended. All watchers read the one State (no
// copies, so memory grows with the tests alone); each writes only the
// `Completed` flag of its own record, which the run function reads after the
// last watcher has ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// One test to wait for, as the run function hands it to its watcher.
struct watchedTest {
  std::string assessmentType;  // the lower-case key of corvane.test
  std::string label;           // the display label of the messages
  std::string testKey;         // the key of the test's record in its tests map
  std::string testId;
  // pollTime of the assessment type the test was listed under, which may be
  // one of several merged under the lower-case key; 10 s when not above zero.
  std::int64_t pollTime = 0;
  // The test's own record, where a completed test is marked; no other watcher
  // is handed the same one. May be null (nothing is marked then).
  testsInfo* record = nullptr;
};

// The lower-cased corvane.test and the tests to wait for. Assessment types
// that differ only in case are merged under the lower-case key: their tests
// are all kept and waited for, each with its own type's pollTime. Of a test
// key listed under several of them one record is kept, the one under the
// type that is already lower case, else the first in byte order; each other
// is reported in `problems` and not waited for. The merged record's pollTime
// is the first one set (not zero) in that same order. Null records are
// reported in `problems` and kept as they are.
struct watchPlan {
  std::map<std::string, std::shared_ptr<testData>> test;
  std::vector<watchedTest> watches;
  std::vector<std::string> problems;  // error lines, each a failure of the run
};
watchPlan planWatches(const std::map<std::string, std::shared_ptr<testData>>& test);

// The upload gate of one test: whether the upload the test depends on
// succeeded. An error for an assessment type other than sast and sca, and for
// a failed source upload in source-upload mode.
goutils::errors::Result<bool> isUploadSuccessful(const State& state,
                                                 std::string_view assessmentType,
                                                 std::string_view testKey);

// Waits for one test: upload gate, then a poll every pollTime seconds until the
// test is final. A test without an id fails at once, without a request. Sends
// at most one error on `errors`, then marks `wg` done exactly once, as its
// very last access to `state`, `test`, `wg`, `errors` and `pacer`. `state` is
// shared by all watchers and only read; the watcher writes nothing but
// `test.record->Completed`.
watchOutcome waitForTest(const State& state, const watchedTest& test, goutils::sync::WaitGroup& wg,
                         goutils::sync::Channel<goutils::errors::Error>& errors, Pacer& pacer);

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
