// The watcher, the upload gate and the run function on fast fakes: a scripted
// query instead of the service and a pacer that never sleeps.
#include "adapters/corvane-waiter/waiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/log/capture.h"
#include "goutils/text/text.h"

namespace corvane_waiter {
namespace {

using goutils::errors::Error;
using goutils::errors::Result;
using goutils::log::kError;
using goutils::log::kInfo;
using goutils::log::kWarning;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// A pacer that records the sleeps asked for and returns at once. It can
// request the stop itself after a number of sleeps.
class FakePacer final : public Pacer {
 public:
  explicit FakePacer(std::optional<std::size_t> stopAfterSleeps = std::nullopt)
      : stopAfter_(stopAfterSleeps) {}
  // Requests the stop at the first sleep at which `stopWhen` holds.
  explicit FakePacer(std::function<bool()> stopWhen) : stopWhen_(std::move(stopWhen)) {}
  bool Sleep(seconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    if (stopAfter_ && sleeps_.size() >= *stopAfter_) stopped_ = true;
    if (stopWhen_ && stopWhen_()) stopped_ = true;
    return !stopped_;
  }
  bool Stopped() const override {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  std::vector<seconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<seconds> sleeps_;
  std::optional<std::size_t> stopAfter_;
  std::function<bool()> stopWhen_;
  bool stopped_ = false;
};

services::TestData item(const std::string& name, bool error = false, bool manual = false) {
  services::TestData d;
  d.Id = "x";
  d.State.Name = name;
  d.State.Error = error;
  d.State.ManualInterventionRequired = manual;
  return d;
}

using Answer = Result<services::TestResponse>;

Answer answer(std::vector<services::TestData> items) {
  return services::TestResponse{std::move(items)};
}
Answer state(const std::string& name, bool error = false, bool manual = false) {
  return answer({item(name, error, manual)});
}
Answer failure(const std::string& text) {
  return goutils::errors::Fail(goutils::errors::New(text));
}

struct Call {
  std::string id, url, token;
};

// A scripted Test Manager: each id answers its list of answers in order, the
// last one repeating. Installed as getTestState for the fixture's lifetime.
class ScriptedService {
 public:
  void Script(const std::string& id, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    scripts_[id] = std::move(answers);
  }
  Answer Query(const std::string& id, const std::string& url, const std::string& token) {
    std::lock_guard lock(mu_);
    calls_.push_back({id, url, token});
    auto it = scripts_.find(id);
    if (it == scripts_.end() || it->second.empty()) return failure("no script for " + id);
    std::size_t& n = polls_[id];
    const Answer& a = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return a;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    scripts_.clear();
    polls_.clear();
    calls_.clear();
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t Polls(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = polls_.find(id);
    return it == polls_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, std::size_t> polls_;
  std::vector<Call> calls_;
};

class WaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getTestState;
    getTestState = [this](const std::string& id, const std::string& url, const std::string& token) {
      return service_.Query(id, url, token);
    };
  }
  void TearDown() override { getTestState = saved_; }

  // A state with the given tests under one assessment type; artifacts uploaded.
  static State stateWith(const std::string& type, std::map<std::string, std::string> keyToId,
                         std::int64_t pollTime = 0) {
    State s;
    s.Corvane.ServerURL = "http://127.0.0.1:1";
    s.Corvane.AccessToken = "tok";
    auto data = std::make_shared<testData>();
    data->PollTime = pollTime;
    for (auto& [key, id] : keyToId) {
      auto t = std::make_shared<testsInfo>();
      t->Id = id;
      t->Artifacts.UploadSuccessful = true;
      data->Tests[key] = t;
    }
    s.Corvane.Test[type] = data;
    return s;
  }

  // Runs one watcher to its end on this thread; returns its outcome and what it sent.
  struct Watched {
    watchOutcome outcome;
    std::vector<std::string> sent;
  };
  Watched watchOne(const State& s, const std::string& type, const std::string& label,
                   const std::string& key, const std::string& id, Pacer& pacer) {
    goutils::sync::WaitGroup wg;
    goutils::sync::Channel<Error> errs;
    std::vector<std::string> sent;
    wg.Add(1);
    std::thread receiver([&] {
      while (auto e = errs.Receive()) sent.push_back(e->Text());
    });
    watchedTest test{type, label, key, id, 0, nullptr};
    if (auto data = s.Corvane.Test.find(type); data != s.Corvane.Test.end() && data->second) {
      test.pollTime = data->second->PollTime;
      if (auto it = data->second->Tests.find(key); it != data->second->Tests.end())
        test.record = it->second.get();
    }
    watchOutcome outcome = waitForTest(s, test, wg, errs, pacer);
    wg.Wait();
    errs.Close();
    receiver.join();
    return {outcome, sent};
  }

