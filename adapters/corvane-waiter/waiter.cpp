/*
 * Waits for a set of assessment tests by polling a test service, and turns the result into an exit
 * code. The listed tests are first normalised into a plan: one lower-cased entry per assessment
 * type, plus a watch for each usable record. Watches are then spread over event loops as
 * coroutines; each checks that its upload succeeded, then polls and sleeps until its test reaches
 * a final state or the loop is stopped. The outcomes meet in a mutex-guarded tally on the caller's
 * stack. The calling thread blocks on that tally before it returns, because the coroutines hold
 * references into its frame.
 */
#include "adapters/corvane-waiter/waiter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/outage_tolerance.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/log/logger.h"
#include "goutils/text/text.h"

namespace corvane_waiter {

using goutils::async::Executor;
using goutils::async::Task;
using goutils::errors::Error;
using goutils::gofmt::Sprintf;

namespace {

// The longest single sleep: far beyond any real poll time, and short enough
// that the loop clock's deadline cannot overflow.
constexpr std::chrono::seconds kLongestSleep{std::chrono::hours(24 * 365 * 100)};

// Applies when a test's poll time is zero or negative.
constexpr std::int64_t kDefaultPollSeconds = 10;

// The decision on one poll's answer.
struct pollDecision {
  // kContinue is the one kind that keeps the loop in watch going; the others end it.
  enum Kind { kContinue, kCompleted, kManual, kFailed, kStopped } kind = kContinue;
  // Set for kFailed; the other kinds leave it empty.
  std::optional<Error> err;
};

// The type must already be lower-cased, since the lookup is exact. Missing entries and null data
// both give nullptr. The pointer returned is borrowed from the state and must not outlive the
// record there.
const testsInfo* findTest(const State& state, const std::string& type, const std::string& key) {
  auto data = state.Corvane.Test.find(type);
  if (data == state.Corvane.Test.end() || !data->second) return nullptr;
  auto it = data->second->Tests.find(key);
  if (it == data->second->Tests.end()) return nullptr;
  return it->second.get();
}

// One poll: query the test and decide on the first item. A coroutine of its
// own, so that the answer is released before the watcher sleeps.
Task<pollDecision> pollOnce(const watchedTest& test, const services::TestManager& service,
                            Executor& loop, std::string& lastLogged) {
  const auto& log = goutils::log::GlobalLogger();
  const std::string& label = test.label;
  const std::string& testId = test.testId;
  auto response = co_await service.GetTestState(testId, loop);
  // A failed request ends the watch at once; this loop does not poll again after an error.
  if (!response) {
    // A transfer abandoned because of the stop is no failure of the test.
    if (response.error().Kind() == goutils::errors::ErrorKind::kCanceled || loop.Stopped()) {
      co_return pollDecision{pollDecision::kStopped, std::nullopt};
    }
    co_return pollDecision{
        pollDecision::kFailed,
        goutils::errors::Wrap(
            Sprintf("error while waiting for test with assessment type %q and id %q", label,
                    testId),
            response.error())};
  }
  // Guards the front() below, which is undefined on an empty list.
  if (response->Items.empty()) {
    co_return pollDecision{
        pollDecision::kFailed,
        goutils::errors::New(Sprintf("error while waiting for test with assessment type %q and id "
                                     "%q: received empty test items",
                                     label, testId))};
  }
  // The references here point into the response, which lives in this coroutine's frame. Whatever
  // must survive the poll has to be copied out, as lastLogged is.
  const services::TestData& item = response->Items.front();
  const std::string& name = item.State.Name;
  // States are matched without regard to case, while messages and lastLogged keep the spelling the
  // service sent.
  const std::string lower = goutils::text::ToLower(name);
  // The named states are tested before the flags, so an item called "Completed" counts as
  // completed even if its error or manual intervention flag is set.
  if (lower == "completed") {
    // The record is shared with the state, so the caller can see the mark there once the wait is
    // over.
    if (test.record) test.record->Completed = true;
    log.Infof("test with assessment type %q and id %q completed successfully", label, testId);
    co_return pollDecision{pollDecision::kCompleted, std::nullopt};
  }
  if (lower == "cancelled") {
    co_return pollDecision{
        pollDecision::kFailed,
        goutils::errors::New(Sprintf(
            "error while waiting for test with assessment type %q and id %q: the test is cancelled",
            label, testId))};
  }
  if (lower == "not run") {
    co_return pollDecision{pollDecision::kFailed,
                           goutils::errors::New(Sprintf(
                               "error while waiting for test with assessment type %q and id %q: "
                               "seems the test is terminated and has entered the state %q",
                               label, testId, name))};
  }
  // Checked before manual intervention: an item with both flags set is a failure.
  if (item.State.Error) {
    co_return pollDecision{pollDecision::kFailed,
                           goutils::errors::New(Sprintf(
                               "error while waiting for test with assessment type %q and id %q: "
                               "seems the test has encountered error and has entered the state %q",
                               label, testId, name))};
  }
  // Ends the watch without an error, so a person's pending action does not by itself make the run
  // return 1.
  if (item.State.ManualInterventionRequired) {
    log.Warnf("test with assessment type %q and id %q has entered a manual intervention state %q",
              label, testId, name);
    co_return pollDecision{pollDecision::kManual, std::nullopt};
  }
  // Logs a state when it changes, not on each poll: Queued, Queued, Running gives two lines. The
  // caller owns lastLogged because this frame is gone between polls.
  if (name != lastLogged) {
    log.Infof("Polling Test Manager: state of test with assessment type %q and id %q is %q", label,
              testId, name);
    lastLogged = name;
  }
  co_return pollDecision{pollDecision::kContinue, std::nullopt};
}

// The whole watch.
Task<pollDecision> watch(const State& state, const watchedTest& test,
                         const services::TestManager& service, Executor& on,
                         apiclient::http::Transport* pool) {
  const std::string& label = test.label;
  const std::string& testId = test.testId;
  // An empty id would ask the service for "?id=" and take whatever it lists first.
  if (testId.empty()) {
    co_return pollDecision{
        pollDecision::kFailed,
        goutils::errors::New(Sprintf(
            "error while waiting for test with assessment type %q and id %q: the test has no id",
            label, testId))};
  }
  // The upload is checked once, before the first request. An error from the gate carries its own
  // reason and is wrapped; a plain false gets the fixed text below.
  auto gate = isUploadSuccessful(state, test.assessmentType, test.testKey);
  if (!gate) {
    co_return pollDecision{
        pollDecision::kFailed,
        goutils::errors::Wrap(
            Sprintf("error while waiting for test with assessment type %q and id %q", label,
                    testId),
            gate.error())};
  }
  if (!*gate) {
    co_return pollDecision{pollDecision::kFailed,
                           goutils::errors::New(Sprintf(
                               "error while waiting for test with assessment type %q and id %q: "
                               "the artifact uploaded was found unsuccessful",
                               label, testId))};
  }

  std::int64_t pollSeconds = kDefaultPollSeconds;
  if (test.pollTime > 0) {
    pollSeconds = test.pollTime;
    goutils::log::GlobalLogger().Infof(
        "The wait time for test with assessment type %q and id %q is configured to be %d seconds",
        label, testId, pollSeconds);
  }
  // The cap is 876,000 hours, or 3,153,600,000 seconds; a larger configured poll time is cut to
  // that.
  const auto interval = std::min(std::chrono::seconds{pollSeconds}, kLongestSleep);

  std::string lastLogged;
  for (;;) {
    if (on.Stopped()) co_return pollDecision{pollDecision::kStopped, std::nullopt};
    // Declared outside the block below so that it outlives the place taken there.
    pollDecision decision;
    if (pool != nullptr) {
      // The place is scoped to this block, so it is given up after the poll and not held through
      // the sleep. Otherwise sleeping watchers would keep others from polling.
      const apiclient::http::Transport::Place place = co_await pool->TakePlace(on);
      // Waiting for a place can take a while, so a stop may have arrived since the check above; no
      // request is begun then.
      if (on.Stopped()) co_return pollDecision{pollDecision::kStopped, std::nullopt};
      decision = co_await pollOnce(test, service, on, lastLogged);
    } else {
      decision = co_await pollOnce(test, service, on, lastLogged);
    }
    if (decision.kind != pollDecision::kContinue) co_return decision;
    // A false result means the sleep was cut short by a stop. The sleep follows the poll, so the
    // first request goes out without delay.
    if (!co_await goutils::async::SleepFor(on, interval)) {
      co_return pollDecision{pollDecision::kStopped, std::nullopt};
    }
  }
}

// Type "sca" with key "web" gives "SCA(web)", while "sast" gives plain "SAST" whatever its key.
std::string labelFor(const std::string& type, const std::string& testKey) {
  std::string upper = goutils::text::ToUpper(type);
  if (goutils::text::EqualFold(type, "sca")) return Sprintf("%s(%s)", upper, testKey);
  return upper;
}

// The run function's account of its watchers: how many still run, and how
// the ended ones ended. Thread safety: every member may be called from any
// thread.
class runTally {
 public:
  // Must come before the watcher is spawned. A watcher that ended first would take the unsigned
  // count below zero, and it would wrap.
  void Started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // A watcher has ended: its error, if any, is logged now, once. The last
  // access of a watcher to anything of the run.
  void Ended(const watchResult& result) noexcept {
    // Logging happens before the lock is taken, so a slow log line does not hold up other
    // watchers. Nothing may escape, as the method is noexcept.
    try {
      if (result.err) goutils::log::GlobalLogger().Error(*result.err);
    } catch (...) {
      // Out of memory for the line: the failure still counts.
    }
    std::lock_guard lock(mu_);
    if (result.outcome == watchOutcome::kFailed) failed_ = true;
    if (result.outcome == watchOutcome::kStopped) stopped_ = true;
    // Notifying under the lock matters: the waiter cannot return, and so destroy this object,
    // until the mutex is released. The count may touch zero early, when one watcher ends before
    // the next is started; nobody is waiting yet then.
    if (--running_ == 0) ended_.notify_all();
  }
  // To be called once the starting is over. Returns at once if nothing is running.
  void WaitForAll() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return running_ == 0; });
  }
  bool Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  bool Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::size_t running_ = 0;  // guarded by mu_
  bool failed_ = false;      // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
};

