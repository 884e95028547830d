// The watcher, the upload gate and the run function on fast fakes: a scripted
// Test Manager instead of the service, and event loops on virtual time, so
// that hours of poll intervals pass in microseconds.
#include "adapter-sdk/apiclient/transport.h"
#include "adapters/corvane-waiter/waiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter-sdk/apiclient/outage_tolerance.h"
#include "goutils/log/capture.h"
#include "goutils/text/text.h"

namespace corvane_waiter {
namespace {

using goutils::async::Clock;
using goutils::async::Executor;
using apiclient::http::Transport;
using goutils::async::Task;
using goutils::errors::Error;
using goutils::errors::ErrorKind;
using goutils::errors::Result;
using goutils::log::kError;
using goutils::log::kInfo;
using goutils::log::kWarning;
using std::chrono::seconds;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The item's own Id is fixed at "x", so a watcher that built its messages from the answer instead
// of from the id it was handed would fail every exact-message check.
services::TestData item(const std::string& name, bool error = false, bool manual = false) {
  services::TestData d;
  d.Id = "x";
  d.State.Name = name;
  d.State.Error = error;
  d.State.ManualInterventionRequired = manual;
  return d;
}

using Answer = Result<services::TestResponse>;

// An empty list is still a successful answer, one that carries no items; it drives the "received
// empty test items" branch, which a failed query does not reach.
Answer answer(std::vector<services::TestData> items) {
  return services::TestResponse{std::move(items)};
}
// One-item answer, enough for most cases because the watcher decides on the first item alone.
Answer state(const std::string& name, bool error = false, bool manual = false) {
  return answer({item(name, error, manual)});
}
// The kind matters as much as the text: kCanceled marks an answer cut short by a stop and ends the
// watch as kStopped, while the default kind makes it a failure of the test as long as the loop
// still runs.
Answer failure(const std::string& text, ErrorKind kind = ErrorKind::kUnspecified) {
  return goutils::errors::Fail(Error(text, kind));
}

// A record is written at the very start of a poll, before its answer is looked up, so polls that
// throw or have no script are recorded too. Times are only comparable between polls made on the
// same loop.
struct Call {
  std::string id;
  Clock::time_point at;  // by the clock of the loop that polled
  const Executor* on;
  bool onItsLoop;  // the poll ran on the thread of the loop it was given
};

// A scripted Test Manager: each id answers its list of answers in order, the
// last one repeating. It records every poll; it can hold polls until the
// test releases them, run a hook after each poll, or throw.
class ScriptedService final : public services::TestManager {
 public:
  // Replaces the answers but not the count of polls already made for the id. An id polled twice
  // and then given three new answers goes on at the third of them, so a test that reuses an id
  // calls Reset first.
  void Script(const std::string& id, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    scripts_[id] = std::move(answers);
  }
  // Runs on the polling loop's thread after every poll is recorded.
  void AfterPoll(std::function<void()> hook) {
    // The hook may call Polls, Calls or stop the loops, since GetTestState copies it under the
    // lock and runs the copy after letting go of the lock.
    std::lock_guard lock(mu_);
    afterPoll_ = std::move(hook);
  }
  // Polls from now on wait until ReleaseHeld.
  void Hold(bool hold) {
    // Acts on polls that read the flag later. Polls already held stay held after Hold(false) until
    // ReleaseHeld resumes them.
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  // Resumes every held poll on its loop, answering `with` (or its script).
  void ReleaseHeld(std::optional<Answer> with = std::nullopt) {
    // The handles are taken out under the lock and posted outside it, so a resumed poll that takes
    // the lock again does not contend with this call. A poll that has seen the flag but not yet
    // stored its handle would be missed by the swap, so callers first wait in WaitHeld for the
    // number they expect.
    std::vector<held> out;
    {
      std::lock_guard lock(mu_);
      out.swap(held_);
      // Stored before any handle is posted, since the resumed polls read it. Passing nothing
      // clears the answer of an earlier release, and each poll then returns the scripted answer it
      // had picked before it was held.
      releasedWith_ = std::move(with);
    }
    // Posting to the loop, rather than resuming here, keeps the coroutine on the thread of the
    // loop that polled. The handle is copied into the closure because `out` is gone when the
    // closure runs.
    for (const held& h : out) h.on->Post([c = h.handle] { c.resume(); });
  }
  // Waits until `n` polls are held; false after `timeout`.
  bool WaitHeld(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first sleep as well, so polls held before this call
    // count and no notification can be lost.
    return heldCv_.wait_for(lock, timeout, [&] { return held_.size() >= n; });
  }
  std::size_t Held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void Throw(bool t) {
    std::lock_guard lock(mu_);
    throw_ = t;
  }
  // Clears scripts, counts, records and the hook, so that the next case starts at the first answer
  // of its script. The hold and throw flags, the held polls and the last release answer stay as
  // they are; a test that sets those turns them back itself.
  void Reset() {
    std::lock_guard lock(mu_);
    scripts_.clear();
    polls_.clear();
    calls_.clear();
    afterPoll_ = nullptr;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t Polls(const std::string& id) const {
    std::lock_guard lock(mu_);
    // Only polls that found a script are counted here. A zero therefore proves something only for
    // an id that has one, which is why the tests script even those ids that must not be polled.
    auto it = polls_.find(id);
    return it == polls_.end() ? 0 : it->second;
  }
  // The times of the polls of `id`, by its loop's clock.
  std::vector<Clock::time_point> PollTimes(const std::string& id) const {
    std::vector<Clock::time_point> out;
    // Calls returns a copy, so the lock is not held during the scan. The records stand in the
    // order in which the polls began.
    for (const Call& c : Calls()) {
      if (c.id == id) out.push_back(c.at);
    }
    return out;
  }

  // The order is: record the poll and pick its answer, run the hook, then hold if asked. A hook
  // therefore already sees the current poll in Polls and Calls. An exception from Next leaves
  // through the coroutine and reaches the watcher at its co_await.
  Task<Answer> GetTestState(const std::string& id, Executor& on) const override {
    Answer a = Next(id, on);
    std::function<void()> hook;
    bool hold = false;
    {
      // Both settings are read under one lock and used after it is released. Running the hook
      // inside the lock would deadlock, because hooks call Polls and Calls, which lock the same
      // non-recursive mutex.
      std::lock_guard lock(mu_);
      hook = afterPoll_;
      hold = hold_;
    }
    if (hook) hook();
    if (hold) {
      // The coroutine sleeps here until ReleaseHeld posts its handle. The lock below is taken only
      // after the resumption: a mutex held across the suspension would block ReleaseHeld and every
      // other poll.
      co_await holdHere{*this, on};
      std::lock_guard lock(mu_);
      // Copied, not moved, because every poll let go by the same release reads the same stored
      // answer.
      if (releasedWith_) a = *releasedWith_;
    }
    co_return a;
  }

 private:
  // A suspended poll and the loop on which it has to be resumed. The handle is not owned: the
  // coroutine's frame belongs to the task that awaits it.
  struct held {
    std::coroutine_handle<> handle;
    Executor* on;
  };
  struct holdHere {
    const ScriptedService& service;
    Executor& on;
    bool await_ready() const noexcept { return false; }
    // Storing the handle is the last thing the poll does before it sleeps. The wake-up is posted
    // to `on`, whose thread is still inside this call, so it cannot resume the coroutine before
    // the suspension is complete. The notification wakes a test thread waiting in WaitHeld.
    void await_suspend(std::coroutine_handle<> h) const {
      std::lock_guard lock(service.mu_);
      service.held_.push_back({h, &on});
      service.heldCv_.notify_all();
    }
    void await_resume() const noexcept {}
  };

  // Picks the answer for one poll. With the script RUNNING, completed, the polls 1, 2 and 3 read
  // the indexes 0, 1 and 1, because the index is capped at the last answer.
  Answer Next(const std::string& id, Executor& on) const {
    std::lock_guard lock(mu_);
    // Recorded before the throw and the script look-up, so that Calls shows every request made,
    // whatever becomes of it.
    calls_.push_back({id, on.Now(), &on, on.RunningHere()});
    if (throw_) throw std::runtime_error("out of memory");
    auto it = scripts_.find(id);
    // The check for an empty list also guards the line below, where size() - 1 would wrap around
    // to a huge index. An id without a script shows up as a failure text that no expected message
    // matches.
    if (it == scripts_.end() || it->second.empty()) return failure("no script for " + id);
    std::size_t& n = polls_[id];
    const Answer& a = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return a;
  }

  // Guards every field below. Polls arrive from several loop threads while the test thread reads
  // and scripts. It and the records are mutable because the interface's GetTestState is const.
  mutable std::mutex mu_;
  mutable std::condition_variable heldCv_;
  std::map<std::string, std::vector<Answer>> scripts_;
  mutable std::map<std::string, std::size_t> polls_;
  mutable std::vector<Call> calls_;
  mutable std::vector<held> held_;
  std::function<void()> afterPoll_;
  std::optional<Answer> releasedWith_;
  bool hold_ = false;
  bool throw_ = false;
};

// The event loops of a transport of the test's own, virtual time by default.
class LoopThreads {
 public:
  // The loops are borrowed from the transport, so `transport_` is declared before `loops_`: it has
  // to exist when Loops is called, and it is destroyed last.
  explicit LoopThreads(std::size_t count = 1, Transport::Time time = Transport::Time::kVirtual)
      : transport_(time), loops_(transport_.Loops(count)) {}
  Executor& operator[](std::size_t i) { return *loops_[i]; }
  // A source of these loops that records the number of tests it was asked for.
  LoopSource Source() {
    // Hands out all the loops whatever number of tests is asked for, so a test fixes the number of
    // loops itself. The closure keeps a pointer to this object and must not be used after it.
    return [this](std::size_t tests) {
      askedFor_.push_back(tests);
      return loops_;
    };
  }
  const std::vector<std::size_t>& AskedFor() const { return askedFor_; }
  // Stops every loop, as the process object's stop stops its transport's.
  void Stop() { transport_.CancelAll(); }
  Transport& Pool() { return transport_; }

 private:
  Transport transport_;
  std::vector<Executor*> loops_;
  std::vector<std::size_t> askedFor_;
};

// A testData record with the given tests; artifacts uploaded.
std::shared_ptr<testData> typeWith(std::int64_t pollTime,
                                   std::map<std::string, std::string> keyToId) {
  // Every test gets a record of its own, with the artifact upload marked as done so that the gate
  // is open by default; tests of a closed gate switch the flag off afterwards.
  auto data = std::make_shared<testData>();
  data->PollTime = pollTime;
  for (auto& [key, id] : keyToId) {
    auto t = std::make_shared<testsInfo>();
    t->Id = id;
    t->Artifacts.UploadSuccessful = true;
    data->Tests[key] = t;
  }
  return data;
}

// The gaps between successive times.
std::vector<Clock::duration> Gaps(const std::vector<Clock::time_point>& times) {
  std::vector<Clock::duration> out;
  // Starting at 1 makes no times or a single time give an empty list, without computing size() - 1
  // on an empty vector. Times 0 s, 30 s and 40 s give the gaps 30 s and 10 s.
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

// The tests drive the code at two levels: watchOne runs a single waitForTest and inspects its
// result, `run` goes through the whole run function and inspects its return value, the log and the
// state. GoogleTest builds a new fixture for each test, so only tests that loop over cases have to
// Reset the service.
class WaiterTest : public ::testing::Test {
 protected:
  // A state with the given tests under one assessment type; artifacts uploaded.
  static State stateWith(const std::string& type, std::map<std::string, std::string> keyToId,
                         std::int64_t pollTime = 0) {
    State s;
    s.Corvane.ServerURL = "http://127.0.0.1:1";
    s.Corvane.AccessToken = "tok";
    s.Corvane.Test[type] = typeWith(pollTime, std::move(keyToId));
    return s;
  }

  // `count` tests under "sast" (keys k0, k1, ..., ids 0, 1, ...), each of
  // which the service answers with `answer` once its poll is let go, and
  // every poll held until then.
  State heldTests(std::size_t count, const Answer& answer) {
    // The hold is switched on before the state is returned, so no poll of a later run can slip
    // past it. The caller has to turn it off and release the polls, or the run does not end.
    std::map<std::string, std::string> keyToId;
    for (std::size_t i = 0; i < count; ++i) {
      keyToId[std::string("k").append(std::to_string(i))] = std::to_string(i);
      service_.Script(std::to_string(i), {answer});
    }
    service_.Hold(true);
    return stateWith("sast", keyToId);
  }

  // The run function with its watchers on `loops`.
  int run(State& s, LoopThreads& loops) { return waitForTests(s, service_, loops.Source()); }
  // The same on one virtual-time loop of its own.
  int run(State& s) {
    // The loops can be local because the run function returns only after the last watcher has
    // ended, so nothing runs on them when they are destroyed.
    LoopThreads loops;
    return run(s, loops);
  }

  // Runs one watcher to its end on a virtual-time loop of this thread; the
  // loop is stopped after `stopAfterPolls` polls, when given.
  struct Watched {
    // `sent` holds the text of the watcher's error, so it has one element after a failure and none
    // otherwise.
    watchOutcome outcome;
    std::vector<std::string> sent;
    Clock::duration endedAt;  // by the loop's clock, from the start
    std::vector<Clock::duration> pollsAt;
  };
  // Goes straight to waitForTest, past planWatches, so nothing lower-cases the type or builds the
  // label here: `type` must be the key as it stands in the state, and `label` is used in the
  // messages as given.
  Watched watchOne(const State& s, const std::string& type, const std::string& label,
                   const std::string& key, const std::string& id,
                   std::optional<std::size_t> stopAfterPolls = std::nullopt) {
    LoopThreads loops;
    Executor& loop = loops[0];
    if (stopAfterPolls) {
      // The count covers all polls since the last Reset, not just those of this watch. With 3, the
      // stop comes from within the third poll, and a test that is still under way then ends as
      // kStopped instead of being polled for ever.
      service_.AfterPoll([this, &loops, n = *stopAfterPolls] {
        if (service_.Calls().size() >= n) loops.Stop();
      });
    }
    // A type or key that the state does not contain leaves pollTime at 0 and the record null,
    // which the watcher has to accept.
    watchedTest test{type, label, key, id, 0, nullptr};
    if (auto data = s.Corvane.Test.find(type); data != s.Corvane.Test.end() && data->second) {
      test.pollTime = data->second->PollTime;
      if (auto it = data->second->Tests.find(key); it != data->second->Tests.end())
        test.record = it->second.get();
    }
    const Clock::time_point start = loop.Now();
    // Polls of an earlier watch in the same test stay in the service's records; this index
    // separates them from the ones made from here on.
    const std::size_t callsBefore = service_.Calls().size();
    std::optional<watchResult> result;
    // Makes the test thread wait for the loop's thread. The future also orders the memory
    // accesses: `result` is written before set_value, so reading it after get() is no data race.
    std::promise<Clock::time_point> ended;  // by the loop's clock
    // The lambda has a name because a coroutine lambda reaches its captures through the lambda
    // object, not through its own frame. Called on a temporary, it would read dead references
    // after its first suspension.
    auto body = [&]() -> Task<void> { result = co_await waitForTest(s, test, service_, loop); };
    // The callback expects no exception: the watcher has to turn whatever a poll throws into a
    // watchResult. The end time is taken here, on the loop, before the virtual clock can move on.
    goutils::async::Spawn(loop, body(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended.set_value(loop.Now());
    });
    const Clock::time_point endedAt = ended.get_future().get();
    // The hook refers to the local `loops`, so it is removed before they go out of scope.
    service_.AfterPoll(nullptr);
    Watched w{result->outcome, {}, endedAt - start, {}};
    if (result->err) w.sent.push_back(result->err->Text());
    // Holds every watch made through this helper to the rule that an error is present for kFailed
    // and for no other outcome.
    EXPECT_EQ(result->err.has_value(), result->outcome == watchOutcome::kFailed);
    const auto calls = service_.Calls();
    for (std::size_t i = callsBefore; i < calls.size(); ++i) {
      // Measured from the start of the watch, so that expectations do not depend on where the
      // loop's clock begins.
      w.pollsAt.push_back(calls[i].at - start);
      EXPECT_TRUE(calls[i].onItsLoop) << "polls run on the watcher's loop";
    }
    return w;
  }

  ScriptedService service_;
};

// Poll times at 0, d, 2d, ... (n polls).
std::vector<Clock::duration> Every(Clock::duration d, std::size_t n) {
  // Every(10s, 3) gives 0 s, 10 s and 20 s: the first poll comes at once and the interval follows
  // it.
  std::vector<Clock::duration> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(d * static_cast<int>(i));
  return out;
}

// ---------------------------------------------------------------------------
// Every outcome of the watcher with its exact message.

struct OutcomeCase {
  // One row of the table. `infos` and `warnings` are compared as complete lists, so an extra line
  // fails the case just as a missing one does.
  const char* name;
  std::vector<Answer> answers;
  watchOutcome outcome;
  Strings sent;      // the error the watcher ends with
  Strings infos;     // info lines after the poll-time line
  Strings warnings;  // warning lines
  bool completed;
  std::size_t polls;
};

TEST_F(WaiterTest, EveryOutcomeSendsOrLogsItsExactMessage) {
  const std::string ctx =
      R"(error while waiting for test with assessment type "SAST" and id "101")";
  const std::vector<OutcomeCase> cases = {
      {"completed",
       {state("completed")},
       watchOutcome::kCompleted,
       {},
       {R"(test with assessment type "SAST" and id "101" completed successfully)"},
       {},
       true,
       1},
      {"running then completed",
       {state("RUNNING"), state("completed")},
       watchOutcome::kCompleted,
       {},
       {R"(Polling Test Manager: state of test with assessment type "SAST" and id "101" is "RUNNING")",
        R"(test with assessment type "SAST" and id "101" completed successfully)"},
       {},
       true,
       2},
      {"manual intervention",
       {state("Waiting", false, true)},
       watchOutcome::kManualIntervention,
       {},
       {},
       {R"(test with assessment type "SAST" and id "101" has entered a manual intervention state "Waiting")"},
       false,
       1},
      {"query failed",
       {failure("error while fetching test state: boom")},
       watchOutcome::kFailed,
       {ctx + ": error while fetching test state: boom"},
       {},
       {},
       false,
       1},
      {"no items",
       {answer({})},
       watchOutcome::kFailed,
       {ctx + ": received empty test items"},
       {},
       {},
       false,
       1},
      {"cancelled",
       {state("cancelled")},
       watchOutcome::kFailed,
       {ctx + ": the test is cancelled"},
       {},
       {},
       false,
       1},
      {"not run",
       {state("Not Run")},
       watchOutcome::kFailed,
       {ctx + R"(: seems the test is terminated and has entered the state "Not Run")"},
       {},
       {},
       false,
       1},
      {"error flag",
       {state("Scanning", true)},
       watchOutcome::kFailed,
       {ctx + R"(: seems the test has encountered error and has entered the state "Scanning")"},
       {},
       {},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    goutils::log::ScopedCapture capture;
    service_.Script("101", c.answers);
    // The poll time is left at 0, so the default interval applies and no poll-time line precedes
    // the listed info lines.
    State s = stateWith("sast", {{"t1", "101"}});
    auto w = watchOne(s, "sast", "SAST", "t1", "101");
    EXPECT_EQ(w.outcome, c.outcome);
    EXPECT_EQ(w.sent, c.sent);
    EXPECT_EQ(capture.Messages(kInfo), c.infos);
    EXPECT_EQ(capture.Messages(kWarning), c.warnings);
    EXPECT_TRUE(capture.Messages(kError).empty()) << "a watcher never logs its failure itself";
    EXPECT_EQ(s.Corvane.Test["sast"]->Tests["t1"]->Completed, c.completed);
    EXPECT_EQ(service_.Polls("101"), c.polls);
    // The default interval between polls, and no sleep after the last one.
    EXPECT_EQ(w.pollsAt, Every(10s, c.polls));
    // One sleep lies between two polls: the case with two polls ends at 10 s, the cases with one
    // poll at 0 s.
    EXPECT_EQ(w.endedAt, 10s * static_cast<int>(c.polls - 1));
    // Every case uses the id "101". Without the Reset, the second case would begin at its second
    // answer, "completed", and never see RUNNING.
    service_.Reset();
  }
}

// The id contains a space and an ampersand and must reach the service unchanged: the watcher
// passes it on raw and does no URL encoding of its own.
TEST_F(WaiterTest, QueryGetsTheTestIdAndRunsOnTheWatchersLoop) {
  service_.Script("a b&c", {state("completed")});
  State s = stateWith("sca", {{"web", "a b&c"}});
  goutils::log::ScopedCapture capture;
  watchOne(s, "sca", "SCA(web)", "web", "a b&c");
  auto calls = service_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "a b&c");
  EXPECT_TRUE(calls[0].onItsLoop);
  EXPECT_EQ(
      capture.Messages(kInfo),
      Strings{R"~(test with assessment type "SCA(web)" and id "a b&c" completed successfully)~"});
}

TEST_F(WaiterTest, StateNamesMatchInAnyCaseAndTheNameIsTestedFirst) {
  struct Case {
    Answer answer;
    watchOutcome outcome;
    std::string sentSuffix;  // empty: nothing sent
  };
  // The rows fix the order of the checks. A completed test with the error flag still completes, a
  // cancelled one needing manual intervention still fails, and with both flags set under a neutral
  // name the error flag wins. "NotRun" lacks the space of "not run" and so counts as a state under
  // way.
  const std::vector<Case> cases = {
      {state("COMPLETED"), watchOutcome::kCompleted, ""},
      {state("Completed"), watchOutcome::kCompleted, ""},
      {state("completed", true), watchOutcome::kCompleted, ""},
      {state("CANCELLED"), watchOutcome::kFailed, ": the test is cancelled"},
      {state("cancelled", false, true), watchOutcome::kFailed, ": the test is cancelled"},
      {state("NOT RUN"), watchOutcome::kFailed,
       R"(: seems the test is terminated and has entered the state "NOT RUN")"},
      {state("not run", true), watchOutcome::kFailed,
       R"(: seems the test is terminated and has entered the state "not run")"},
      {state("Running", true, true), watchOutcome::kFailed,
       R"(: seems the test has encountered error and has entered the state "Running")"},
      {state("NotRun"), watchOutcome::kStopped, ""},  // under way: polled until stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer->Items[0].State.Name);
    goutils::log::ScopedCapture capture;
    service_.Reset();
    service_.Script("7", {c.answer});
    State s = stateWith("sast", {{"k", "7"}});
    // The limit of 3 polls is there for the last row: its only answer repeats without end, so
    // nothing but the stop finishes that watch. The other rows end at their first poll.
    auto w = watchOne(s, "sast", "SAST", "k", "7", 3);
    EXPECT_EQ(w.outcome, c.outcome);
    if (c.sentSuffix.empty()) {
      EXPECT_TRUE(w.sent.empty());
    } else {
      EXPECT_EQ(w.sent,
                Strings{R"(error while waiting for test with assessment type "SAST" and id "7")" +
                        c.sentSuffix});
    }
  }
}

// Test "1" completes although its second item is cancelled. Test "2" has a completed second item
// in its first answer, yet RUNNING decides, so it is polled again and then fails as cancelled; two
// polls prove that the second item was ignored.
TEST_F(WaiterTest, OnlyTheFirstItemDecides) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {answer({item("completed"), item("cancelled")})});
  service_.Script("2", {answer({item("RUNNING"), item("completed")}), state("cancelled")});
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(watchOne(s, "sast", "SAST", "a", "1").outcome, watchOutcome::kCompleted);
  auto second = watchOne(s, "sast", "SAST", "b", "2");
  EXPECT_EQ(second.outcome, watchOutcome::kFailed);
  EXPECT_EQ(service_.Polls("2"), 2u);
}

TEST_F(WaiterTest, StateChangesAreLoggedByExactComparison) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // then completed
    Strings names;                // state names logged, in order
  };
  // The remembered name starts out empty and is compared byte for byte. An empty first state is
  // therefore no change, while "Running" after "RUNNING" is one, and so is an empty name after
  // "QUEUED".
  const std::vector<Case> cases = {
      {"repeats are logged once",
       {state("RUNNING"), state("RUNNING"), state("PENDING"), state("RUNNING")},
       {"RUNNING", "PENDING", "RUNNING"}},
      {"case counts", {state("RUNNING"), state("Running")}, {"RUNNING", "Running"}},
      {"empty name first is the initial name", {state(""), state(""), state("QUEUED")}, {"QUEUED"}},
      {"empty name after another is a change",
       {state("QUEUED"), state(""), state("")},
       {"QUEUED", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    goutils::log::ScopedCapture capture;
    service_.Reset();
    auto answers = c.answers;
    // Ends the watch. The final state gets the completion line only, not a state line as well, so
    // the expected list has one line per change plus one.
    answers.push_back(state("completed"));
    service_.Script("5", answers);
    State s = stateWith("sast", {{"k", "5"}});
    EXPECT_EQ(watchOne(s, "sast", "SAST", "k", "5").outcome, watchOutcome::kCompleted);
    Strings expected;
    for (const auto& n : c.names) {
      expected.push_back(
          R"(Polling Test Manager: state of test with assessment type "SAST" and id "5" is ")" + n +
          "\"");
    }
    expected.push_back(R"(test with assessment type "SAST" and id "5" completed successfully)");
    EXPECT_EQ(capture.Messages(kInfo), expected);
    EXPECT_EQ(service_.Polls("5"), c.answers.size() + 1);
  }
}

TEST_F(WaiterTest, PollTimeSetsTheIntervalAndIsAnnouncedOnlyWhenConfigured) {
  struct Case {
    std::int64_t pollTime;
    seconds interval;
    bool announced;
  };
  // Zero and negative values fall back to 10 s without an announcement. The last value, 2^40 s, is
  // about 34,800 years, more than a 64-bit count of nanoseconds can hold (about 292 years), so the
  // interval is capped at 100 years of 365 days; the third poll at 200 years still fits.
  for (const Case c : {Case{0, seconds(10), false}, Case{-5, seconds(10), false},
                       Case{1, seconds(1), true}, Case{30, seconds(30), true},
                       Case{std::int64_t{1} << 40, std::chrono::hours(24 * 365 * 100), true}}) {
    SCOPED_TRACE(c.pollTime);
    goutils::log::ScopedCapture capture;
    service_.Reset();
    service_.Script("9", {state("RUNNING"), state("RUNNING"), state("completed")});
    State s = stateWith("sca", {{"web", "9"}}, c.pollTime);
    auto w = watchOne(s, "sca", "SCA(web)", "web", "9");
    EXPECT_EQ(w.pollsAt, Every(c.interval, 3)) << "by the loop's clock";
    const auto infos = capture.Messages(kInfo);
    ASSERT_FALSE(infos.empty());
    // The announcement quotes the configured number, not the capped interval: the last case reads
    // 1099511627776 seconds.
    const std::string announce =
        "The wait time for test with assessment type \"SCA(web)\" and id \"9\" "
        "is configured to be " +
        std::to_string(c.pollTime) + " seconds";
    EXPECT_EQ(infos.front() == announce, c.announced) << infos.front();
    // RUNNING comes twice but is logged once, so there are two lines, the state and the
    // completion, plus the announcement when there is one.
    EXPECT_EQ(infos.size(), c.announced ? 3u : 2u);
  }
}

// On the real clock of a real loop: the polls of a test with pollTime 1 are
// at least a second apart.
TEST_F(WaiterTest, PollTimeOneSpacesThePollsASecondApartOnTheLoopsClock) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("RUNNING"), state("RUNNING"), state("completed")});
  State s = stateWith("sast", {{"a", "1"}}, 1);
  LoopThreads loops(1, Transport::Time::kReal);
  EXPECT_EQ(run(s, loops), 0);
  const auto gaps = Gaps(service_.PollTimes("1"));
  // Three polls have two gaps, so this test takes at least two real seconds. The upper bound below
  // leaves room for a slow machine and still lies under the default interval.
  ASSERT_EQ(gaps.size(), 2u);
  for (const auto& gap : gaps) {
    EXPECT_GE(gap, 1s);
    EXPECT_LT(gap, 5s) << "the default of 10 s would show here";
  }
}

