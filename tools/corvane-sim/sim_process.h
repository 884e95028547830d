// Test support: runs the built corvane-sim binary as a child process and talks
// to it over a tiny blocking HTTP/1.1 client.
//
// A SimProcess owns its child and a temporary folder (scenario file, token
// file, the child's standard error); the destructor stops the child with
// SIGTERM (SIGKILL after 10 s), reaps it and removes the folder. Copies are
// deleted. One SimProcess may be used from several threads for requests; Stop
// and destruction must not race with other calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goutils/errors/errors.h"

namespace corvane_sim {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;   // as received, in order
  std::string body;  // after Content-Length or chunked framing is removed

  // The first header named `name` (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Sends one request over a fresh connection to 127.0.0.1:`port` (with
// "Connection: close", and Content-Length when `body` is not empty) and reads
// the whole answer. Time-out 10 s.
goutils::errors::Result<HttpReply> HttpRequest(std::uint16_t port, std::string_view method,
                                               std::string_view target, const Headers& headers = {},
                                               std::string_view body = {});

// GETs `url` with libcurl on a fresh connection, trusting only the CA
// certificate in `ca_file` (the system's trust store when empty), peer and
// host verified. Time-out 10 s. A failed handshake or verification is an error.
goutils::errors::Result<HttpReply> CurlGet(const std::string& url, const Headers& headers,
                                           const std::string& ca_file);

// Reads one HTTP/1.1 answer from the connected socket `fd`, honouring
// Content-Length, chunked framing, or the end of the stream.
goutils::errors::Result<HttpReply> ReadHttpReply(int fd);

// Parses one answer at the start of `buf`. `complete` is false when more bytes
// are needed; `at_eof` says that no more will come (a body without framing
// then ends there). A malformed answer is an error.
struct ParsedReply {
  bool complete = false;
  HttpReply reply;
  std::size_t consumed = 0;
};
goutils::errors::Result<ParsedReply> ParseHttpReply(std::string_view buf, bool at_eof);

struct SimStats {
  std::int64_t requests = 0;
  std::int64_t connections_accepted = 0;
  std::int64_t connections_open = 0;
  std::int64_t connections_max_open = 0;
  std::map<int, std::int64_t> statuses;
  std::map<std::string, std::int64_t> requests_by_id;
};

struct SimOptions {
  std::string scenarios;   // scenario file text; empty: the built-in scenarios
  std::string token_file;  // when not empty: written to a file passed with --token-file
  bool quiet = true;       // --quiet
  std::vector<std::string> extra_args;
  bool https = false;  // --tls-dir in the child's folder: HTTPS with a CA made for the run
  std::chrono::milliseconds start_timeout{15000};
};

// The result of running the simulator to its end.
struct ExitResult {
  int exit_code = -1;  // -1 when it ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class SimProcess {
 public:
  // Starts the simulator and waits for its "listening on" line.
  static goutils::errors::Result<std::unique_ptr<SimProcess>> Start(const SimOptions& opts = {});

  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string BaseUrl() const {
    return (ca_file_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
  }
  // In HTTPS mode the CA certificate to trust; empty otherwise.
  const std::string& CaFile() const { return ca_file_; }
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }

  // GET `target` (path and query) on the simulator, over TLS in HTTPS mode.
  goutils::errors::Result<HttpReply> Get(std::string_view target,
                                         const Headers& headers = {}) const;
  // GET /api/test-manager/tests?id=ID with both token headers (when token is not empty).
  goutils::errors::Result<HttpReply> Poll(std::string_view id, std::string_view token = "") const;

  goutils::errors::Result<SimStats> Stats() const;
  // Arrival times (ms since the simulator started) of every poll of `id`.
  goutils::errors::Result<std::vector<std::int64_t>> RequestTimes(std::string_view id) const;

  // What the child wrote to standard error so far.
  std::string Stderr() const;

  // Sends `signal`, waits up to `timeout` for the child and returns how it ended.
  // After that the destructor has nothing left to stop.
  goutils::errors::Result<ExitResult> Stop(
      int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  SimProcess() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
  std::string ca_file_;
  std::string stdout_seen_;
};

// Runs the simulator with `args` until it exits (killing it after `timeout`).
goutils::errors::Result<ExitResult> RunSim(
    const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The path of the built corvane-sim binary.
std::string SimBinaryPath();

// Percent-encodes `s` for a query string value.
std::string QueryEscape(std::string_view s);

}  // namespace corvane_sim