  ScriptedService service_;
  TestStateQuery saved_;
};

// ---------------------------------------------------------------------------
// Every outcome of the watcher with its exact message.

struct OutcomeCase {
  const char* name;
  std::vector<Answer> answers;
  watchOutcome outcome;
  Strings sent;      // what reaches the channel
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
    State s = stateWith("sast", {{"t1", "101"}});
    FakePacer pacer;
    auto w = watchOne(s, "sast", "SAST", "t1", "101", pacer);
    EXPECT_EQ(w.outcome, c.outcome);
    EXPECT_EQ(w.sent, c.sent);
    EXPECT_EQ(capture.Messages(kInfo), c.infos);
    EXPECT_EQ(capture.Messages(kWarning), c.warnings);
    EXPECT_TRUE(capture.Messages(kError).empty()) << "a watcher never logs its failure itself";
    EXPECT_EQ(s.Corvane.Test["sast"]->Tests["t1"]->Completed, c.completed);
    EXPECT_EQ(service_.Polls("101"), c.polls);
    EXPECT_EQ(pacer.Sleeps().size(), c.polls - 1);
    service_.Reset();
  }
}

TEST_F(WaiterTest, QueryGetsTheTestIdServiceUrlAndToken) {
  service_.Script("a b&c", {state("completed")});
  State s = stateWith("sca", {{"web", "a b&c"}});
  s.Corvane.ServerURL = "http://127.0.0.1:9/base/";
  s.Corvane.AccessToken = "secret";
  goutils::log::ScopedCapture capture;
  FakePacer pacer;
  watchOne(s, "sca", "SCA(web)", "web", "a b&c", pacer);
  auto calls = service_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "a b&c");
  EXPECT_EQ(calls[0].url, "http://127.0.0.1:9/base/");
  EXPECT_EQ(calls[0].token, "secret");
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
    FakePacer pacer(3);
    auto w = watchOne(s, "sast", "SAST", "k", "7", pacer);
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

TEST_F(WaiterTest, OnlyTheFirstItemDecides) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {answer({item("completed"), item("cancelled")})});
  service_.Script("2", {answer({item("RUNNING"), item("completed")}), state("cancelled")});
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}});
  FakePacer pacer;
  EXPECT_EQ(watchOne(s, "sast", "SAST", "a", "1", pacer).outcome, watchOutcome::kCompleted);
  auto second = watchOne(s, "sast", "SAST", "b", "2", pacer);
  EXPECT_EQ(second.outcome, watchOutcome::kFailed);
  EXPECT_EQ(service_.Polls("2"), 2u);
}

TEST_F(WaiterTest, StateChangesAreLoggedByExactComparison) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // then completed
    Strings names;                // state names logged, in order
  };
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
    answers.push_back(state("completed"));
    service_.Script("5", answers);
    State s = stateWith("sast", {{"k", "5"}});
    FakePacer pacer;
    EXPECT_EQ(watchOne(s, "sast", "SAST", "k", "5", pacer).outcome, watchOutcome::kCompleted);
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
  for (const Case c : {Case{0, seconds(10), false}, Case{-5, seconds(10), false},
                       Case{1, seconds(1), true}, Case{30, seconds(30), true}}) {
    SCOPED_TRACE(c.pollTime);
    goutils::log::ScopedCapture capture;
    service_.Reset();
    service_.Script("9", {state("RUNNING"), state("RUNNING"), state("completed")});
    State s = stateWith("sca", {{"web", "9"}}, c.pollTime);
    FakePacer pacer;
    watchOne(s, "sca", "SCA(web)", "web", "9", pacer);
    EXPECT_EQ(pacer.Sleeps(), (std::vector<seconds>{c.interval, c.interval}));
    const auto infos = capture.Messages(kInfo);
    ASSERT_FALSE(infos.empty());
    const std::string announce =
        "The wait time for test with assessment type \"SCA(web)\" and id \"9\" "
        "is configured to be " +
        std::to_string(c.pollTime) + " seconds";
    EXPECT_EQ(infos.front() == announce, c.announced) << infos.front();
    EXPECT_EQ(infos.size(), c.announced ? 3u : 2u);
  }
}

