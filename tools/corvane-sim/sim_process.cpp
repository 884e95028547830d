/*
 * Runs the simulator binary as a child process and talks HTTP to it, over a plain socket or
 * through libcurl for TLS. Start writes the input files into a temporary folder, spawns the child
 * with a pipe on its standard output and reads that pipe until the ready line gives the port;
 * requests need only that port and the CA path. Stop ends the child and collects its output, and
 * the destructor does the ending when Stop was not called. RunSim serves runs that end by
 * themselves and sends their output to files instead.
 */
#include "tools/corvane-sim/sim_process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "goutils/json/json.h"
#include "goutils/platform/platform.h"
#include "goutils/text/text.h"

// POSIX leaves the declaration of this variable to the program. Spawn hands it on, so the child
// gets this process's environment.
extern char** environ;

namespace corvane_sim {

namespace errors = goutils::errors;
namespace json = goutils::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds a whole transfer in CurlGet, each single socket call in HttpRequest, and Start's wait for
// a child that closed its output. HttpRequest cuts it to whole seconds, so a value below 1000
// would become 0 there, which means no time-out.
constexpr milliseconds kIoTimeout{10000};

// Reads errno, so it has to be called right after the failed call, before another one can
// overwrite the value.
errors::Error SysError(std::string_view what) {
  return errors::New(std::string(what) + ": " + std::strerror(errno));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Falls back to /tmp when TMPDIR is unset or empty. mkdtemp replaces the XXXXXX inside tmpl
// itself, so the returned string is the real path. The caller owns the folder and has to remove
// it.
errors::Result<std::string> MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-sim-XXXXXX";
  if (!mkdtemp(tmpl.data())) return errors::Fail(SysError("mkdtemp " + tmpl));
  return tmpl;
}

// The status holds a value on failure, not on success, so callers test it with `if (auto st =
// ...)` and pass on *st.
errors::Status WriteFile(const std::string& path, std::string_view data) {
  return goutils::platform::ReplaceFile(path, data);
}

// An unreadable file gives the same empty string as an empty one, so messages can quote the
// child's output without a second error path.
std::string ReadAll(const std::string& path) {
  auto text = goutils::platform::ReadFile(path);
  return text ? *text : std::string();
}

// Starts the simulator with stdin from /dev/null, stdout to `out_fd` and
// stderr to the file `err_path`.
errors::Result<pid_t> Spawn(const std::vector<std::string>& args, int out_fd,
                            const std::string& err_path) {
  // argv points into these strings, so this vector must be complete before the first data() is
  // taken. A later push_back could move the strings and leave the pointers dangling.
  std::vector<std::string> argv_s;
  argv_s.push_back(SimBinaryPath());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both callers open out_fd close-on-exec. The copy that dup2 makes on descriptor 1 lacks that
  // flag, so it is the one that survives the exec.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec. An empty mask and default actions let
  // the child react to SIGTERM and SIGINT whatever this process has set for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number and need not set errno, which is where SysError looks.
    errno = rc;
    return errors::Fail(SysError("start " + argv_s[0]));
  }
  return pid;
}