// A watch that ended by an exception: failed, with its text when there is
// memory left to make it.
watchResult failedBy(const watchedTest& test, const std::exception& e) noexcept {
  // Formatting allocates and may throw, which would terminate the process in a noexcept function;
  // the fallback reports the failure without text.
  try {
    return {watchOutcome::kFailed,
            goutils::errors::New(
                Sprintf("error while waiting for test with assessment type %q and id %q: %s",
                        test.label, test.testId, std::string_view(e.what())))};
  } catch (...) {
    return {watchOutcome::kFailed, std::nullopt};
  }
}

// The coroutine keeps references, not copies, so the state, the plan entry, the service and the
// tally must all stay alive until Ended has been called.
Task<void> watchAndReport(const State& state, const watchedTest& test,
                          const services::TestManager& service, Executor& on,
                          apiclient::http::Transport* pool, runTally& tally) {
  watchResult result;
  try {
    result = co_await waitForTest(state, test, service, on, pool);
  } catch (const std::exception& e) {
    // Only when even the watch could not start: it turns its own exceptions into its error.
    result = failedBy(test, e);
  }
  // Has to stay the last step. After it the waiting thread may return and destroy the tally and
  // the plan.
  tally.Ended(result);
}

}  // namespace

// Rounds up: with 100 tests per loop, say, 250 tests give (250 + 99) / 100 = 3 loops. Zero tests
// still give one.
std::size_t loopsFor(std::size_t tests, bool tls) {
  const std::size_t per_loop = tls ? kTestsPerTLSLoop : kTestsPerLoop;
  return std::max<std::size_t>(1, (tests + per_loop - 1) / per_loop);
}

