/*
 * Answers a client's requests on loopback and keeps what arrived for a test to check. TestServer
 * wraps the handlers given to Handle so that a copy of the request joins a list under a mutex,
 * which the query methods read. RawServer works on plain sockets: one thread accepts, and a worker
 * per connection cuts the bytes into heads and writes back scripted answers. TestCA makes the
 * files the HTTPS constructor takes, ScopedEnv swaps an environment variable, and SettledCount
 * waits for a counter such as RequestCount to come to rest.
 */
#include "adapter-sdk/apiclient/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "goutils/text/text.h"

namespace apiclient::testing {

std::vector<std::string> SeenRequest::Header(const std::string& name) const {
  std::vector<std::string> out;
  // The map orders names by their bytes, so "X-Id" and "x-id" sit apart; only a full walk finds
  // both.
  for (const auto& [k, v] : headers) {
    if (goutils::text::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

std::vector<std::string> SeenRequest::HeaderNames(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (goutils::text::EqualFoldASCII(k, name)) out.push_back(k);
  }
  return out;
}

// A short keep-alive: the server's workers wait that long for an idle
// pooled connection before the server can stop.
TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) { server_->set_keep_alive_timeout(1); }

// SSLServer derives from Server, so the other methods treat both kinds alike; tls_ only changes
// the scheme in BaseURL.
TestServer::TestServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
  server_->set_keep_alive_timeout(1);
}

// The thread is joined before the mutex and the list go away, since handlers use both. It is not
// joinable if Start never ran.
TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::Handle(const std::string& method, const std::string& pattern, Handler handler) {
  // A handler installed directly through server() bypasses this wrapper, so its requests are
  // missing from Requests and the counts.
  auto recorded = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    handler(req, res);
  };
  if (method == "GET") {
    server_->Get(pattern, recorded);
  } else if (method == "POST") {
    server_->Post(pattern, recorded);
  } else if (method == "PUT") {
    server_->Put(pattern, recorded);
  } else if (method == "PATCH") {
    server_->Patch(pattern, recorded);
  } else if (method == "DELETE") {
    server_->Delete(pattern, recorded);
  } else {
    throw std::runtime_error("test server: unsupported method " + method);
  }
}

void TestServer::Start() {
  // Binding comes before the thread starts, so port_ is settled by the time BaseURL can be asked
  // for; the wait at the end holds the caller until the server runs.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string TestServer::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::Record(const httplib::Request& req) {
  SeenRequest seen;
  seen.method = req.method;
  seen.path = req.path;
  seen.target = req.target;
  for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
  seen.body = req.body;
  seen.remote_port = req.remote_port;
  // Handlers run on the server's worker threads. The copy is built first, so the lock covers only
  // the append.
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(seen));
}

std::vector<SeenRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t TestServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  // Requests from ports 50001, 50001 and 50002 give 2. A connection that carried no recorded
  // request is not counted.
  std::set<int> ports;
  for (const auto& r : requests_) ports.insert(r.remote_port);
  return ports.size();
}

RawServer::RawServer(Answer answer, bool close_after) : answer_(std::move(answer)), close_after_(close_after) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("raw server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname reads the choice back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1024) != 0) {
    throw std::runtime_error("raw server: bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the port is known and all members the loop uses are constructed.
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stop_.load()) return;
        continue;
      }
      accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

RawServer::~RawServer() {
  // Set before the shutdown, so that the accept loop, woken with an error, sees it and returns
  // instead of trying again.
  stop_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  thread_.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& w : workers_) w.join();
  // Closed only after the workers have ended, so none of them can touch a descriptor number that
  // has been given out again.
  for (int fd : fds_) ::close(fd);
}

std::vector<std::string> RawServer::Heads() {
  std::lock_guard lock(mu_);
  return heads_;
}

std::string RawServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Handles one connection, head by head. With "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /b" in the
// buffer, end is 23, the head takes 27 bytes and "GET /b" stays for the next round. Content-Length
// is not looked at, so body bytes would count as the start of the next head.
void RawServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  while (true) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      // Called without the lock, so a slow answer does not hold up other connections; workers may
      // call it at the same time.
      const std::string out = answer_(head);
      std::size_t sent = 0;
      while (sent < out.size()) {
        // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      // Only a shutdown here: the descriptor stays in fds_ and the destructor closes it.
      if (close_after_) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      continue;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::unique_ptr<TestCA> TestCA::Make() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/apiclient-ca-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("test CA: mkdtemp");
  auto ca = std::make_unique<TestCA>();
  // Set before anything else can fail, so that a later throw removes the folder through the
  // destructor.
  ca->dir = dir;
  ca->ca_file = ca->dir + "/ca.pem";
  ca->cert_file = ca->dir + "/server.pem";
  ca->key_file = ca->dir + "/server.key";
  const std::string d = ca->dir;
  // set -e makes the first failing command the script's exit status, which is checked below. The
  // address goes into subjectAltName, where clients look for an IP address.
  const std::string script =
      "set -e; cd '" + d + "';"
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=apiclient test CA'"
      " -keyout ca.key -out ca.pem 2>/dev/null;"
      "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null;"
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile ext.cnf -out server.pem 2>/dev/null";
  // The script runs from a file so that it needs no further quoting.
  const std::string script_file = d + "/make.sh";
  // If the file cannot be opened, sh finds no script and the check below throws.
  if (FILE* f = std::fopen(script_file.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  if (std::system(("sh " + script_file).c_str()) != 0) throw std::runtime_error("test CA: openssl failed");
  return ca;
}

TestCA::~TestCA() {
  if (!dir.empty()) {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer. had_ keeps a variable
  // that was set but empty apart from one that was unset.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::size_t SettledCount(const std::function<std::size_t()>& count, int still) {
  std::size_t last = 0;
  for (int i = 0, same = 0; i < 1000 && same < still; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = count();
    // With still = 2, the counts 0, 2, 2, 2 give same = 0, 0, 1, 2, and 2 is returned. Zeros never
    // add up, so a slow start is not taken for rest.
    same = now == last && now > 0 ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace apiclient::testing
