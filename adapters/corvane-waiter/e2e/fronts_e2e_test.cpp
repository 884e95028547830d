// The built corvane-waiter through real fronts before the simulator: a
// TLS-terminating HTTP/2 front (restarted during a wait, closing idle
// connections), a server with 8 places, and a name lookup that takes 40 s.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "adapters/corvane-waiter/e2e/fronts_fixture.h"
#include "tools/hostile-server/server.h"
#include "tools/test-fronts/few_places_server.h"

namespace {

using namespace waiter_e2e;
using test_fronts::FrontOptions;
using test_fronts::FrontRequest;
using test_fronts::Http2Front;
using Clock = std::chrono::steady_clock;

constexpr const char* kPollPath = "/api/test-manager/tests?id=";

// The front's requests that were polls.
std::vector<FrontRequest> PollRequests(const std::vector<FrontRequest>& all) {
  std::vector<FrontRequest> polls;
  for (const auto& r : all) {
    if (r.path.starts_with(kPollPath)) polls.push_back(r);
  }
  return polls;
}

std::size_t CountProtocol(const std::vector<FrontRequest>& requests, const std::string& protocol) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [&](const FrontRequest& r) { return r.protocol == protocol; }));
}

Spawn TrustOnly(const std::string& ca_file) { return Route({{"SSL_CERT_FILE", ca_file}}); }

class Http2FrontE2E : public FrontsE2E {
 protected:
  std::unique_ptr<Http2Front> StartFront(const FrontOptions& options = {}) {
    return Started(Http2Front::Start(sim_->Port(), options));
  }
};

