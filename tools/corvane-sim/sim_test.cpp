// Runs the built simulator as a process and checks what it answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "goutils/json/json.h"
#include "goutils/platform/platform.h"
#include "tools/corvane-sim/sim_process.h"

namespace corvane_sim {
namespace {

using namespace std::chrono_literals;
namespace json = goutils::json;

// The tests put this token into JSON text without escaping, so it must hold no quotes or
// backslashes. Refusal bodies and the log are searched for it, so it must not be a word that could
// turn up there by chance.
constexpr char kToken[] = "s3cr3t-token";

// Returns null after a recorded failure, so callers must ASSERT_TRUE the pointer before using it.
// EXPECT is used because gtest's fatal assertions compile only in functions that return void.
std::unique_ptr<SimProcess> StartSim(SimOptions opts) {
  auto sim = SimProcess::Start(opts);
  EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().Text());
  return sim ? std::move(*sim) : nullptr;
}

// An empty text would select the built-in scenarios rather than an empty set. Tests that want the
// built-in ones pass a default SimOptions to the other overload.
std::unique_ptr<SimProcess> StartSim(std::string scenarios) {
  SimOptions o;
  o.scenarios = std::move(scenarios);
  return StartSim(o);
}

// Fails the test only when no answer arrives; a 401 or 503 is a normal result here. After a
// failure the returned reply has status 0, so the caller's own status check fails too.
HttpReply MustPoll(const SimProcess& sim, std::string_view id, std::string_view token = "") {
  auto r = sim.Poll(id, token);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : HttpReply{};
}

// Sends just the headers in `h` and adds no token, unlike MustPoll with a token. The token test
// depends on that to send one header without the other.
HttpReply MustGet(const SimProcess& sim, std::string_view target, const Headers& h = {}) {
  auto r = sim.Get(target, h);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : HttpReply{};
}

// The state name of the first item, or "<none>".
std::string FirstStateName(const HttpReply& r) {
  json::Value v;
  // Unmarshal's result tests true on failure. A body that does not parse gets its own marker, so a
  // failed comparison shows whether the JSON was broken or merely had no items.
  if (json::Unmarshal(r.body, v)) return "<bad json>";
  const auto* obj = std::get_if<json::Object>(&v.v);
  if (!obj || !obj->contains("_items")) return "<none>";
  const auto* items = std::get_if<json::Array>(&obj->at("_items").v);
  if (!items || items->empty()) return "<none>";
  // From here on the item must be an object with a `state` object. std::get throws on another
  // type, and gtest reports the exception as a failure of the running test.
  const auto& state = std::get<json::Object>(std::get<json::Object>((*items)[0].v).at("state").v);
  return std::get<std::string>(state.at("name").v);
}

// Unlike FirstStateName this has no fallback for a missing field: a body that parses but is not an
// object with a string `detail` throws and so fails the test.
std::string ProblemDetail(const HttpReply& r) {
  json::Value v;
  if (json::Unmarshal(r.body, v)) return "<bad json>";
  const auto& obj = std::get<json::Object>(v.v);
  return std::get<std::string>(obj.at("detail").v);
}

// Each call opens a connection of its own, which the connection counters include, while the
// request counter leaves it out. After a failure the zeros returned read as "nothing seen yet" in
// the waiting loops.
SimStats MustStats(const SimProcess& sim) {
  auto s = sim.Stats();
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : SimStats{};
}

TEST(Sim, ScenarioAdvancesPerIdAndRepeatsTheLastStep) {
  auto sim = StartSim(R"({"tests": {
      "a": [{"state": "PENDING", "polls": 2}, {"state": "RUNNING", "progress": 50},
            {"state": "COMPLETED", "progress": 100}],
      "b": [{"state": "QUEUED"}, {"state": "DONE"}]}})");
  ASSERT_TRUE(sim);
  // The first step has "polls": 2 and serves polls 1 and 2; the others have no count and serve one
  // each, polls 3 and 4. Poll 5 is past the end and gets the last step again.
  const std::vector<std::string> want_a = {"PENDING", "PENDING", "RUNNING", "COMPLETED",
                                           "COMPLETED"};
  for (std::size_t i = 0; i < want_a.size(); ++i) {
    const HttpReply r = MustPoll(*sim, "a");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/vnd.tm.tests-1+json");
    EXPECT_EQ(FirstStateName(r), want_a[i]) << "poll " << i + 1;
    // Index 2 is the RUNNING poll. Its step sets just the state and progress, so the exact body
    // also pins the defaults (empty message, false flags, empty operations) and the order of the
    // fields.
    if (i == 2) {
      EXPECT_EQ(r.body,
                R"({"_items":[{"id":"a","state":{"name":"RUNNING","message":"","progress":50,)"
                R"("error":false,"manualInterventionRequired":false,"operations":[]}}]})");
    }
  }
  // b has its own counter: the polls of a did not move it.
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "b")), "QUEUED");
  // The second poll of b must already give the last step, since QUEUED has no count and is used up
  // by one poll.
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "b")), "DONE");
}