// Has three results: true, false when the test's own artifact is not marked as uploaded or the
// test is unknown, and an error for an unknown type or a failed source upload.
goutils::errors::Result<bool> isUploadSuccessful(const State& state,
                                                 std::string_view assessmentType,
                                                 std::string_view testKey) {
  const std::string type = goutils::text::ToLower(assessmentType);
  if (type != "sast" && type != "sca") {
    return goutils::errors::Fail(goutils::errors::New("unknown assessment type"));
  }
  // In this mode the project's single source flag decides for all tests, and the test's own record
  // is not looked at.
  if (goutils::text::EqualFold(state.Corvane.Assessment.Mode, "SOURCE_UPLOAD")) {
    if (state.Project.Source.UploadSuccessful) return true;
    return goutils::errors::Fail(goutils::errors::New("source upload was unsuccessful"));
  }
  if (const testsInfo* record = findTest(state, type, std::string(testKey))) {
    return record->Artifacts.UploadSuccessful;
  }
  return false;
}

// Turns the watch's decision into the public outcome, and exceptions derived from std::exception
// into a failed result.
Task<watchResult> waitForTest(const State& state, const watchedTest& test,
                              const services::TestManager& service, Executor& on,
                              apiclient::http::Transport* pool) {
  pollDecision decision;
  try {
    decision = co_await watch(state, test, service, on, pool);
  } catch (const std::exception& e) {
    co_return failedBy(test, e);
  }
  watchResult result;
  switch (decision.kind) {
    case pollDecision::kCompleted:
      result.outcome = watchOutcome::kCompleted;
      break;
    case pollDecision::kManual:
      result.outcome = watchOutcome::kManualIntervention;
      break;
    case pollDecision::kStopped:
      result.outcome = watchOutcome::kStopped;
      break;
    // The loop in watch does not return kContinue; it is listed to complete the switch and counts
    // as a failure.
    case pollDecision::kContinue:
    case pollDecision::kFailed:
      result.outcome = watchOutcome::kFailed;
      break;
  }
  // An error accompanies kFailed alone, so runTally::Ended logs nothing for stopped or manual
  // outcomes.
  if (result.outcome == watchOutcome::kFailed) result.err = std::move(decision.err);
  co_return result;
}

