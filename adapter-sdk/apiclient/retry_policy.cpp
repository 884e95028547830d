/*
 * Refuses every retry: both methods answer false with a zero delay and leave the caller's delay
 * cell untouched.
 */
#include "adapter-sdk/apiclient/retry_policy.h"

namespace apiclient {

RetryDecision NeverRetryPolicy::Retry(Duration&, int, const std::shared_ptr<http::Response>&,
                                      const goutils::errors::Status&) {
  return RetryDecision{false, Duration{0}};
}

RetryDecision NeverRetryPolicy::ShouldRetry(int) { return RetryDecision{false, Duration{0}}; }

}  // namespace apiclient
