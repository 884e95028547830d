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
#include "goutils/mapx/mapx.h"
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

const std::shared_ptr<testData>* findTestData(const State& state, const std::string& type) {
  auto it = state.Corvane.Test.find(type);
  if (it == state.Corvane.Test.end() || !it->second) return nullptr;
  return &it->second;
}

testsInfo* findTest(const State& state, const std::string& type, const std::string& key) {
  auto data = findTestData(state, type);
  if (!data) return nullptr;
  auto it = (*data)->Tests.find(key);
  if (it == (*data)->Tests.end()) return nullptr;
  return it->second.get();
}

// One poll: query the test and decide on the first item. Kept apart from the
// loop so that the response is released before the watcher sleeps.
pollDecision pollOnce(const State& state, const std::string& type, const std::string& label,
                      const std::string& testKey, const std::string& testId, Pacer& pacer,
                      std::string& lastLogged) {
  const auto& log = goutils::log::GlobalLogger();
  auto response = getTestState(testId, state.Corvane.ServerURL, state.Corvane.AccessToken);
  if (!response) {
    // A transfer abandoned because of the stop is no failure of the test.
    if (pacer.Stopped()) return {pollDecision::kStopped, std::nullopt};
    return {pollDecision::kFailed,
            goutils::errors::Wrap(
                Sprintf("error while waiting for test with assessment type %q and id %q", label, testId),
                response.error())};
  }
  if (response->Items.empty()) {
    return {pollDecision::kFailed,
            goutils::errors::New(Sprintf(
                "error while waiting for test with assessment type %q and id %q: received empty test items",
                label, testId))};
  }
  const services::TestData& item = response->Items.front();
  const std::string& name = item.State.Name;
  const std::string lower = goutils::text::ToLower(name);
  if (lower == "completed") {
    if (testsInfo* record = findTest(state, type, testKey)) record->Completed = true;
    log.Infof("test with assessment type %q and id %q completed successfully", label, testId);
    return {pollDecision::kCompleted, std::nullopt};
  }
  if (lower == "cancelled") {
    return {pollDecision::kFailed,
            goutils::errors::New(Sprintf(
                "error while waiting for test with assessment type %q and id %q: the test is cancelled",
                label, testId))};
  }
  if (lower == "not run") {
    return {pollDecision::kFailed,
            goutils::errors::New(Sprintf("error while waiting for test with assessment type %q and id %q: "
                                         "seems the test is terminated and has entered the state %q",
                                         label, testId, name))};
  }
  if (item.State.Error) {
    return {pollDecision::kFailed,
            goutils::errors::New(Sprintf("error while waiting for test with assessment type %q and id %q: "
                                         "seems the test has encountered error and has entered the state %q",
                                         label, testId, name))};
  }
  if (item.State.ManualInterventionRequired) {
    log.Warnf("test with assessment type %q and id %q has entered a manual intervention state %q", label,
              testId, name);
    return {pollDecision::kManual, std::nullopt};
  }
  if (name != lastLogged) {
    log.Infof("Polling Test Manager: state of test with assessment type %q and id %q is %q", label, testId,
              name);
    lastLogged = name;
  }
  return {pollDecision::kContinue, std::nullopt};
}

