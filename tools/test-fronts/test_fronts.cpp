/*
 * Runs the real programs that tests put between a client and a backend (nghttpx, tinyproxy,
 * stunnel) and reads their logs back. A Start function finds its program, makes a TempFolder for
 * certificates, configuration and logs, picks a port with FreePort and launches a Child; the
 * program counts as up once WaitUntilAccepting has connected to it, and otherwise another port is
 * tried. An errors::Status is empty on success, so `if (auto st = ...)` is the failure branch
 * throughout. Log readers take whole files from the folder, so they work only while the object
 * that owns it lives.
 */
#include "tools/test-fronts/test_fronts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

// POSIX leaves this declaration to the program. Child::Start passes it on, so children get the
// test's whole environment.
extern char** environ;

namespace test_fronts {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Reads errno when called, so callers build the error before a close or other cleanup can
// overwrite it.
errors::Error SysError(const std::string& what) {
  return errors::New(what + ": " + std::strerror(errno));
}

// A file that does not exist reads as an empty string, so a log not yet created looks like one
// without lines.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `text` to `path`, readable by its owner only (configurations hold
// passwords and keys).
errors::Status WriteFileText(const std::string& path, std::string_view text) {
  // O_TRUNC matters for the proxies, which write their configuration again under the same name for
  // another port.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create " + path);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const errors::Error e = SysError("write " + path);
      ::close(fd);
      return e;
    }
    // write may take part of the data; the loop goes on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return SysError("close " + path);
  return std::nullopt;
}

// The lines of `text` that end with a line feed (a line being written is
// left out).
std::vector<std::string> CompleteLines(const std::string& text) {
  // "a\nb\nc" gives "a" and "b"; "c" appears in a later read, once its line feed is written.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Reaps `pid` within `timeout`; true when it was reaped (or is gone).
bool Reap(pid_t pid, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR means there is no such child left to wait for, which counts as
    // gone. The check comes before the deadline, so even a zero timeout looks once.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::string Seconds(milliseconds d) {
  // nghttpx reads durations with a unit; milliseconds keep sub-second values.
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// ---- programs, ports, folders ----

errors::Result<std::string> FindProgram(std::string_view program, std::string_view package) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty entry, which a shell takes as the current folder, is skipped: "/a::/b" yields
      // "/a" and "/b".
      if (!dir.empty()) dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Servers are often installed in /usr/sbin, which an ordinary user's PATH may lack. These come
  // last, so a program found through PATH wins.
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin"});
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return errors::Fail(errors::New(std::string(program) + " is not installed (package " +
                                  std::string(package) + "): run scripts/setup as root"));
}

// Binds port 0 so that the kernel chooses, then gives the port up again. Nothing reserves it after
// the return, so a caller must be ready to try another. The socket never listened or connected, so
// its closing leaves no state behind that would block the next bind.
errors::Result<std::uint16_t> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const errors::Error e = SysError("bind a free port on 127.0.0.1");
    ::close(fd);
    return errors::Fail(e);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Makes a real connection and closes it without sending anything, so the program under test sees
// one empty connection for a successful probe. It tells that something listens on the port, not
// which process does.
bool Accepting(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

errors::Result<std::unique_ptr<TempFolder>> TempFolder::Make(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so `tmpl` holds the real path afterwards. An empty TMPDIR
  // counts as unset.
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return errors::Fail(SysError("mkdtemp " + tmpl));
  std::unique_ptr<TempFolder> f(new TempFolder);
  f->path_ = tmpl;
  return f;
}

TempFolder::~TempFolder() {
  // The overload with an error code reports failure without a filesystem exception, which must not
  // leave a destructor; a folder that cannot be removed stays.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- child processes ----

errors::Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                                    const std::string& output_file) {
  // posix_spawn takes pointers to mutable characters, hence the copy. `ptrs` points into the
  // strings of `args`, which must stay unchanged until the spawn. `argv` needs at least the
  // program, as a path: posix_spawn does not search PATH.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order added: standard output is opened first, then standard error is
  // made a copy of it. O_APPEND keeps what earlier runs wrote to the same file, such as the
  // previous openssl step or the front before a restart.
  posix_spawn_file_actions_addopen(&fa, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Every signal at its default and none blocked: the test process ignores
  // SIGPIPE, which a child would inherit, and may block others.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set given above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ptrs[0], &fa, &attr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which is where SysError
    // looks.
    errno = rc;
    return errors::Fail(SysError("start " + argv[0]));
  }
  std::unique_ptr<Child> c(new Child);
  c->pid_ = pid;
  c->output_file_ = output_file;
  return c;
}

Child::~Child() { Stop(); }

// Also reaps a child that has ended. `pid_` then becomes -1, so a later Stop cannot signal a
// process that was given the same number. The exit status is dropped here, and WaitForExit has
// nothing to return afterwards.
bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_ || (r < 0 && errno == ECHILD)) pid_ = -1;
  // Still positive after an interrupted waitpid, which says nothing about the child, so it counts
  // as running.
  return pid_ > 0;
}

