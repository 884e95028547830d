#include "tools/hostile-server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "goutils/text/text.h"
#include "tools/hostile-server/compressed_stream.h"

namespace hostile {

namespace {

// A request head larger than this closes the connection unanswered.
constexpr std::size_t kMaxHead = 16 << 20;
constexpr std::size_t kPiece = 64 * 1024;

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return goutils::text::EqualFoldASCII(h.first, name); });
}

// Leaves out the empty line that ends a head, so callers can add headers or leave the head
// unfinished on purpose.
std::string StatusAndHeaders(const Behaviour& b) {
  std::string out = "HTTP/1.1 " + std::to_string(b.status) + " " + b.reason + "\r\n";
  for (const auto& [name, value] : b.headers) out += name + ": " + value + "\r\n";
  return out;
}

std::string Chunk(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out += data;
  out += "\r\n";
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: '+' is a blank, %XX a byte; a
// malformed escape stays as it is.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      // For %2F this is 2 * 16 + 15 = 47, a slash. The step of two skips the digits and the loop's
      // own increment skips the percent sign. A plus sign decoded from %2B is not turned into a
      // blank.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a request head (without its final empty line).
Request ParseHead(std::string_view head) {
  Request r;
  std::size_t eol = head.find("\r\n");
  r.line = std::string(head.substr(0, eol));
  const std::size_t sp1 = r.line.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : r.line.find(' ', sp1 + 1);
  r.method = r.line.substr(0, sp1);
  if (sp1 != std::string::npos)
    r.target = r.line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view query = std::string_view(r.target).substr(q + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      if (FormDecode(pair.substr(0, eq)) == "id" && !r.id) {
        r.id = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(Trim(line.substr(colon + 1))));
  }
  return r;
}

}  // namespace

// Returns repeated headers as separate values in arrival order; empty when there is none.
std::vector<std::string> Request::Header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (goutils::text::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

// A connection's non-blocking socket. Every wait also watches the server's
// wake descriptor, so each operation returns at once when the server stops.
class Server::Conn {
 public:
  // Borrows both descriptors: Serve closes the socket, and the Server closes the wake pipe after
  // its workers have ended.
  Conn(int fd, int wake) : fd_(fd), wake_(wake) {}

  // Sends all of `data`; false when the peer went away or the server stops.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the whole process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // The kernel may take only part of the data; the rest goes out in the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Sends `count` bytes of `fill` in pieces, each chunked when asked.
  bool SendFill(char fill, std::uint64_t count, bool chunked) {
    const std::string piece(kPiece, fill);
    // The full chunk is formatted once and reused. For a count of 100000, the first round sends
    // 65536 bytes and the second formats a chunk of 34464.
    const std::string chunk = Chunk(piece);
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece));
      const bool ok = chunked
                          ? Send(n == kPiece ? chunk : Chunk(std::string_view(piece).substr(0, n)))
                          : Send(std::string_view(piece).substr(0, n));
      if (!ok) return false;
      count -= n;
    }
    return true;
  }

  // Sends one byte every `interval` until the peer goes away or the server stops.
  void Trickle(char byte, std::chrono::milliseconds interval) {
    // Pausing first means that the first byte follows one interval after whatever was sent before.
    while (Pause(interval) && Send(std::string_view(&byte, 1))) {
    }
  }

  // Waits `d`; false when the server stops.
  bool Pause(std::chrono::milliseconds d) {
    pollfd p{wake_, POLLIN, 0};
    // A fixed deadline on the steady clock lets an interrupted poll resume with only the time that
    // is left.
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      // Only the wake descriptor is polled here, so any readiness means a stop.
      if (rc > 0) return false;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  // Appends what arrives to `buf`; false on the peer's close, an error or a stop.
  bool Receive(std::string& buf) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!Wait(POLLIN)) return false;
    }
  }

  // Keeps the connection open, discarding anything that arrives, until the
  // peer closes it or the server stops.
  void Hold() {
    // Cleared after every read, so a client that keeps sending cannot make it grow without bound.
    std::string discard;
    while (Receive(discard)) discard.clear();
  }

 private:
  // Waits until `events` are ready on the socket (or it failed); false on a stop.
  bool Wait(short events) {
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // A stop wins even when the socket is ready too. A socket error also ends the wait with
      // true, and the caller's next send or recv then reports it.
      return rc > 0 && p[1].revents == 0;
    }
  }

  int fd_;
  int wake_;
};

