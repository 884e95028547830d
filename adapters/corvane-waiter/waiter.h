// The waiter's job: one watcher per listed test, each polling the Test Manager
// until its test is final, and the run function that starts and collects them.
//
// Concurrency: every watcher is a coroutine on one of a few event loops,
// spread evenly over them; the transport's pool alone bounds the polls in
// flight (a watcher waits for a place in it before each poll). A watcher
// ends with at most one error, which the run function logs as it arrives;
// the run function returns only after the last watcher has ended, so the
// state is saved after every watch. A stop of the transport (the process
// object's stop) cuts every sleep and request short. All watchers
// read the one State (no copies, so memory grows with the tests alone); each
// writes only the `Completed` flag of its own record, read once all have
// ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/transport.h"
#include "adapter-sdk/sdk/state_file.h"
#include "adapters/corvane-waiter/services/test_manager.h"
#include "adapters/corvane-waiter/state.h"
#include "goutils/async/executor.h"
#include "goutils/async/task.h"
#include "goutils/errors/errors.h"

namespace corvane_waiter {

// How a watcher ended.
enum class watchOutcome {
  kCompleted,           // `completed` set, nothing reported
  kManualIntervention,  // warning logged, nothing reported
  kFailed,              // one error reported
  kStopped,             // the wait was interrupted, nothing reported
};

struct watchResult {
  watchOutcome outcome = watchOutcome::kFailed;
  std::optional<goutils::errors::Error> err;  // set exactly when kFailed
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

// Tests one loop serves before another loop is taken, over plain HTTP.
inline constexpr std::size_t kTestsPerLoop = 5'000;
// The same over HTTPS: where the service speaks HTTP/2 a loop carries all
// its polls on one connection, and one loop that is busier batches more
// streams into each TLS record (measured at 10,000 tests through an HTTP/2
// front: 53 us of CPU per poll on one loop, 84 on two; over plain HTTP the
// two cost the same CPU and two loops finish sooner).
inline constexpr std::size_t kTestsPerTLSLoop = 20'000;
// The number of loops for `tests` tests: 1 up to kTestsPerLoop (or
// kTestsPerTLSLoop when the service is reached over TLS), one more for each
// further such number (the transport caps it).
std::size_t loopsFor(std::size_t tests, bool tls = false);

// Waits for one test on the event loop `on`: upload gate, then a poll every
// pollTime seconds until the test is final, each poll in a place of `pool`'s
// loop when given (Transport::Place: the polls beyond the loop's pool wait
// for one, each as the watcher's frame alone). A test without an id fails at
// once, without a request. A poll that fails because of the stop (an error of kind
// kCanceled, or any failure once the loop is stopped) ends the watch as
// kStopped. Never logs its failure itself: the error is in the result.
// `state` is shared by all watchers and only read; the watcher writes nothing
// but `test.record->Completed`. Every argument must outlive the task.
goutils::async::Task<watchResult> waitForTest(const State& state, const watchedTest& test,
                                              const services::TestManager& service,
                                              goutils::async::Executor& on,
                                              apiclient::http::Transport* pool = nullptr);

// Where the watchers of a run go: given the number of tests, the running
// event loops to spread them over (at least one).
using LoopSource = std::function<std::vector<goutils::async::Executor*>(std::size_t tests)>;

// The run function on explicit parts: lower-cases the assessment types,
// waits for every listed test at once on the loops of `loops`, logs every
// failure at error level as it arrives and returns 1 if there was one (or
// the wait was interrupted), else 0. Returns only after every watcher has
// ended. `loops` is asked only when there is a test to wait for. `pool`: the
// transport of those loops, whose places the polls take (see waitForTest).
int waitForTests(State& state, const services::TestManager& service, const LoopSource& loops,
                 apiclient::http::Transport* pool = nullptr);

// The environment variable that asks the waiter to keep polling through a
// transient outage of the Test Manager (a refused or reset connection, a
// time-out, 429, 502, 503, 504) for up to its value per poll, a duration in
// Go's notation ("90s", "15m", "1h30m"). Unset, empty or zero: a failed poll
// fails its test at once.
inline constexpr const char* kOutageToleranceVariable = "CORVANE_WAITER_OUTAGE_TOLERANCE";
// The longest tolerance the variable may ask for.
inline constexpr std::chrono::hours kLongestOutageTolerance{24 * 7};

// Reads `value`, the variable's value (null when unset), and when it asks
// for a tolerance adds an apiclient::OutageTolerancePolicy of that tolerance
// to `clientOptions`. A value that is not a duration, is negative or is above
// kLongestOutageTolerance gives an error naming the variable and quoting the
// value, and changes nothing.
goutils::errors::Status addOutageTolerance(const char* value,
                                           std::vector<apiclient::Option>& clientOptions);

// The run function as Run calls it: one Test Manager client for the run on
// `transport`, made from corvane.serverUrl and corvane.accessToken with
// `clientOptions` (applied after the transport is given), and the watchers on
// the transport's event loops.
int waitForTests(sdk::SDKState<State>& sdkState, State& state,
                 apiclient::http::Transport& transport,
                 const std::vector<apiclient::Option>& clientOptions = {});

}  // namespace corvane_waiter
