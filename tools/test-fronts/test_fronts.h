// Real fronts, proxies and servers on 127.0.0.1 for the end-to-end tests and
// the benchmarks: Debian's own programs started as child processes with
// configurations written for the run (never reading /etc), each on a free
// port, stopped and reaped by their owners' destructors.
//
// - Http2Front: nghttpx as a TLS-terminating HTTP/2 (and HTTP/1.1) reverse
//   proxy in front of a backend, with an access log that tells the client
//   connections and the protocol of every request.
// - ForwardProxy: tinyproxy, optionally with Basic authentication; its log
//   tells the requests it handled.
// - HttpsProxy: stunnel terminating TLS in front of a forward proxy, so that
//   a client reaches the proxy over https://.
// - SlowLookupLibrary(): a preloadable getaddrinfo that makes names ending in
//   ".slow.test" slow (see slow_lookup.c).
// - FewPlacesServer (few_places_server.h): a server that serves only a few
//   connections at a time.
//
// A missing program is an error that names its package and scripts/setup.
// The owners are not copyable; one may be used from several threads for its
// const members, but Restart and destruction must not race with other calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace test_fronts {

namespace errors = goutils::errors;

// The path of `program` in PATH, /usr/sbin or /usr/bin; an error naming
// `package` and scripts/setup when it is not installed.
errors::Result<std::string> FindProgram(std::string_view program, std::string_view package);

// A TCP port on 127.0.0.1 that nothing listens on now (the kernel's choice,
// closed again at once).
errors::Result<std::uint16_t> FreePort();

// Whether something on 127.0.0.1:`port` accepts a TCP connection now.
bool Accepting(std::uint16_t port);

