// Retry policies: after each attempt a policy decides whether the request is
// sent again and after which delay.
#pragma once

#include <chrono>
#include <memory>

#include "adapter-sdk/apiclient/http.h"
#include "goutils/errors/errors.h"

namespace apiclient {

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

struct RetryDecision {
  bool retry = false;
  Duration delay{0};
};

// A policy shared by threads must allow concurrent calls. Retry runs on the
// transport's event loop that runs the request (a synchronous DoReq waits
// for that loop), between its transfers: it must return soon and never
// block; the delay it asks for is waited on the loop, cut short by a stop.
class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // Given the pipeline's delay cell, the attempt number (0 for the first
  // attempt) and that attempt's response and error (either may be absent).
  virtual RetryDecision Retry(Duration& delay, int attempt, const std::shared_ptr<http::Response>& response,
                              const goutils::errors::Status& error) = 0;
  // Given an attempt number. Not called by the pipeline.
  virtual RetryDecision ShouldRetry(int attempt) = 0;
  // What the pipeline calls after each attempt: Retry, told in addition how
  // long this request has been failing, `failing_for`: the time on the
  // executor's clock since its first attempt ended (zero after the first
  // attempt; any attempt that is retried failed). The pipeline keeps that
  // time per call, so a policy with a time budget keeps no per-request state
  // of its own. This default ignores it and calls Retry.
  virtual RetryDecision RetryFailing(Duration& delay, int attempt,
                                     const std::shared_ptr<http::Response>& response,
                                     const goutils::errors::Status& error, Duration failing_for) {
    (void)failing_for;
    return Retry(delay, attempt, response, error);
  }
};

// Never sends a request again. Holds no state.
class NeverRetryPolicy : public RetryStrategy {
 public:
  RetryDecision Retry(Duration& delay, int attempt, const std::shared_ptr<http::Response>& response,
                      const goutils::errors::Status& error) override;
  RetryDecision ShouldRetry(int attempt) override;
};

}  // namespace apiclient