// Merges types that differ only in case and collects problems instead of stopping at the first, so
// that the sound records can still be watched.
watchPlan planWatches(const std::map<std::string, std::shared_ptr<testData>>& test) {
  // The assessment types by lower-cased key, each group in the order of
  // preference: the key that is already lower case, then byte order.
  using TypeMap = std::map<std::string, std::shared_ptr<testData>>;
  // Holds iterators into the argument, which stays unchanged throughout the function.
  std::map<std::string, std::vector<TypeMap::const_iterator>> groups;
  for (auto it = test.begin(); it != test.end(); ++it) {
    auto& group = groups[goutils::text::ToLower(it->first)];
    // The map yields "SAST", "Sast", "sast" in byte order; putting the lower-case key in front
    // makes the group sast, SAST, Sast.
    if (it->first == goutils::text::ToLower(it->first)) {
      group.insert(group.begin(), it);
    } else {
      group.push_back(it);
    }
  }

  watchPlan plan;
  for (const auto& [type, group] : groups) {
    const std::string upper = goutils::text::ToUpper(type);
    std::shared_ptr<testData> merged;
    if (group.size() == 1) {
      // May be null; the null is then kept in the plan's map, and findTest copes with it.
      merged = group.front()->second;  // the record itself, as LowerStringKeys keeps it
    } else {
      for (const auto& member : group) {
        if (!member->second) continue;
        if (!merged) merged = std::make_shared<testData>();
        // The first non-zero poll time in order of preference wins. If all members are null,
        // merged is never created and stays null.
        if (merged->PollTime == 0) merged->PollTime = member->second->PollTime;
      }
    }
    // Where each test key's kept record came from, to name it in a conflict.
    std::map<std::string, const std::string*> keptFrom;
    for (const auto& member : group) {
      const std::string& listedAs = member->first;
      const std::shared_ptr<testData>& data = member->second;
      if (!data) {
        plan.problems.push_back(Sprintf(
            "error while waiting for tests with assessment type %q: the test data is null", upper));
        continue;
      }
      for (const auto& [testKey, record] : data->Tests) {
        const std::string label = labelFor(type, testKey);
        // False for a type listed once, where merged is the caller's own object and already holds
        // its tests.
        if (merged != data) {
          // Members come in order of preference, so the first to list a test key keeps it. A null
          // duplicate is not reported as a conflict but falls through to the null report below.
          auto [kept, inserted] = keptFrom.try_emplace(testKey, &listedAs);
          if (!inserted && record) {
            plan.problems.push_back(
                Sprintf("error while waiting for test with assessment type %q and id %q: the test "
                        "key %q is listed under both %q and %q, assessment types that differ only "
                        "in case; only the record under %q is kept",
                        label, record->Id, testKey, *kept->second, listedAs, *kept->second));
            continue;
          }
          if (inserted) merged->Tests.emplace(testKey, record);
        }
        if (!record) {
          plan.problems.push_back(Sprintf(
              "error while waiting for tests with assessment type %q: the test record %q is null",
              label, testKey));
          continue;
        }
        // The raw record pointer stays valid through the shared pointer in plan.test, so that map
        // has to outlive the watches. The poll time is that of the entry listing the test, not the
        // merged one.
        plan.watches.push_back({type, label, testKey, record->Id, data->PollTime, record.get()});
      }
    }
    plan.test.emplace(type, std::move(merged));
  }
  return plan;
}