// Asks with SIGTERM, waits up to `grace`, then kills and waits up to 10 s more. Until it is reaped
// an ended child keeps its process number, so the second signal cannot reach a stranger. Calling
// it again does nothing, as `pid_` is -1 by then.
void Child::Stop(milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!Reap(pid_, grace)) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
}

std::string Child::Output() const { return ReadFileText(output_file_); }

// Returns the raw wait status, to be read with WIFEXITED and the like. An empty result means that
// the time ran out, with the child still running and owned, or that there was no child to wait
// for.
std::optional<int> Child::WaitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return std::nullopt;
}

errors::Status RunToEnd(const std::vector<std::string>& argv, const std::string& output_file,
                        milliseconds timeout) {
  auto child = Child::Start(argv, output_file);
  if (!child) return child.error();
  // `child` is local, so a program that overran its time is stopped by the destructor when this
  // function returns.
  const std::optional<int> status = (*child)->WaitForExit(timeout);
  if (!status) {
    return errors::New(argv[0] + " did not end in time; it wrote: " + (*child)->Output());
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // The number is the raw status: on Linux an exit code of 1 shows as 256. The output quoted is
    // the whole file, with what earlier runs appended to it.
    return errors::New(argv[0] + " failed (wait status " + std::to_string(*status) +
                       "); it wrote: " + (*child)->Output());
  }
  return std::nullopt;
}

