// The least a client can do for the waiter's job: one thread, one curl multi
// handle driven by curl_multi_socket_action on epoll, a fixed pool of easy
// handles whose connections are kept, a timer heap for the poll intervals,
// ready polls queued in the program (never more than the pool's size inside
// curl) and a substring check of each answer for the final state.
//
// It sends the waiter's requests: GET <base>/api/test-manager/tests?id=<id>
// with the same four headers. Linux only (epoll), like the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct FloorConfig {
  std::string base_url;  // http://127.0.0.1:PORT or https://...
  std::string token;     // sent as Authorization: Bearer and Api-Token
  std::vector<std::string> ids;
  std::chrono::milliseconds poll_interval{1000};  // after each answer that is not final
  int handles = 128;                              // easy handles, and so connections at most
  std::string ca_file;                            // when not empty: the only CA trusted
  bool reuse_connections = true;                  // false: a new connection for every poll
  // Over TLS: a transfer waits to share a connection by HTTP/2 rather than
  // open another (CURLOPT_PIPEWAIT), as the waiter's transport does.
  bool pipewait = false;
  std::chrono::milliseconds time_limit{120000};  // the run gives up after this
};

struct FloorResult {
  std::int64_t polls = 0;        // answers received (any status)
  std::int64_t completed = 0;    // tests whose answer held the final state
  std::int64_t errors = 0;       // transfers that failed or answered other than 200
  std::int64_t connections = 0;  // new connections libcurl opened
  std::int64_t http2 = 0;        // answers that came over HTTP/2
  bool timed_out = false;
  std::string first_error;  // empty when there was none
};

// Polls every id until its answer holds "name":"completed"; an error ends
// that id's polling. Returns when every id has ended or at the time limit.
FloorResult RunFloorLoop(const FloorConfig& config);

}  // namespace bench