// Returns 0 when there are no tests, or when all ended as completed or in manual intervention.
// Problems in the plan, failures and a stop give 1.
int waitForTests(State& state, const services::TestManager& service, const LoopSource& loops,
                 apiclient::http::Transport* pool) {
  const auto& log = goutils::log::GlobalLogger();
  if (state.Corvane.Test.empty()) {
    log.Error("did not find any test, exiting now...");
    return 0;
  }
  watchPlan plan;
  std::vector<Executor*> executors;
  try {
    plan = planWatches(state.Corvane.Test);
    // Loops are requested only if there is something to watch, so a plan made up of problems alone
    // needs none.
    if (!plan.watches.empty()) {
      executors = loops(plan.watches.size());
      // An empty list would make the modulo below divide by zero; the throw is caught just below
      // and gives exit code 1.
      if (executors.empty()) throw std::runtime_error("no event loop to run on");
    }
  } catch (const std::exception& e) {
    log.Error(
        goutils::errors::Wrap("error while waiting for tests", goutils::errors::New(e.what())));
    return 1;
  }
  // Must precede the first watcher, because findTest looks types up by the lower-cased keys of
  // this new map.
  state.Corvane.Test = std::move(plan.test);
  bool failed = !plan.problems.empty();
  for (const auto& problem : plan.problems) log.Error(problem);

  // Every watcher reads the one state and its own entry of plan.watches, both
  // unchanged until the last watcher has ended. Running out of memory while
  // starting watchers ends the starting of that one, never the discipline:
  // the watchers started run to their end and are waited for.
  runTally tally;
  const State& shared = state;
  // A test that cannot be started is reported here; the others still run to their end.
  const auto notStarted = [&](const watchedTest& test, const std::exception& e) {
    log.Error(goutils::errors::Wrap(
        Sprintf("error while waiting for test with assessment type %q and id %q", test.label,
                test.testId),
        goutils::errors::New(e.what())));
    failed = true;
  };
  for (std::size_t i = 0; i < plan.watches.size(); ++i) {
    const watchedTest& test = plan.watches[i];
    // Deals the watches out in turn: with two loops and five watches, one loop gets 0, 2 and 4,
    // the other 1 and 3.
    Executor& on = *executors[i % executors.size()];
    try {
      log.Infof("Waiting for test with assessment type %q and id %q", test.label, test.testId);
      // Created before it is counted, so an exception here leaves the tally untouched.
      Task<void> task = watchAndReport(shared, test, service, on, pool, tally);
      tally.Started();
      try {
        goutils::async::Spawn(on, std::move(task));
      } catch (...) {
        // Takes back the count made above; without it WaitForAll would block forever. No error is
        // passed because the outer handler logs it.
        tally.Ended({watchOutcome::kFailed, std::nullopt});
        throw;
      }
    } catch (const std::exception& e) {
      notStarted(test, e);
    }
  }
  // Reached even when some watches could not be started, since those running still refer to plan,
  // tally and state.
  tally.WaitForAll();

  if (tally.Stopped()) {
    log.Error("the wait for tests was interrupted");
    return 1;
  }
  return failed || tally.Failed() ? 1 : 0;
}