// The fake throws a std::runtime_error from inside the poll. The watcher must catch it and use its
// what() text as the cause, in the same form as a failed query. No script is needed, since the
// throw comes before the look-up.
TEST_F(WaiterTest, AThrowingQueryBecomesOneError) {
  service_.Throw(true);
  goutils::log::ScopedCapture capture;
  State s = stateWith("sast", {{"k", "3"}});
  auto w = watchOne(s, "sast", "SAST", "k", "3");
  EXPECT_EQ(w.outcome, watchOutcome::kFailed);
  EXPECT_EQ(
      w.sent,
      Strings{
          R"(error while waiting for test with assessment type "SAST" and id "3": out of memory)"});
}

// ---------------------------------------------------------------------------
// The upload gate.

TEST_F(WaiterTest, UploadGateRules) {
  struct Case {
    const char* name;
    std::string type;
    std::string mode;
    bool sourceOk;
    std::optional<bool> artifactsOk;  // nullopt: the test key is not in the map
    Result<bool> want;
  };
  auto err = [](const char* t) -> Result<bool> {
    return goutils::errors::Fail(goutils::errors::New(t));
  };
  // The order of the checks shows in the rows: the type is tested before the mode, and in
  // source-upload mode the artifacts flag has no say in either direction. A false artifacts flag
  // or an unlisted key is a plain `false`, not an error, so the caller has to handle three
  // results.
  const std::vector<Case> cases = {
      {"unknown type before the mode", "dast", "SOURCE_UPLOAD", true, true,
       err("unknown assessment type")},
      {"unknown type, empty", "", "", true, true, err("unknown assessment type")},
      {"source upload ok ignores artifacts", "sast", "SOURCE_UPLOAD", true, false, true},
      {"mode in any case", "sca", "source_upload", true, false, true},
      {"source upload failed despite artifacts", "sast", "Source_Upload", false, true,
       err("source upload was unsuccessful")},
      {"artifacts uploaded", "sast", "ARTIFACT", false, true, true},
      {"artifacts not uploaded", "sca", "", true, false, false},
      {"test key not listed", "sast", "", true, std::nullopt, false},
      {"type in upper case", "SAST", "", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.Corvane.Assessment.Mode = c.mode;
    s.Project.Source.UploadSuccessful = c.sourceOk;
    auto data = std::make_shared<testData>();
    // With nullopt the tests map stays empty, which is how the row with an unlisted key is built.
    if (c.artifactsOk) {
      auto t = std::make_shared<testsInfo>();
      t->Artifacts.UploadSuccessful = *c.artifactsOk;
      data->Tests["k"] = t;
    }
    // The state is keyed in lower case while the gate gets the type as written in the row, so the
    // "SAST" row passes only if the gate lower-cases the type before its look-up.
    s.Corvane.Test[goutils::text::ToLower(c.type)] = data;
    auto got = isUploadSuccessful(s, c.type, "k");
    // Asserted rather than expected, because the branches below read either the value or the error
    // of both results and need them to agree on which one is there.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.want.error().Text());
    }
  }
}