// Waits up to `timeout` for `pid`; true when it was reaped.
bool WaitFor(pid_t pid, milliseconds timeout, int& status) {
  // waitpid has no time-out, so this asks every 5 ms without blocking. The child is checked before
  // the deadline, so even a zero timeout tries once.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Sets one field and leaves the other at its default: a child ended by SIGKILL keeps exit_code -1
// and gets signal 9.
void FillExit(int status, ExitResult& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

// JSON numbers are held as double, which is exact for whole numbers up to 2^53. A value that is
// not a number gives -1.
std::int64_t AsInt(const json::Value& v) {
  const auto* d = std::get_if<double>(&v.v);
  return d ? static_cast<std::int64_t>(*d) : -1;
}

}  // namespace

std::string SimBinaryPath() { return CORVANE_SIM_PATH; }

// The loop variable must be unsigned: bytes from 0x80 up would otherwise be negative, out of range
// for isalnum and for the index into kHex. Example: '/' is 0x2F, so 2 and 15 select "%2F".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- HTTP ----

std::string HttpReply::Header(std::string_view name) const {
  // A header that is present but empty gives the same result as a missing one; HasHeader tells
  // them apart.
  for (const auto& [k, v] : headers) {
    if (goutils::text::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (goutils::text::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

// Keeps no state between calls: while `complete` is false the caller appends bytes and passes the
// whole buffer again. The end of the body is decided in this order: a status without body, chunked
// framing, Content-Length, end of the stream.
errors::Result<ParsedReply> ParseHttpReply(std::string_view buf, bool at_eof) {
  ParsedReply out;
  const std::size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (at_eof) return errors::Fail(errors::New("connection closed before the answer's headers"));
    return out;
  }
  // head stops before the blank line, so its last line has no "\r\n" behind it. eol is npos there,
  // which ends the header loop.
  std::string_view head = buf.substr(0, head_end);
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200" has 12 characters, the shortest line accepted; offset 9 is where its three
  // digits start.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return errors::Fail(errors::New("bad status line: " + std::string(status_line)));
  }
  out.reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return errors::Fail(errors::New("bad header line: " + std::string(line)));
    }
    out.reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                   Trim(line.substr(colon + 1)));
  }

  std::size_t pos = head_end + 4;
  const int st = out.reply.status;
  // These answers end at the blank line whatever their headers say. Waiting for a body would last
  // until the connection closes.
  if (st == 204 || st == 304 || (st >= 100 && st < 200)) {
    out.complete = true;
    out.consumed = pos;
    return out;
  }
  if (goutils::text::EqualFoldASCII(out.reply.Header("Transfer-Encoding"), "chunked")) {
    std::string body;
    // Example: in "3\r\nabc\r\nA;x=1\r\n0123456789\r\n0\r\n\r\n" the first size is 3, so "abc" is
    // appended and pos moves on by 8. "A;x=1" then gives 10, because strtoul stops at the
    // semicolon.
    for (;;) {
      const std::size_t le = buf.find("\r\n", pos);
      if (le == std::string_view::npos) break;
      const std::string size_line(buf.substr(pos, le - pos));
      char* size_end = nullptr;
      const std::size_t size = std::strtoul(size_line.c_str(), &size_end, 16);
      // strtoul alone would accept leading spaces, a sign or no digits at all, so the first
      // character is checked separately. After the digits only the end of the line or a chunk
      // extension may follow.
      if (size_line.empty() || !std::isxdigit(static_cast<unsigned char>(size_line[0])) ||
          (*size_end != '\0' && *size_end != ';')) {
        return errors::Fail(errors::New("bad chunk size line: " + size_line));
      }
      if (size == 0) {
        const std::size_t end = buf.find("\r\n", le + 2);
        if (end == std::string_view::npos) break;
        out.reply.body = std::move(body);
        out.complete = true;
        out.consumed = end + 2;
        return out;
      }
      // A chunk counts only once its closing "\r\n" is in the buffer too. The next call starts
      // over with an empty body, so nothing is appended twice.
      if (buf.size() < le + 2 + size + 2) break;
      body.append(buf.substr(le + 2, size));
      pos = le + 2 + size + 2;
    }
    if (at_eof) return errors::Fail(errors::New("connection closed inside a chunked body"));
    return out;
  }
  if (out.reply.HasHeader("Content-Length")) {
    const std::size_t len = std::strtoul(out.reply.Header("Content-Length").c_str(), nullptr, 10);
    // pos is at most buf.size(), because the blank line was found, so the subtraction cannot wrap.
    if (buf.size() - pos < len) {
      if (at_eof) return errors::Fail(errors::New("connection closed inside the body"));
      return out;
    }
    out.reply.body = std::string(buf.substr(pos, len));
    out.complete = true;
    out.consumed = pos + len;
    return out;
  }
  // Without framing only the end of the stream ends the body, so more bytes are asked for until
  // then.
  if (!at_eof) return out;
  out.reply.body = std::string(buf.substr(pos));
  out.complete = true;
  out.consumed = buf.size();
  return out;
}