TEST(Sim, EachStepKindAnswersAsConfigured) {
  auto sim = StartSim(R"({"tests": {
      "state": [{"state": "FAILED", "error": true, "manualInterventionRequired": true,
                 "message": "boom", "progress": 7, "operations": [{"op": "scan"}]}],
      "items": [{"kind": "items", "items": [{"id": "x", "state": {"name": "COMPLETED"}},
                                             {"id": "y", "state": {"name": "CANCELLED"}}]}],
      "empty": [{"kind": "empty"}],
      "noitems": [{"kind": "noItems"}],
      "nocontent": [{"kind": "noContent"}],
      "problem": [{"kind": "problem", "status": 500, "title": "Oops", "detail": "it broke"}],
      "html": [{"kind": "raw", "status": 200, "contentType": "text/html", "body": "<p>hi</p>"}],
      "bare": [{"kind": "raw", "status": 200, "contentType": null}]}})");
  ASSERT_TRUE(sim);
  struct Case {
    const char* id;
    int status;
    const char* type;  // nullptr: no Content-Type header
    std::string body;
  };
  // Each id has one step of a different kind. A state step is completed with the id and all state
  // fields, whereas an items step comes back as written: its entries gain no message or progress.
  const Case cases[] = {
      {"state", 200, "application/vnd.tm.tests-1+json",
       R"({"_items":[{"id":"state","state":{"name":"FAILED","message":"boom","progress":7,)"
       R"("error":true,"manualInterventionRequired":true,"operations":[{"op":"scan"}]}}]})"},
      {"items", 200, "application/vnd.tm.tests-1+json",
       R"({"_items":[{"id":"x","state":{"name":"COMPLETED"}},{"id":"y","state":{"name":"CANCELLED"}}]})"},
      {"empty", 200, "application/vnd.tm.tests-1+json", R"({"_items":[]})"},
      {"noitems", 200, "application/vnd.tm.tests-1+json", "{}"},
      {"nocontent", 204, nullptr, ""},
      {"problem", 500, "application/problem+json",
       R"({"title":"Oops","status":500,"detail":"it broke"})"},
      {"html", 200, "text/html", "<p>hi</p>"},
      {"bare", 200, nullptr, ""},
  };
  for (const Case& c : cases) {
    const HttpReply r = MustPoll(*sim, c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    // Header() returns "" both for an absent header and for an empty one, so the cases without a
    // type need HasHeader to tell the two apart.
    if (c.type) {
      EXPECT_EQ(r.Header("Content-Type"), c.type) << c.id;
    } else {
      EXPECT_FALSE(r.HasHeader("Content-Type")) << c.id << ": " << r.Header("Content-Type");
    }
    EXPECT_EQ(r.body, c.body) << c.id;
  }
  // A bare 200 declares a body length of zero.
  EXPECT_EQ(MustPoll(*sim, "bare").Header("Content-Length"), "0");
}

TEST(Sim, ResetStepsEndTheConnectionWithoutAnAnswerAndProblemsCarryRetryAfter) {
  auto sim = StartSim(R"({"tests": {
      "flaky": [{"kind": "reset", "polls": 2}, {"state": "DONE"}],
      "late": [{"kind": "reset", "delayMs": 200}],
      "busy": [{"kind": "problem", "status": 503, "retryAfter": 2}],
      "dated": [{"kind": "problem", "status": 429, "retryAfter": "Fri, 06 Nov 2026 08:49:37 GMT"}],
      "plain": [{"kind": "problem", "status": 503}]}})");
  ASSERT_TRUE(sim);
  // The reset step covers two polls, so both must fail at the connection level. The third poll
  // then moves on to DONE, which shows that a reset uses up a poll like any other step.
  for (int i = 0; i < 2; ++i) {
    auto r = sim->Poll("flaky");
    ASSERT_FALSE(r.has_value()) << "poll " << i << " got status " << r->status;
    // This text means that the client saw the connection end before a full set of headers. Another
    // error, such as a time-out, would not match.
    EXPECT_EQ(r.error().Text(), "connection closed before the answer's headers");
  }
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "flaky")), "DONE");
  // Taken just before the poll, so the time measured covers the whole exchange. The reset must
  // wait for its 200 ms delay and not end the connection at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sim->Poll("late").has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  HttpReply busy = MustPoll(*sim, "busy");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "2");
  HttpReply dated = MustPoll(*sim, "dated");
  EXPECT_EQ(dated.status, 429);
  EXPECT_EQ(dated.Header("Retry-After"), "Fri, 06 Nov 2026 08:49:37 GMT");
  EXPECT_FALSE(MustPoll(*sim, "plain").HasHeader("Retry-After"));

  // The resets count as polls of their id, without a status.
  const SimStats stats = MustStats(*sim);
  EXPECT_EQ(stats.requests_by_id.at("flaky"), 3);
  EXPECT_EQ(stats.requests_by_id.at("late"), 1);
  // The 200 is the third poll of flaky, the 429 is dated, and the two 503s are busy and plain. The
  // three resets appear in the counts per id above but add nothing here.
  EXPECT_EQ(stats.statuses, (std::map<int, std::int64_t>{{200, 1}, {429, 1}, {503, 2}}));
}

TEST(Sim, DelayedStepAnswersAfterTheDelayWithoutHoldingOthers) {
  auto sim = StartSim(R"({"tests": {
      "slow": [{"state": "RUNNING", "delayMs": 700}],
      "fast": [{"state": "RUNNING"}]}})");
  ASSERT_TRUE(sim);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> slow;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The main thread reads them after the joins.
  std::vector<int> statuses(20, 0);
  // More delayed requests than the pool has threads.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value because the loop variable changes while the threads run. A
    // failed poll is stored as -1 and judged later on the main thread.
    slow.emplace_back([&, i] {
      auto r = sim->Poll("slow");
      statuses[i] = r ? r->status : -1;
    });
  }
  // Gives the delayed requests time to reach the server first. If the fast poll came before them,
  // it would prove nothing about waiting behind them.
  std::this_thread::sleep_for(100ms);
  const HttpReply fast = MustPoll(*sim, "fast");
  const auto fast_done = std::chrono::steady_clock::now();
  for (auto& t : slow) t.join();
  const auto slow_done = std::chrono::steady_clock::now();
  EXPECT_EQ(fast.status, 200);
  for (int s : statuses) EXPECT_EQ(s, 200);
  // The clock started before the first slow poll was sent, so finishing sooner than 700 ms would
  // mean that the delay was cut short.
  EXPECT_GE(slow_done - start, 700ms);
  // The fast answer did not wait for the delayed ones, nor for a pool thread
  // held by one of them.
  EXPECT_LT(fast_done - start, slow_done - start);
  // After the 100 ms sleep this leaves the fast poll roughly 600 ms. Had it waited for a delayed
  // answer to free a thread, it would end after the 700 ms mark.
  EXPECT_LT(fast_done - start, 700ms);
}