TEST_F(WaiterTest, AClosedGateSendsItsErrorAndMakesNoQuery) {
  struct Case {
    std::string type, label, mode;
    bool sourceOk, artifactsOk;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"dast", "DAST", "", true, true,
       R"(error while waiting for test with assessment type "DAST" and id "101": unknown assessment type)"},
      {"sast", "SAST", "SOURCE_UPLOAD", false, true,
       R"(error while waiting for test with assessment type "SAST" and id "101": source upload was unsuccessful)"},
      {"sast", "SAST", "", true, false,
       R"(error while waiting for test with assessment type "SAST" and id "101": the artifact uploaded was found unsuccessful)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    goutils::log::ScopedCapture capture;
    service_.Reset();
    // The answer would complete the test, so a watcher that ignored the gate would show itself
    // through the outcome as well as through the poll count.
    service_.Script("101", {state("completed")});
    // The poll time of 30 would be announced if the watcher got that far. That makes the empty
    // info log below a check of the order, not just of silence.
    State s = stateWith(c.type, {{"t1", "101"}}, 30);
    s.Corvane.Assessment.Mode = c.mode;
    s.Project.Source.UploadSuccessful = c.sourceOk;
    s.Corvane.Test[c.type]->Tests["t1"]->Artifacts.UploadSuccessful = c.artifactsOk;
    auto w = watchOne(s, c.type, c.label, "t1", "101");
    EXPECT_EQ(w.outcome, watchOutcome::kFailed);
    EXPECT_EQ(w.sent, Strings{c.sent});
    EXPECT_EQ(service_.Polls("101"), 0u);
    EXPECT_TRUE(capture.Messages(kInfo).empty()) << "the gate comes before the poll-time line";
  }
}