TEST_F(WaiterTest, AThrowingQueryBecomesOneError) {
  getTestState = [](const std::string&, const std::string&, const std::string&) -> Answer {
    throw std::runtime_error("out of memory");
  };
  goutils::log::ScopedCapture capture;
  State s = stateWith("sast", {{"k", "3"}});
  FakePacer pacer;
  auto w = watchOne(s, "sast", "SAST", "k", "3", pacer);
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
    if (c.artifactsOk) {
      auto t = std::make_shared<testsInfo>();
      t->Artifacts.UploadSuccessful = *c.artifactsOk;
      data->Tests["k"] = t;
    }
    s.Corvane.Test[goutils::text::ToLower(c.type)] = data;
    auto got = isUploadSuccessful(s, c.type, "k");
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
    service_.Script("101", {state("completed")});
    State s = stateWith(c.type, {{"t1", "101"}}, 30);
    s.Corvane.Assessment.Mode = c.mode;
    s.Project.Source.UploadSuccessful = c.sourceOk;
    s.Corvane.Test[c.type]->Tests["t1"]->Artifacts.UploadSuccessful = c.artifactsOk;
    FakePacer pacer;
    auto w = watchOne(s, c.type, c.label, "t1", "101", pacer);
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
    FakePacer pacer;
    EXPECT_EQ(waitForTests(s, pacer), 0);
    EXPECT_EQ(capture.Lines(), Strings{"did not find any test, exiting now..."});
    EXPECT_EQ(capture.Messages(kError), Strings{"did not find any test, exiting now..."});
  }
}

TEST_F(WaiterTest, TypesWithoutTestsStartNoWatcher) {
  goutils::log::ScopedCapture capture;
  State s;
  s.Corvane.Test["SAST"] = std::make_shared<testData>();
  FakePacer pacer;
  EXPECT_EQ(waitForTests(s, pacer), 0);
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
  FakePacer pacer;
  EXPECT_EQ(waitForTests(s, pacer), 0);

  Strings waiting;
  for (const auto& m : capture.Messages(kInfo)) {
    if (m.starts_with("Waiting")) waiting.push_back(m);
  }
  std::sort(waiting.begin(), waiting.end());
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
    FakePacer pacer;
    EXPECT_EQ(waitForTests(s, pacer), c.known ? 0 : 1);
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

std::shared_ptr<testData> typeWith(std::int64_t pollTime,
                                   std::map<std::string, std::string> keyToId) {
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
    for (const std::string* v : {&id, &kept, &dropped, &kept}) text.replace(text.find("%s"), 2, *v);
    return text;
  };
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
      EXPECT_EQ(w.record, merged->Tests.at(w.testKey).get())
          << "the watcher marks the record written back";
      records.push_back(w.record);
    }
    EXPECT_EQ(polledEvery, c.polledEvery);
    std::sort(records.begin(), records.end());
    EXPECT_EQ(std::adjacent_find(records.begin(), records.end()), records.end())
        << "no record is shared";
    EXPECT_EQ(plan.problems, c.problems);
  }
}

TEST(PlanWatches, ALoneTypeKeepsItsRecordAndTheInputIsUnchanged) {
  const std::map<std::string, std::shared_ptr<testData>> in = {{"Sca", typeWith(5, {{"web", "1"}})},
                                                               {"sast", nullptr}};
  const watchPlan plan = planWatches(in);
  EXPECT_EQ(plan.test.at("sca"), in.at("Sca")) << "one record, shared, not a copy";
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
  s.Corvane.Test["sast"] = typeWith(0, {{"l", "lower"}, {"k", "kept"}});
  service_.Script("kept", {state("completed")});
  FakePacer pacer;
  EXPECT_EQ(waitForTests(s, pacer), 1) << "the conflict is a failure of the run";
  ASSERT_EQ(s.Corvane.Test.size(), 1u);
  const auto& tests = s.Corvane.Test.at("sast")->Tests;
  ASSERT_EQ(tests.size(), 3u);
  for (const char* key : {"u", "l", "k"}) EXPECT_TRUE(tests.at(key)->Completed) << key;
  EXPECT_EQ(tests.at("k")->Id, "kept");
  EXPECT_EQ(service_.Polls("dropped"), 0u);
  auto sleeps = pacer.Sleeps();
  std::sort(sleeps.begin(), sleeps.end());
  EXPECT_EQ(sleeps, (std::vector<seconds>{seconds(10), seconds(30)}))
      << "each test keeps its own pollTime";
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
    service_.Script("", {state("completed")});
    service_.Script("1", {state("completed")});
    State s = stateWith("sast", {{"k", ""}, {"a", "1"}});
    s.Corvane.Test["sast"]->Tests["k"]->Completed = completedBefore;
    FakePacer pacer;
    EXPECT_EQ(waitForTests(s, pacer), 1);
    for (const auto& call : service_.Calls())
      EXPECT_NE(call.id, "") << "no request for the empty id";
    EXPECT_EQ(service_.Polls("1"), 1u);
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
  service_.Script("3", {state("RUNNING"), state("RUNNING"), state("RUNNING"), state("completed")});
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  s.Corvane.Test["sast"]->Tests["b"]->Artifacts.UploadSuccessful = false;
  FakePacer pacer;
  EXPECT_EQ(waitForTests(s, pacer), 1);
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
  s.Corvane.Test["sast"]->Tests["b"]->Completed = true;  // waited for again
  FakePacer pacer;
  EXPECT_EQ(waitForTests(s, pacer), 0);
  EXPECT_EQ(service_.Polls("2"), 1u);
  EXPECT_FALSE(s.Corvane.Test["sast"]->Tests["a"]->Completed);
  EXPECT_EQ(capture.Messages(kWarning).size(), 1u);
  EXPECT_TRUE(capture.Messages(kError).empty());
}