TEST(Sim, TokenMustArriveInBothHeaders) {
  SimOptions o;
  o.scenarios = std::string(R"({"token": ")") + kToken + R"(", "tests": {"a": [{"state": "OK"}]}})";
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* what;
    Headers headers;
    int status;
  };
  // Header names and the scheme match in any letter case, but the token itself must match in full:
  // a prefix and a longer string are both refused. Two rows expect 200, and the count of 2 at the
  // end of the test comes from them, so adding an accepted row changes it.
  const Case cases[] = {
      {"both headers", {{"Authorization", bearer}, {"Api-Token", kToken}}, 200},
      {"lower-case names and scheme",
       {{"authorization", std::string("bearer ") + kToken}, {"API-TOKEN", kToken}},
       200},
      {"no headers", {}, 401},
      {"only Authorization", {{"Authorization", bearer}}, 401},
      {"only Api-Token", {{"Api-Token", kToken}}, 401},
      {"wrong bearer", {{"Authorization", "Bearer nope"}, {"Api-Token", kToken}}, 401},
      {"wrong api token", {{"Authorization", bearer}, {"Api-Token", "nope"}}, 401},
      {"token prefix", {{"Authorization", "Bearer s3cr3t"}, {"Api-Token", "s3cr3t"}}, 401},
      {"token plus more",
       {{"Authorization", bearer + "x"}, {"Api-Token", std::string(kToken) + "x"}},
       401},
      {"other scheme",
       {{"Authorization", std::string("Basic ") + kToken}, {"Api-Token", kToken}},
       401},
      {"no scheme", {{"Authorization", kToken}, {"Api-Token", kToken}}, 401},
      {"empty bearer", {{"Authorization", "Bearer "}, {"Api-Token", kToken}}, 401},
  };
  for (const Case& c : cases) {
    // The headers are passed by hand through MustGet because Poll sends both token headers
    // together and could not produce the one-sided cases.
    const HttpReply r = MustGet(*sim, "/api/test-manager/tests?id=a", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.Header("Content-Type"), "application/problem+json") << c.what;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer") << c.what;
      EXPECT_NE(r.body.find("\"status\":401"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find(kToken), std::string::npos) << "token echoed: " << r.body;
    }
  }
  // Refused polls do not advance the test's scenario or its counter.
  EXPECT_EQ(MustStats(*sim).requests_by_id.at("a"), 2);
}

TEST(Sim, TokenFileSetsTheTokenAndWinsOverTheScenarioFile) {
  SimOptions o;
  o.scenarios = R"({"token": "from-file", "tests": {"a": [{"state": "OK"}]}})";
  // A long token (several KiB, as signed tokens can be) still fits the request head.
  const std::string token = "from-token-file-" + std::string(6000, 'x');
  // The newline is part of the file but not of the token: the poll below sends the token without
  // it and is accepted.
  o.token_file = token + "\n";
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  // The token has 16 + 6000 = 6016 characters and travels in two headers, so the server must take
  // a request head of more than 12,000 bytes.
  EXPECT_EQ(MustPoll(*sim, "a", token).status, 200);
  // The token from the scenario file is refused, so the token file replaces it and does not add a
  // second valid one.
  EXPECT_EQ(MustPoll(*sim, "a", "from-file").status, 401);
}

TEST(Sim, UnknownIdIsNotFoundWithProblemNamingTheId) {
  auto sim = StartSim(R"({"tests": {"a": [{"state": "OK"}]}})");
  ASSERT_TRUE(sim);
  // The empty id is present in the query but has no value, and gives 404 like an unknown id. A
  // query with no id at all is a different case and gives 400.
  for (std::string id : {"x", "with \"quote\"", ""}) {
    const HttpReply r = MustPoll(*sim, id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    std::string quoted = "\"";
    // Builds the id as the message quotes it, with a backslash before each inner quote.
    // ProblemDetail has already undone the JSON escaping, so these backslashes belong to the
    // message itself.
    for (char ch : id) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_EQ(ProblemDetail(r), "test with id " + quoted + "\" was not found") << r.body;
  }
}

TEST(Sim, StarEntryAppliesToEveryUnlistedIdWithItsOwnCounter) {
  auto sim = StartSim(R"({"tests": {
      "own": [{"state": "OWN"}],
      "*": [{"state": "FIRST"}, {"state": "LATER"}]}})");
  ASSERT_TRUE(sim);
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "own")), "OWN");
  // p and q are both served by the "*" entry. With one counter for the whole entry, the first poll
  // of q would already answer LATER.
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "p")), "FIRST");
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "q")), "FIRST");
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "p")), "LATER");
  // The reply is kept so that its body can be checked as well: the item must carry the id that was
  // asked for, not the "*" of the entry.
  const HttpReply r = MustPoll(*sim, "q");
  EXPECT_EQ(FirstStateName(r), "LATER");
  EXPECT_NE(r.body.find(R"("id":"q")"), std::string::npos) << r.body;
}