// ---------------------------------------------------------------------------
// The run function.

TEST_F(WaiterTest, NoTestsIsLoggedAndSucceeds) {
  for (bool withEmptyMap : {false, true}) {
    goutils::log::ScopedCapture capture;
    State s;
    if (withEmptyMap) s.Corvane.Test.clear();
    LoopThreads loops;
    EXPECT_EQ(run(s, loops), 0);
    EXPECT_TRUE(loops.AskedFor().empty()) << "no loop is needed";
    EXPECT_EQ(capture.Lines(), Strings{"did not find any test, exiting now..."});
    // The line is logged at error level although the run returns 0, so the return value cannot be
    // derived from whether something was logged as an error.
    EXPECT_EQ(capture.Messages(kError), Strings{"did not find any test, exiting now..."});
  }
}

TEST_F(WaiterTest, TypesWithoutTestsStartNoWatcher) {
  goutils::log::ScopedCapture capture;
  State s;
  // The map has a type but the type has no tests. That is not the "did not find any test" case:
  // nothing is logged, the run succeeds, and the key is still rewritten in lower case.
  s.Corvane.Test["SAST"] = std::make_shared<testData>();
  LoopThreads loops;
  EXPECT_EQ(run(s, loops), 0);
  EXPECT_TRUE(loops.AskedFor().empty()) << "no loop is needed";
  EXPECT_TRUE(capture.Lines().empty());
  ASSERT_EQ(s.Corvane.Test.size(), 1u);
  EXPECT_TRUE(s.Corvane.Test.contains("sast"));
}

