// The event loops on the portable wait (curl_multi_poll), which systems
// without a SocketPoller use: answers, the idle limit's view of every byte,
// and the pool bound. A binary of its own, as the choice is made per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/event_loop.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "tools/hostile-server/server.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using hostile::Behaviour;
using hostile::Kind;

class PortableWait : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::EventLoop::PreferPortableWait(); }
};

std::string Outcome(const std::string& url, http::RequestLimits limits) {
  auto req = http::NewRequest("GET", url);
  auto r = http::NewCurlClient(limits)->Do(*req);
  if (!r) return r.error().Text();
  return std::to_string((*r)->StatusCode);
}

TEST_F(PortableWait, SeesEveryByteOfAnAnswerAndEndsSilentOnes) {
  const hostile::Headers json = {{"Content-Type", "application/json"}};
  Behaviour trickle = Behaviour::Of(Kind::kTrickleHeaders, json);
  trickle.fill = ' ';
  trickle.interval = 100ms;
  hostile::Server server;
  server.ForId("ok", Behaviour::Answer(200, "OK", json, "{}"));
  server.ForId("stall", Behaviour::Of(Kind::kStallInBody, json, "{\"a\":"));
  server.ForId("trickle", trickle);
  http::RequestLimits limits;
  limits.idle = 300ms;
  limits.request = 1500ms;
  struct Case {
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ok", "200"},
      {"stall", "the answer stalled: no data from the server for 300ms"},
      // Bytes that never finish a header line still count as activity.
      {"trickle", "no complete answer within the request limit of 1.5s"},
  };
  std::vector<std::future<std::string>> running;
  for (const auto& c : cases) {
    const std::string url = server.BaseUrl() + "/x?id=" + c.id;
    running.push_back(
        std::async(std::launch::async, [url, limits] { return Outcome(url, limits); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string got = running[i].get();
    if (cases[i].want == "200") {
      EXPECT_EQ(got, "200");
    } else {
      EXPECT_EQ(got, "Get \"" + server.BaseUrl() + "/x?id=" + cases[i].id + "\": " + cases[i].want);
    }
  }
}

TEST_F(PortableWait, AnswersManyThreadsWithinThePool) {
  testing::RawServer server(
      [](const std::string&) {
        std::this_thread::sleep_for(5ms);
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      },
      /*close_after=*/false);
  const int threads = static_cast<int>(http::MaxTransfersInFlight()) + 32;
  std::atomic<int> failed{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      if (Outcome(server.BaseURL() + "/p", {}) != "200") failed.fetch_add(1);
    });
  }
  for (auto& th : running) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(static_cast<std::size_t>(server.Accepted()), http::MaxTransfersInFlight());
}

}  // namespace
}  // namespace apiclient
