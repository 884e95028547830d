// The asynchronous face of the client: requests as coroutines on the
// transport's event loops, against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/transport.h"
#include "goutils/async/task.h"
#include "tools/hostile-server/server.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using goutils::async::Executor;
using goutils::async::Task;
using goutils::errors::ErrorKind;
using testing::RawServer;

// Runs `count` coroutines made by `make(i, loop)` on one event loop and
// waits until every one has ended.
template <class Make>
void RunOnOneLoop(int count, Make make) {
  Executor& loop = *http::EventLoops(1)[0];
  // Needs a count of at least 1: the promise is fulfilled by the last coroutine to end, so with 0
  // the wait below would run out its 60 s and fail.
  std::atomic<int> left{count};
  std::promise<void> all_done;
  // Spawning from a posted callback starts the coroutines on the loop's own thread, in the order
  // of i, rather than on the test's thread.
  loop.Post([&] {
    for (int i = 0; i < count; ++i) {
      // What a coroutine throws is dropped here and it still counts as ended; the caller sees such
      // a failure only in the slots the coroutine left unwritten.
      goutils::async::Spawn(loop, make(i, loop), [&](std::exception_ptr) {
        // fetch_sub returns the count before the subtraction, so 1 marks the last coroutine and
        // the promise is set once; a second set_value would throw.
        if (left.fetch_sub(1) == 1) all_done.set_value();
      });
    }
  });
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
}

struct Echo {
  std::string Id;
};
// Only the type of the pointer matters, as it selects this overload; its value is never used. The
// static is built on the first call and shared by later ones.
const goutils::json::Record<Echo>& JsonRecord(const Echo*) {
  static const auto r = goutils::json::Record<Echo>("test.Echo").Field("Id", &Echo::Id, "id", "");
  return r;
}

// Answers {"id":"<query>"} for "GET /e?<query>", after `delay`, on keep-alive connections.
RawServer EchoServer(std::chrono::milliseconds delay) {
  return RawServer(
      [delay](const std::string& head) {
        std::this_thread::sleep_for(delay);
        // For the head "GET /e?17 HTTP/1.1", q is 6 and end is 9, so the id is the 2 characters
        // from 7: "17". The request needs a query, which each test using this server sends.
        const auto q = head.find('?');
        const auto end = head.find(' ', q);
        const std::string id = head.substr(q + 1, end - q - 1);
        const std::string body = "{\"id\":\"" + id + "\"}";
        // The connection stays open after the answer, so the client can tell where the body ends
        // only by Content-Length; for id 17 that is 11.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      },
      /*close_after=*/false);
}

TEST(AsyncDoReq, ManyAtOnceOnOneLoopAreAllAnsweredWithinThePool) {
  RawServer server = EchoServer(2ms);
  auto client = New("svc", server.BaseURL());
  ASSERT_TRUE(client.has_value());
  // Several times the pool of one loop: the rest wait in its queue.
  constexpr int kRequests = 1000;
  // The vectors get their full size before the loop starts and never grow, so references into them
  // stay valid across each co_await and coroutine i writes slot i alone.
  std::vector<RequestMeta> metas(kRequests);
  std::vector<Echo> answers(kRequests);
  std::vector<DoReqResult> results(kRequests);
  std::vector<int> finished_at(kRequests, -1);
  std::atomic<int> finished{0};
  for (int i = 0; i < kRequests; ++i) {
    metas[i].Description = "echo";
    metas[i].Path = "/e?" + std::to_string(i);
  }
  std::atomic<bool> off_loop{false};
  // The captures live in the lambda object, not in the coroutine's frame. RunOnOneLoop holds that
  // object as `make` while it waits, so they are still there when a coroutine resumes.
  RunOnOneLoop(kRequests, [&](int i, Executor& loop) -> Task<void> {
    results[i] = co_await (*client)->DoReqAsync(metas[i], &answers[i], nullptr, loop);
    // Checked after the co_await, so it tells which thread the coroutine was resumed on, not where
    // it began.
    if (!loop.RunningHere()) off_loop = true;
    // Gives each request its rank of completion, from 0 for the first to 999 for the last.
    finished_at[i] = finished.fetch_add(1);
  });
  EXPECT_FALSE(off_loop) << "every request continues on the loop it started on";
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(results[i].Err) << results[i].Err->Text();
    EXPECT_EQ(answers[i].Id, std::to_string(i));
  }
  // 1000 requests on at most 128 connections also means that connections are used again.
  EXPECT_LE(static_cast<std::size_t>(server.Accepted()), 128u)
      << "no more connections than the pool";
  // Oldest first, so that none starves: the earlier half ends, on the
  // whole, before the later half (a last-in, first-out queue would turn
  // this around).
  double early = 0;
  double late = 0;
  // Sums let neighbours swap places without failing the test. In strict order the earlier half
  // adds up to 124750 (0 to 499) and the later half to 374750; in reverse order the two would be
  // exchanged.
  for (int i = 0; i < kRequests / 2; ++i) early += finished_at[i];
  for (int i = kRequests / 2; i < kRequests; ++i) late += finished_at[i];
  EXPECT_LT(early, late);
}