TEST(Sim, OtherPathsMethodsAndMissingId) {
  auto sim = StartSim(R"({"tests": {"*": [{"state": "OK"}]}})");
  ASSERT_TRUE(sim);
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The path is judged before the method and the id: an unknown path gives 404, and a trailing
  // slash already makes it unknown. A known path gives 405 for a method other than GET, and 400
  // when the id it needs is missing.
  const Case cases[] = {
      {"GET", "/", 404},
      {"GET", "/api/test-manager/tests/", 404},
      {"GET", "/api/test-manager/other?id=a", 404},
      {"GET", "/_sim/nothing", 404},
      {"POST", "/api/test-manager/tests?id=a", 405},
      {"DELETE", "/api/test-manager/tests?id=a", 405},
      {"PUT", "/_sim/stats", 405},
      {"GET", "/api/test-manager/tests", 400},
      {"GET", "/_sim/requests", 400},
  };
  for (const Case& c : cases) {
    auto r = HttpRequest(sim->Port(), c.method, c.target);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->Header("Content-Type"), "application/problem+json") << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->Header("Allow"), "GET");
    }
  }
  // A request body is read and dropped; the answer still comes.
  auto post = HttpRequest(sim->Port(), "POST", "/api/test-manager/tests?id=a",
                          {{"Content-Type", "text/plain"}}, "hello");
  ASSERT_TRUE(post.has_value()) << post.error().Text();
  EXPECT_EQ(post->status, 405);
  // The "*" entry knows this id, so a working poll after the refused POST shows that the server
  // went on serving normally.
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "a")), "OK");
}

TEST(Sim, StatsAndRequestTimesTrackEveryPoll) {
  auto sim = StartSim(R"({"tests": {"a": [{"state": "R"}], "b": [{"state": "R"}]}})");
  ASSERT_TRUE(sim);
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    MustPoll(*sim, "a");
    std::this_thread::sleep_for(60ms);
  }
  MustPoll(*sim, "b");
  MustPoll(*sim, "missing");
  (void)MustGet(*sim, "/nowhere");
  const auto elapsed = std::chrono::steady_clock::now() - before;

  const SimStats s = MustStats(*sim);
  // Six requests: three polls of a, one of b, one of the unknown id and the GET of /nowhere. The
  // last has no id and so is absent from the counts per id, but it is one of the two 404s.
  EXPECT_EQ(s.requests, 6);  // introspection requests are not counted
  EXPECT_EQ(s.requests_by_id,
            (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 1}, {"missing", 1}}));
  EXPECT_EQ(s.statuses, (std::map<int, std::int64_t>{{200, 4}, {404, 2}}));
  // Every request above used its own connection, the stats request too.
  EXPECT_EQ(s.connections_accepted, 7);
  // The connection that carries the stats request is itself open while the numbers are taken, so
  // neither value can be zero.
  EXPECT_GE(s.connections_open, 1);
  EXPECT_GE(s.connections_max_open, 1);

  auto times = sim->RequestTimes("a");
  ASSERT_TRUE(times.has_value()) << times.error().Text();
  ASSERT_EQ(times->size(), 3u);
  // The times are whole milliseconds, so the check allows one less than the 60 ms sleep. The sleep
  // starts after the previous answer, which puts the next arrival at least that far behind.
  for (std::size_t i = 1; i < times->size(); ++i) {
    // Arrival times are monotonic and at least the sleep apart.
    EXPECT_GE((*times)[i] - (*times)[i - 1], 59) << i;
  }
  // The extra millisecond covers rounding. If arrivals at 10.9 and 131.0 ms are cut to 10 and 131,
  // they differ by 121, while the true gap of 120.1 ms is cut to 120.
  EXPECT_LE((*times)[2] - (*times)[0],
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 1);
  // An id that was never polled gives an empty list and not an error, so a caller need not ask
  // first whether the id is known.
  auto none = sim->RequestTimes("never");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Sim, StopSignalsDrainAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto sim = StartSim(R"({"tests": {"slow": [{"state": "R", "delayMs": 400}]}})");
    ASSERT_TRUE(sim);
    int status = 0;
    // The thread writes `status` and the main thread reads it after join(), so no lock is needed.
    std::thread inflight([&] {
      auto r = sim->Poll("slow");
      status = r ? r->status : -1;
    });
    // Let the request arrive, then stop while it waits for its delay.
    for (int i = 0; i < 200 && MustStats(*sim).requests == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    auto ended = sim->Stop(sig);
    // Joined before the ASSERT below, which returns from the test on failure. Destroying a thread
    // that is still joinable would terminate the whole test program.
    inflight.join();
    ASSERT_TRUE(ended.has_value()) << ended.error().Text();
    EXPECT_EQ(ended->exit_code, 0) << "signal " << sig << " stderr: " << ended->err;
    EXPECT_EQ(status, 200) << "the request in flight was answered before the exit";
  }
}

TEST(Sim, BadScenarioFileOrCommandLineExitsTwoWithAClearMessage) {
  SimOptions o;
  o.scenarios = R"({"tests": {"a": [{"state": "X", "polls": 0}]}})";
  // Calls Start directly, because StartSim would record the expected error as a test failure.
  auto sim = SimProcess::Start(o);
  ASSERT_FALSE(sim.has_value());
  EXPECT_NE(sim.error().Text().find("exit code 2"), std::string::npos) << sim.error().Text();
  // The message must name the file and the exact place in it: test "a", step index 0, field polls.
  // A count of 0 is rejected when the file is loaded, not at the first poll.
  EXPECT_NE(sim.error().Text().find("scenarios.json\": at tests[\"a\"][0].polls: "),
            std::string::npos)
      << sim.error().Text();

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* want;    // in standard error (or output for help)
    const char* absent;  // never in standard error
  };
  // Usage and input errors exit with 2. The unknown-option row also checks that the message
  // repeats the option's name but not the value after the equals sign, which could be a token.
  const Case cases[] = {
      {{"--scenarios", "/nonexistent/s.json"}, 2, "scenario file: ", nullptr},
      {{"--token-file", "/nonexistent/token"}, 2, "token file: ", nullptr},
      {{"--token=hunter2"}, 2, "unknown option \"--token\"", "hunter2"},
      {{"--port", "70000"}, 2, "--port wants a number from 0 to 65535", nullptr},
      {{"--port"}, 2, "option --port needs a value", nullptr},
      {{"--quiet=yes"}, 2, "option --quiet takes no value", nullptr},
      {{"extra"}, 2, "unexpected argument \"extra\"", nullptr},
      {{"--help"}, 0, "usage: corvane-sim", nullptr},
  };
  for (const Case& c : cases) {
    auto r = RunSim(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->exit_code, c.code) << c.args[0];
    const std::string& text = c.code == 0 ? r->out : r->err;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.args[0] << ": " << text;
    if (c.absent) {
      EXPECT_EQ(r->err.find(c.absent), std::string::npos) << r->err;
    }
  }
}

