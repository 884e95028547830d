// An HTTP/1.1 server on 127.0.0.1 that misbehaves on purpose, for tests of
// clients: each request is answered by the behaviour chosen for its `id`
// query parameter or its path, and every request head it read is recorded
// per connection. Plain POSIX sockets, one thread per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/hostile-server/behaviour.h"

namespace hostile {

// One request head as the server read it.
struct Request {
  std::string line;  // the request line, without its line end
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::optional<std::string> id;  // the decoded `id` query parameter
  Headers headers;                // names as sent, values without surrounding blanks

  // Every value of a header, the name compared without regard to case.
  std::vector<std::string> Header(std::string_view name) const;
  bool Has(std::string_view name) const { return !Header(name).empty(); }
};

// One accepted connection and the requests read on it, in order.
struct Connection {
  int number = 0;  // 1 for the first connection accepted
  std::vector<Request> requests;
};

// Listens on an ephemeral port of 127.0.0.1 from construction until
// destruction. The destructor ends every connection at once, also those
// stuck in the middle of an answer, and never blocks on a client.
// All members may be called from any thread.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  // The same origin's port under another host name: "http://localhost:<port>"
  std::string LocalhostUrl() const;

  // The behaviour for requests whose `id` parameter is `id`; wins over a path's.
  void ForId(const std::string& id, Behaviour b);
  // The behaviour for requests to `path` (compared without the query).
  void ForPath(const std::string& path, Behaviour b);
  // The behaviour for every other request; a 404 with an empty body at first.
  void Otherwise(Behaviour b);

  std::vector<Connection> Connections() const;
  // Every request read so far, in the order they were read.
  std::vector<Request> Requests() const;
  // Waits until at least `n` requests were read; false after `timeout`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  class Conn;
  void AcceptLoop();
  void Serve(int fd, int number);
  Behaviour Choose(const Request& r) const;
  void Record(int number, Request r);

  int listen_fd_ = -1;
  int port_ = 0;
  // Readable once the server stops: every wait polls it beside its socket.
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  std::map<std::string, Behaviour> by_id_;
  std::map<std::string, Behaviour> by_path_;
  Behaviour otherwise_;
  std::vector<Connection> connections_;
  std::vector<Request> requests_;  // every request, in the order read
  std::vector<std::thread> workers_;
};

}  // namespace hostile
