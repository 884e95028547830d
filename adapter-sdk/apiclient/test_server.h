// Servers on 127.0.0.1 for the client's tests: an HTTP(S) server with
// handlers, a raw socket server with scripted answers, and a test-time
// certificate authority.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace apiclient::testing {

// What a server saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int remote_port = 0;

  // All values of a header (name compared without regard to case), in order.
  std::vector<std::string> Header(const std::string& name) const;
  // Names as sent on the wire for a header (compared without regard to case).
  std::vector<std::string> HeaderNames(const std::string& name) const;
};

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, serving on
// its own thread until destroyed. Handlers are installed before Start.
class TestServer {
 public:
  TestServer();  // plain HTTP
  TestServer(const std::string& cert_file, const std::string& key_file);  // HTTPS
  ~TestServer();

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Serves `method` on `pattern`; every request is recorded before `handler` runs.
  void Handle(const std::string& method, const std::string& pattern, Handler handler);
  httplib::Server& server() { return *server_; }
  void Start();
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  std::vector<SeenRequest> Requests() const;
  std::size_t RequestCount() const;
  // Distinct client ports seen: the number of connections used.
  std::size_t ConnectionCount() const;

 private:
  void Record(const httplib::Request& req);
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
};

// A raw TCP server on 127.0.0.1: for every request head it reads, it writes
// what `answer` returns for the head; `close_after` closes the connection
// after the answer.
class RawServer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  explicit RawServer(Answer answer, bool close_after = true);
  ~RawServer();
  std::string BaseURL() const;
  int Accepted() const { return accepted_.load(); }
  // The request heads read so far, as sent.
  std::vector<std::string> Heads();

 private:
  void Serve(int fd);
  Answer answer_;
  bool close_after_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> heads_;
};

// A certificate authority and a server certificate for 127.0.0.1 only
// (not for localhost), made with the openssl command line in a temporary folder.
struct TestCA {
  std::string dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  static std::unique_ptr<TestCA> Make();
  TestCA() = default;
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  ~TestCA();
};

// Sets an environment variable for a scope (the old value comes back).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Polls `count` every 10 ms until it is above zero and has not changed for
// `still` polls, or 10 s have passed; returns the last count. For waiting
// until every request the transport admits has reached a server.
std::size_t SettledCount(const std::function<std::size_t()>& count, int still = 30);

}  // namespace apiclient::testing