namespace {

// libcurl may deliver a body in several pieces. Returning anything but the full size makes it
// abort the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Header lines of the last answer; a status line starts a new answer.
std::size_t AppendHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  // libcurl passes one whole header line for each call, without a terminating null. The closing
  // blank line ends up empty and matches neither branch.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

errors::Result<HttpReply> CurlGet(const std::string& url, const Headers& headers,
                                  const std::string& ca_file) {
  // Releases the handle and the list on every return. The list has to outlive curl_easy_perform,
  // since libcurl keeps the pointer and makes no copy.
  struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    ~Easy() {
      curl_slist_free_all(list);
      curl_easy_cleanup(h);
    }
  } easy;
  if (!easy.h) return errors::Fail(errors::New("curl_easy_init failed"));
  for (const auto& [k, v] : headers) {
    // On failure the result is null and the old list is untouched, so assigning it directly to
    // easy.list would leak that list.
    curl_slist* grown = curl_slist_append(easy.list, (k + ": " + v).c_str());
    if (!grown) return errors::Fail(errors::New("out of memory"));
    easy.list = grown;
  }
  HttpReply reply;
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.list);
  // Stops libcurl from using signals for its time-outs, which matters when several threads send
  // requests.
  curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, static_cast<long>(kIoTimeout.count()));
  curl_easy_setopt(easy.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &reply.headers);
  if (!ca_file.empty()) curl_easy_setopt(easy.h, CURLOPT_CAINFO, ca_file.c_str());
  const CURLcode rc = curl_easy_perform(easy.h);
  // Only a failed transfer ends here. An answer such as 401 or 404 is a normal reply with that
  // status.
  if (rc != CURLE_OK) {
    return errors::Fail(
        errors::New("GET " + url + ": " + (message[0] ? message : curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

errors::Result<HttpReply> ReadHttpReply(int fd) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    auto parsed = ParseHttpReply(buf, false);
    if (!parsed) return errors::Fail(parsed.error());
    if (parsed->complete) return std::move(parsed->reply);
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SysError("read the answer"));
    }
    if (n == 0) {
      // With at_eof set the parser either completes the answer or fails, so the reply is whole
      // here.
      auto last = ParseHttpReply(buf, true);
      if (!last) return errors::Fail(last.error());
      return std::move(last->reply);
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

errors::Result<HttpReply> HttpRequest(std::uint16_t port, std::string_view method,
                                      std::string_view target, const Headers& headers,
                                      std::string_view body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysError("socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kIoTimeout.count() / 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errors::Fail(SysError("connect to 127.0.0.1:" + std::to_string(port)));
  }
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  std::string_view rest = req;
  // send may accept only part of the data. MSG_NOSIGNAL turns a peer that hung up into an error
  // instead of a SIGPIPE that would end this process.
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SysError("send the request"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ReadHttpReply(fd);
}

// ---- the child process ----

errors::Result<std::unique_ptr<SimProcess>> SimProcess::Start(const SimOptions& opts) {
  // Created first, so that each early return below runs the destructor, which cleans up whatever
  // exists by then.
  std::unique_ptr<SimProcess> sim(new SimProcess);
  auto dir = MakeTempDir();
  if (!dir) return errors::Fail(dir.error());
  sim->dir_ = *dir;

  std::vector<std::string> args;
  if (!opts.scenarios.empty()) {
    const std::string path = sim->dir_ + "/scenarios.json";
    if (auto st = WriteFile(path, opts.scenarios)) return errors::Fail(*st);
    args.insert(args.end(), {"--scenarios", path});
  }
  if (!opts.token_file.empty()) {
    const std::string path = sim->dir_ + "/token";
    if (auto st = WriteFile(path, opts.token_file)) return errors::Fail(*st);
    args.insert(args.end(), {"--token-file", path});
  }
  if (opts.quiet) args.emplace_back("--quiet");
  if (opts.https) {
    args.insert(args.end(), {"--tls-dir", sim->dir_});
    sim->ca_file_ = sim->dir_ + "/ca.pem";
  }
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());

  int fds[2];
  // The parent closes its write end right after the spawn; otherwise read would never report the
  // end of the stream when the child dies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(SysError("pipe"));
  auto pid = Spawn(args, fds[1], sim->dir_ + "/stderr.log");
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return errors::Fail(pid.error());
  }
  sim->pid_ = *pid;
  sim->out_fd_ = fds[0];

  constexpr std::string_view kReady = "listening on 127.0.0.1:";
  const auto deadline = Clock::now() + opts.start_timeout;
  for (;;) {
    const auto at = sim->stdout_seen_.find(kReady);
    if (at != std::string::npos) {
      const auto nl = sim->stdout_seen_.find('\n', at);
      if (nl != std::string::npos) {
        const auto digits = at + kReady.size();
        sim->port_ = static_cast<std::uint16_t>(
            std::atoi(sim->stdout_seen_.substr(digits, nl - digits).c_str()));
        return sim;
      }
    }
    // This check must come before poll, where a negative time-out means waiting forever.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return errors::Fail(
          errors::New("corvane-sim did not start listening in time; stderr: " + sim->Stderr()));
    }
    pollfd p{sim->out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return errors::Fail(SysError("poll"));
    if (r <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(sim->out_fd_, chunk, sizeof chunk);
    if (n > 0) {
      sim->stdout_seen_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The child closed its standard output: it has ended.
    int status = 0;
    ExitResult ended;
    if (WaitFor(sim->pid_, kIoTimeout, status)) {
      // The system may reuse a reaped pid, so it is forgotten here. If the wait ran out, pid_
      // stays set and the destructor ends the child.
      sim->pid_ = -1;
      FillExit(status, ended);
    }
    return errors::Fail(errors::New("corvane-sim ended before listening (exit code " +
                                    std::to_string(ended.exit_code) +
                                    "); stderr: " + sim->Stderr()));
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!WaitFor(pid_, std::chrono::seconds(10), status)) {
      ::kill(pid_, SIGKILL);
      WaitFor(pid_, std::chrono::seconds(10), status);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  // The folder goes last, when the child should no longer write to it. The error_code form keeps a
  // failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// pid_ is reset on both paths after the wait, so a second call fails as "not running" and the
// destructor sends no signal.
errors::Result<ExitResult> SimProcess::Stop(int signal, milliseconds timeout) {
  if (pid_ <= 0) return errors::Fail(errors::New("corvane-sim is not running"));
  ::kill(pid_, signal);
  int status = 0;
  if (!WaitFor(pid_, timeout, status)) {
    ::kill(pid_, SIGKILL);
    WaitFor(pid_, std::chrono::seconds(10), status);
    pid_ = -1;
    return errors::Fail(errors::New("corvane-sim did not end in time after signal " +
                                    std::to_string(signal) + "; stderr: " + Stderr()));
  }
  pid_ = -1;
  ExitResult r;
  FillExit(status, r);
  // Whatever else the child wrote to standard output.
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    stdout_seen_.append(chunk, static_cast<std::size_t>(n));
  }
  // Starts with what Start had already read, so the ready line is part of it.
  r.out = stdout_seen_;
  r.err = Stderr();
  return r;
}

std::string SimProcess::Stderr() const { return ReadAll(dir_ + "/stderr.log"); }

errors::Result<HttpReply> SimProcess::Get(std::string_view target, const Headers& headers) const {
  if (!ca_file_.empty()) return CurlGet(BaseUrl() + std::string(target), headers, ca_file_);
  return HttpRequest(port_, "GET", target, headers);
}

errors::Result<HttpReply> SimProcess::Poll(std::string_view id, std::string_view token) const {
  Headers h;
  if (!token.empty()) {
    h.emplace_back("Authorization", "Bearer " + std::string(token));
    h.emplace_back("Api-Token", std::string(token));
  }
  return Get("/api/test-manager/tests?id=" + QueryEscape(id), h);
}

errors::Result<SimStats> SimProcess::Stats() const {
  auto reply = Get("/_sim/stats");
  if (!reply) return errors::Fail(reply.error());
  if (reply->status != 200) {
    return errors::Fail(errors::New("/_sim/stats answered " + std::to_string(reply->status)));
  }
  json::Value v;
  if (auto st = json::Unmarshal(reply->body, v))
    return errors::Fail(errors::Wrap("/_sim/stats", *st));
  const auto* obj = std::get_if<json::Object>(&v.v);
  if (!obj) return errors::Fail(errors::New("/_sim/stats: not an object"));
  // Returns a pointer into v, or null when the member is missing. The four counters are required;
  // the two maps below may be absent and then stay empty.
  auto member = [&](const char* k) -> const json::Value* {
    auto it = obj->find(k);
    return it == obj->end() ? nullptr : &it->second;
  };
  SimStats s;
  const std::pair<const char*, std::int64_t*> ints[] = {
      {"requests", &s.requests},
      {"connectionsAccepted", &s.connections_accepted},
      {"connectionsOpen", &s.connections_open},
      {"connectionsMaxOpen", &s.connections_max_open},
  };
  for (const auto& [k, out] : ints) {
    const json::Value* m = member(k);
    if (!m) return errors::Fail(errors::New(std::string("/_sim/stats: missing ") + k));
    *out = AsInt(*m);
  }
  if (const json::Value* m = member("statuses")) {
    if (const auto* o = std::get_if<json::Object>(&m->v)) {
      // JSON object keys are strings, so "200" is turned back into the number 200.
      for (const auto& [k, n] : *o) s.statuses[std::atoi(k.c_str())] = AsInt(n);
    }
  }
  if (const json::Value* m = member("requestsById")) {
    if (const auto* o = std::get_if<json::Object>(&m->v)) {
      for (const auto& [k, n] : *o) s.requests_by_id[k] = AsInt(n);
    }
  }
  return s;
}

errors::Result<std::vector<std::int64_t>> SimProcess::RequestTimes(std::string_view id) const {
  auto reply = Get("/_sim/requests?id=" + QueryEscape(id));
  if (!reply) return errors::Fail(reply.error());
  if (reply->status != 200) {
    return errors::Fail(errors::New("/_sim/requests answered " + std::to_string(reply->status)));
  }
  json::Value v;
  if (auto st = json::Unmarshal(reply->body, v)) {
    return errors::Fail(errors::Wrap("/_sim/requests", *st));
  }
  // An answer without a "times" list gives an empty vector, not an error.
  std::vector<std::int64_t> times;
  if (const auto* obj = std::get_if<json::Object>(&v.v)) {
    if (auto it = obj->find("times"); it != obj->end()) {
      if (const auto* list = std::get_if<json::Array>(&it->second.v)) {
        for (const auto& t : *list) times.push_back(AsInt(t));
      }
    }
  }
  return times;
}

errors::Result<ExitResult> RunSim(const std::vector<std::string>& args, milliseconds timeout) {
  auto dir = MakeTempDir();
  if (!dir) return errors::Fail(dir.error());
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{*dir};
  const std::string out_path = *dir + "/stdout.log";
  // A file takes the output while nobody reads, so the child cannot block on a full pipe during
  // the wait.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return errors::Fail(SysError("open " + out_path));
  auto pid = Spawn(args, out_fd, *dir + "/stderr.log");
  ::close(out_fd);
  if (!pid) return errors::Fail(pid.error());
  int status = 0;
  if (!WaitFor(*pid, timeout, status)) {
    ::kill(*pid, SIGKILL);
    WaitFor(*pid, std::chrono::seconds(10), status);
    return errors::Fail(errors::New("corvane-sim did not end in time"));
  }
  ExitResult r;
  FillExit(status, r);
  r.out = ReadAll(out_path);
  r.err = ReadAll(*dir + "/stderr.log");
  return r;
}

}  // namespace corvane_sim