// Returns nullopt on success. An unset, empty or zero value adds no option, and a rejected one
// leaves the options as they were.
goutils::errors::Status addOutageTolerance(const char* value,
                                           std::vector<apiclient::Option>& clientOptions) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  const auto bad = [&](std::string_view why) {
    return goutils::errors::New(
        Sprintf("invalid %s %q: %s", kOutageToleranceVariable, std::string_view(value), why));
  };
  auto parsed = goutils::gofmt::ParseDuration(value);
  if (!parsed) return bad("want a duration such as 90s, 15m or 1h30m");
  const apiclient::Duration tolerance{*parsed};
  if (tolerance < apiclient::Duration{0}) return bad("the duration must not be negative");
  // The limit itself is accepted.
  if (tolerance > kLongestOutageTolerance) {
    return bad(Sprintf("the duration must be at most %v",
                       goutils::gofmt::Duration{apiclient::Duration(kLongestOutageTolerance).count()}));
  }
  if (tolerance == apiclient::Duration{0}) return std::nullopt;
  clientOptions.push_back(
      apiclient::WithRetryPolicy(std::make_shared<apiclient::OutageTolerancePolicy>(tolerance)));
  return std::nullopt;
}

// Builds the service, then hands over to the overload above. The service is owned by this frame,
// which is long enough because that overload returns after its watchers have ended.
int waitForTests(sdk::SDKState<State>&, State& state, apiclient::http::Transport& transport,
                 const std::vector<apiclient::Option>& clientOptions) {
  std::unique_ptr<services::TestManager> service;
  try {
    // The shared transport goes in first, and the caller's options follow in their own order.
    std::vector<apiclient::Option> options{apiclient::WithTransport(transport)};
    options.insert(options.end(), clientOptions.begin(), clientOptions.end());
    service =
        services::NewTestManager(state.Corvane.ServerURL, state.Corvane.AccessToken, options);
  } catch (const std::exception& e) {
    goutils::log::GlobalLogger().Error(
        goutils::errors::Wrap("error while waiting for tests", goutils::errors::New(e.what())));
    return 1;
  }
  const bool tls = goutils::text::ToLowerASCII(
                       std::string_view(state.Corvane.ServerURL).substr(0, 8)) == "https://";
  // One transport supplies both the loops and the places, so the polls are limited by the same
  // object that runs them.
  return waitForTests(
      state, *service,
      [&transport, tls](std::size_t tests) { return transport.Loops(loopsFor(tests, tls)); },
      &transport);
}

}  // namespace corvane_waiter