TEST_F(WaiterTest, NullRecordsAreReportedAndTheOtherTestsStillRun) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("completed")});
  State s = stateWith("sast", {{"a", "1"}});
  s.Corvane.Test["sast"]->Tests["gone"] = nullptr;
  s.Corvane.Test["Sca"] = nullptr;
  FakePacer pacer;
  EXPECT_EQ(waitForTests(s, pacer), 1);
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
// Interruption.

TEST_F(WaiterTest, AStopEndsEveryWatcherSilentlyAndKeepsWhatCompleted) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("completed")});
  service_.Script("2", {state("RUNNING")});
  service_.Script("3", {state("QUEUED")});
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // Stop once the first test has completed and both others are under way.
  FakePacer pacer([&] {
    return service_.Polls("1") == 1 && service_.Polls("2") >= 2 && service_.Polls("3") >= 2;
  });
  EXPECT_EQ(waitForTests(s, pacer), 1);
  EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
  EXPECT_TRUE(s.Corvane.Test["sast"]->Tests["a"]->Completed);
  EXPECT_FALSE(s.Corvane.Test["sast"]->Tests["b"]->Completed);
}

TEST_F(WaiterTest, AQueryAbandonedByTheStopSendsNothing) {
  // The query blocks until the stop, then fails as an abandoned transfer does.
  FakePacer pacer;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  getTestState = [&](const std::string&, const std::string&, const std::string&) -> Answer {
    std::unique_lock lock(mu);
    ++inFlight;
    cv.notify_all();
    cv.wait(lock, [&] { return pacer.Stopped(); });
    return failure("error while fetching test state: transfer aborted");
  };
  goutils::log::ScopedCapture capture;
  State s = stateWith("sast", {{"a", "1"}, {"b", "2"}});
  std::thread stopper([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inFlight == 2; });
    pacer.Stop();
    cv.notify_all();
  });
  EXPECT_EQ(waitForTests(s, pacer), 1);
  stopper.join();
  EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
}

TEST_F(WaiterTest, AStopBeforeTheRunStartsNoQuery) {
  goutils::log::ScopedCapture capture;
  service_.Script("1", {state("completed")});
  State s = stateWith("sast", {{"a", "1"}});
  FakePacer pacer;
  pacer.Stop();
  EXPECT_EQ(waitForTests(s, pacer), 1);
  EXPECT_EQ(service_.Polls("1"), 0u);
  EXPECT_EQ(capture.Messages(kError), Strings{"the wait for tests was interrupted"});
}

TEST(StopperPacerTest, StopCutsASleepShortAndLaterSleepsReturnAtOnce) {
  StopperPacer pacer;
  EXPECT_TRUE(pacer.Sleep(seconds(0)));
  std::atomic<bool> result{true};
  std::thread sleeper([&] { result = pacer.Sleep(seconds(3600)); });
  pacer.Stop();
  sleeper.join();  // would hang for an hour if the stop did not wake it
  EXPECT_FALSE(result.load());
  EXPECT_TRUE(pacer.Stopped());
  EXPECT_FALSE(pacer.Sleep(std::chrono::hours(24 * 365 * 1000)));
}

TEST(StopperPacerTest, StopWakesEverySleeperWhereverItIsRegistered) {
  StopperPacer pacer;
  constexpr int kSleepers = 300;
  std::atomic<int> cutShort{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      // Several sleeps each, so that some register while Stop walks the lists.
      for (int round = 0; round < 3; ++round) {
        if (!pacer.Sleep(seconds(3600))) {
          cutShort.fetch_add(1);
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pacer.Stop();
  for (auto& t : sleepers) t.join();  // hangs for hours if one sleeper is missed
  EXPECT_EQ(cutShort.load(), kSleepers);
}

TEST(StopperPacerTest, AFullSleepReturnsTrue) {
  StopperPacer pacer;
  EXPECT_TRUE(pacer.Sleep(seconds(1)));
  EXPECT_FALSE(pacer.Stopped());
}

}  // namespace
}  // namespace corvane_waiter
