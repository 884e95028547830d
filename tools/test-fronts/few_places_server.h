// A server with few places: a fixed pool of worker threads, each serving one
// keep-alive HTTP/1.1 connection at a time, as a server with few workers
// does. A connection beyond the pool waits in the kernel's listen queue (its
// TCP handshake done, its request unread) until a worker is free, which is
// when one of the served connections closes: the client's closing, or the
// worker's after `idle_timeout` without a request.
//
// Each request is forwarded to 127.0.0.1:`backend_port` (the simulator) on a
// fresh connection, with its method, target and headers (those of the hop
// and the encoding left out), and its answer sent back with a
// Content-Length.
//
// Listens on an ephemeral port of 127.0.0.1 from construction until
// destruction; the destructor ends every connection. All members may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/errors/errors.h"

namespace test_fronts {

class FewPlacesServer {
 public:
  struct Options {
    int workers = 8;
    std::chrono::milliseconds idle_timeout{5000};
    int backlog = 4096;  // the kernel caps it at net.core.somaxconn
  };
  static goutils::errors::Result<std::unique_ptr<FewPlacesServer>> Start(std::uint16_t backend_port,
                                                                         const Options& options);
  static goutils::errors::Result<std::unique_ptr<FewPlacesServer>> Start(
      std::uint16_t backend_port) {
    return Start(backend_port, Options{});
  }
  ~FewPlacesServer();
  FewPlacesServer(const FewPlacesServer&) = delete;
  FewPlacesServer& operator=(const FewPlacesServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Stats {
    std::int64_t connections = 0;  // accepted by a worker so far
    std::int64_t requests = 0;     // answered
    std::int64_t most_served = 0;  // the most connections served at one time
    std::int64_t idle_closes = 0;  // connections the server closed for idleness
  };
  Stats GetStats() const;

 private:
  FewPlacesServer() = default;
  void Work();
  void Serve(int fd);

  Options options_;
  std::uint16_t backend_port_ = 0;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  Stats stats_;
  std::int64_t serving_ = 0;
};

}  // namespace test_fronts
