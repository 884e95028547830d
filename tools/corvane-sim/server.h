// The simulator's HTTP server on 127.0.0.1.
//
// One poll() event loop per thread of a pool (one thread per core), HTTP/1.1
// keep-alive, a connection limit sized by the open-file limit. Delayed answers
// suspend their connection and are resumed by a timer thread, so a delay never
// blocks a pool thread. With TLS credentials it speaks HTTPS (HTTP/1.1 only).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "goutils/errors/errors.h"
#include "tools/corvane-sim/scenario.h"
#include "tools/corvane-sim/tls_certificates.h"

namespace corvane_sim {

struct ServerConfig {
  ScenarioSet scenarios;
  std::uint16_t port = 0;             // 0: an ephemeral port
  bool quiet = false;                 // no request lines on standard error
  unsigned threads = 0;               // 0: one per core
  std::optional<TlsCredentials> tls;  // set: HTTPS with this certificate and key
};

class Server {
 public:
  // Binds 127.0.0.1 and starts serving.
  static goutils::errors::Result<std::unique_ptr<Server>> Start(ServerConfig config);

  ~Server();  // Shutdown() when not done yet
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // The number of connections the server accepts at once.
  unsigned ConnectionLimit() const;
  // Whether polls must carry an access token.
  bool HasToken() const;

  // Stops accepting, answers delayed requests at once, waits up to `drain` for
  // requests in flight, then closes every connection. Idempotent. Not to be
  // called from a server thread.
  void Shutdown(std::chrono::milliseconds drain = std::chrono::seconds(3));

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_sim