TEST(AsyncDoReq, FollowsRedirectsOnTheLoop) {
  RawServer server(
      [](const std::string& head) -> std::string {
        // With start position 0, rfind tests only for a prefix. The space after the path makes the
        // match exact, so "/start" does not match a longer path.
        if (head.rfind("GET /start ", 0) == 0)
          return "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
        if (head.rfind("GET /next ", 0) == 0)
          return "HTTP/1.1 307 Temporary Redirect\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n";
        if (head.rfind("GET /loop ", 0) == 0)
          return "HTTP/1.1 301 Moved\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
        // Whatever has no redirect above ends here, "/end" included. The body {"id":1} is exactly
        // 8 bytes, as announced.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
               "8\r\n\r\n{\"id\":1}";
      },
      false);
  auto client = http::NewCurlClient();
  struct Case {
    std::string path;
    std::string want;  // the final path, or the error
  };
  const std::vector<Case> cases = {
      {"/start", "/end"},
      {"/loop", "Get \"" + server.BaseURL() + "/loop\": stopped after 10 redirects"},
  };
  // Built before the loop starts and kept until the test ends, so that each coroutine can refer to
  // its request while it is suspended.
  std::vector<http::Request> requests;
  for (const auto& c : cases)
    requests.push_back(*http::NewRequest("GET", server.BaseURL() + c.path));
  std::vector<std::string> got(cases.size());
  std::vector<ErrorKind> kinds(cases.size(), ErrorKind::kUnspecified);
  RunOnOneLoop(static_cast<int>(cases.size()), [&](int i, Executor& loop) -> Task<void> {
    auto r = co_await client->DoAsync(requests[i], loop);
    if (r) {
      // The response carries the URL that was answered last: "/end" shows that both hops, the 302
      // to /next and the 307 to /end, were followed.
      got[i] = (*r)->URL.Path;
    } else {
      got[i] = r.error().Text();
      kinds[i] = r.error().Kind();
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].path;
  // Index 1 is the "/loop" case; the "/start" case succeeds and leaves its kind at kUnspecified.
  EXPECT_EQ(kinds[1], ErrorKind::kTransport);
}

TEST(AsyncDoReq, EnforcesTheLimitsOnTheLoop) {
  using hostile::Behaviour;
  using hostile::Kind;
  hostile::Server server;
  const hostile::Headers json = {{"Content-Type", "application/json"}};
  server.ForId("stall", Behaviour::Of(Kind::kStallInBody, json, "{\"a\":"));
  server.ForId("never", Behaviour::Of(Kind::kNeverAnswer));
  Behaviour big = Behaviour::Of(Kind::kEndlessBody, json, "[");
  // Blanks after "[" are legal JSON whitespace, so the filling brings no syntax error that could
  // end the call before the limit does. The size, 1048576, is 16 times the limit of 65536 set
  // below.
  big.fill = ' ';
  big.size = 1 << 20;
  server.ForId("big", big);
  http::RequestLimits limits;
  // Much shorter than the 2 s for the whole request, so it is this limit that ends "stall" and
  // "never", and their texts name 300ms.
  limits.idle = 300ms;
  limits.request = 2s;
  limits.max_response_bytes = 64 * 1024;
  auto client = New("svc", server.BaseUrl(), {WithLimits(limits)});
  ASSERT_TRUE(client.has_value());
  // A time-out may pass (kUnreachable); an answer over the limit will not.
  struct Case {
    std::string id;
    std::string cause;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"stall", "the answer stalled: no data from the server for 300ms", ErrorKind::kUnreachable},
      {"never", "no answer from the server within 300ms", ErrorKind::kUnreachable},
      {"big", "the answer is larger than the limit of 65536 bytes", ErrorKind::kTransport},
  };
  std::vector<RequestMeta> metas(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    metas[i].Description = "limits";
    metas[i].Path = "/x?id=" + cases[i].id;
  }
  std::vector<DoReqResult> results(cases.size());
  RunOnOneLoop(static_cast<int>(cases.size()), [&](int i, Executor& loop) -> Task<void> {
    // Lives in the coroutine's frame, so the pointer to it stays valid while the request is
    // suspended. Its content is not checked, as each case ends in an error.
    goutils::json::Value v;
    results[i] = co_await (*client)->DoReqAsync(metas[i], &v, nullptr, loop);
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(results[i].Err.has_value()) << cases[i].id;
    EXPECT_EQ(results[i].Err->Text(),
              "Get \"" + server.BaseUrl() + metas[i].Path + "\": " + cases[i].cause);
    EXPECT_EQ(results[i].Err->Kind(), cases[i].kind) << cases[i].id;
  }
}

// A synchronous call made on a loop's own thread would wait for itself: it
// fails at once instead.
TEST(EventLoopTimers, FireInTheOrderOfTheirTimesAndThenOfSetting) {
  Executor& loop = *http::EventLoops(1).front();
  // Times in milliseconds from now, some in order and some not, some equal.
  const std::vector<int> after = {30, 10, 10, 50, 20, 50, 40, 60, 60, 5};
  std::mutex mu;
  std::vector<int> fired;
  std::promise<void> all;
  loop.Post([&] {
    // Read once for all timers: with a fresh reading for each, two timers of 10 ms would get
    // different times and the order among equals would go untested.
    const auto now = loop.Now();
    for (std::size_t id = 0; id < after.size(); ++id) {
      // The id is captured by value because the loop variable is gone by the time the timer fires;
      // the rest outlives the loop and is captured by reference.
      loop.At(now + std::chrono::milliseconds(after[id]), [&, id](bool reached) {
        EXPECT_TRUE(reached);
        std::lock_guard lock(mu);
        fired.push_back(static_cast<int>(id));
        if (fired.size() == after.size()) all.set_value();
      });
    }
  });
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fired, (std::vector<int>{9, 1, 2, 4, 0, 6, 3, 5, 7, 8}));
}

TEST(SyncDoReq, OnAnEventLoopThreadFailsInsteadOfWaitingForever) {
  RawServer server = EchoServer(0ms);
  auto client = New("svc", server.BaseURL());
  ASSERT_TRUE(client.has_value());
  std::promise<DoReqResult> result;
  // Puts the blocking call on the loop's own thread, the one thread where it must be refused.
  http::EventLoops(1)[0]->Post([&] {
    RequestMeta meta;
    meta.Description = "echo";
    meta.Path = "/e?x";
    Echo answer;
    result.set_value((*client)->DoReq(meta, &answer, nullptr));
  });
  auto f = result.get_future();
  // The bounded wait turns a call that blocks the loop into a failure here.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const DoReqResult r = f.get();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(),
            "Get \"" + server.BaseURL() +
                "/e?x\": a request that blocks cannot run on the transport's event loop (await "
                "DoAsync on it instead)");
  // The refusal comes before any connection is opened.
  EXPECT_EQ(server.Accepted(), 0);
}