// A folder under $TMPDIR (else /tmp), readable by its user only, removed with
// everything in it by the destructor.
class TempFolder {
 public:
  static errors::Result<std::unique_ptr<TempFolder>> Make(std::string_view prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  TempFolder() = default;
  std::string path_;
};

// A child process with standard input on /dev/null and standard output and
// error appended to one file. The destructor stops it as Stop does.
class Child {
 public:
  static errors::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv,
                                                      const std::string& output_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // False once it has ended (it is then reaped).
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; reaps it. Nothing when it has ended.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits up to `timeout` for it to end by itself and reaps it: its wait
  // status, or nullopt when it is still running (or was reaped before).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // What it wrote so far.
  std::string Output() const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::string output_file_;
};

// Runs `argv` to its end (killed after `timeout`); an error holding its
// output when it does not exit with 0.
errors::Status RunToEnd(const std::vector<std::string>& argv, const std::string& output_file,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until `child` accepts connections on 127.0.0.1:`port`; an error with
// its output when it ends first or `timeout` passes.
errors::Status WaitUntilAccepting(Child& child, std::uint16_t port, std::string_view what,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A certificate authority and a server certificate it signed for 127.0.0.1
// and localhost (ECDSA P-256, valid for two days), made with the openssl
// command in `folder` under the names NAME-ca.pem, NAME-cert.pem and
// NAME-key.pem. The CA's key is deleted once the certificate is signed.
struct Certificates {
  std::string ca_file;    // the CA certificate clients trust (PEM)
  std::string cert_file;  // the server certificate (PEM)
  std::string key_file;   // the server's private key (PEM)
};
errors::Result<Certificates> MakeCertificates(const std::string& folder, std::string_view name);

// ---- the HTTP/2 front ----

struct FrontOptions {
  enum class Protocol {
    kTls,       // TLS with ALPN offering h2 and http/1.1
    kTlsHttp1,  // TLS, ALPN offering http/1.1 only
    kPlain,     // no TLS: HTTP/1.1 (and HTTP/2 with prior knowledge)
  };
  Protocol protocol = Protocol::kTls;
  // How long a client connection may stay idle before the front closes it
  // (HTTP/1.1 keep-alive and the HTTP/2 read time-out); zero keeps the
  // front's defaults (1 min and 3 min).
  std::chrono::milliseconds idle_timeout{0};
  // The HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS the front announces.
  int max_concurrent_streams = 100;
  // Connections the front opens to the backend at most.
  int backend_connections = 64;
};

// One request in the front's access log.
struct FrontRequest {
  int generation = 0;  // 0 before the first Restart, 1 after it, ...
  std::string remote_addr;
  int remote_port = 0;
  std::string protocol;  // "HTTP/2", "HTTP/1.1", ...
  std::string alpn;      // "h2", "http/1.1", or "-" without TLS
  int status = 0;
  std::string method;
  std::string path;  // path and query
};

// nghttpx in front of 127.0.0.1:`backend_port` (plain HTTP/1.1 behind it),
// one worker in one process, configuration from the command line only.
class Http2Front {
 public:
  static errors::Result<std::unique_ptr<Http2Front>> Start(std::uint16_t backend_port,
                                                           const FrontOptions& options = {});
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  std::uint16_t Port() const { return port_; }
  // https://127.0.0.1:PORT, or http:// for the plain protocol.
  std::string BaseUrl() const;
  // The CA certificate that signed the front's certificate (made for this
  // front; it stays the same over restarts). Empty for the plain protocol.
  const std::string& CaFile() const { return certs_.ca_file; }
  // The running process (its CPU can be measured); -1 while restarting.
  pid_t Pid() const;

  // Stops the front (its connections end with it) and starts it again on
  // the same port with the same certificate; returns once it accepts.
  errors::Status Restart();

  // Every request logged so far, in the order logged, once the log has
  // stopped growing (the front logs a request after its answer went out).
  std::vector<FrontRequest> Requests() const;
  // The client connections that carried requests: distinct remote ports of
  // each generation.
  std::size_t Connections() const;
  static std::size_t Connections(const std::vector<FrontRequest>& requests);
  // The front's own messages (its error log).
  std::string Log() const;

 private:
  Http2Front() = default;
  errors::Status Launch();
  std::string AccessLogPath(int generation) const;
  // What the access logs hold at this moment.
  std::vector<FrontRequest> RequestsNow() const;

  std::unique_ptr<TempFolder> dir_;
  std::string program_;
  FrontOptions options_;
  std::uint16_t backend_port_ = 0;
  std::uint16_t port_ = 0;
  Certificates certs_;
  int generation_ = 0;
  std::unique_ptr<Child> child_;
};

// ---- proxies ----

struct ProxyOptions {
  // Basic authentication required of clients when `user` is not empty.
  std::string user;
  std::string password;
};

// tinyproxy on 127.0.0.1, allowing 127.0.0.1 only, CONNECT to any port, in
// the foreground, logging to a file of its own.
class ForwardProxy {
 public:
  static errors::Result<std::unique_ptr<ForwardProxy>> Start(const ProxyOptions& options = {});
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // http://127.0.0.1:PORT (without credentials).
  std::string Url() const;
  pid_t Pid() const { return child_->Pid(); }
  // The request lines it handled so far, as it logged them:
  // "GET http://127.0.0.1:1234/path HTTP/1.1", "CONNECT 127.0.0.1:1234 HTTP/1.1".
  std::vector<std::string> Requests() const;
  // Its whole log.
  std::string Log() const;

 private:
  ForwardProxy() = default;
  std::unique_ptr<TempFolder> dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

// stunnel on 127.0.0.1 terminating TLS in front of 127.0.0.1:`upstream_port`
// (a forward proxy), with a certificate of a CA made for it.
class HttpsProxy {
 public:
  static errors::Result<std::unique_ptr<HttpsProxy>> Start(std::uint16_t upstream_port);
  ~HttpsProxy();
  HttpsProxy(const HttpsProxy&) = delete;
  HttpsProxy& operator=(const HttpsProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // https://127.0.0.1:PORT (without credentials).
  std::string Url() const;
  const std::string& CaFile() const { return certs_.ca_file; }
  std::string Log() const;

 private:
  HttpsProxy() = default;
  std::unique_ptr<TempFolder> dir_;
  std::uint16_t port_ = 0;
  Certificates certs_;
  std::unique_ptr<Child> child_;
};

// ---- the slow name lookup ----

// The path of the preloadable library (LD_PRELOAD) whose getaddrinfo makes
// names ending in ".slow.test" wait CORVANE_SLOW_LOOKUP_SECONDS and then
// resolve as 127.0.0.1.
std::string SlowLookupLibrary();
inline constexpr const char* kSlowLookupSecondsVariable = "CORVANE_SLOW_LOOKUP_SECONDS";

}  // namespace test_fronts
