#include "adapter-sdk/apiclient/outage_tolerance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace apiclient {
namespace {

namespace errors = goutils::errors;
using namespace std::chrono_literals;
using errors::ErrorKind;
using std::chrono::system_clock;

std::shared_ptr<http::Response> Answer(int status, std::string retry_after = "") {
  auto r = std::make_shared<http::Response>();
  r->StatusCode = status;
  r->Status = std::to_string(status);
  if (!retry_after.empty()) r->Header.Set("Retry-After", std::move(retry_after));
  return r;
}

errors::Status Failure(ErrorKind kind) { return errors::Error("Get \"http://h/x\": failed", kind); }

RetryDecision Ask(OutageTolerancePolicy& p, int attempt, const std::shared_ptr<http::Response>& r,
                  const errors::Status& e, Duration failing_for = 0s) {
  Duration cell{0};
  return p.RetryFailing(cell, attempt, r, e, failing_for);
}

TEST(OutageTolerancePolicy, RetriesTransientFailuresOnly) {
  struct Case {
    std::string name;
    std::shared_ptr<http::Response> response;
    errors::Status error;
    bool retry;
  };
  const Case cases[] = {
      {"unreachable", nullptr, Failure(ErrorKind::kUnreachable), true},
      {"unreachable, wrapped", nullptr,
       errors::Wrap("error while fetching", *Failure(ErrorKind::kUnreachable)), true},
      {"transport (TLS, limits)", nullptr, Failure(ErrorKind::kTransport), false},
      {"canceled", nullptr, Failure(ErrorKind::kCanceled), false},
      {"decode", Answer(200), Failure(ErrorKind::kDecode), false},
      {"unspecified", nullptr, Failure(ErrorKind::kUnspecified), false},
      {"status error kind", nullptr, Failure(ErrorKind::kStatus), false},
      {"an error beside a 503 answer", Answer(503), Failure(ErrorKind::kTransport), false},
      {"429", Answer(429), std::nullopt, true},
      {"502", Answer(502), std::nullopt, true},
      {"503", Answer(503), std::nullopt, true},
      {"504", Answer(504), std::nullopt, true},
      {"200", Answer(200), std::nullopt, false},
      {"204", Answer(204), std::nullopt, false},
      {"400", Answer(400), std::nullopt, false},
      {"401", Answer(401), std::nullopt, false},
      {"403", Answer(403), std::nullopt, false},
      {"404", Answer(404), std::nullopt, false},
      {"408", Answer(408), std::nullopt, false},
      {"500", Answer(500), std::nullopt, false},
      {"501", Answer(501), std::nullopt, false},
      {"505", Answer(505), std::nullopt, false},
      {"neither answer nor error", nullptr, std::nullopt, false},
  };
  OutageTolerancePolicy policy(1min);
  for (const Case& c : cases) {
    EXPECT_EQ(OutageTolerancePolicy::IsTransient(c.response, c.error), c.retry) << c.name;
    const RetryDecision d = Ask(policy, 0, c.response, c.error);
    EXPECT_EQ(d.retry, c.retry) << c.name;
    if (!d.retry) {
      EXPECT_EQ(d.delay, 0s) << c.name;
    }
  }
}

TEST(OutageTolerancePolicy, BackOffDoublesUpToThirtySecondsWithJitterInBounds) {
  const std::vector<Duration> steps = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  OutageTolerancePolicy policy(24h);
  for (int attempt = 0; attempt < static_cast<int>(steps.size()); ++attempt) {
    EXPECT_EQ(OutageTolerancePolicy::BackoffStep(attempt), steps[attempt]) << attempt;
    const Duration step = steps[attempt];
    std::set<Duration::rep> seen;
    Duration lowest = step, highest{0};
    for (int i = 0; i < 400; ++i) {
      const RetryDecision d = Ask(policy, attempt, nullptr, Failure(ErrorKind::kUnreachable), 1min);
      ASSERT_TRUE(d.retry);
      ASSERT_GT(d.delay, step * 3 / 4) << attempt;
      ASSERT_LE(d.delay, step) << attempt;
      seen.insert(d.delay.count());
      lowest = std::min(lowest, d.delay);
      highest = std::max(highest, d.delay);
    }
    // Spread over the quarter, not one value: 400 draws leave no tenth of it empty.
    EXPECT_GT(seen.size(), 300u) << attempt;
    EXPECT_LT(lowest, step * 3 / 4 + step / 40) << attempt;
    EXPECT_GT(highest, step - step / 40) << attempt;
  }
  EXPECT_EQ(OutageTolerancePolicy::BackoffStep(1000), 30s);
}

TEST(OutageTolerancePolicy, JitterDiffersBetweenThreads) {
  OutageTolerancePolicy policy(1h);
  std::vector<Duration> firsts(4);
  std::vector<std::thread> threads;
  for (auto& first : firsts) {
    threads.emplace_back(
        [&policy, &first] { first = Ask(policy, 5, Answer(503), std::nullopt, 1s).delay; });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(std::set<Duration>(firsts.begin(), firsts.end()).size(), 1u);
}

TEST(OutageTolerancePolicy, BudgetCountsFromTheFirstFailure) {
  OutageTolerancePolicy policy(10s);
  const auto down = Failure(ErrorKind::kUnreachable);
  // Well inside: the plain back-off.
  RetryDecision d = Ask(policy, 2, nullptr, down, 1s);
  EXPECT_TRUE(d.retry);
  EXPECT_GT(d.delay, 3s);
  EXPECT_LE(d.delay, 4s);
  // Near the end: the last wait ends at the budget's end.
  d = Ask(policy, 4, nullptr, down, 9500ms);
  EXPECT_TRUE(d.retry);
  EXPECT_EQ(d.delay, 500ms);
  // Used up, or beyond: the failure stands.
  EXPECT_FALSE(Ask(policy, 5, nullptr, down, 10s).retry);
  EXPECT_FALSE(Ask(policy, 5, Answer(503), std::nullopt, 11s).retry);
  // No tolerance: never.
  OutageTolerancePolicy none(0s);
  EXPECT_FALSE(Ask(none, 0, nullptr, down, 0s).retry);
  EXPECT_EQ(none.Tolerance(), 0s);
}

TEST(OutageTolerancePolicy, WithoutTheTimeTheLongestWaitsCount) {
  // Retry alone takes the request to have been failing for 1+2+4 s before
  // attempt 3, and ShouldRetry the same.
  OutageTolerancePolicy policy(8s);
  Duration cell{0};
  const auto down = Failure(ErrorKind::kUnreachable);
  RetryDecision d = policy.Retry(cell, 0, nullptr, down);
  EXPECT_TRUE(d.retry);
  EXPECT_LE(d.delay, 1s);
  d = policy.Retry(cell, 3, nullptr, down);  // 7 s spent, 1 s left
  EXPECT_TRUE(d.retry);
  EXPECT_LE(d.delay, 1s);
  EXPECT_GT(d.delay, 0s);
  EXPECT_FALSE(policy.Retry(cell, 4, nullptr, down).retry);  // 15 s
  EXPECT_FALSE(policy.Retry(cell, 0, Answer(401), std::nullopt).retry);
  EXPECT_TRUE(policy.ShouldRetry(3).retry);
  EXPECT_FALSE(policy.ShouldRetry(4).retry);
}

// `at` as an HTTP date in IMF-fixdate form.
std::string FixDate(system_clock::time_point at) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  static const char* kWeek[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kWeek[std::chrono::weekday{days}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMon[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

TEST(OutageTolerancePolicy, ReadsRetryAfter) {
  const auto now =
      system_clock::time_point{std::chrono::sys_days{std::chrono::year{2026} / 11 / 6}} + 8h +
      49min + 30s;
  struct Case {
    std::string value;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"2", 2s},
      {"0", 0s},
      {" 120 ", 120s},
      {"007", 7s},
      {"Fri, 06 Nov 2026 08:49:37 GMT", 7s},
      {"Friday, 06-Nov-26 08:49:40 GMT", 10s},
      {"Fri Nov  6 08:50:30 2026", 60s},
      {"Fri Nov 16 08:49:30 2026", 240h},
      {"Thu, 05 Nov 2026 08:49:37 GMT", 0s},  // in the past: no wait
      {"99999999999999999999999", std::chrono::hours(24 * 365 * 100)},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {"soon", std::nullopt},
      {"Fri, 31 Feb 2026 08:49:37 GMT", std::nullopt},
      {"Fri, 06 Nov 2026 25:49:37 GMT", std::nullopt},
      {"Fri, 06 Nov 2026 08:49:37 UTC", std::nullopt},
      {"Fri, 06 Nov 2026 08:49:37 GMT x", std::nullopt},
      {"Fri, 6 Nov 2026 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    http::Response r;
    if (!c.value.empty()) r.Header.Set("Retry-After", c.value);
    EXPECT_EQ(OutageTolerancePolicy::RetryAfter(r, now), c.want) << c.value;
  }
}

TEST(OutageTolerancePolicy, NeverSoonerThanRetryAfterAndGivesUpBeyondTheBudget) {
  OutageTolerancePolicy policy(1min);
  // Seconds: above the back-off of about 1 s.
  RetryDecision d = Ask(policy, 0, Answer(503, "20"), std::nullopt);
  EXPECT_TRUE(d.retry);
  EXPECT_EQ(d.delay, 20s);
  // Below the back-off: the back-off.
  d = Ask(policy, 4, Answer(429, "1"), std::nullopt, 10s);
  EXPECT_TRUE(d.retry);
  EXPECT_GT(d.delay, 12s);
  // An HTTP date 30 s ahead (the date has whole seconds).
  d = Ask(policy, 0, Answer(503, FixDate(system_clock::now() + 31s)), std::nullopt);
  EXPECT_TRUE(d.retry);
  EXPECT_GE(d.delay, 29s);
  EXPECT_LE(d.delay, 31s);
  // Exactly what is left: still worth the wait.
  d = Ask(policy, 0, Answer(503, "50"), std::nullopt, 10s);
  EXPECT_TRUE(d.retry);
  EXPECT_EQ(d.delay, 50s);
  // Beyond what is left: give up now, in seconds or as a date.
  EXPECT_FALSE(Ask(policy, 0, Answer(503, "51"), std::nullopt, 10s).retry);
  EXPECT_FALSE(Ask(policy, 0, Answer(503, "3600"), std::nullopt).retry);
  EXPECT_FALSE(Ask(policy, 0, Answer(503, FixDate(system_clock::now() + 2h)), std::nullopt).retry);
  // An unreadable value is no value.
  d = Ask(policy, 0, Answer(503, "later"), std::nullopt);
  EXPECT_TRUE(d.retry);
  EXPECT_LE(d.delay, 1s);
  // A Retry-After does not make a failure transient.
  EXPECT_FALSE(Ask(policy, 0, Answer(500, "1"), std::nullopt).retry);
}

}  // namespace
}  // namespace apiclient