Server::Server() : otherwise_(Behaviour::Answer(404, "Not Found", {}, "")) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("hostile server: pipe failed");
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("hostile server: socket failed");
  // The port stays zero, so the kernel picks a free one; getsockname reads it back into the same
  // structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    throw std::runtime_error("hostile server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() {
  // Must come before the joins: the acceptor, and workers waiting on a socket, poll without a
  // timeout and would otherwise keep the join waiting.
  const char byte = 1;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  // No worker is added after the acceptor ended.
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

std::string Server::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Server::LocalhostUrl() const { return "http://localhost:" + std::to_string(port_); }

// Replaces an earlier rule for the same id. A request that has already been given its behaviour
// keeps its own copy.
void Server::ForId(const std::string& id, Behaviour b) {
  std::lock_guard lock(mu_);
  by_id_.insert_or_assign(id, std::move(b));
}

void Server::ForPath(const std::string& path, Behaviour b) {
  std::lock_guard lock(mu_);
  by_path_.insert_or_assign(path, std::move(b));
}

void Server::Otherwise(Behaviour b) {
  std::lock_guard lock(mu_);
  otherwise_ = std::move(b);
}

// Returns a snapshot, so the caller can read it while workers go on recording.
std::vector<Connection> Server::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts all requests recorded since the server started, not since this call, and returns at once
// if there are already `n`. On a timeout it returns false.
bool Server::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return seen_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void Server::AcceptLoop() {
  pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  int number = 0;
  for (;;) {
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The client may have gone between poll and accept; the listening socket is non-blocking, so
    // this does not hang.
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Added before the worker starts, because Record finds the entry by number: connection 1 is at
    // index 0.
    connections_.push_back(Connection{++number, {}});
    workers_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

// A rule for the id comes before one for the path, then the fallback; an id without a rule falls
// through to the path. Returning a copy lets the lock go before the answer is sent.
Behaviour Server::Choose(const Request& r) const {
  std::lock_guard lock(mu_);
  if (r.id) {
    if (auto it = by_id_.find(*r.id); it != by_id_.end()) return it->second;
  }
  if (auto it = by_path_.find(r.path); it != by_path_.end()) return it->second;
  return otherwise_;
}

void Server::Record(int number, Request r) {
  std::lock_guard lock(mu_);
  // The connection's list takes a copy first, because the next line moves the request away.
  connections_[static_cast<std::size_t>(number - 1)].requests.push_back(r);
  requests_.push_back(std::move(r));
  seen_.notify_all();
}

void Server::Serve(int fd, int number) {
  Conn conn(fd, wake_read_);
  // Lives as long as the connection: bytes that arrive beyond one request are kept as the start of
  // the next.
  std::string buf;
  for (bool again = true; again;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !conn.Receive(buf)) {
        ::close(fd);
        return;
      }
    }
    Request req = ParseHead(std::string_view(buf).substr(0, end));
    // Only after ParseHead, which reads through a view of this buffer; the Request holds its own
    // strings.
    buf.erase(0, end + 4);
    // A body of declared length is read and dropped; any other framing of a
    // request body is not read, so the connection ends after the answer.
    again = !HasHeader(req.headers, "Transfer-Encoding") &&
            !std::ranges::any_of(req.Header("Connection"), [](const std::string& v) {
              return goutils::text::EqualFoldASCII(v, "close");
            });
    for (const auto& v : req.Header("Content-Length")) {
      // Text that does not start with a number gives 0, so nothing is dropped.
      const std::size_t length = std::strtoull(v.c_str(), nullptr, 10);
      while (buf.size() < length) {
        if (!conn.Receive(buf)) {
          ::close(fd);
          return;
        }
      }
      buf.erase(0, length);
    }
    // Chosen before Record, which takes the request over. Recording comes before any answer, so
    // WaitForRequests also sees requests that are never answered.
    const Behaviour b = Choose(req);
    Record(number, std::move(req));

    const std::string head = StatusAndHeaders(b);
    switch (b.kind) {
      case Kind::kAnswer: {
        std::string out = head;
        if (!HasHeader(b.headers, "Content-Length") && !HasHeader(b.headers, "Transfer-Encoding")) {
          out += "Content-Length: " + std::to_string(b.body.size()) + "\r\n";
        }
        out += "\r\n" + b.body;
        again = again && conn.Send(out) && !std::ranges::any_of(b.headers, [](const auto& h) {
                  return goutils::text::EqualFoldASCII(h.first, "Connection") &&
                         goutils::text::EqualFoldASCII(h.second, "close");
                });
        break;
      }
      case Kind::kNeverAnswer:
        conn.Hold();
        again = false;
        break;
      case Kind::kStallInHeaders:
        // The partial line has no line end, so the client's header parser keeps waiting.
        if (conn.Send(head + "X-Stalled: par")) conn.Hold();
        again = false;
        break;
      case Kind::kStallInBody:
        // Promises 1024 bytes more than it sends: a body of 10 bytes declares 1034.
        if (conn.Send(head + "Content-Length: " + std::to_string(b.body.size() + 1024) +
                      "\r\n\r\n" + b.body)) {
          conn.Hold();
        }
        again = false;
        break;
      case Kind::kTrickleHeaders:
        if (conn.Send(head + "X-Trickle: ")) conn.Trickle(b.fill, b.interval);
        again = false;
        break;
      case Kind::kTrickleBody:
        // With no length given, only the close marks the end of the body, so each trickled byte
        // still belongs to it.
        if (conn.Send(head + "Connection: close\r\n\r\n" + b.body))
          conn.Trickle(b.fill, b.interval);
        again = false;
        break;
      case Kind::kEndlessBody:
        if (conn.Send(head + "Connection: close\r\n\r\n" + b.body))
          conn.SendFill(b.fill, b.size, false);
        again = false;
        break;
      case Kind::kEndlessChunked:
        // An empty body is left out, because its chunk would have size zero and end the stream
        // before the fill.
        if (conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n" +
                      (b.body.empty() ? "" : Chunk(b.body)))) {
          conn.SendFill(b.fill, b.size, true);
        }
        again = false;
        break;
      case Kind::kDeclaredHuge: {
        // Cutting the body to the declared size keeps the subtraction below from wrapping. With
        // size 3, "abcde" sends "abc" and no fill; with size 10 it sends all five bytes and five
        // of fill.
        const std::string_view prefix = std::string_view(b.body).substr(0, b.size);
        again = again &&
                conn.Send(head + "Content-Length: " + std::to_string(b.size) + "\r\n\r\n" +
                          std::string(prefix)) &&
                conn.SendFill(b.fill, b.size - prefix.size(), false);
        break;
      }
      case Kind::kGzipBomb:
      case Kind::kZstdBomb: {
        const bool gzip = b.kind == Kind::kGzipBomb;
        CompressedStream stream(gzip ? Coding::kGzip : Coding::kZstd, b.body, b.fill, b.size);
        // The length is that of the compressed stream, known before its first piece is sent.
        bool ok = conn.Send(head + "Content-Encoding: " + (gzip ? "gzip" : "zstd") +
                            "\r\nContent-Length: " + std::to_string(stream.Size()) + "\r\n\r\n");
        // A piece is valid only until the next call of Next, so it is sent completely before the
        // loop advances.
        for (std::string_view piece = stream.Next(); ok && !piece.empty(); piece = stream.Next()) {
          ok = conn.Send(piece);
        }
        again = again && ok;
        break;
      }
    }
  }
  ::close(fd);
}

}  // namespace hostile