// A port that cannot be bound exits with 1, which sets it apart from the 2 for a bad command line.
// The second half frees the port and asks for the same number again.
TEST(Sim, FixedPortIsUsedAndABusyPortExitsOne) {
  auto first = StartSim(SimOptions{});
  ASSERT_TRUE(first);
  const std::string port = std::to_string(first->Port());
  auto busy = RunSim({"--port", port, "--quiet"});
  ASSERT_TRUE(busy.has_value()) << busy.error().Text();
  EXPECT_EQ(busy->exit_code, 1);
  EXPECT_NE(busy->err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << busy->err;
  // Nothing may reach standard output when the bind fails: Start waits there for the "listening
  // on" line and would take it as a sign of success.
  EXPECT_EQ(busy->out, "");

  // Once the first one is gone its port can be taken by name.
  ASSERT_TRUE(first->Stop(SIGTERM).has_value());
  SimOptions o;
  o.extra_args = {"--port", port};
  auto second = StartSim(o);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::to_string(second->Port()), port);
  // No scenario text was given, so the built-in scenarios are in use, and 101 is one of their ids.
  EXPECT_EQ(MustPoll(*second, "101").status, 200);
}

// Sends the start of a request and hangs up before its headers end.
void SendPartialRequest(std::uint16_t port) {
  // The ASSERTs in this function return from it alone; the calling test goes on after a failure
  // here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The blank line that ends a request head is left out on purpose, so the server must keep
  // waiting for more bytes until the connection closes.
  const std::string part = "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the test program.
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // Lets the server read the partial head before it sees the hang-up, so that it has a path to
  // log.
  std::this_thread::sleep_for(50ms);
  ::close(fd);
}

