// The transport's event loop: as an executor (posted callbacks, timers on
// real and virtual time, the stop) and as the wait for transfers (answers,
// the idle limit's view of every byte, the pool bound).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/transport.h"
#include "tools/hostile-server/server.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using hostile::Behaviour;
using hostile::Kind;

using goutils::async::Clock;
using goutils::async::Executor;
using goutils::async::Spawn;
using goutils::async::Task;

// Spawns tasks on a loop and waits, on the test's thread, until all have ended.
class Ended {
 public:
  std::move_only_function<void(std::exception_ptr)> One() {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    return [this](std::exception_ptr) {
      std::lock_guard lock(mu_);
      if (--running_ == 0) cv_.notify_all();
    };
  }
  // False when they have not all ended within `limit`.
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

TEST(LoopTime, VirtualTimersFireInTimeOrderAndTheClockJumps) {
  http::Transport transport(http::Transport::Time::kVirtual);
  Executor& loop = *transport.Loops(1).front();
  const Clock::time_point start = loop.Now();
  std::vector<std::pair<int, Clock::duration>> woke;  // only the loop's thread touches it
  auto sleeper = [&](int id, Clock::duration d) -> Task<void> {
    const bool reached = co_await goutils::async::SleepFor(loop, d);
    EXPECT_TRUE(reached);
    woke.emplace_back(id, loop.Now() - start);
  };
  Ended ended;
  const auto wall = std::chrono::steady_clock::now();
  loop.Post([&, a = ended.One(), b = ended.One(), c = ended.One()]() mutable {
    Spawn(loop, sleeper(1, 3h), std::move(a));
    Spawn(loop, sleeper(2, 1s), std::move(b));
    Spawn(loop, sleeper(3, 1s), std::move(c));  // same time as 2: set later, fires later
  });
  ASSERT_TRUE(ended.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - wall, 2s);
  ASSERT_EQ(woke.size(), 3u);
  EXPECT_EQ(woke[0], (std::pair<int, Clock::duration>{2, 1s}));
  EXPECT_EQ(woke[1], (std::pair<int, Clock::duration>{3, 1s}));
  EXPECT_EQ(woke[2], (std::pair<int, Clock::duration>{1, 3h}));
}

// On virtual time the clock stands still while a transfer runs: a timer
// due after it fires only once the answer is there.
TEST(LoopTime, VirtualTimeWaitsForARunningTransfer) {
  testing::RawServer server(
      [](const std::string&) {
        std::this_thread::sleep_for(200ms);
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      },
      /*close_after=*/false);
  http::Transport transport(http::Transport::Time::kVirtual);
  Executor& loop = *transport.Loops(1).front();
  auto client = http::NewCurlClient(transport);
  auto req = http::NewRequest("GET", server.BaseURL() + "/p");
  ASSERT_TRUE(req.has_value());
  std::vector<std::string> order;  // only the loop's thread touches it
  auto request = [&]() -> Task<void> {
    auto r = co_await client->DoAsync(*req, loop);
    order.push_back(r ? std::to_string((*r)->StatusCode) : r.error().Text());
  };
  auto sleeper = [&]() -> Task<void> {
    co_await goutils::async::SleepFor(loop, 1h);
    order.push_back("slept");
  };
  Ended ended;
  loop.Post([&, a = ended.One(), b = ended.One()]() mutable {
    Spawn(loop, request(), std::move(a));
    Spawn(loop, sleeper(), std::move(b));
  });
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(order, (std::vector<std::string>{"200", "slept"}));
}

TEST(LoopTime, RealSleepsWaitAtLeastTheTimeAskedFor) {
  http::Transport transport;
  Executor& loop = *transport.Loops(1).front();
  Clock::duration slept{};
  auto sleeper = [&]() -> Task<void> {
    const auto before = loop.Now();
    EXPECT_TRUE(co_await goutils::async::SleepFor(loop, 50ms));
    slept = loop.Now() - before;
  };
  Ended ended;
  Spawn(loop, sleeper(), ended.One());
  ASSERT_TRUE(ended.Wait());
  EXPECT_GE(slept, 50ms);
}

TEST(LoopStop, CutsEveryPendingSleepShortAndLaterOnesReturnAtOnce) {
  http::Transport transport;  // real time: the sleeps would take an hour
  auto loops = transport.Loops(2);
  std::atomic<int> cut{0};
  std::atomic<int> asleep{0};
  auto sleeper = [&](Executor& loop) -> Task<void> {
    ++asleep;
    if (!co_await goutils::async::SleepFor(loop, 1h)) ++cut;
    // After the stop a sleep does not suspend at all.
    if (!co_await goutils::async::SleepFor(loop, 1h)) ++cut;
  };
  Ended ended;
  for (int i = 0; i < 100; ++i) Spawn(*loops[i % 2], sleeper(*loops[i % 2]), ended.One());
  while (asleep.load() < 100) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  const auto wall = std::chrono::steady_clock::now();
  transport.CancelAll();
  ASSERT_TRUE(ended.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - wall, 5s);
  EXPECT_EQ(cut.load(), 200);
  EXPECT_TRUE(loops[0]->Stopped() && loops[1]->Stopped());
  EXPECT_TRUE(transport.Canceled());
}

TEST(LoopPost, CallbacksFromManyThreadsRunOnTheLoopThreadInPostOrderPerThread) {
  http::Transport transport;
  Executor& loop = *transport.Loops(1).front();
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<int> last(kThreads, -1);
  std::atomic<int> out_of_order{0}, elsewhere{0};
  std::promise<void> all;
  int remaining = kThreads * kEach;  // only the loop's thread touches it
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.Post([&, t, i] {
          if (!loop.RunningHere()) ++elsewhere;
          if (i != last[t] + 1) ++out_of_order;
          last[t] = i;
          if (--remaining == 0) all.set_value();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_FALSE(loop.RunningHere());
}

TEST(LoopPost, ResumeContinuesOnTheLoopsThread) {
  http::Transport transport;
  auto loops = transport.Loops(2);
  std::atomic<bool> onFirst{false}, onSecond{false};
  auto hop = [&]() -> Task<void> {
    onFirst = loops[0]->RunningHere();
    co_await goutils::async::Resume{*loops[1]};
    onSecond = loops[1]->RunningHere() && !loops[0]->RunningHere();
  };
  Ended ended;
  Spawn(*loops[0], hop(), ended.One());
  ASSERT_TRUE(ended.Wait());
  EXPECT_TRUE(onFirst.load());
  EXPECT_TRUE(onSecond.load());
}

// A transport ended while tasks still wait on it ends them as a cancel does:
// nothing is left waiting, nothing runs after it is gone.
TEST(TransportLifetime, EndingItEndsWhatWaitsOnItsLoops) {
  std::atomic<int> ended{0};
  {
    http::Transport transport;
    Executor& loop = *transport.Loops(1).front();
    auto sleeper = [&]() -> Task<void> {
      EXPECT_FALSE(co_await goutils::async::SleepFor(loop, 1h));
      ++ended;
    };
    for (int i = 0; i < 10; ++i) Spawn(loop, sleeper());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ended.load(), 10);
}

TEST(TransportLifetime, NeedsTheLibraryAndOneProcessTransportAtATime) {
  ASSERT_NE(http::Transport::OfProcess(), nullptr);  // the test binary's own
  http::Transport second;
  EXPECT_THROW(http::ProcessTransport{second}, std::logic_error);
  EXPECT_NE(http::Transport::OfProcess(), &second);
}

std::string Outcome(const std::string& url, http::RequestLimits limits) {
  auto req = http::NewRequest("GET", url);
  auto r = http::NewCurlClient(limits)->Do(*req);
  if (!r) return r.error().Text();
  return std::to_string((*r)->StatusCode);
}

TEST(LoopWait, SeesEveryByteOfAnAnswerAndEndsSilentOnes) {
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

TEST(LoopWait, AnswersManyThreadsWithinThePool) {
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