TEST_F(WaiterTest, LabelsAndLowerCasedTypes) {
  goutils::log::ScopedCapture capture;
  service_.Script("101", {state("completed")});
  service_.Script("102", {state("completed")});
  service_.Script("103", {state("completed")});
  State s = stateWith("SAST", {{"t1", "101"}});
  auto sca = std::make_shared<testData>();
  for (auto [key, id] : {std::pair{"web", "102"}, std::pair{"Api", "103"}}) {
    auto t = std::make_shared<testsInfo>();
    t->Id = id;
    t->Artifacts.UploadSuccessful = true;
    sca->Tests[key] = t;
  }
  s.Corvane.Test["Sca"] = sca;
  EXPECT_EQ(run(s), 0);

  Strings waiting;
  for (const auto& m : capture.Messages(kInfo)) {
    if (m.starts_with("Waiting")) waiting.push_back(m);
  }
  // The order in which concurrent watchers log is not part of what is checked here, so the lines
  // are sorted before the comparison.
  std::sort(waiting.begin(), waiting.end());
  // The SCA literals need the ~ delimiter because their text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(waiting,
            (Strings{R"(Waiting for test with assessment type "SAST" and id "101")",
                     R"~(Waiting for test with assessment type "SCA(Api)" and id "103")~",
                     R"~(Waiting for test with assessment type "SCA(web)" and id "102")~"}));
  ASSERT_EQ(s.Corvane.Test.size(), 2u);
  ASSERT_TRUE(s.Corvane.Test.contains("sast"));
  ASSERT_TRUE(s.Corvane.Test.contains("sca"));
  EXPECT_TRUE(s.Corvane.Test["sca"]->Tests.contains("Api")) << "test keys keep their case";
  EXPECT_TRUE(s.Corvane.Test["sast"]->Tests["t1"]->Completed);
  EXPECT_TRUE(s.Corvane.Test["sca"]->Tests["web"]->Completed);
  EXPECT_TRUE(s.Corvane.Test["sca"]->Tests["Api"]->Completed);
}

TEST_F(WaiterTest, TheLabelNamesTheTestKeyOnlyForSca) {
  struct Case {
    std::string type;   // as read from the state file
    std::string label;  // in the waiting line
    bool known;         // passes the type check of the gate
  };
  // The last type is split into two literals because a hexadecimal escape takes in every hex digit
  // after it, and "c" and "a" are such digits.
  const std::vector<Case> cases = {
      {"sast", "SAST", true},
      {"SAST", "SAST", true},
      {"sca", "SCA(w)", true},
      {"ScA", "SCA(w)", true},
      {"dast", "DAST", false},
      {"scan", "SCAN", false},
      {"\xC5\xBF"
       "ca",
       "SCA(w)", false},  // long s folds to s, but lower-cases to itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    goutils::log::ScopedCapture capture;
    service_.Reset();
    service_.Script("1", {state("completed")});
    State s = stateWith(c.type, {{"w", "1"}});
    // An unknown type is not dropped when the watches are planned. Its test gets a watcher and a
    // waiting line, and only the gate inside the watcher turns it into a failure, without a poll.
    EXPECT_EQ(run(s), c.known ? 0 : 1);
    const Strings infos = capture.Messages(kInfo);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front(),
              "Waiting for test with assessment type \"" + c.label + "\" and id \"1\"");
    if (c.known) {
      EXPECT_EQ(infos.back(), "test with assessment type \"" + c.label +
                                  "\" and id \"1\" completed successfully");
    } else {
      EXPECT_EQ(capture.Messages(kError),
                Strings{"error while waiting for test with assessment type \"" + c.label +
                        "\" and id \"1\": unknown assessment type"});
      EXPECT_EQ(service_.Polls("1"), 0u);
    }
  }
}

