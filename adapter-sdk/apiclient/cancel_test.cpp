// CancelAllTransfers ends every transfer of the process for good, so these
// tests live in their own binary.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/transport.h"
#include "goutils/log/capture.h"
#include "goutils/sync/stopper.h"
#include "tools/hostile-server/server.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;

TEST(CancelAllTransfers, ReleasesBlockedRequestsAndFailsLaterOnes) {
  // Holds every answer back until released (or 30 s have passed).
  goutils::sync::Stopper gate;
  RawServer server([&](const std::string&) {
    gate.SleepFor(30s);
    return std::string("HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto client = New("svc", server.BaseURL());
  ASSERT_TRUE(client.has_value());
  auto call = BindDoReq(*client);
  RequestMeta meta;
  meta.Description = "blocked";
  meta.Path = "/wait";

  // More requests than the transport lets run at once against one host:
  // some reach the server, the rest wait in the transport's queue.
  const int kWaiters = static_cast<int>(http::MaxTransfersInFlight()) + 64;
  std::vector<std::future<DoReqResult>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return call(meta, nullptr, nullptr); }));
  }
  // Let the admitted requests reach the server: wait until their count holds still.
  const std::size_t reached = testing::SettledCount([&] { return server.Heads().size(); });
  ASSERT_GT(reached, 0u);
  EXPECT_LT(reached, static_cast<std::size_t>(kWaiters));
  EXPECT_EQ(static_cast<std::size_t>(server.Accepted()), reached);
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(1ms), std::future_status::timeout);

  const auto start = std::chrono::steady_clock::now();
  http::CancelAllTransfers();
  http::CancelAllTransfers();  // idempotent
  const std::string want = "Get \"" + server.BaseURL() + "/wait\": request canceled";
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto r = w.get();
    EXPECT_EQ(r.Resp, nullptr);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), want);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(http::TransfersCanceled());

  // Every later request fails at once, without reaching the server.
  auto later = call(meta, nullptr, nullptr);
  ASSERT_TRUE(later.Err.has_value());
  EXPECT_EQ(later.Err->Text(), want);
  EXPECT_EQ(server.Heads().size(), reached);
  gate.Stop();  // releases the held answers
}

// A request whose answer stopped half way, within its idle limit, ends at
// the cancel too.
TEST(CancelAllTransfers, EndsARequestStalledInTheAnswer) {
  hostile::Server server;
  server.Otherwise(hostile::Behaviour::Of(hostile::Kind::kStallInBody,
                                          {{"Content-Type", "application/json"}}, "{\"a\":"));
  auto client = New("svc", server.BaseUrl());
  ASSERT_TRUE(client.has_value());
  RequestMeta meta;
  meta.Description = "stalled";
  meta.Path = "/half";
  auto pending =
      std::async(std::launch::async, [&] { return (*client)->DoReq(meta, nullptr, nullptr); });
  // Run on its own, the request reaches the server before the cancel.
  if (!http::TransfersCanceled()) {
    ASSERT_TRUE(server.WaitForRequests(1, 10s));
  }
  http::CancelAllTransfers();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "Get \"" + server.BaseUrl() + "/half\": request canceled");
}

// Retries forever with a long delay.
class StubbornPolicy : public RetryStrategy {
 public:
  RetryDecision Retry(Duration&, int attempt, const std::shared_ptr<http::Response>&,
                      const goutils::errors::Status&) override {
    return {attempt < 3, std::chrono::duration_cast<Duration>(60s)};
  }
  RetryDecision ShouldRetry(int) override { return {false, Duration{0}}; }
};

TEST(CancelAllTransfers, CutsRetrySleepsShort) {
  RawServer server(
      [](const std::string&) { return std::string("HTTP/1.1 503 Service Unavailable\r\n\r\n"); });
  auto client = New("svc", server.BaseURL(),
                    {[](APIClient& c) { c.RetryPolicy = std::make_shared<StubbornPolicy>(); }});
  ASSERT_TRUE(client.has_value());
  RequestMeta meta;
  meta.Description = "retry";
  meta.Path = "/busy";
  goutils::log::ScopedCapture capture;
  auto pending = std::async(std::launch::async, [&] {
    std::string out;
    return (*client)->DoReq(meta, &out, nullptr);
  });
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  http::CancelAllTransfers();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto r = pending.get();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "Get \"" + server.BaseURL() + "/busy\": request canceled");
  // Sleeps on the event loops end at once too.
  auto* loop = http::EventLoops(1)[0];
  std::promise<bool> slept;
  const auto sleep_start = std::chrono::steady_clock::now();
  loop->At(loop->Now() + 60s, [&](bool reached) { slept.set_value(reached); });
  EXPECT_FALSE(slept.get_future().get());
  EXPECT_LT(std::chrono::steady_clock::now() - sleep_start, 10s);
}