TEST(Sim, LogsOneLinePerRequestWithoutSecretsUnlessQuiet) {
  SimOptions o;
  o.scenarios = std::string(R"({"token": ")") + kToken + R"(", "tests": {"a": [{"state": "OK"}]}})";
  o.quiet = false;
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  MustPoll(*sim, "a", kToken);
  MustPoll(*sim, "a");  // refused
  (void)MustGet(*sim, "/x%0Ay");
  SendPartialRequest(sim->Port());
  // No answer tells the test when the aborted request has been logged, so it polls standard error,
  // 200 times at 5 ms intervals or about one second in all.
  for (int i = 0; i < 200 && sim->Stderr().find("/partial") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto ended = sim->Stop(SIGTERM);
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  const std::string& err = ended->err;
  EXPECT_NE(err.find(" GET /api/test-manager/tests?id=a 200 "), std::string::npos) << err;
  EXPECT_NE(err.find(" GET /api/test-manager/tests?id=a 401 "), std::string::npos) << err;
  EXPECT_NE(err.find(" GET /x%0Ay 404 "), std::string::npos) << err;
  // A request that broke off is logged with "-" in place of both method and status, which is why
  // the count of GET lines below does not include it.
  EXPECT_NE(err.find(" - /partial - "), std::string::npos) << err;
  EXPECT_NE(err.find("(connection closed early)"), std::string::npos) << err;
  EXPECT_EQ(err.find(kToken), std::string::npos) << "token logged: " << err;
  EXPECT_EQ(err.find("Bearer"), std::string::npos) << err;
  std::istringstream lines(err);
  std::string line;
  int request_lines = 0;
  while (std::getline(lines, line)) {
    if (line.find(" GET ") == std::string::npos) continue;
    ++request_lines;
    EXPECT_TRUE(line.ends_with("ms")) << line;  // time method target status duration
    // The line starts with a date whose year has four digits, so the character at index 4 is the
    // dash after the year.
    EXPECT_EQ(line[4], '-') << line;
  }
  // The accepted poll, the refused poll and the 404. The encoded newline in the last one's path
  // must stay encoded, or it would split its log line in two.
  EXPECT_EQ(request_lines, 3);

  SimOptions q;
  q.scenarios = R"({"tests": {"a": [{"state": "OK"}]}})";
  auto quiet = StartSim(q);
  ASSERT_TRUE(quiet);
  MustPoll(*quiet, "a");
  SendPartialRequest(quiet->Port());
  // A second poll after the aborted request shows that the server still answers. The log must stay
  // empty for the aborted connection too.
  MustPoll(*quiet, "a");
  auto quiet_end = quiet->Stop(SIGTERM);
  ASSERT_TRUE(quiet_end.has_value());
  EXPECT_EQ(quiet_end->err, "");
}

TEST(Sim, PortFileHoldsTheListeningPort) {
  const std::string dir = testing::TempDir();
  // The process id keeps test programs that run at the same time from sharing one file.
  const std::string path = dir + "/corvane-sim-port-" + std::to_string(getpid());
  SimOptions o;
  o.extra_args = {"--port-file", path};
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  // Read right after the start with no waiting loop, so the file must be complete by the time the
  // simulator reports that it is listening.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(sim->Port()) + "\n");
  std::remove(path.c_str());
}

TEST(Sim, BuiltInScenariosServeTheDemoIds) {
  auto sim = StartSim(SimOptions{});
  ASSERT_TRUE(sim);
  std::vector<std::string> names;
  // Six polls cover one PENDING, three RUNNING and a COMPLETED that then repeats.
  for (int i = 0; i < 6; ++i) names.push_back(FirstStateName(MustPoll(*sim, "101")));
  EXPECT_EQ(names, (std::vector<std::string>{"PENDING", "RUNNING", "RUNNING", "RUNNING",
                                             "COMPLETED", "COMPLETED"}));
  EXPECT_EQ(MustPoll(*sim, "302").status, 503);
  EXPECT_EQ(MustPoll(*sim, "999").status, 404);

  // --print-defaults writes a scenario file that the simulator reads back.
  auto printed = RunSim({"--print-defaults"});
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->exit_code, 0);
  // The printed text becomes the scenario file of a new simulator, so a format that the reader
  // rejects would stop this start.
  auto again = StartSim(printed->out);
  ASSERT_TRUE(again);
  EXPECT_EQ(FirstStateName(MustPoll(*again, "101")), "PENDING");
}

// Opens `n` keep-alive connections, sends one poll on each and reads every
// answer, all connections open at once.
class ConnectionFleet {
 public:
  // The fleet owns its sockets. A failed Open leaves the ones made so far in the list, and they
  // are closed here as well.
  ~ConnectionFleet() {
    for (int fd : fds_) ::close(fd);
  }

  testing::AssertionResult Open(std::uint16_t port, int n) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return testing::AssertionFailure() << "socket " << i << ": " << strerror(errno);
      // Stored before connect, so the destructor also closes a socket whose connection failed.
      fds_.push_back(fd);
      // The socket is still blocking here, so connect gives a final result; it is made
      // non-blocking afterwards for Round. Success means that the kernel finished the handshake,
      // which can be before the server accepts the connection.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return testing::AssertionFailure() << "connect " << i << ": " << strerror(errno);
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return testing::AssertionSuccess();
  }

  // One request on every connection; all answers collected within `limit`.
  testing::AssertionResult Round(const std::string& token, std::vector<HttpReply>& replies,
                                 std::chrono::seconds limit) {
    const std::size_t n = fds_.size();
    // Connection i has the unsent rest of its request in out[i] and the bytes received so far in
    // in[i]. Both start afresh each round.
    std::vector<std::string> out(n), in(n);
    std::vector<bool> done(n, false);
    replies.assign(n, HttpReply{});
    for (std::size_t i = 0; i < n; ++i) {
      // Each connection polls an id of its own, so each has its own scenario counter. Without a
      // "Connection: close" header, HTTP/1.1 keeps the connection open for the next round.
      out[i] = "GET /api/test-manager/tests?id=load-" + std::to_string(i) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nApi-Token: " + token + "\r\n\r\n";
    }
    unanswered_.clear();
    std::size_t left = n;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> pfds(n);
    char buf[8192];
    while (left > 0) {
      // Checked once per pass. Since poll() waits at most 1000 ms, a stalled round ends about a
      // second after its limit at the latest.
      if (std::chrono::steady_clock::now() > deadline) {
        auto failure = testing::AssertionFailure() << left << " of " << n << " answers missing";
        int shown = 0;
        for (std::size_t i = 0; i < n && shown < 5; ++i) {
          if (done[i]) continue;
          unanswered_.push_back("load-" + std::to_string(i));
          failure << "; connection " << i << " sent " << (out[i].empty() ? "all" : "not all")
                  << " of its request and received " << in[i].size() << " bytes";
          ++shown;
        }
        return failure;
      }
      for (std::size_t i = 0; i < n; ++i) {
        // poll() skips entries with a negative descriptor, which takes finished connections out.
        // POLLOUT is requested just while bytes remain to be sent; an idle socket is nearly always
        // writable, and the loop would spin without pause.
        pfds[i] = {done[i] ? -1 : fds_[i],
                   static_cast<short>(out[i].empty() ? POLLIN : (POLLIN | POLLOUT)), 0};
      }
      // A signal may interrupt the wait. The entries were just rebuilt with revents 0, so the pass
      // below then finds nothing to do and the loop starts over.
      if (::poll(pfds.data(), pfds.size(), 1000) < 0 && errno != EINTR) {
        return testing::AssertionFailure() << "poll: " << strerror(errno);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (done[i] || pfds[i].revents == 0) continue;
        if (!out[i].empty() && (pfds[i].revents & POLLOUT)) {
          const ssize_t k = ::send(fds_[i], out[i].data(), out[i].size(), MSG_NOSIGNAL);
          // send() may take part of the request, and the rest stays for a later pass. A failed
          // send changes nothing here; a broken connection shows up through recv below.
          if (k > 0) out[i].erase(0, static_cast<std::size_t>(k));
        }
        if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t k = ::recv(fds_[i], buf, sizeof buf, 0);
          // The server must keep the connection open between rounds, so an end of stream before a
          // complete answer fails the round.
          if (k == 0) return testing::AssertionFailure() << "connection " << i << " closed";
          if (k < 0 && errno != EAGAIN) {
            return testing::AssertionFailure() << "recv " << i << ": " << strerror(errno);
          }
          if (k > 0) in[i].append(buf, static_cast<std::size_t>(k));
          // Parses from the start of all bytes received so far, because an answer can arrive in
          // pieces. With at_eof false, a partial answer is reported as incomplete and not as an
          // error.
          auto parsed = ParseHttpReply(in[i], false);
          if (!parsed) return testing::AssertionFailure() << parsed.error().Text();
          if (parsed->complete) {
            replies[i] = std::move(parsed->reply);
            done[i] = true;
            --left;
          }
        }
      }
    }
    return testing::AssertionSuccess();
  }

  // After a failed round: the ids of the first few unanswered requests.
  const std::vector<std::string>& Unanswered() const { return unanswered_; }

 private:
  // The position in this list is also the number in the id: fds_[i] polls load-i in each round, so
  // replies[i] belongs to the same test both times.
  std::vector<int> fds_;
  // Cleared at the start of a round and filled, with at most five ids, when the deadline passes.
  // It stays empty after other kinds of failure.
  std::vector<std::string> unanswered_;
};

