/*
 * Relays HTTP/1.1 requests to a backend port from a fixed set of threads, so that the number of
 * connections served at once is bounded. Start opens the stop pipe and the listening socket before
 * it launches the threads; a thread in Work accepts one connection and stays in Serve until that
 * connection ends. The polls in Work and Serve watch the stop pipe beside their socket, which is
 * how the destructor wakes waiting threads before it joins them. The counters in `stats_` and
 * `serving_` are shared and change under `mu_`.
 */
#include "tools/test-fronts/few_places_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "goutils/text/text.h"
#include "tools/corvane-sim/sim_process.h"

namespace test_fronts {

namespace errors = goutils::errors;

namespace {

// Checked before a further read, so an unfinished head can pass it by one chunk: at most 65536 +
// 16384 bytes are buffered.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Is(std::string_view a, std::string_view b) { return goutils::text::EqualFoldASCII(a, b); }

// Headers of one hop, which a forwarder neither passes on nor sends back.
bool HopHeader(std::string_view name) {
  // Content-Length is among them because Serve counts the reply's body itself; passing the
  // backend's on would send the header twice.
  for (std::string_view h :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "TE", "Trailer",
        "Transfer-Encoding", "Upgrade", "Host", "Content-Length", "Accept-Encoding"}) {
    if (Is(name, h)) return true;
  }
  return false;
}

// An unlisted status, such as 304, goes out as "304 Status"; clients act on the number, not on
// this text.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send may take part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

errors::Result<std::unique_ptr<FewPlacesServer>> FewPlacesServer::Start(std::uint16_t backend_port,
                                                                        const Options& options) {
  // An early return destroys `s`, and its destructor closes what was opened so far; descriptors
  // still at -1 are skipped.
  std::unique_ptr<FewPlacesServer> s(new FewPlacesServer);
  s->options_ = options;
  s->backend_port_ = backend_port;
  if (::pipe2(s->stop_pipe_, O_CLOEXEC) != 0) {
    return errors::Fail(errors::New(std::string("pipe: ") + std::strerror(errno)));
  }
  // Non-blocking because one connection can wake several polling workers: the losers get an error
  // from accept4 and poll again, where a blocking accept would hold them out of the stop pipe's
  // reach.
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd_ < 0) {
    return errors::Fail(errors::New(std::string("socket: ") + std::strerror(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(s->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, options.backlog) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errors::Fail(errors::New(std::string("listen on 127.0.0.1: ") + std::strerror(errno)));
  }
  s->port_ = ntohs(addr.sin_port);
  // Last, because the workers read the options, ports and descriptors without a lock.
  for (int i = 0; i < options.workers; ++i) s->workers_.emplace_back([p = s.get()] { p->Work(); });
  return s;
}

FewPlacesServer::~FewPlacesServer() {
  if (stop_pipe_[1] >= 0) {
    const char byte = 1;
    // The byte is never read: the pipe stays readable for every worker.
    while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // Joined before the descriptors close: workers poll them until they return, and a closed number
  // could be reused by another open.
  for (auto& t : workers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

FewPlacesServer::Stats FewPlacesServer::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void FewPlacesServer::Work() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so connections still queued at the stop are not served.
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // another worker took it
    {
      std::lock_guard lock(mu_);
      ++stats_.connections;
      ++serving_;
      // A worker lowers `serving_` before it accepts again, so with 8 workers this peak is at most
      // 8.
      stats_.most_served = std::max(stats_.most_served, serving_);
    }
    Serve(fd);
    ::close(fd);
    std::lock_guard lock(mu_);
    --serving_;
  }
}

void FewPlacesServer::Serve(int fd) {
  // Kept across requests: what follows one request's body is the start of the next, so pipelined
  // requests are answered in order.
  std::string buf;
  char chunk[16384];
  // Reads more into `buf`; false when the client closed, the server stops,
  // or the connection stayed idle for the time-out.
  const auto read_more = [&](bool idle) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      const int r = ::poll(p, 2, static_cast<int>(options_.idle_timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        // `idle` is true when nothing of a request has arrived. A client that stalls in the middle
        // of one is closed too, but not counted here.
        if (idle) {
          std::lock_guard lock(mu_);
          ++stats_.idle_closes;
        }
        return false;
      }
      if (r < 0 || p[1].revents != 0) return false;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !read_more(buf.empty())) return;
    }
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    std::string_view rest = head;
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, which gives the method "GET", a target of 6
    // - 3 - 1 = 2 characters, "/a", and the version from 7. No blank, or a single one, is answered
    // with 400.
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string method(line.substr(0, sp1));
    const std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const bool http10 = line.substr(sp2 + 1) == "HTTP/1.0";
    corvane_sim::Headers forward;
    // HTTP/1.0 closes after the answer unless a Connection header below says keep-alive; HTTP/1.1
    // stays open unless one says close.
    bool close = http10;
    std::size_t body_length = 0;
    while (!rest.empty()) {
      const std::size_t e = rest.find("\r\n");
      const std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      const std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = Trim(h.substr(0, colon)), value = Trim(h.substr(colon + 1));
      if (Is(name, "Connection")) {
        if (Is(value, "close")) close = true;
        if (Is(value, "keep-alive")) close = false;
      }
      if (Is(name, "Content-Length"))
        body_length = std::strtoul(std::string(value).c_str(), nullptr, 10);
      if (!HopHeader(name)) forward.emplace_back(std::string(name), std::string(value));
    }
    // The connection ends here, since an unread body would otherwise be taken for the next
    // request.
    if (body_length > kMaxBody) return;
    while (buf.size() < body_length) {
      if (!read_more(false)) return;
    }
    const std::string body = buf.substr(0, body_length);
    buf.erase(0, body_length);

    // The worker keeps its place while the backend answers.
    auto reply = corvane_sim::HttpRequest(backend_port_, method, target, forward, body);
    std::string answer;
    if (!reply) {
      const std::string text = "backend: " + reply.error().Text();
      answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + text;
    } else {
      answer = "HTTP/1.1 " + std::to_string(reply->status) + " " + Reason(reply->status) + "\r\n";
      for (const auto& [name, value] : reply->headers) {
        if (!HopHeader(name)) answer += name + ": " + value + "\r\n";
      }
      // Answers with these two statuses carry no body, so no length is stated.
      if (reply->status != 204 && reply->status != 304) {
        answer += "Content-Length: " + std::to_string(reply->body.size()) + "\r\n";
      }
      if (close) answer += "Connection: close\r\n";
      answer += "\r\n" + reply->body;
    }
    if (!SendAll(fd, answer)) return;
    {
      // Counted after the answer was sent, so a client can hold its answer a moment before
      // GetStats shows it.
      std::lock_guard lock(mu_);
      ++stats_.requests;
    }
    if (close) return;
  }
}

}  // namespace test_fronts