TEST(PlanWatches, TypesDifferingOnlyInCaseAreMergedKeepingEveryTest) {
  using TypeMap = std::map<std::string, std::shared_ptr<testData>>;
  struct Case {
    const char* name;
    TypeMap in;
    std::map<std::string, std::string> keyToId;       // the merged tests map under "sast"
    std::int64_t pollTime;                            // written back
    std::map<std::string, std::int64_t> polledEvery;  // per test id
    Strings problems;
  };
  const std::string dup =
      R"(error while waiting for test with assessment type "SAST" and id "%s": the test key "k" is listed )"
      R"(under both "%s" and "%s", assessment types that differ only in case; only the record under "%s" is kept)";
  auto conflict = [&](const std::string& id, const std::string& kept, const std::string& dropped) {
    std::string text = dup;
    // Each step replaces the first %s still left, so the order of the list is the order in the
    // sentence: the id of the dropped test, the kept type, the dropped type, and the kept type
    // again.
    for (const std::string* v : {&id, &kept, &dropped, &kept}) text.replace(text.find("%s"), 2, *v);
    return text;
  };
  // In the first row "sast" comes first but has poll time 0, so the merged record takes 30 from
  // "SAST", while test "2" goes on with its own 0. In the third, "SAST" beats "Sast" because A
  // sorts before a in byte order, and the unshared key "x" is kept.
  const std::vector<Case> cases = {
      {"disjoint tests, each polled at its own type's pollTime",
       {{"SAST", typeWith(30, {{"u", "1"}})}, {"sast", typeWith(0, {{"l", "2"}})}},
       {{"l", "2"}, {"u", "1"}},
       30,
       {{"1", 30}, {"2", 0}},
       {}},
      {"the lower-case key's record of a shared test key is kept",
       {{"SAST", typeWith(7, {{"k", "upper"}})},
        {"Sast", typeWith(0, {{"k", "mixed"}})},
        {"sast", typeWith(3, {{"k", "lower"}})}},
       {{"k", "lower"}},
       3,
       {{"lower", 3}},
       {conflict("upper", "sast", "SAST"), conflict("mixed", "sast", "Sast")}},
      {"without a lower-case key the first in byte order wins",
       {{"Sast", typeWith(0, {{"k", "mixed"}})},
        {"SAST", typeWith(0, {{"k", "upper"}, {"x", "9"}})}},
       {{"k", "upper"}, {"x", "9"}},
       0,
       {{"upper", 0}, {"9", 0}},
       {conflict("mixed", "SAST", "Sast")}},
      {"a null type beside another is reported and the other kept",
       {{"SAST", nullptr}, {"sast", typeWith(4, {{"l", "2"}})}},
       {{"l", "2"}},
       4,
       {{"2", 4}},
       {R"(error while waiting for tests with assessment type "SAST": the test data is null)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const watchPlan plan = planWatches(c.in);
    ASSERT_EQ(plan.test.size(), 1u);
    ASSERT_TRUE(plan.test.contains("sast"));
    const auto& merged = plan.test.at("sast");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->PollTime, c.pollTime);
    std::map<std::string, std::string> keyToId;
    for (const auto& [key, record] : merged->Tests) keyToId[key] = record->Id;
    EXPECT_EQ(keyToId, c.keyToId);
    std::map<std::string, std::int64_t> polledEvery;
    std::vector<const testsInfo*> records;
    for (const auto& w : plan.watches) {
      polledEvery[w.testId] = w.pollTime;
      EXPECT_EQ(w.assessmentType, "sast");
      EXPECT_EQ(w.label, "SAST");
      ASSERT_NE(w.record, nullptr);
      // Compares addresses, not contents: a watcher that marked a copy would leave the state that
      // is saved without its Completed flag.
      EXPECT_EQ(w.record, merged->Tests.at(w.testKey).get())
          << "the watcher marks the record written back";
      records.push_back(w.record);
    }
    EXPECT_EQ(polledEvery, c.polledEvery);
    std::sort(records.begin(), records.end());
    // Equal pointers are neighbours after the sort, so this finds any record handed out twice. Two
    // watchers on different loops writing to one record would be a data race.
    EXPECT_EQ(std::adjacent_find(records.begin(), records.end()), records.end())
        << "no record is shared";
    EXPECT_EQ(plan.problems, c.problems);
  }
}

TEST(PlanWatches, ALoneTypeKeepsItsRecordAndTheInputIsUnchanged) {
  const std::map<std::string, std::shared_ptr<testData>> in = {{"Sca", typeWith(5, {{"web", "1"}})},
                                                               {"sast", nullptr}};
  const watchPlan plan = planWatches(in);
  // A type without a rival is passed on as the same object, so marking its tests through the plan
  // marks them in the caller's state too. Only the key changes.
  EXPECT_EQ(plan.test.at("sca"), in.at("Sca")) << "one record, shared, not a copy";
  // The null entry stays in the plan, so that writing the plan back does not remove a type from
  // the state; it yields a problem line and no watch.
  EXPECT_EQ(plan.test.at("sast"), nullptr);
  EXPECT_TRUE(in.contains("Sca"));
  ASSERT_EQ(plan.watches.size(), 1u);
  EXPECT_EQ(plan.watches[0].label, "SCA(web)");
  EXPECT_EQ(plan.watches[0].pollTime, 5);
  EXPECT_EQ(
      plan.problems,
      Strings{
          R"(error while waiting for tests with assessment type "SAST": the test data is null)"});
}

TEST_F(WaiterTest, MergedTypesWaitForEveryTestAndWriteThemBackUnderTheLowerKey) {
  goutils::log::ScopedCapture capture;
  service_.Script("upper", {state("RUNNING"), state("completed")});
  service_.Script("lower", {state("RUNNING"), state("completed")});
  service_.Script("dropped", {state("completed")});
  State s = stateWith("SAST", {{"u", "upper"}, {"k", "dropped"}}, 30);
  // Both types list "k". The record under "sast" wins, so "kept" is waited for and "dropped" is
  // not, while "u" and "l" exist once each and both survive the merge.
  s.Corvane.Test["sast"] = typeWith(0, {{"l", "lower"}, {"k", "kept"}});
  service_.Script("kept", {state("completed")});
  EXPECT_EQ(run(s), 1) << "the conflict is a failure of the run";
  ASSERT_EQ(s.Corvane.Test.size(), 1u);
  // Looked up only after the run, because the run replaces the map under the original keys with
  // the merged one.
  const auto& tests = s.Corvane.Test.at("sast")->Tests;
  ASSERT_EQ(tests.size(), 3u);
  for (const char* key : {"u", "l", "k"}) EXPECT_TRUE(tests.at(key)->Completed) << key;
  EXPECT_EQ(tests.at("k")->Id, "kept");
  EXPECT_EQ(service_.Polls("dropped"), 0u);
  // "upper" is polled at 0 s and 30 s, "lower" at 0 s and 10 s. If the merged poll time of 30 were
  // used for all tests, the second gap would be 30 s as well.
  EXPECT_EQ(Gaps(service_.PollTimes("upper")), std::vector<Clock::duration>{30s})
      << "each test keeps its own pollTime";
  EXPECT_EQ(Gaps(service_.PollTimes("lower")), std::vector<Clock::duration>{10s});
  EXPECT_EQ(
      capture.Messages(kError),
      Strings{
          R"(error while waiting for test with assessment type "SAST" and id "dropped": the test key "k" )"
          R"(is listed under both "sast" and "SAST", assessment types that differ only in case; only the )"
          R"(record under "sast" is kept)"});
}

TEST_F(WaiterTest, AnEmptyIdFailsWithoutARequestAndKeepsItsRecord) {
  for (bool completedBefore : {false, true}) {
    SCOPED_TRACE(completedBefore);
    goutils::log::ScopedCapture capture;
    service_.Reset();
    // The empty id has an answer that would complete the test, so a request made by mistake would
    // not go unnoticed as a mere failure.
    service_.Script("", {state("completed")});
    service_.Script("1", {state("completed")});
    State s = stateWith("sast", {{"k", ""}, {"a", "1"}});
    s.Corvane.Test["sast"]->Tests["k"]->Completed = completedBefore;
    EXPECT_EQ(run(s), 1);
    for (const auto& call : service_.Calls())
      EXPECT_NE(call.id, "") << "no request for the empty id";
    EXPECT_EQ(service_.Polls("1"), 1u);
    // Tried with both earlier values: failing a test without an id neither sets the Completed flag
    // nor clears it.
    EXPECT_EQ(s.Corvane.Test["sast"]->Tests["k"]->Completed, completedBefore);
    EXPECT_EQ(
        capture.Messages(kError),
        Strings{
            R"(error while waiting for test with assessment type "SAST" and id "": the test has no id)"});
  }
}

TEST_F(WaiterTest, EveryFailureIsLoggedAfterAllTestsEnded) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("RUNNING"), state("cancelled")});
  // Test "3" is polled at 0, 10, 20 and 30 s, whereas "1" fails at 10 s and "2" at once. The run
  // must not return at the first error, and the checks after it show that "3" was followed to its
  // end.
  service_.Script("3", {state("RUNNING"), state("RUNNING"), state("RUNNING"), state("completed")});
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  s.Corvane.Test["sast"]->Tests["b"]->Artifacts.UploadSuccessful = false;
  EXPECT_EQ(run(s), 1);
  Strings errors = capture.Messages(kError);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(
      errors,
      (Strings{
          R"(error while waiting for test with assessment type "SAST" and id "1": the test is cancelled)",
          R"(error while waiting for test with assessment type "SAST" and id "2": the artifact uploaded was found unsuccessful)"}));
  EXPECT_EQ(service_.Polls("3"), 4u);
  EXPECT_TRUE(s.Corvane.Test["sast"]->Tests["c"]->Completed);
  EXPECT_FALSE(s.Corvane.Test["sast"]->Tests["a"]->Completed);
  // The completion of the slow test is logged before the run function returns.
  const auto lines = capture.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"(test with assessment type "SAST" and id "3" completed successfully)"),
            lines.end());
}

TEST_F(WaiterTest, ManualInterventionAndAlreadyCompletedTestsSucceed) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("Review", false, true)});
  service_.Script("2", {state("completed")});
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}});
  // A flag left from an earlier run does not skip the test: it is polled again. Test "a" ends with
  // a warning alone, which leaves its flag unset and the return value at 0.
  s.Corvane.Test["sast"]->Tests["b"]->Completed = true;  // waited for again
  EXPECT_EQ(run(s), 0);
  EXPECT_EQ(service_.Polls("2"), 1u);
  EXPECT_FALSE(s.Corvane.Test["sast"]->Tests["a"]->Completed);
  EXPECT_EQ(capture.Messages(kWarning).size(), 1u);
  EXPECT_TRUE(capture.Messages(kError).empty());
}

TEST_F(WaiterTest, NullRecordsAreReportedAndTheOtherTestsStillRun) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("completed")});
  State s = stateWith("sast", {{"a", "1"}});
  // The two nulls lie at different levels, one a single test record and one a whole assessment
  // type, and each has its own message. Either makes the run return 1 without keeping test "a"
  // from completing.
  s.Corvane.Test["sast"]->Tests["gone"] = nullptr;
  s.Corvane.Test["Sca"] = nullptr;
  EXPECT_EQ(run(s), 1);
  Strings errors = capture.Messages(kError);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(
      errors,
      (Strings{
          R"(error while waiting for tests with assessment type "SAST": the test record "gone" is null)",
          R"(error while waiting for tests with assessment type "SCA": the test data is null)"}));
  EXPECT_TRUE(s.Corvane.Test["sast"]->Tests["a"]->Completed);
  EXPECT_EQ(s.Corvane.Test["sast"]->Tests["gone"], nullptr);
}

// ---------------------------------------------------------------------------
// Many tests at once.