// The whole watch, without the send and the wait-group step.
pollDecision watch(const State& state, const std::string& type, const std::string& label,
                   const std::string& testKey, const std::string& testId, Pacer& pacer) {
  auto gate = isUploadSuccessful(state, type, testKey);
  if (!gate) {
    return {pollDecision::kFailed,
            goutils::errors::Wrap(
                Sprintf("error while waiting for test with assessment type %q and id %q", label, testId),
                gate.error())};
  }
  if (!*gate) {
    return {pollDecision::kFailed,
            goutils::errors::New(Sprintf("error while waiting for test with assessment type %q and id %q: "
                                         "the artifact uploaded was found unsuccessful",
                                         label, testId))};
  }

  std::int64_t pollSeconds = kDefaultPollSeconds;
  if (auto data = findTestData(state, type); data && (*data)->PollTime > 0) {
    pollSeconds = (*data)->PollTime;
    goutils::log::GlobalLogger().Infof(
        "The wait time for test with assessment type %q and id %q is configured to be %d seconds", label,
        testId, pollSeconds);
  }
  const std::chrono::seconds interval{pollSeconds};

  std::string lastLogged;
  for (;;) {
    if (pacer.Stopped()) return {pollDecision::kStopped, std::nullopt};
    pollDecision decision = pollOnce(state, type, label, testKey, testId, pacer, lastLogged);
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

goutils::errors::Result<bool> isUploadSuccessful(const State& state, std::string_view assessmentType,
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

watchOutcome waitForTest(State state, goutils::sync::WaitGroup& wg, const std::string& assessmentType,
                         const std::string& label, const std::string& testKey,
                         const std::string& testId, goutils::sync::Channel<Error>& errors, Pacer& pacer) {
  pollDecision decision;
  try {
    decision = watch(state, assessmentType, label, testKey, testId, pacer);
  } catch (const std::exception& e) {
    decision = {pollDecision::kFailed,
                goutils::errors::New(Sprintf(
                    "error while waiting for test with assessment type %q and id %q: %s", label, testId,
                    std::string_view(e.what())))};
  }
  watchOutcome outcome = watchOutcome::kFailed;
  switch (decision.kind) {
    case pollDecision::kCompleted: outcome = watchOutcome::kCompleted; break;
    case pollDecision::kManual: outcome = watchOutcome::kManualIntervention; break;
    case pollDecision::kStopped: outcome = watchOutcome::kStopped; break;
    case pollDecision::kContinue:
    case pollDecision::kFailed: outcome = watchOutcome::kFailed; break;
  }
  if (decision.err) errors.Send(std::move(*decision.err));
  wg.Done();
  return outcome;
}

int waitForTests(State& state, Pacer& pacer) {
  const auto& log = goutils::log::GlobalLogger();
  if (state.Corvane.Test.empty()) {
    log.Error("did not find any test, exiting now...");
    return 0;
  }
  state.Corvane.Test = goutils::mapx::LowerStringKeys(state.Corvane.Test);

  goutils::sync::WaitGroup wg;
  goutils::sync::Channel<Error> errors;
  bool failed = false;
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

  std::size_t listed = 0;
  for (const auto& [type, data] : state.Corvane.Test) {
    if (data) listed += data->Tests.size();
  }
  prepareForWaitingThreads(listed + 2);
  std::vector<Thread> watchers;
  watchers.reserve(listed);  // no reallocation, hence no throw, once watchers run

  // Running out of memory while starting watchers ends the starting, never the
  // discipline: the watchers started run to their end and are waited for.
  try {
    for (const auto& [type, data] : state.Corvane.Test) {
      if (!data) {
        log.Error(Sprintf("error while waiting for tests with assessment type %q: the test data is null",
                          goutils::text::ToUpper(type)));
        failed = true;
        continue;
      }
      for (const auto& [testKey, record] : data->Tests) {
        const std::string label = labelFor(type, testKey);
        if (!record) {
          log.Error(Sprintf(
              "error while waiting for tests with assessment type %q: the test record %q is null", label,
              testKey));
          failed = true;
          continue;
        }
        log.Infof("Waiting for test with assessment type %q and id %q", label, record->Id);
        goutils::errors::Result<Thread> started;
        wg.Add(1);
        try {
          started = Thread::Start(
              [copy = state, &wg, type = type, label, testKey = testKey, id = record->Id, &errors, &pacer,
               &stopped]() mutable {
                if (waitForTest(std::move(copy), wg, type, label, testKey, id, errors, pacer) ==
                    watchOutcome::kStopped) {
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
              Sprintf("error while waiting for test with assessment type %q and id %q", label, record->Id),
              started.error()));
          failed = true;
          continue;
        }
        watchers.push_back(std::move(*started));
      }
    }
  } catch (const std::exception& e) {
    log.Error(goutils::errors::Wrap("error while waiting for tests", goutils::errors::New(e.what())));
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

int waitForTests(sdk::SDKState<State>&, State& state) { return waitForTests(state, processPacer()); }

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