// Many threads at once on one client, each with its own answer to decode:
// no answer reaches another call.
TEST(SyncDoReq, ManyThreadsAtOnceOnOneClient) {
  RawServer server = EchoServer(0ms);
  auto client = New("svc", server.BaseURL());
  ASSERT_TRUE(client.has_value());
  constexpr int kThreads = 64;
  constexpr int kEach = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Meta and answer belong to one call; the threads share just the client and the counter.
        RequestMeta meta;
        meta.Description = "echo";
        // Thread and round make the id unique among the 1280 calls, as in "3-7", so an answer that
        // reached another call would not match.
        meta.Path = "/e?" + std::to_string(t) + "-" + std::to_string(i);
        Echo answer;
        auto r = (*client)->DoReq(meta, &answer, nullptr);
        if (r.Err || answer.Id != std::to_string(t) + "-" + std::to_string(i)) wrong.fetch_add(1);
      }
    });
  }
  // Joining first makes the count final and ends every use of the locals that the threads hold by
  // reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Each failure has its kind, so that callers need not read texts.
TEST(SyncDoReq, ErrorsCarryTheirKind) {
  RawServer server(
      [](const std::string& head) -> std::string {
        if (head.rfind("GET /missing ", 0) == 0)
          return "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: "
                 "2\r\n\r\n{}";
        // Content-Length 7 matches the bytes sent, so the transfer itself is complete and only the
        // JSON lacks its closing brace: hence kDecode and not a transport error.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
               "7\r\n\r\n{\"id\":1";
      },
      false);
  // A port nobody listens on: take one and close it again.
  std::string refused_url;
  {
    RawServer gone([](const std::string&) { return std::string(); });
    refused_url = gone.BaseURL();
  }
  struct Case {
    std::string base;
    std::string path;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {server.BaseURL(), "/missing", ErrorKind::kStatus},
      {server.BaseURL(), "/cut", ErrorKind::kDecode},
      {refused_url, "/x", ErrorKind::kUnreachable},
  };
  for (const auto& c : cases) {
    auto client = New("svc", c.base);
    ASSERT_TRUE(client.has_value());
    RequestMeta meta;
    meta.Description = "kind";
    meta.Path = c.path;
    Echo answer;
    auto r = (*client)->DoReq(meta, &answer, nullptr);
    ASSERT_TRUE(r.Err.has_value()) << c.path;
    EXPECT_EQ(r.Err->Kind(), c.kind) << c.path << ": " << r.Err->Text();
  }
}

}  // namespace
}  // namespace apiclient