// Every row of the watcher's decision table, and both gates, side by side in
// one run over three loops: each error line exactly once, each completion
// marked, nothing else.
TEST_F(WaiterTest, EveryRowOfTheDecisionTableSideBySideInOneRun) {
  struct Row {
    const char* prefix;
    std::vector<Answer> answers;
    std::size_t polls;
    std::string errorSuffix;  // empty: no error
    bool warning;
    bool completed;
  };
  // The rows that begin with RUNNING make watchers of different kinds sleep and wake among each
  // other. The "gate" row has a completing answer but expects no poll, because its upload is
  // marked as failed below.
  const std::vector<Row> rows = {
      {"done", {state("RUNNING"), state("QUEUED"), state("completed")}, 3, "", false, true},
      {"manual", {state("RUNNING"), state("Review", false, true)}, 2, "", true, false},
      {"fails",
       {state("RUNNING"), failure("error while fetching test state: boom")},
       2,
       ": error while fetching test state: boom",
       false,
       false},
      {"noitems", {answer({})}, 1, ": received empty test items", false, false},
      {"cancelled",
       {state("RUNNING"), state("CANCELLED")},
       2,
       ": the test is cancelled",
       false,
       false},
      {"notrun",
       {state("Not Run")},
       1,
       R"(: seems the test is terminated and has entered the state "Not Run")",
       false,
       false},
      {"errorflag",
       {state("RUNNING"), state("RUNNING"), state("Scanning", true)},
       3,
       R"(: seems the test has encountered error and has entered the state "Scanning")",
       false,
       false},
      {"gate",
       {state("completed")},
       0,
       ": the artifact uploaded was found unsuccessful",
       false,
       false},
  };
  constexpr int kEach = 60;
  State s;
  s.Corvane.Test["sast"] = std::make_shared<testData>();
  s.Corvane.Test["sast"]->PollTime = 5;
  Strings wantErrors;
  std::size_t wantWarnings = 0;
  for (const Row& row : rows) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::string(row.prefix) + "-" + std::to_string(i);
      service_.Script(id, row.answers);
      auto t = std::make_shared<testsInfo>();
      t->Id = id;
      t->Artifacts.UploadSuccessful = std::string(row.prefix) != "gate";
      // The id also serves as the test key, so the checks after the run can find each record by
      // the name they rebuild.
      s.Corvane.Test["sast"]->Tests[id] = t;
      if (!row.errorSuffix.empty()) {
        wantErrors.push_back(
            "error while waiting for test with assessment type \"SAST\" and id \"" + id + "\"" +
            row.errorSuffix);
      }
      if (row.warning) ++wantWarnings;
    }
  }
  // Both kinds of gate error, and a test without an id.
  s.Corvane.Test["dast"] = typeWith(0, {{"d", "dast-1"}});
  wantErrors.push_back(
      R"(error while waiting for test with assessment type "DAST" and id "dast-1": unknown assessment type)");
  s.Corvane.Test["sast"]->Tests["noid"] = std::make_shared<testsInfo>();
  wantErrors.push_back(
      R"(error while waiting for test with assessment type "SAST" and id "": the test has no id)");

  goutils::log::ScopedCapture capture;
  LoopThreads loops(3);
  EXPECT_EQ(run(s, loops), 1);
  // 8 rows of 60 tests, plus the one under "dast" and the one without an id, make 482. The loops
  // are asked for once, with the number of all watchers, including those that will fail without a
  // poll.
  EXPECT_EQ(loops.AskedFor(), std::vector<std::size_t>{rows.size() * kEach + 2});

  Strings errors = capture.Messages(kError);
  std::sort(errors.begin(), errors.end());
  std::sort(wantErrors.begin(), wantErrors.end());
  EXPECT_EQ(errors, wantErrors) << "each error line exactly once";
  EXPECT_EQ(capture.Messages(kWarning).size(), wantWarnings);
  for (const Row& row : rows) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::string(row.prefix) + "-" + std::to_string(i);
      SCOPED_TRACE(id);
      EXPECT_EQ(service_.Polls(id), row.polls);
      EXPECT_EQ(s.Corvane.Test["sast"]->Tests[id]->Completed, row.completed);
      // A row with n polls has n - 1 gaps of 5 s. The condition keeps 0 - 1 from wrapping around
      // for the gate row.
      EXPECT_EQ(Gaps(service_.PollTimes(id)),
                std::vector<Clock::duration>(row.polls ? row.polls - 1 : 0, 5s));
    }
  }
  // The watchers are spread evenly over the loops, and each polls on its own.
  std::map<const Executor*, std::set<std::string>> idsPerLoop;
  for (const Call& c : service_.Calls()) {
    EXPECT_TRUE(c.onItsLoop);
    idsPerLoop[c.on].insert(c.id);
  }
  ASSERT_EQ(idsPerLoop.size(), 3u);
  std::size_t total = 0;
  for (const auto& [loop, ids] : idsPerLoop) {
    total += ids.size();
    // The sets of ids are compared pairwise. Because they turn out disjoint, the sum of their
    // sizes is the number of distinct tests polled: 7 rows of 60, or 420, without the gate row.
    for (const auto& [other, otherIds] : idsPerLoop) {
      if (other == loop) continue;
      for (const auto& id : ids)
        EXPECT_FALSE(otherIds.contains(id)) << id << " polled on two loops";
    }
  }
  EXPECT_EQ(total, (rows.size() - 1) * kEach) << "every polled test";
  for (const auto& [loop, ids] : idsPerLoop) {
    // The bound is 420 / 3 - 60 = 80 rather than 140, because watchers that never poll take part
    // in the spread too. If one loop had all 62 of them among its 160 watchers, 98 polled tests
    // would still be left to it.
    EXPECT_GE(ids.size(), total / 3 - kEach) << "an even spread";
  }
}

// Polls beyond a loop's pool wait for a place in it: no more are under way
// at once on one loop than its pool has handles, and every test still ends.
TEST_F(WaiterTest, PollsInFlightOnALoopWaitForAPlaceInItsPool) {
  // More than two full pools of tests: the places have to be handed on at least twice before the
  // last 10 tests get one.
  constexpr std::size_t kTests = Transport::kPoolSize * 2 + 10;
  State s = heldTests(kTests, state("completed"));
  goutils::log::ScopedCapture capture;
  LoopThreads loops(1);
  std::atomic<int> code{-1};
  // The run function blocks until all watchers have ended, and they cannot end while their polls
  // are held, so it needs a thread of its own. The value -1 is not one the function returns.
  std::thread runner([&] { code = waitForTests(s, service_, loops.Source(), &loops.Pool()); });
  ASSERT_TRUE(service_.WaitHeld(Transport::kPoolSize));
  // Every watcher has started by now or soon; none may pass the pool.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service_.Held(), Transport::kPoolSize);
  // Calls is checked besides Held because it counts polls from their start: a watcher without a
  // place must not even have begun its request.
  EXPECT_EQ(service_.Calls().size(), Transport::kPoolSize);
  // The hold goes off before the release, since watchers that take the freed places poll next.
  // With the hold still on they would be stored again and the join below would never return.
  service_.Hold(false);
  service_.ReleaseHeld();
  runner.join();
  EXPECT_EQ(code.load(), 0);
  EXPECT_EQ(service_.Calls().size(), kTests);
  for (const auto& [key, record] : s.Corvane.Test["sast"]->Tests)
    EXPECT_TRUE(record->Completed) << key;
}

// A stop while watchers wait for a place ends them all, none polls again.
TEST_F(WaiterTest, AStopEndsTheWatchersWaitingForAPlace) {
  constexpr std::size_t kTests = Transport::kPoolSize + 20;
  State s = heldTests(kTests, state("RUNNING"));
  goutils::log::ScopedCapture capture;
  LoopThreads loops(1);
  std::atomic<int> code{-1};
  std::thread runner([&] { code = waitForTests(s, service_, loops.Source(), &loops.Pool()); });
  ASSERT_TRUE(service_.WaitHeld(Transport::kPoolSize));
  service_.Hold(false);
  // The stop comes before the places are freed. The 20 waiting watchers then find the loop stopped
  // when a place could be theirs, so the number of calls stays at the size of the pool.
  loops.Stop();
  service_.ReleaseHeld(failure("error while fetching test state: request canceled",
                               ErrorKind::kCanceled));
  runner.join();
  EXPECT_EQ(code.load(), 1);
  EXPECT_EQ(service_.Calls().size(), Transport::kPoolSize);
  // One line stands for the whole interrupted run, however many watchers were cut short.
  EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
}

TEST_F(WaiterTest, TheLoopsAreFewAndGrowWithTheTests) {
  struct Case {
    std::size_t tests;
    bool tls;
    std::size_t loops;
  };
  // The number is rounded up and is at least 1: over plain HTTP 5,000 tests need one loop, 5,001
  // need two and 25,000 need five. Over TLS the step from one to two comes after 20,000. Zero
  // tests still give one loop.
  for (const Case c :
       {Case{0, false, 1}, Case{1, false, 1}, Case{kTestsPerLoop, false, 1},
        Case{kTestsPerLoop + 1, false, 2}, Case{5 * kTestsPerLoop, false, 5}, Case{1, true, 1},
        Case{kTestsPerTLSLoop, true, 1}, Case{kTestsPerTLSLoop + 1, true, 2}}) {
    SCOPED_TRACE(std::to_string(c.tests) + (c.tls ? " over TLS" : ""));
    EXPECT_EQ(loopsFor(c.tests, c.tls), c.loops);
  }
}