TEST_F(Http2FrontE2E, WorkedExampleThroughTheFrontIsTheSameByteForByte) {
  StartSim(WorkedExample::kScenarios);
  auto front = StartFront();
  ASSERT_TRUE(front);
  std::string state = WorkedExample::kState, written = WorkedExample::kWritten;
  ReplaceAll(state, "@URL@", front->BaseUrl());
  ReplaceAll(written, "@URL@", front->BaseUrl());
  const std::string path = WriteState(state);
  Outcome r = RunWaiter({"--stage", "wait", path}, 60s, TrustOnly(front->CaFile()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sorted(SplitLines(r.out)), Sorted(WorkedExample::kLines));
  EXPECT_EQ(sdktest::ReadAll(path), Expected(written));
  const auto polls = PollRequests(front->Requests());
  ASSERT_EQ(polls.size(), 2u) << front->Log();
  EXPECT_EQ(CountProtocol(polls, "HTTP/2"), 2u);
  EXPECT_EQ(Polls("101"), 1);
  EXPECT_EQ(Polls("102"), 1);
}

// A thousand tests polled together share the front's connections: at most
// one per event loop, multiplexed over HTTP/2.
TEST_F(Http2FrontE2E, AThousandTestsOverAtMostOneConnectionPerEventLoop) {
  constexpr int kTests = 1000, kPolls = 3;
  StartSim(FinalOnPoll(kPolls));
  auto front = StartFront();
  ASSERT_TRUE(front);
  const std::string path = WriteTests(kTests, 1, front->BaseUrl());
  Outcome r = RunWaiter({path}, 90s, TrustOnly(front->CaFile()));
  ExpectAllCompleted(r, path, kTests);
  const auto polls = PollRequests(front->Requests());
  EXPECT_EQ(polls.size(), static_cast<std::size_t>(kTests * kPolls));
  EXPECT_EQ(CountProtocol(polls, "HTTP/2"), polls.size()) << "every poll over HTTP/2";
  const std::size_t connections = Http2Front::Connections(polls);
  // The waiter runs a thousand tests on one event loop, and a loop carries
  // every poll to an HTTP/2 origin on one connection.
  EXPECT_EQ(connections, 1u) << "one connection per event loop";
  EXPECT_EQ(AllPolls(), kTests * kPolls);
}

// The front is stopped and started again between two rounds of polls: the
// connections the waiter holds die with it, and the wait goes on over new
// ones. Restarting takes a fraction of the two seconds between rounds, so no
// poll finds the port closed.
TEST_F(Http2FrontE2E, AFrontRestartedBetweenPollsTheWaitGoesOn) {
  constexpr int kTests = 20, kPolls = 3;
  StartSim(FinalOnPoll(kPolls));
  auto front = StartFront();
  ASSERT_TRUE(front);
  const std::string path = WriteTests(kTests, 2, front->BaseUrl());
  Waiter w({path}, TrustOnly(front->CaFile()));
  const auto deadline = Clock::now() + 20s;
  while (PollRequests(front->Requests()).size() < static_cast<std::size_t>(kTests) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(PollRequests(front->Requests()).size(), static_cast<std::size_t>(kTests))
      << "the first round of polls";
  const auto restart_began = Clock::now();
  ASSERT_EQ(front->Restart(), std::nullopt);
  const auto restart_took = Clock::now() - restart_began;
  EXPECT_LT(restart_took, 1s) << "the restart must fall between two rounds";

  Outcome r;
  r.code = w.Wait(60s);
  r.out = w.Out();
  r.err = w.Err();
  ExpectAllCompleted(r, path, kTests);
  std::size_t before = 0, after = 0;
  std::vector<FrontRequest> new_polls;
  for (const auto& p : PollRequests(front->Requests())) {
    (p.generation == 0 ? before : after) += 1;
    if (p.generation == 1) new_polls.push_back(p);
  }
  EXPECT_EQ(before, static_cast<std::size_t>(kTests)) << "the restart came after the first round";
  EXPECT_EQ(after, static_cast<std::size_t>(kTests * (kPolls - 1)));
  EXPECT_GE(Http2Front::Connections(new_polls), 1u);
  EXPECT_LE(Http2Front::Connections(new_polls), 4u);
}

// The front closes a connection after 1 s without a request and the waiter
// polls every 3 s: each round finds the connections it kept closed. No poll
// may fail for it.
struct StaleCase {
  const char* name;
  FrontOptions::Protocol protocol;
  const char* logged;  // the protocol every poll must show; empty: not checked
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleConnectionsE2E : public FrontsE2E, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleConnectionsE2E, ConnectionsClosedByTheFrontBetweenPollsFailNoPoll) {
  constexpr int kTests = 200, kPolls = 7;
  StartSim(FinalOnPoll(kPolls));
  FrontOptions o;
  o.protocol = GetParam().protocol;
  o.idle_timeout = 1s;
  auto front = Started(Http2Front::Start(sim_->Port(), o));
  ASSERT_TRUE(front);
  const std::string path = WriteTests(kTests, 3, front->BaseUrl());
  Outcome r = RunWaiter({path}, 120s, TrustOnly(front->CaFile()));
  ExpectAllCompleted(r, path, kTests);
  const auto polls = PollRequests(front->Requests());
  EXPECT_EQ(polls.size(), static_cast<std::size_t>(kTests * kPolls));
  EXPECT_GE(Http2Front::Connections(polls), static_cast<std::size_t>(kPolls))
      << "every round needed new connections: the front closed the old ones";
  if (*GetParam().logged) {
    EXPECT_EQ(CountProtocol(polls, GetParam().logged), polls.size());
  }
  EXPECT_EQ(AllPolls(), kTests * kPolls);
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, StaleConnectionsE2E,
    ::testing::Values(StaleCase{"HttpsHttp1", FrontOptions::Protocol::kTlsHttp1, "HTTP/1.1"},
                      StaleCase{"PlainHttp", FrontOptions::Protocol::kPlain, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that serves 8 connections at a time: connections beyond those
// wait unserved, so a client that opens more than 8 to it sees requests
// without an answer (the short-limits waiter fails them after 2 s).
TEST_F(FrontsE2E, AServerWithEightPlacesCompletesEveryTest) {
  constexpr int kTests = 200, kPolls = 2;
  StartSim(FinalOnPoll(kPolls));
  auto server = Started(test_fronts::FewPlacesServer::Start(sim_->Port()));
  ASSERT_TRUE(server);
  const std::string path = WriteTests(kTests, 1, server->BaseUrl());
  Outcome r = RunWaiter({path}, 120s, Route({}, CORVANE_WAITER_SHORT_LIMITS_BINARY));
  ExpectAllCompleted(r, path, kTests);
  const auto stats = server->GetStats();
  EXPECT_EQ(stats.requests, kTests * kPolls);
  EXPECT_LE(stats.most_served, 8);
  EXPECT_EQ(AllPolls(), kTests * kPolls);
}

// One test completes at once; the other is redirected to a host whose name
// lookup takes 40 s. A stop during that lookup ends the run at once, and the
// completed test is saved as completed.
TEST_F(FrontsE2E, AStopDuringASlowNameLookupEndsTheRunAtOnce) {
  constexpr const char* kMediaType = "application/vnd.tm.tests-1+json";
  hostile::Server server;
  server.ForId("done", hostile::Behaviour::Answer(
                           200, "OK", {{"Content-Type", kMediaType}},
                           R"({"_items":[{"id":"done","state":{"name":"COMPLETED"}}]})"));
  server.ForId("slow", hostile::Behaviour::Redirect(
                           302, "http://tm.slow.test:" + std::to_string(server.Port()) +
                                    "/api/test-manager/tests?id=slow"));
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 1, "tests": {
          "a": {"id": "done", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "slow", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": ")" + server.BaseUrl() +
                                      R"(", "accessToken": "@TOKEN@"}}})");
  const char* asan = std::getenv("ASAN_OPTIONS");
  Waiter w({path},
           Route({{"LD_PRELOAD", test_fronts::SlowLookupLibrary()},
                  {test_fronts::kSlowLookupSecondsVariable, "40"},
                  // The preloaded library comes before a sanitizer's runtime.
                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}}));
  ASSERT_TRUE(
      w.WaitForOutput(R"(test with assessment type "SAST" and id "done" completed successfully)"))
      << w.Out() << w.Err();
  const auto slow_asked = [&] {
    for (const auto& req : server.Requests()) {
      if (req.id == "slow") return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !slow_asked(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slow_asked()) << "the slow test was redirected";
  EXPECT_NE(sdktest::ReadAll("/proc/" + std::to_string(w.Pid()) + "/maps")
                .find(test_fronts::SlowLookupLibrary()),
            std::string::npos)
      << "the slow lookup is preloaded";
  // The lookup is under way: no answer and no error for the slow test.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w.Out().find(R"(id "slow": )"), std::string::npos) << w.Out();
  const auto signalled = Clock::now();
  w.Signal(SIGTERM);
  const std::optional<int> code = w.Wait(60s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(code, 1);
  EXPECT_LT(took, 3s) << "the stop waited for the lookup ("
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms)";
  ExpectStoppedAndSaved(w, path, "done", "slow");
}

}  // namespace
