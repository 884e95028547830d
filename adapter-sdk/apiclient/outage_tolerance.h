// A retry policy that carries requests through a transient outage of their
// service: an attempt that failed for a cause that may pass is tried again,
// with exponential back-off and jitter, for up to a time budget per request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/retry_policy.h"
#include "goutils/errors/errors.h"

namespace apiclient {

// Tries a failed request again while its failure is transient and the
// request has been failing for less than the tolerance.
//
// Transient: an error of kind kUnreachable (refused or reset connection,
// time-out, a name that does not resolve for now, a connection closed before
// the answer), or, without an error, an answer with status 429, 502, 503 or
// 504. Everything else (another status, another kind of error: TLS, limits,
// decoding, a stop) ends the request at once.
//
// The wait before the next attempt: about 1 s after the first attempt,
// doubling after each, at most 30 s; each wait is drawn from the last quarter
// below its step, (3/4 step, step], so that clients that failed together do
// not come back together. Never sooner than the Retry-After of the answer
// (delta-seconds or an HTTP date), and never beyond what is left of the
// tolerance, so the last attempt falls at its end. A Retry-After beyond what
// is left means: give up now. A request that gives up ends with the error or
// answer of its last attempt, as without the policy.
//
// Thread safety: immutable after construction; the jitter comes from a
// random engine of each calling thread. One policy serves every request of
// a client on every thread: what is particular to a request (its attempt,
// how long it has been failing) comes with each call.
class OutageTolerancePolicy : public RetryStrategy {
 public:
  static constexpr Duration kFirstBackoff = std::chrono::seconds(1);
  static constexpr Duration kLongestBackoff = std::chrono::seconds(30);

  // `tolerance`: how long a request may keep failing, counted from the end
  // of its first attempt; not above zero never retries.
  explicit OutageTolerancePolicy(Duration tolerance);

  Duration Tolerance() const { return tolerance_; }

  // The pipeline's call: decides on the attempt's outcome, `failing_for`
  // being how long the request has been failing.
  RetryDecision RetryFailing(Duration& delay, int attempt,
                             const std::shared_ptr<http::Response>& response,
                             const goutils::errors::Status& error, Duration failing_for) override;
  // The same for a caller that cannot say how long the request has been
  // failing: it is taken to be the sum of the longest waits of the attempts
  // before (the attempts' own time left out).
  RetryDecision Retry(Duration& delay, int attempt, const std::shared_ptr<http::Response>& response,
                      const goutils::errors::Status& error) override;
  // Whether attempt number `attempt` would be followed by another after a
  // transient failure, and after which wait (no Retry-After known).
  RetryDecision ShouldRetry(int attempt) override;

  // Whether the outcome of an attempt is a transient failure (see above).
  static bool IsTransient(const std::shared_ptr<http::Response>& response,
                          const goutils::errors::Status& error);
  // The step of the back-off after attempt `attempt` (0 for the first):
  // 1 s, 2 s, 4 s, ... at most 30 s; a wait is drawn from (3/4 step, step].
  static Duration BackoffStep(int attempt);
  // The wait the server asks for in the Retry-After header of `response`,
  // as of `now`: delta-seconds, or an HTTP date (IMF-fixdate, RFC 850 or
  // asctime form; a date in the past asks for no wait). nullopt when there
  // is none or it cannot be read. Values beyond 100 years read as 100 years.
  static std::optional<Duration> RetryAfter(const http::Response& response,
                                            std::chrono::system_clock::time_point now);

 private:
  // The wait after attempt `attempt` with jitter, before Retry-After and the budget.
  static Duration JitteredBackoff(int attempt);
  RetryDecision Decide(int attempt, const std::shared_ptr<http::Response>& response,
                       const goutils::errors::Status& error, Duration failing_for) const;

  const Duration tolerance_;
};

}  // namespace apiclient