TEST_F(WaiterTest, LoopsThatCannotStartFailTheRunBeforeAnyWatcher) {
  goutils::log::ScopedCapture capture;
  State s = stateWith("sast", {{"a", "1"}});
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit LoopSource.
  const LoopSource none = [](std::size_t) -> std::vector<Executor*> {
    throw std::runtime_error("Resource temporarily unavailable");
  };
  // The exception must not leave the run function: it becomes one error line and the return value
  // 1, and no poll has been made.
  EXPECT_EQ(waitForTests(s, service_, none), 1);
  EXPECT_EQ(capture.Messages(kError),
            Strings{"error while waiting for tests: Resource temporarily unavailable"});
  EXPECT_TRUE(service_.Calls().empty());
}

// ---------------------------------------------------------------------------
// Interruption.

TEST_F(WaiterTest, AStopEndsEveryWatcherSilentlyAndKeepsWhatCompleted) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("completed")});
  service_.Script("2", {state("RUNNING")});
  service_.Script("3", {state("QUEUED")});
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  LoopThreads loops(1);
  // Stop once the first test has completed and both others are under way.
  service_.AfterPoll([&] {
    // The current poll is already counted when the hook runs. Two polls each of "2" and "3" mean
    // that both have slept once, so the stop meets watchers in the middle of their wait and not
    // only at their start.
    if (service_.Polls("1") == 1 && service_.Polls("2") >= 2 && service_.Polls("3") >= 2)
      loops.Stop();
  });
  EXPECT_EQ(run(s, loops), 1);
  // The watchers "2" and "3" add no error lines of their own, and the flag that "1" set before the
  // stop survives it.
  EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
  EXPECT_TRUE(s.Corvane.Test["sast"]->Tests["a"]->Completed);
  EXPECT_FALSE(s.Corvane.Test["sast"]->Tests["b"]->Completed);
}

// A poll under way when the stop comes fails as an abandoned transfer does:
// that is the stop, not a failure of the test, whether its error says so by
// its kind or the loop is stopped when it arrives.
TEST_F(WaiterTest, AQueryAbandonedByTheStopSendsNothing) {
  struct Case {
    const char* name;
    Answer abandoned;
    bool stopLoops;
  };
  // Each sign of a stop is tried alone as well as together: in the second row only the error's
  // kind tells, as the loops still run; in the third the error has no special kind and only the
  // stopped loop tells.
  const std::vector<Case> cases = {
      {"canceled, loops stopped",
       failure("error while fetching test state: request canceled", ErrorKind::kCanceled), true},
      {"canceled, loops running",
       failure("error while fetching test state: request canceled", ErrorKind::kCanceled), false},
      {"any failure once stopped", failure("error while fetching test state: transfer aborted"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Reset();
    service_.Script("1", {state("RUNNING")});
    service_.Script("2", {state("RUNNING")});
    // Set again for each case, since the previous one switched it off and Reset does not touch it.
    service_.Hold(true);
    goutils::log::ScopedCapture capture;
    State s = stateWith("sast", {{"a", "1"}, {"b", "2"}});
    LoopThreads loops(2);
    std::atomic<int> code{-1};
    std::thread runner([&] { code = run(s, loops); });
    ASSERT_TRUE(service_.WaitHeld(2));
    service_.Hold(false);
    // Stopping before the release makes sure the loops are already stopped when the answers
    // arrive, which the third row depends on. It also relies on a stopped loop still running what
    // is posted to it.
    if (c.stopLoops) loops.Stop();
    service_.ReleaseHeld(c.abandoned);
    runner.join();
    EXPECT_EQ(code.load(), 1);
    EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
  }
}

TEST_F(WaiterTest, AStopBeforeTheRunStartsNoQuery) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("completed")});
  State s = stateWith("sast", {{"a", "1"}});
  LoopThreads loops(1);
  // The test's script would let it complete at its first poll, so a count of zero shows that the
  // watcher looks for the stop before it asks the service.
  loops.Stop();
  EXPECT_EQ(run(s, loops), 1);
  EXPECT_EQ(service_.Polls("1"), 0u);
  EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
}

// A stop on the real clock with thousands of watchers asleep for an hour and
// some polls under way: every one ends at once.
TEST_F(WaiterTest, AStopEndsThousandsOfSleepingWatchersAtOnce) {
  constexpr int kTests = 3000;
  std::map<std::string, std::string> keyToId;
  for (int i = 0; i < kTests; ++i) {
    keyToId[std::string("k").append(std::to_string(i))] = std::to_string(i);
    service_.Script(std::to_string(i), {state("RUNNING")});
  }
  State s = stateWith("sast", keyToId, 3600);
  goutils::log::ScopedCapture capture;
  LoopThreads loops(2, Transport::Time::kReal);
  std::atomic<int> code{-1};
  std::thread runner([&] { code = run(s, loops); });
  // Waits at least 10 s at most for the first round of polls. The second round is an hour away, so
  // the count comes to rest at exactly one poll per test and the watchers are asleep or about to
  // be.
  for (int i = 0; i < 10000 && service_.Calls().size() < static_cast<std::size_t>(kTests); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(service_.Calls().size(), static_cast<std::size_t>(kTests));
  const auto stopAt = Clock::now();
  loops.Stop();
  runner.join();
  // The bound covers waking and ending all 3,000 watchers and joining the run, with a pending
  // sleep of an hour each.
  EXPECT_LT(Clock::now() - stopAt, 1s);
  EXPECT_EQ(code.load(), 1);
  EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
}

TEST(OutageTolerance, AValueAsksForAPolicyOfThatTolerance) {
  using namespace std::chrono_literals;
  struct Case {
    const char* value;
    std::optional<apiclient::Duration> tolerance;  // nullopt: no option added
  };
  // Every spelling of zero means the same as an unset variable, "-0" included, which is not
  // treated as negative. A fraction is allowed, so "1.5h" is 90 minutes, and 168h is exactly the
  // longest tolerance, which is itself accepted.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"-0", std::nullopt},
      {"90s", 90s},
      {"15m", 15min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"168h", 168h},
  };
  for (const Case& c : cases) {
    const std::string name = c.value ? c.value : "(unset)";
    // The list starts with one unrelated option, so that a size of 2 shows the policy being added
    // to what was there, not put in its place.
    std::vector<apiclient::Option> options{apiclient::WithLimits({})};
    ASSERT_EQ(addOutageTolerance(c.value, options), std::nullopt) << name;
    ASSERT_EQ(options.size(), c.tolerance ? 2u : 1u) << name;
    if (!c.tolerance) continue;
    apiclient::APIClient client;
    // An option takes effect only when it is applied to a client, so the test does this itself and
    // reads the policy back. The cast below gives null if the client holds a retry policy of
    // another type.
    for (const auto& option : options) option(client);
    const auto* policy =
        dynamic_cast<const apiclient::OutageTolerancePolicy*>(client.RetryPolicy.get());
    ASSERT_NE(policy, nullptr) << name;
    EXPECT_EQ(policy->Tolerance(), *c.tolerance) << name;
  }
}

TEST(OutageTolerance, ABadValueIsOneErrorNamingTheVariableAndChangesNothing) {
  struct Case {
    const char* value;
    std::string want;
  };
  // "168h0m0.000000001s" is one nanosecond over the limit. "99999h" still fits into 64-bit
  // nanoseconds and is reported as too long, whereas "9999999999h" overflows them and is reported
  // as no duration at all. The newline in "1m\n" appears escaped, so the message stays on one
  // line.
  const Case cases[] = {
      {"90", R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "90": want a duration such as 90s, 15m or 1h30m)"},
      {"ten minutes",
       R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "ten minutes": want a duration such as 90s, 15m or 1h30m)"},
      {"3d", R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "3d": want a duration such as 90s, 15m or 1h30m)"},
      {"1m\n", R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "1m\n": want a duration such as 90s, 15m or 1h30m)"},
      {"-5s", R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "-5s": the duration must not be negative)"},
      {"168h0m0.000000001s",
       R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "168h0m0.000000001s": the duration must be at most 168h0m0s)"},
      {"99999h", R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "99999h": the duration must be at most 168h0m0s)"},
      {"9999999999h",
       R"(invalid CORVANE_WAITER_OUTAGE_TOLERANCE "9999999999h": want a duration such as 90s, 15m or 1h30m)"},
  };
  for (const Case& c : cases) {
    std::vector<apiclient::Option> options;
    const auto err = addOutageTolerance(c.value, options);
    ASSERT_TRUE(err.has_value()) << c.value;
    EXPECT_EQ(err->Text(), c.want);
    // The list must be left as it was after a failure, so a caller never ends up with a policy
    // built from a rejected value.
    EXPECT_TRUE(options.empty()) << c.value;
  }
}

}  // namespace
}  // namespace corvane_waiter