// Thousands of requests as coroutines on the event loops, some running,
// most queued, some sleeping before a retry: the cancel ends every one within
// a second, each as canceled.
TEST(CancelAllTransfers, EndsThousandsOfQueuedRunningAndSleepingRequestsAtOnce) {
  hostile::Server server;
  server.Otherwise(hostile::Behaviour::Of(hostile::Kind::kNeverAnswer));
  RawServer busy(
      [](const std::string&) { return std::string("HTTP/1.1 503 Service Unavailable\r\n\r\n"); });
  auto waiting = New("svc", server.BaseUrl());
  auto retrying = New("svc", busy.BaseURL(),
                      {[](APIClient& c) { c.RetryPolicy = std::make_shared<StubbornPolicy>(); }});
  ASSERT_TRUE(waiting.has_value() && retrying.has_value());
  goutils::log::ScopedCapture capture;
  constexpr int kWaiting = 3000;
  constexpr int kRetrying = 50;
  RequestMeta wait_meta;
  wait_meta.Description = "held";
  wait_meta.Path = "/held";
  RequestMeta retry_meta;
  retry_meta.Description = "retry";
  retry_meta.Path = "/busy";
  const auto loops = http::EventLoops(2);
  std::atomic<int> left{kWaiting + kRetrying};
  std::atomic<int> canceled{0};
  std::promise<void> all_done;
  auto run = [&](std::shared_ptr<APIClientImpl> client, const RequestMeta& meta,
                 goutils::async::Executor& on) -> goutils::async::Task<void> {
    std::string out;
    DoReqResult r = co_await client->DoReqAsync(meta, &out, nullptr, on);
    if (r.Err && r.Err->Kind() == goutils::errors::ErrorKind::kCanceled) canceled.fetch_add(1);
  };
  // The retrying ones first, so that they are answered before the held ones fill the pool.
  for (int i = 0; i < kWaiting + kRetrying; ++i) {
    goutils::async::Executor& on = *loops[static_cast<std::size_t>(i) % loops.size()];
    auto client = i < kRetrying ? *retrying : *waiting;
    const RequestMeta& meta = i < kRetrying ? retry_meta : wait_meta;
    goutils::async::Spawn(on, run(client, meta, on), [&](std::exception_ptr) {
      if (left.fetch_sub(1) == 1) all_done.set_value();
    });
  }
  if (!http::TransfersCanceled()) {
    // The first requests reach the server (as many as each loop sends to
    // one HTTP/1.1 origin at once), the retries are asleep.
    ASSERT_TRUE(server.WaitForRequests(16, 10s));
    const auto retry_lines = [&] {
      std::size_t n = 0;
      for (const auto& m : capture.Messages(goutils::log::kInfo))
        n += m == "Retrying request in 1m0s";
      return n;
    };
    for (int i = 0; i < 500 && retry_lines() < kRetrying; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(retry_lines(), static_cast<std::size_t>(kRetrying));
  }
  const auto start = std::chrono::steady_clock::now();
  http::CancelAllTransfers();
  auto done = all_done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(canceled.load(), kWaiting + kRetrying);
}

// CPU time the process has used so far.
std::chrono::microseconds ProcessCPUTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

TEST(CancelAllTransfers, LeavesTheTransferThreadsIdle) {
  http::CancelAllTransfers();
  std::this_thread::sleep_for(100ms);  // every loop has seen the cancel
  const auto before = ProcessCPUTime();
  std::this_thread::sleep_for(1s);
  // A loop that kept polling after the cancel would use about a second of
  // CPU time in this second.
  EXPECT_LT(ProcessCPUTime() - before, 200ms);
}

}  // namespace
}  // namespace apiclient