// What the simulator saw, for a failed load round: its counters and every
// line of its standard error that is not a request line (library messages,
// sanitizer reports).
std::string LoadDiagnosis(const SimProcess& sim, const std::vector<std::string>& unanswered = {}) {
  std::string d = "\nsimulator: ";
  // Uses Stats() and not MustStats, because this runs while another failure is being reported:
  // missing stats become part of the text and not a second failure.
  if (auto s = sim.Stats()) {
    d += "requests " + std::to_string(s->requests) + ", connections accepted " +
         std::to_string(s->connections_accepted) + ", open " + std::to_string(s->connections_open);
    for (const std::string& id : unanswered) {
      auto it = s->requests_by_id.find(id);
      // Zero polls mean that the request never reached the counter; one more than in the rounds
      // before means that it arrived and its answer got lost.
      d += "; " + id + " polled " + std::to_string(it == s->requests_by_id.end() ? 0 : it->second) +
           " times";
    }
  } else {
    d += "no stats (" + s.error().Text() + ")";
  }
  std::istringstream lines(sim.Stderr());
  std::string line;
  std::size_t kept = 0;
  while (std::getline(lines, line) && kept < 200) {
    // Log lines of aborted requests have "-" as their method, so they pass this filter and stay in
    // the report.
    if (line.find(" GET /") != std::string::npos) continue;
    d += "\n  " + line;
    ++kept;
  }
  return d;
}

TEST(SimLoad, HoldsThreeThousandKeepAliveConnectionsAndAnswersEach) {
  constexpr int kConnections = 3000;
  // Each connection needs a descriptor in this process; the extra 100 leave room for the other
  // files and sockets, so at least 3100 are required.
  ASSERT_GE(goutils::platform::RaiseOpenFileLimit(), static_cast<std::uint64_t>(kConnections + 100))
      << "the open-file limit is too low for this test";
  SimOptions o;
  o.scenarios = std::string(R"({"token": ")") + kToken +
                R"(", "tests": {"*": [{"state": "RUNNING"}, {"state": "COMPLETED"}]}})";
  o.quiet = false;  // the library's messages are part of a failure's diagnosis
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);

  // Declared after the simulator and so destroyed first: the connections are closed before the
  // child is stopped.
  ConnectionFleet fleet;
  ASSERT_TRUE(fleet.Open(sim->Port(), kConnections));
  // Every connection is taken by the simulator before any request is sent;
  // each stats request is one more open connection while it is answered.
  const auto accept_deadline = std::chrono::steady_clock::now() + 60s;
  std::int64_t open = 0;
  // The stats request counts its own connection, so the target is 3000 + 1. Connections still
  // waiting in the kernel's queue are not in the count yet, hence the repeated check.
  while ((open = MustStats(*sim).connections_open) < kConnections + 1 &&
         std::chrono::steady_clock::now() < accept_deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(open, kConnections + 1)
      << "connections not taken by the simulator" << LoadDiagnosis(*sim);
  std::vector<HttpReply> replies;
  // gtest evaluates the streamed text just when the assertion fails, after Round has run, so the
  // diagnosis costs nothing on success and sees the ids that Round left behind.
  ASSERT_TRUE(fleet.Round(kToken, replies, 120s)) << LoadDiagnosis(*sim, fleet.Unanswered());
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_EQ(replies[i].status, 200) << i;
    ASSERT_EQ(FirstStateName(replies[i]), "RUNNING") << i;
  }
  const SimStats first = MustStats(*sim);
  EXPECT_GE(first.connections_open, kConnections);
  EXPECT_GE(first.connections_max_open, kConnections);
  EXPECT_EQ(first.requests_by_id.size(), static_cast<std::size_t>(kConnections));

  // The same connections carry a second poll each: nothing was reconnected.
  ASSERT_TRUE(fleet.Round(kToken, replies, 120s)) << LoadDiagnosis(*sim, fleet.Unanswered());
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_EQ(replies[i].status, 200) << i;
    ASSERT_EQ(FirstStateName(replies[i]), "COMPLETED") << i;
  }
  const SimStats second = MustStats(*sim);
  // The one new connection is the one that carries this second stats request. A higher number
  // would mean that some poll did not reuse its connection.
  EXPECT_EQ(second.connections_accepted, first.connections_accepted + 1);
  // Two rounds of 3000 polls make 6000 answers with status 200; the stats requests are not among
  // them.
  EXPECT_EQ(second.statuses.at(200), 2 * kConnections);
  for (const auto& [id, n] : second.requests_by_id) ASSERT_EQ(n, 2) << id;
}

