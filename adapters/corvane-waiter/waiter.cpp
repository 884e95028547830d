#include "adapters/corvane-waiter/waiter.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapters/corvane-waiter/thread.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/log/logger.h"
#include "goutils/text/text.h"

namespace corvane_waiter {

using goutils::errors::Error;
using goutils::gofmt::Sprintf;

TestStateQuery getTestState = services::GetTestState;

namespace {

// The longest single sleep: far beyond any real poll time, and short enough
// that the steady clock's deadline cannot overflow.
constexpr std::chrono::seconds kLongestSleep{std::chrono::hours(24 * 365 * 100)};

constexpr std::int64_t kDefaultPollSeconds = 10;

// The decision on one poll's answer.
struct pollDecision {
  enum Kind { kContinue, kCompleted, kManual, kFailed, kStopped } kind = kContinue;
  std::optional<Error> err;
};

const testsInfo* findTest(const State& state, const std::string& type, const std::string& key) {
  auto data = state.Corvane.Test.find(type);
  if (data == state.Corvane.Test.end() || !data->second) return nullptr;
  auto it = data->second->Tests.find(key);
  if (it == data->second->Tests.end()) return nullptr;
  return it->second.get();
}

// One poll: query the test and decide on the first item. Kept apart from the
// loop so that the response is released before the watcher sleeps.
pollDecision pollOnce(const State& state, const watchedTest& test, Pacer& pacer,
                      std::string& lastLogged) {
  const auto& log = goutils::log::GlobalLogger();
  const std::string& label = test.label;
  const std::string& testId = test.testId;
  auto response = getTestState(testId, state.Corvane.ServerURL, state.Corvane.AccessToken);
  if (!response) {
    // A transfer abandoned because of the stop is no failure of the test.
    if (pacer.Stopped()) return {pollDecision::kStopped, std::nullopt};
    return {pollDecision::kFailed,
            goutils::errors::Wrap(
                Sprintf("error while waiting for test with assessment type %q and id %q", label,
                        testId),
                response.error())};
  }
  if (response->Items.empty()) {
    return {pollDecision::kFailed,
            goutils::errors::New(Sprintf("error while waiting for test with assessment type %q and "
                                         "id %q: received empty test items",
                                         label, testId))};
  }
  const services::TestData& item = response->Items.front();
  const std::string& name = item.State.Name;
  const std::string lower = goutils::text::ToLower(name);
  if (lower == "completed") {
    if (test.record) test.record->Completed = true;
    log.Infof("test with assessment type %q and id %q completed successfully", label, testId);
    return {pollDecision::kCompleted, std::nullopt};
  }
  if (lower == "cancelled") {
    return {
        pollDecision::kFailed,
        goutils::errors::New(Sprintf(
            "error while waiting for test with assessment type %q and id %q: the test is cancelled",
            label, testId))};
  }
  if (lower == "not run") {
    return {pollDecision::kFailed,
            goutils::errors::New(
                Sprintf("error while waiting for test with assessment type %q and id %q: "
                        "seems the test is terminated and has entered the state %q",
                        label, testId, name))};
  }
  if (item.State.Error) {
    return {pollDecision::kFailed,
            goutils::errors::New(
                Sprintf("error while waiting for test with assessment type %q and id %q: "
                        "seems the test has encountered error and has entered the state %q",
                        label, testId, name))};
  }
  if (item.State.ManualInterventionRequired) {
    log.Warnf("test with assessment type %q and id %q has entered a manual intervention state %q",
              label, testId, name);
    return {pollDecision::kManual, std::nullopt};
  }
  if (name != lastLogged) {
    log.Infof("Polling Test Manager: state of test with assessment type %q and id %q is %q", label,
              testId, name);
    lastLogged = name;
  }
  return {pollDecision::kContinue, std::nullopt};
}

// The whole watch, without the send and the wait-group step.
pollDecision watch(const State& state, const watchedTest& test, Pacer& pacer) {
  const std::string& label = test.label;
  const std::string& testId = test.testId;
  // An empty id would ask the service for "?id=" and take whatever it lists first.
  if (testId.empty()) {
    return {
        pollDecision::kFailed,
        goutils::errors::New(Sprintf(
            "error while waiting for test with assessment type %q and id %q: the test has no id",
            label, testId))};
  }
  auto gate = isUploadSuccessful(state, test.assessmentType, test.testKey);
  if (!gate) {
    return {pollDecision::kFailed,
            goutils::errors::Wrap(
                Sprintf("error while waiting for test with assessment type %q and id %q", label,
                        testId),
                gate.error())};
  }
  if (!*gate) {
    return {pollDecision::kFailed,
            goutils::errors::New(
                Sprintf("error while waiting for test with assessment type %q and id %q: "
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
  const std::chrono::seconds interval{pollSeconds};

  std::string lastLogged;
  for (;;) {
    if (pacer.Stopped()) return {pollDecision::kStopped, std::nullopt};
    pollDecision decision = pollOnce(state, test, pacer, lastLogged);
    if (decision.kind != pollDecision::kContinue) return decision;
    if (!pacer.Sleep(interval)) return {pollDecision::kStopped, std::nullopt};
  }
}

std::string labelFor(const std::string& type, const std::string& testKey) {
  std::string upper = goutils::text::ToUpper(type);
  if (goutils::text::EqualFold(type, "sca")) return Sprintf("%s(%s)", upper, testKey);
  return upper;
}

}  // namespace

bool StopperPacer::Sleep(std::chrono::seconds d) {
  if (Stopped()) return false;
  if (d <= std::chrono::seconds::zero()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::min(d, kLongestSleep);

  sleeper self;
  shard& home = shards_[(reinterpret_cast<std::uintptr_t>(&self) >> 6) % kShards];
  {
    std::lock_guard lock(home.mu);
    // Checked under the shard's lock: Stop sets the flag before it walks the
    // shards, so a sleeper either sees the flag here or is woken by Stop.
    if (Stopped()) return false;
    self.next = home.head;
    if (home.head) home.head->prev = &self;
    home.head = &self;
  }
  {
    std::unique_lock lock(self.mu);
    self.cv.wait_until(lock, deadline, [&] { return self.woken; });
  }
  {
    std::lock_guard lock(home.mu);
    if (self.prev) {
      self.prev->next = self.next;
    } else {
      home.head = self.next;
    }
    if (self.next) self.next->prev = self.prev;
  }
  return !Stopped();
}

void StopperPacer::Stop() {
  stopped_.store(true, std::memory_order_release);
  for (shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (sleeper* p = s.head; p != nullptr; p = p->next) {
      std::lock_guard inner(p->mu);
      p->woken = true;
      p->cv.notify_one();
    }
  }
}

StopperPacer& processPacer() {
  static StopperPacer* pacer = new StopperPacer();  // never destroyed: watchers may outlive exit
  return *pacer;
}

void requestStop() {
  processPacer().Stop();
  apiclient::CancelAllTransfers();
}

goutils::errors::Result<bool> isUploadSuccessful(const State& state,
                                                 std::string_view assessmentType,
                                                 std::string_view testKey) {
  const std::string type = goutils::text::ToLower(assessmentType);
  if (type != "sast" && type != "sca") {
    return goutils::errors::Fail(goutils::errors::New("unknown assessment type"));
  }
  if (goutils::text::EqualFold(state.Corvane.Assessment.Mode, "SOURCE_UPLOAD")) {
    if (state.Project.Source.UploadSuccessful) return true;
    return goutils::errors::Fail(goutils::errors::New("source upload was unsuccessful"));
  }
  if (const testsInfo* record = findTest(state, type, std::string(testKey))) {
    return record->Artifacts.UploadSuccessful;
  }
  return false;
}

watchOutcome waitForTest(const State& state, const watchedTest& test, goutils::sync::WaitGroup& wg,
                         goutils::sync::Channel<Error>& errors, Pacer& pacer) {
  pollDecision decision;
  try {
    decision = watch(state, test, pacer);
  } catch (const std::exception& e) {
    decision = {pollDecision::kFailed,
                goutils::errors::New(
                    Sprintf("error while waiting for test with assessment type %q and id %q: %s",
                            test.label, test.testId, std::string_view(e.what())))};
  }
  watchOutcome outcome = watchOutcome::kFailed;
  switch (decision.kind) {
    case pollDecision::kCompleted:
      outcome = watchOutcome::kCompleted;
      break;
    case pollDecision::kManual:
      outcome = watchOutcome::kManualIntervention;
      break;
    case pollDecision::kStopped:
      outcome = watchOutcome::kStopped;
      break;
    case pollDecision::kContinue:
    case pollDecision::kFailed:
      outcome = watchOutcome::kFailed;
      break;
  }
  if (decision.err) errors.Send(std::move(*decision.err));
  wg.Done();
  return outcome;
}

watchPlan planWatches(const std::map<std::string, std::shared_ptr<testData>>& test) {
  // The assessment types by lower-cased key, each group in the order of
  // preference: the key that is already lower case, then byte order.
  std::map<std::string,
           std::vector<std::map<std::string, std::shared_ptr<testData>>::const_iterator>>
      groups;
  for (auto it = test.begin(); it != test.end(); ++it) {
    auto& group = groups[goutils::text::ToLower(it->first)];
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
      merged = group.front()->second;  // the record itself, as LowerStringKeys keeps it
    } else {
      for (const auto& member : group) {
        if (!member->second) continue;
        if (!merged) merged = std::make_shared<testData>();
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
        if (merged != data) {
          auto [kept, inserted] = keptFrom.try_emplace(testKey, &listedAs);
          if (!inserted) {
            if (record) {
              plan.problems.push_back(
                  Sprintf("error while waiting for test with assessment type %q and id %q: the "
                          "test key %q is listed "
                          "under both %q and %q, assessment types that differ only in case; only "
                          "the record under %q "
                          "is kept",
                          label, record->Id, testKey, *kept->second, listedAs, *kept->second));
            } else {
              plan.problems.push_back(
                  Sprintf("error while waiting for tests with assessment type %q: the test record "
                          "%q is null",
                          label, testKey));
            }
            continue;
          }
          merged->Tests.emplace(testKey, record);
        }
        if (!record) {
          plan.problems.push_back(Sprintf(
              "error while waiting for tests with assessment type %q: the test record %q is null",
              label, testKey));
          continue;
        }
        plan.watches.push_back({type, label, testKey, record->Id, data->PollTime, record.get()});
      }
    }
    plan.test.emplace(type, std::move(merged));
  }
  return plan;
}

int waitForTests(State& state, Pacer& pacer) {
  const auto& log = goutils::log::GlobalLogger();
  if (state.Corvane.Test.empty()) {
    log.Error("did not find any test, exiting now...");
    return 0;
  }
  watchPlan plan;
  try {
    plan = planWatches(state.Corvane.Test);
  } catch (const std::exception& e) {
    log.Error(
        goutils::errors::Wrap("error while waiting for tests", goutils::errors::New(e.what())));
    return 1;
  }
  state.Corvane.Test = std::move(plan.test);
  bool failed = !plan.problems.empty();
  for (const auto& problem : plan.problems) log.Error(problem);

  goutils::sync::WaitGroup wg;
  goutils::sync::Channel<Error> errors;
  std::atomic<std::size_t> stopped{0};

  // The starter holds one count of its own while it starts the watchers, so
  // the closer, started first, cannot see zero before the last one started.
  wg.Add(1);
  auto closer = Thread::Start(
      [&wg, &errors] {
        wg.Wait();
        errors.Close();
      },
      watcherStackSize());
  if (!closer) {
    log.Error(goutils::errors::Wrap("error while waiting for tests", closer.error()));
    return 1;
  }

  prepareForWaitingThreads(plan.watches.size() + 2);
  std::vector<Thread> watchers;
  watchers.reserve(plan.watches.size());  // no reallocation, hence no throw, once watchers run

  // Every watcher reads the one state and its own entry of plan.watches, both
  // unchanged until the last watcher has ended. Running out of memory while
  // starting watchers ends the starting, never the discipline: the watchers
  // started run to their end and are waited for.
  const State& shared = state;
  try {
    for (const watchedTest& test : plan.watches) {
      log.Infof("Waiting for test with assessment type %q and id %q", test.label, test.testId);
      goutils::errors::Result<Thread> started;
      wg.Add(1);
      try {
        started = Thread::Start(
            [&shared, &test, &wg, &errors, &pacer, &stopped] {
              if (waitForTest(shared, test, wg, errors, pacer) == watchOutcome::kStopped) {
                stopped.fetch_add(1, std::memory_order_relaxed);
              }
            },
            watcherStackSize());
      } catch (const std::exception& e) {
        started = goutils::errors::Fail(goutils::errors::New(e.what()));
      }
      if (!started) {
        // This test is reported here; the others still run to their end.
        wg.Done();
        log.Error(goutils::errors::Wrap(
            Sprintf("error while waiting for test with assessment type %q and id %q", test.label,
                    test.testId),
            started.error()));
        failed = true;
        continue;
      }
      watchers.push_back(std::move(*started));
    }
  } catch (const std::exception& e) {
    log.Error(
        goutils::errors::Wrap("error while waiting for tests", goutils::errors::New(e.what())));
    failed = true;
  }
  wg.Done();

  while (auto err = errors.Receive()) {
    log.Error(*err);
    failed = true;
  }
  closer->Join();
  for (auto& w : watchers) w.Join();

  if (stopped.load(std::memory_order_relaxed) > 0) {
    log.Error("the wait for tests was interrupted");
    return 1;
  }
  return failed ? 1 : 0;
}

int waitForTests(sdk::SDKState<State>&, State& state) {
  return waitForTests(state, processPacer());
}

std::size_t watcherStackSize() {
  // A release build's binder needs about half a MiB for the deepest response
  // the reader accepts; sanitizers and unoptimised builds need several times
  // more. Untouched pages of the reserve cost no memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::size_t{64} << 20;
#else
  return std::size_t{16} << 20;
#endif
}

}  // namespace corvane_waiter