errors::Status WaitUntilAccepting(Child& child, std::uint16_t port, std::string_view what,
                                  milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looked at before the port, so a program that dies at once, for example because its port was
    // taken, is reported with its output instead of after the full timeout.
    if (!child.Running()) {
      return errors::New(std::string(what) + " ended before it accepted connections on port " +
                         std::to_string(port) + "; it wrote: " + child.Output());
    }
    if (Accepting(port)) return std::nullopt;
    if (Clock::now() >= deadline) {
      return errors::New(std::string(what) + " did not accept connections on port " +
                         std::to_string(port) + " in time; it wrote: " + child.Output());
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// ---- certificates ----

errors::Result<Certificates> MakeCertificates(const std::string& folder, std::string_view name) {
  // Makes a CA and a server certificate signed by it, as files in `folder` whose names begin with
  // `name`. Clients are to trust `ca_file`; the server gets the certificate and its key.
  auto openssl = FindProgram("openssl", "openssl");
  if (!openssl) return errors::Fail(openssl.error());
  const std::string base = folder + "/" + std::string(name);
  Certificates c{base + "-ca.pem", base + "-cert.pem", base + "-key.pem"};
  const std::string ca_key = base + "-ca-key.pem", csr = base + ".csr", ext = base + "-ext.cnf";
  const std::string log = base + "-openssl.log";
  if (auto st = WriteFileText(ext,
                              "basicConstraints = critical, CA:FALSE\n"
                              "keyUsage = critical, digitalSignature\n"
                              "extendedKeyUsage = serverAuth\n"
                              "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                              "subjectKeyIdentifier = hash\n"
                              "authorityKeyIdentifier = keyid:always\n")) {
    return errors::Fail(*st);
  }
  // The order matters: the third step signs the second's request with the first's CA. -nodes
  // leaves the keys without a pass phrase, as nobody could type one: the child's standard input is
  // /dev/null.
  const std::vector<std::vector<std::string>> steps = {
      {*openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       ca_key,
       "-out",
       c.ca_file,
       "-days",
       "2",
       "-subj",
       "/CN=corvane test CA " + std::string(name),
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {*openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", c.key_file, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {*openssl, "x509", "-req", "-in", csr, "-CA", c.ca_file, "-CAkey", ca_key, "-CAcreateserial",
       "-CAserial", base + "-ca.srl", "-days", "2", "-extfile", ext, "-out", c.cert_file},
  };
  // The first failing step ends the work. After the last one the CA's key is deleted, as nothing
  // more is to be signed with it.
  for (const auto& step : steps) {
    if (auto st = RunToEnd(step, log)) return errors::Fail(errors::Wrap("make certificates", *st));
  }
  ::unlink(ca_key.c_str());
  return c;
}

// ---- the HTTP/2 front ----

errors::Result<std::unique_ptr<Http2Front>> Http2Front::Start(std::uint16_t backend_port,
                                                              const FrontOptions& options) {
  auto program = FindProgram("nghttpx", "nghttp2-proxy");
  if (!program) return errors::Fail(program.error());
  auto dir = TempFolder::Make("corvane-front-");
  if (!dir) return errors::Fail(dir.error());
  std::unique_ptr<Http2Front> f(new Http2Front);
  f->dir_ = std::move(*dir);
  f->program_ = *program;
  f->options_ = options;
  f->backend_port_ = backend_port;
  // Made once, before a port is chosen, so further attempts and Restart use the same CA and a
  // client's trust settings stay valid.
  if (options.protocol != FrontOptions::Protocol::kPlain) {
    auto certs = MakeCertificates(f->dir_->Path(), "front");
    if (!certs) return errors::Fail(certs.error());
    f->certs_ = *certs;
  }
  // The port is free when chosen; another process may take it before the
  // front binds it, so a few choices are tried.
  errors::Status last;
  // Any failed Launch leads to another port, whatever its cause. `last` holds the error of the
  // latest attempt, so it is set when the loop runs out.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port) return errors::Fail(port.error());
    f->port_ = *port;
    last = f->Launch();
    if (!last) return f;
  }
  return errors::Fail(*last);
}

Http2Front::~Http2Front() = default;

std::string Http2Front::BaseUrl() const {
  return (options_.protocol == FrontOptions::Protocol::kPlain ? "http://127.0.0.1:"
                                                              : "https://127.0.0.1:") +
         std::to_string(port_);
}

// -1 while there is no child, as after a Restart that failed. A successful Restart changes the
// number.
pid_t Http2Front::Pid() const { return child_ ? child_->Pid() : -1; }

// One log for a generation, that is, for the process before or after a given Restart, so that
// requests can be told apart by the process that served them.
std::string Http2Front::AccessLogPath(int generation) const {
  return dir_->Path("access-" + std::to_string(generation) + ".log");
}

// Builds the command line from the fields, so `port_`, `generation_`, the options and the
// certificates must be set before. On failure no child is left.
errors::Status Http2Front::Launch() {
  using P = FrontOptions::Protocol;
  std::string frontend = "--frontend=127.0.0.1," + std::to_string(port_);
  if (options_.protocol == P::kPlain) frontend += ";no-tls";
  // The empty --conf keeps a system-wide configuration from adding settings. RequestsNow reads the
  // fields of --accesslog-format by position, so the two must change together.
  std::vector<std::string> argv = {
      program_,
      "--conf=/dev/null",
      "--single-process",  // one process: its CPU is the front's, SIGTERM ends it
      "--workers=1",
      "--no-ocsp",
      frontend,
      "--backend=127.0.0.1," + std::to_string(backend_port_) + ";;proto=http/1.1",
      "--backend-connections-per-host=" + std::to_string(options_.backend_connections),
      "--frontend-http2-max-concurrent-streams=" + std::to_string(options_.max_concurrent_streams),
      "--accesslog-file=" + AccessLogPath(generation_),
      "--accesslog-format=$remote_addr $remote_port $protocol_version $alpn $status $method $path",
      "--errorlog-file=" + dir_->Path("error.log"),
  };
  // The protocols offered in the TLS handshake: with kTls a client may agree on HTTP/2, with
  // kTlsHttp1 it is left with HTTP/1.1.
  if (options_.protocol == P::kTls) argv.push_back("--npn-list=h2,http/1.1");
  if (options_.protocol == P::kTlsHttp1) argv.push_back("--npn-list=http/1.1");
  // HTTP/1.1 and HTTP/2 connections have separate timers in nghttpx, so both are set. Zero leaves
  // the program's own defaults.
  if (options_.idle_timeout.count() > 0) {
    argv.push_back("--frontend-keep-alive-timeout=" + Seconds(options_.idle_timeout));
    argv.push_back("--frontend-http2-read-timeout=" + Seconds(options_.idle_timeout));
  }
  // nghttpx takes these by position, the key before the certificate.
  if (options_.protocol != P::kPlain) {
    argv.push_back(certs_.key_file);
    argv.push_back(certs_.cert_file);
  }
  auto child = Child::Start(argv, dir_->Path("output.log"));
  if (!child) return child.error();
  child_ = std::move(*child);
  if (auto st = WaitUntilAccepting(*child_, port_, "nghttpx")) {
    // Stopped before Log() is read, so the message includes what the process wrote up to its end.
    child_.reset();
    return errors::New(st->Text() + "; its log: " + Log());
  }
  return std::nullopt;
}

// Stops the old process before starting the new one on the same port with the same certificates,
// so a client keeps its URL and settings. Open connections are lost, which lets tests watch a
// client reconnect. Failed launches are repeated until 10 s have passed.
errors::Status Http2Front::Restart() {
  child_.reset();
  ++generation_;
  // The port was the front's a moment ago; nghttpx binds with SO_REUSEADDR,
  // so connections of the old process in TIME_WAIT do not keep it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    errors::Status st = Launch();
    if (!st) return std::nullopt;
    if (Clock::now() >= deadline) return errors::Wrap("restart nghttpx", *st);
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::vector<FrontRequest> Http2Front::Requests() const {
  // The front logs a request once its answer went out, so a client that has
  // its answer may look before the line is there: read until the log has
  // stopped growing for a moment (2 s at most).
  std::vector<FrontRequest> last = RequestsNow();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<FrontRequest> now = RequestsNow();
    // Two looks 100 ms apart with the same count end the wait. Counts of 3, 5 and 5 return after
    // about 200 ms; a quiet log costs 100 ms.
    if (now.size() == last.size()) return now;
    last = std::move(now);
  }
  return last;
}

std::vector<FrontRequest> Http2Front::RequestsNow() const {
  std::vector<FrontRequest> out;
  // Goes through the logs of all processes from the first on, so the result is ordered by
  // generation and then by line.
  for (int g = 0; g <= generation_; ++g) {
    for (const auto& line : CompleteLines(ReadFileText(AccessLogPath(g)))) {
      std::istringstream in(line);
      FrontRequest r;
      r.generation = g;
      // The order is that of the access log format in Launch. Reading splits at blanks, and a line
      // whose fields do not all convert is left out.
      if (in >> r.remote_addr >> r.remote_port >> r.protocol >> r.alpn >> r.status >> r.method >>
          r.path) {
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

std::size_t Http2Front::Connections(const std::vector<FrontRequest>& requests) {
  // A client's port can come up again after a restart, so the generation is part of the key: ports
  // 40001, 40001 and 40002 in generation 0 and 40001 in generation 1 make three connections.
  std::set<std::pair<int, int>> seen;
  for (const auto& r : requests) seen.emplace(r.generation, r.remote_port);
  return seen.size();
}

std::size_t Http2Front::Connections() const { return Connections(Requests()); }

std::string Http2Front::Log() const {
  return ReadFileText(dir_->Path("error.log")) + ReadFileText(dir_->Path("output.log"));
}

// ---- proxies ----

errors::Result<std::unique_ptr<ForwardProxy>> ForwardProxy::Start(const ProxyOptions& options) {
  auto program = FindProgram("tinyproxy", "tinyproxy");
  if (!program) return errors::Fail(program.error());
  auto dir = TempFolder::Make("corvane-proxy-");
  if (!dir) return errors::Fail(dir.error());
  std::unique_ptr<ForwardProxy> p(new ForwardProxy);
  p->dir_ = std::move(*dir);
  // Both values go unquoted into the BasicAuth line, where a blank would split a value and a line
  // feed would begin another directive.
  for (char c : options.user + options.password) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == 0x7f) {
      return errors::Fail(errors::New("proxy user and password: visible ASCII without quotes"));
    }
  }
  errors::Status last;
  // The port is part of the configuration, so the file is written anew for each attempt. A program
  // that does not come up leads to the next port; the other errors end Start at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port) return errors::Fail(port.error());
    p->port_ = *port;
    // No ConnectPort line: CONNECT is allowed to every port.
    std::string conf = "Port " + std::to_string(p->port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "Timeout 600\n"
                       "MaxClients 1000\n"
                       "DisableViaHeader Yes\n"
                       "LogLevel Connect\n"
                       "LogFile \"" +
                       p->dir_->Path("tinyproxy.log") +
                       "\"\n"
                       "PidFile \"" +
                       p->dir_->Path("tinyproxy.pid") + "\"\n";
    // Without a user the proxy asks for no credentials, and a password given alone has no effect.
    if (!options.user.empty()) conf += "BasicAuth " + options.user + " " + options.password + "\n";
    const std::string conf_path = p->dir_->Path("tinyproxy.conf");
    if (auto st = WriteFileText(conf_path, conf)) return errors::Fail(*st);
    // -d keeps tinyproxy in the foreground. Otherwise it would detach, and the child watched here
    // would seem to have ended while the proxy ran on under another process number.
    auto child = Child::Start({*program, "-d", "-c", conf_path}, p->dir_->Path("output.log"));
    if (!child) return errors::Fail(child.error());
    p->child_ = std::move(*child);
    last = WaitUntilAccepting(*p->child_, p->port_, "tinyproxy");
    if (!last) return p;
    p->child_.reset();
  }
  return errors::Fail(*last);
}

ForwardProxy::~ForwardProxy() = default;

std::string ForwardProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Relies on "LogLevel Connect" in the configuration, the level at which tinyproxy writes these
// lines. It reads the log as it is now, without waiting for late lines as Http2Front::Requests
// does.
std::vector<std::string> ForwardProxy::Requests() const {
  // CONNECT   Jan 03 04:51:53.549 [8890]: Request (file descriptor 5): GET http://... HTTP/1.1
  constexpr std::string_view kMark = "Request (file descriptor ";
  std::vector<std::string> out;
  for (const auto& line : CompleteLines(Log())) {
    const std::size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    const std::size_t colon = line.find("): ", at);
    if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
  }
  return out;
}

std::string ForwardProxy::Log() const { return ReadFileText(dir_->Path("tinyproxy.log")); }

// stunnel ends the TLS and passes the bytes on to `upstream_port`. It knows nothing of HTTP, so
// the proxying itself is up to what listens there, such as a ForwardProxy.
errors::Result<std::unique_ptr<HttpsProxy>> HttpsProxy::Start(std::uint16_t upstream_port) {
  auto program = FindProgram("stunnel4", "stunnel4");
  if (!program) return errors::Fail(program.error());
  auto dir = TempFolder::Make("corvane-tls-proxy-");
  if (!dir) return errors::Fail(dir.error());
  std::unique_ptr<HttpsProxy> p(new HttpsProxy);
  p->dir_ = std::move(*dir);
  auto certs = MakeCertificates(p->dir_->Path(), "proxy");
  if (!certs) return errors::Fail(certs.error());
  p->certs_ = *certs;
  errors::Status last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort();
    if (!port) return errors::Fail(port.error());
    p->port_ = *port;
    // "foreground" keeps stunnel the direct child, so that Running and Stop act on the proxy
    // itself. Global settings must stand before the [proxy] line, those of the service after it.
    const std::string conf =
        "foreground = yes\n"
        "syslog = no\n"
        "debug = notice\n"
        "output = " +
        p->dir_->Path("stunnel.log") +
        "\n"
        "pid = " +
        p->dir_->Path("stunnel.pid") +
        "\n"
        "[proxy]\n"
        "accept = 127.0.0.1:" +
        std::to_string(p->port_) +
        "\n"
        "connect = 127.0.0.1:" +
        std::to_string(upstream_port) +
        "\n"
        "cert = " +
        p->certs_.cert_file +
        "\n"
        "key = " +
        p->certs_.key_file + "\n";
    const std::string conf_path = p->dir_->Path("stunnel.conf");
    if (auto st = WriteFileText(conf_path, conf)) return errors::Fail(*st);
    auto child = Child::Start({*program, conf_path}, p->dir_->Path("output.log"));
    if (!child) return errors::Fail(child.error());
    p->child_ = std::move(*child);
    last = WaitUntilAccepting(*p->child_, p->port_, "stunnel");
    if (!last) return p;
    // Ends this process before the next attempt uses the same configuration, log and pid files.
    p->child_.reset();
  }
  return errors::Fail(*last);
}

HttpsProxy::~HttpsProxy() = default;

std::string HttpsProxy::Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsProxy::Log() const {
  return ReadFileText(dir_->Path("stunnel.log")) + ReadFileText(dir_->Path("output.log"));
}

// The path is fixed when this code is compiled. The library acts in a process that is started with
// it preloaded, not in the caller.
std::string SlowLookupLibrary() { return CORVANE_SLOW_LOOKUP_LIBRARY; }

}  // namespace test_fronts