TEST(ParseHttpReply, FramesTheBodyOrAsksForMoreOrFails) {
  struct Case {
    const char* what;
    std::string buf;
    // `ok` false means an error. `ok` without `complete` means that more bytes are needed, and
    // then status, body and consumed are not compared.
    bool at_eof;
    bool ok;
    bool complete;
    int status;
    std::string body;
    std::size_t consumed;
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"content length", head + "Content-Length: 3\r\n\r\nabcNEXT", false, true, true, 200, "abc",
       head.size() + 24},
      {"body not all in", head + "Content-Length: 5\r\n\r\nab", false, true, false, 0, "", 0},
      {"body cut off", head + "Content-Length: 5\r\n\r\nab", true, false, false, 0, "", 0},
      {"chunked",
       head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA;x=1\r\n0123456789\r\n0\r\n\r\n",
       false, true, true, 200, "abc0123456789", head.size() + 62},
      {"chunked, more to come", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
       true, false, 0, "", 0},
      {"chunked, bad size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       false, false, false, 0, "", 0},
      {"chunked, cut off", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nab", true, false, false,
       0, "", 0},
      {"until the end", head + "X: y\r\n\r\nall of it", true, true, true, 200, "all of it",
       head.size() + 17},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, true, true, 204, "", 27},
      {"head not all in", head + "X: y\r\n", false, true, false, 0, "", 0},
      {"head cut off", head + "X: y\r\n", true, false, false, 0, "", 0},
      {"bad status line", "HTTP/2 200\r\n\r\n", false, false, false, 0, "", 0},
      {"bad header line", head + "no colon\r\n\r\n", false, false, false, 0, "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = ParseHttpReply(c.buf, c.at_eof);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.what << (parsed ? "" : ": " + parsed.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(parsed->complete, c.complete) << c.what;
    if (!c.complete) continue;
    EXPECT_EQ(parsed->reply.status, c.status) << c.what;
    EXPECT_EQ(parsed->reply.body, c.body) << c.what;
    EXPECT_EQ(parsed->consumed, c.consumed) << c.what;
  }
}

// Two steps let a test see from the state name how many polls were accepted. The token goes in
// through a token file, as the scenario text has none.
SimOptions HttpsOptions() {
  SimOptions o;
  o.scenarios = R"({"tests": {"a": [{"state": "RUNNING"}, {"state": "COMPLETED"}]}})";
  o.token_file = kToken;
  o.https = true;
  return o;
}

TEST(SimHttps, ServesPollsAndIntrospectionOverTlsToAClientThatTrustsTheRunsCa) {
  auto sim = StartSim(HttpsOptions());
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->BaseUrl(), "https://127.0.0.1:" + std::to_string(sim->Port()));
  ASSERT_FALSE(sim->CaFile().empty());
  auto ca = goutils::platform::ReadFile(sim->CaFile());
  ASSERT_TRUE(ca.has_value());
  EXPECT_TRUE(ca->starts_with("-----BEGIN CERTIFICATE-----")) << *ca;

  // Get and Poll switch to TLS in this mode, so the helpers of the plain tests work unchanged.
  EXPECT_EQ(FirstStateName(MustPoll(*sim, "a", kToken)), "RUNNING");
  // The certificate names localhost as well as 127.0.0.1.
  auto r = CurlGet(
      "https://localhost:" + std::to_string(sim->Port()) + "/api/test-manager/tests?id=a",
      {{"Authorization", std::string("Bearer ") + kToken}, {"Api-Token", kToken}}, sim->CaFile());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/vnd.tm.tests-1+json");
  // The second step proves that this poll, made under another host name, reached the same
  // simulator and the same counter.
  EXPECT_EQ(FirstStateName(*r), "COMPLETED");
  // Without the token the TLS mode refuses the poll like the plain one.
  EXPECT_EQ(MustPoll(*sim, "a").status, 401);

  const SimStats stats = MustStats(*sim);
  // Three requests reached the handler, but the one without a token was refused, so the count for
  // the id below is 2.
  EXPECT_EQ(stats.requests, 3);
  EXPECT_EQ(stats.requests_by_id.at("a"), 2);
}

TEST(SimHttps, ClientsThatDoNotTrustTheRunsCaAreRefused) {
  auto sim = StartSim(HttpsOptions());
  // The second simulator is there for its CA file: the same kind of certificate, made for another
  // run, must not be accepted for this one.
  auto other = StartSim(HttpsOptions());
  ASSERT_TRUE(sim && other);
  const std::string url = sim->BaseUrl() + "/api/test-manager/tests?id=a";
  const Headers auth = {{"Authorization", std::string("Bearer ") + kToken}, {"Api-Token", kToken}};
  struct Case {
    const char* what;
    std::string ca_file;
  };
  const Case cases[] = {
      {"the system's trust store", ""},
      {"the CA of another run", other->CaFile()},
  };
  for (const Case& c : cases) {
    auto r = CurlGet(url, auth, c.ca_file);
    ASSERT_FALSE(r.has_value()) << c.what << ": status " << r->status;
    // The error must mention the certificate, so that a refused connection or a time-out cannot
    // pass for a failed verification.
    EXPECT_NE(r.error().Text().find("certificate"), std::string::npos)
        << c.what << ": " << r.error().Text();
  }
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_FALSE(HttpRequest(sim->Port(), "GET", "/_sim/stats").has_value());
  // None of them reached the request handler; a trusted client still does.
  EXPECT_EQ(MustStats(*sim).requests, 0);
  // The first simulator must still work after the refused handshakes and the plain-text bytes sent
  // to its TLS port.
  EXPECT_EQ(MustPoll(*sim, "a", kToken).status, 200);
}

TEST(SimHttps, TlsDirThatCannotBeWrittenEndsTheStartWithAnError) {
  auto r = RunSim({"--tls-dir", "/nonexistent-dir/sub"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The command line is well formed and the failure comes while starting, hence 1 and not the 2 of
  // a usage error.
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("CA file"), std::string::npos) << r->err;
  EXPECT_EQ(r->out, "");
}

TEST(SimInstall, InstallStepLeavesTheSimulatorOut) {
  std::ifstream in(CORVANE_SIM_INSTALL_SCRIPT);
  // Without this check an unreadable script would give an empty text, and both searches below
  // would succeed without having looked at anything.
  ASSERT_TRUE(in.good()) << CORVANE_SIM_INSTALL_SCRIPT;
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // CMake writes a file(INSTALL ...) command into the generated script for each installed file or
  // target, so its absence means that this script installs nothing itself.
  EXPECT_EQ(script.find("file(INSTALL"), std::string::npos) << script;
  EXPECT_EQ(script.find("corvane-sim\""), std::string::npos) << script;
}

}  // namespace
}  // namespace corvane_sim
