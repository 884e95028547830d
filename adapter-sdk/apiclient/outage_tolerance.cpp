/*
 * Decides whether a failed request is tried again and how long to wait first, so that retrying
 * stays within a tolerated outage time. RetryFailing takes the time the request has been failing
 * from its caller; Retry and ShouldRetry estimate it from the attempt number. RetryFailing and
 * Retry pass through Decide, which filters out lasting failures, picks a jittered backoff and lets
 * a Retry-After header lengthen the wait or end the retries. ShouldRetry sees neither response nor
 * error and weighs the time alone.
 */
#include "adapter-sdk/apiclient/outage_tolerance.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string_view>

namespace apiclient {

namespace errors = goutils::errors;
using std::chrono::system_clock;

namespace {

// One hundred years of 365 days, or 3,153,600,000 seconds. It caps a Retry-After given in seconds
// and also stops the summing of backoff steps.
constexpr Duration kLongestRetryAfter = std::chrono::hours(24 * 365 * 100);

// A small cursor over a header value, for the fixed layouts of HTTP dates.
struct Cursor {
  // The unread remainder. Literal leaves it untouched on a mismatch, but Digits may already have
  // consumed some digits when it fails, so each date form starts with a fresh Cursor.
  std::string_view s;
  bool Literal(std::string_view text) {
    if (!s.starts_with(text)) return false;
    s.remove_prefix(text.size());
    return true;
  }
  // Exactly `count` digits (with `count` 0: one or two, a leading blank allowed).
  bool Digits(int count, int& out) {
    out = 0;
    int seen = 0;
    // Reading stops after `count` digits, so an overlong number is caught by the next Literal:
    // with `count` 2, "123" gives 12 and leaves "3".
    while (!s.empty() && s.front() >= '0' && s.front() <= '9' &&
           (count == 0 ? seen < 2 : seen < count)) {
      out = out * 10 + (s.front() - '0');
      s.remove_prefix(1);
      ++seen;
    }
    return count == 0 ? seen > 0 : seen == count;
  }
  // Letters up to the first byte that is not one.
  std::string_view Word() {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    const std::string_view w = s.substr(0, i);
    s.remove_prefix(i);
    return w;
  }
};

// The order matters: MonthOf turns the index into the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// An unknown name gives 0, which Instant rejects, so callers need no check of their own.
int MonthOf(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

template <std::size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Second 60 is accepted for leap seconds; Instant simply adds it, so 23:59:60 becomes midnight of
// the next day.
bool Clock(Cursor& c, int& h, int& m, int& sec) {
  return c.Digits(2, h) && c.Literal(":") && c.Digits(2, m) && c.Literal(":") && c.Digits(2, sec) &&
         h <= 23 && m <= 59 && sec <= 60;
}

// The fields are taken as UTC. A day the month does not have, such as 30 February, gives no
// instant.
std::optional<system_clock::time_point> Instant(int year, int month, int day, int h, int m,
                                                int sec) {
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (month == 0 || !date.ok()) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec);
}

// An HTTP date in any of its three forms (RFC 9110, 5.6.7).
std::optional<system_clock::time_point> ParseHttpDate(std::string_view text) {
  // Shared by the three forms; Digits resets its output first, so nothing read by a failed form
  // leaks into the next.
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c{text};
    const std::string_view wd = c.Word();
    // The weekday and the punctuation after it select the form; the weekday is not compared with
    // the date. Once the form is selected, a later mismatch ends the parse without trying the
    // others.
    if (OneOf(wd, kDays) && c.Literal(", ") && c.Digits(2, day) && c.Literal(" ")) {
      const int month = MonthOf(c.Word());
      if (c.Literal(" ") && c.Digits(4, year) && c.Literal(" ") && Clock(c, h, m, sec) &&
          c.Literal(" GMT") && c.s.empty()) {
        return Instant(year, month, day, h, m, sec);
      }
      return std::nullopt;
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c{text};
    const std::string_view wd = c.Word();
    if (OneOf(wd, kLongDays) && c.Literal(", ") && c.Digits(2, day) && c.Literal("-")) {
      const int month = MonthOf(c.Word());
      // Two-digit years below 70 fall in the 2000s: 94 becomes 1994, 69 becomes 2069.
      if (c.Literal("-") && c.Digits(2, year) && c.Literal(" ") && Clock(c, h, m, sec) &&
          c.Literal(" GMT") && c.s.empty()) {
        // A two-digit year: the one of the last hundred years or the next few.
        return Instant(year < 70 ? 2000 + year : 1900 + year, month, day, h, m, sec);
      }
      return std::nullopt;
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Cursor c{text};
    const std::string_view wd = c.Word();
    if (OneOf(wd, kDays) && c.Literal(" ")) {
      const int month = MonthOf(c.Word());
      if (!c.Literal(" ")) return std::nullopt;
      (void)c.Literal(" ");  // a day below 10 is padded with a blank
      if (c.Digits(0, day) && c.Literal(" ") && Clock(c, h, m, sec) && c.Literal(" ") &&
          c.Digits(4, year) && c.s.empty()) {
        return Instant(year, month, day, h, m, sec);
      }
    }
  }
  return std::nullopt;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The sum of the longest waits after attempts 0 .. attempt-1.
Duration LongestWaitsBefore(int attempt) {
  // Attempt 0 has no waits before it and gives zero. Jitter only shortens a step, so the full
  // steps bound the backoff time from above; time spent in the requests themselves is not
  // included.
  Duration sum{0};
  for (int k = 0; k < attempt; ++k) {
    sum += OutageTolerancePolicy::BackoffStep(k);
    // Ends the loop early when the attempt number is very large.
    if (sum >= kLongestRetryAfter) break;
  }
  return sum;
}

}  // namespace

OutageTolerancePolicy::OutageTolerancePolicy(Duration tolerance) : tolerance_(tolerance) {}

// An error takes precedence over the response: unless its kind is kUnreachable, the failure is
// final, whatever the status code. With neither error nor response there is nothing to retry.
bool OutageTolerancePolicy::IsTransient(const std::shared_ptr<http::Response>& response,
                                        const errors::Status& error) {
  if (error) return error->Kind() == errors::ErrorKind::kUnreachable;
  if (!response) return false;
  switch (response->StatusCode) {
    case 429:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// Doubles the first backoff once per earlier attempt, so attempt 3 gives eight times the first
// step unless the cap is lower. The loop stops at the cap, which keeps a large attempt number from
// overflowing the duration; the final min trims the last doubling.
Duration OutageTolerancePolicy::BackoffStep(int attempt) {
  Duration step = kFirstBackoff;
  for (int k = 0; k < attempt && step < kLongestBackoff; ++k) step *= 2;
  return std::min(step, kLongestBackoff);
}

Duration OutageTolerancePolicy::JitteredBackoff(int attempt) {
  // One engine per thread: no lock, and threads do not draw the same numbers.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  const Duration step = BackoffStep(attempt);
  // Takes off up to a quarter of the step: for 1000 ticks the draw is 0 to 249 and the wait 751 to
  // 1000. The step must be at least 4 ticks, or the upper bound would fall below the lower one.
  std::uniform_int_distribution<Duration::rep> below(0, step.count() / 4 - 1);
  return step - Duration{below(engine)};
}

std::optional<Duration> OutageTolerancePolicy::RetryAfter(const http::Response& response,
                                                          system_clock::time_point now) {
  const std::string_view value = TrimBlanks(response.Header.GetView("Retry-After"));
  // Must come before the digit test, since all_of is true for an empty range and a missing header
  // would read as zero seconds.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    constexpr std::int64_t kMostSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count();
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      // Checked after each digit, so `seconds` is below the cap before the next multiplication and
      // cannot overflow, however many digits arrive.
      if (seconds >= kMostSeconds) return kLongestRetryAfter;
    }
    return std::chrono::seconds(seconds);
  }
  const auto at = ParseHttpDate(value);
  if (!at) return std::nullopt;
  // A moment already reached means retry without an extra wait, unlike nullopt, which means the
  // header gave no usable time.
  if (*at <= now) return Duration{0};
  return std::min<Duration>(std::chrono::duration_cast<Duration>(*at - now), kLongestRetryAfter);
}

RetryDecision OutageTolerancePolicy::Decide(int attempt,
                                            const std::shared_ptr<http::Response>& response,
                                            const errors::Status& error,
                                            Duration failing_for) const {
  if (!IsTransient(response, error)) return {false, Duration{0}};
  if (failing_for >= tolerance_) return {false, Duration{0}};
  // A negative `failing_for` counts as zero, so it cannot stretch the time left beyond the
  // tolerance.
  const Duration left = tolerance_ - std::max(failing_for, Duration{0});
  Duration wait = std::min(JitteredBackoff(attempt), left);
  if (response && !error) {
    if (const auto asked = RetryAfter(*response, system_clock::now())) {
      // The server wants more time than is left, so retrying ends now instead of trying before the
      // moment it named. With 10 s left, a Retry-After of 15 stops, while 8 waits at least 8 s.
      if (*asked > left) return {false, Duration{0}};
      wait = std::max(wait, *asked);
    }
  }
  return {true, wait};
}

// The Duration reference is neither read nor changed.
RetryDecision OutageTolerancePolicy::RetryFailing(Duration&, int attempt,
                                                  const std::shared_ptr<http::Response>& response,
                                                  const errors::Status& error,
                                                  Duration failing_for) {
  return Decide(attempt, response, error, failing_for);
}

// Without a measured time, the longest possible backoff waits before this attempt stand in for it.
RetryDecision OutageTolerancePolicy::Retry(Duration&, int attempt,
                                           const std::shared_ptr<http::Response>& response,
                                           const errors::Status& error) {
  return Decide(attempt, response, error, LongestWaitsBefore(attempt));
}

// Makes no check that the failure is transient, so a true result speaks only for the time left.
// The wait is clipped so that it does not run past the tolerance.
RetryDecision OutageTolerancePolicy::ShouldRetry(int attempt) {
  const Duration failing_for = LongestWaitsBefore(attempt);
  if (failing_for >= tolerance_) return {false, Duration{0}};
  return {true, std::min(JitteredBackoff(attempt), tolerance_ - failing_for)};
}

}  // namespace apiclient
