// corvane-sim: a Test Manager simulator on 127.0.0.1 for the demo, the
// end-to-end tests and the benchmarks. See README.md beside this file.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gofmt/gofmt.h"
#include "goutils/platform/platform.h"
#include "goutils/sync/stopper.h"
#include "tools/corvane-sim/scenario.h"
#include "tools/corvane-sim/server.h"

namespace {

namespace platform = goutils::platform;
using goutils::gofmt::Quote;

// Goes to standard output for --help and to standard error after a usage error. The list is kept
// by hand, so a new option needs a line here as well as a branch in ParseArgs.
constexpr std::string_view kUsage =
    "usage: corvane-sim [options]\n"
    "  --scenarios FILE   scenario file (JSON); default: the built-in demo scenarios\n"
    "  --token-file FILE  file holding the access token every request must carry\n"
    "  --port N           port on 127.0.0.1 (default 0: any free port)\n"
    "  --port-file FILE   also write the port number to FILE\n"
    "  --tls-dir DIR      serve HTTPS with a CA and a server certificate made at start;\n"
    "                     the CA certificate is written to DIR/ca.pem\n"
    "  --quiet            no request lines on standard error\n"
    "  --print-defaults   print the built-in scenario file and exit\n"
    "  -h, --help         show this text\n";

// An unset optional means the option was not given, which main tests before it reads or writes the
// file in question. Port 0 leaves the choice of port to the system.
struct Options {
  std::optional<std::string> scenarios;
  std::optional<std::string> token_file;
  std::optional<std::string> port_file;
  std::optional<std::string> tls_dir;
  int port = 0;
  bool quiet = false;
  bool print_defaults = false;
};

// The result of the write is dropped, so a closed or full output does not change the exit code.
void Say(int fd, std::string_view text) { (void)platform::WriteAll(fd, text); }

// Callers pass 2 when an input file (scenarios or token) is unusable and 1 when the simulator
// itself cannot start or write its files. UsageError also exits with 2.
[[noreturn]] void Fatal(int code, std::string_view message) {
  Say(platform::kStderr, "corvane-sim: " + std::string(message) + "\n");
  platform::Exit(code);
}

[[noreturn]] void UsageError(std::string_view message) {
  Say(platform::kStderr, "corvane-sim: " + std::string(message) + "\n" + std::string(kUsage));
  platform::Exit(2);
}

// Works from left to right and exits at the first problem, so "-h --bogus" prints the help while
// "--bogus -h" is a usage error. When an option is repeated, the last value wins.
Options ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      Say(platform::kStdout, kUsage);
      platform::Exit(0);
    }
    std::optional<std::string> inline_value;
    // Splits "--port=8080" into the name "--port" and the value "8080". "--quiet=" still yields an
    // inline value, an empty one, so no_value refuses it.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);  // never echo a value back: it could be a secret
    }
    // Prefers the inline value. Otherwise it advances the loop's own index, so the argument it
    // takes is not parsed again as an option; call it once per option.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) UsageError("option " + arg + " needs a value");
      return args[++i];
    };
    auto no_value = [&] {
      if (inline_value) UsageError("option " + arg + " takes no value");
    };
    if (arg == "--scenarios") {
      o.scenarios = value();
    } else if (arg == "--token-file") {
      o.token_file = value();
    } else if (arg == "--port-file") {
      o.port_file = value();
    } else if (arg == "--tls-dir") {
      o.tls_dir = value();
    } else if (arg == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      // The end pointer must have reached the terminator, so "80x" is refused. A number too large
      // for long comes back from strtol as its limit and fails the range test.
      if (v.empty() || *end != '\0' || p < 0 || p > 65535) {
        UsageError("--port wants a number from 0 to 65535, not " + Quote(v));
      }
      o.port = static_cast<int>(p);
    } else if (arg == "--quiet") {
      no_value();
      o.quiet = true;
    } else if (arg == "--print-defaults") {
      no_value();
      o.print_defaults = true;
    } else if (arg.starts_with("-")) {
      UsageError("unknown option " + Quote(arg));
    } else {
      UsageError("unexpected argument " + Quote(arg));
    }
  }
  return o;
}

// The token file holds the token alone; surrounding white space (such as the
// final line feed) is not part of it.
std::string ReadToken(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) Fatal(2, "token file: " + text.error().Text());
  std::string_view t = *text;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  // Blanks inside the token survive the trimming and are refused here, as is a file that holds
  // nothing but white space. A returned status means a fault.
  if (auto st = corvane_sim::ValidateToken(t)) {
    Fatal(2, "token file " + Quote(path) + ": " + st->Text());
  }
  // The view points into the local file text, so the result has to be a copy.
  return std::string(t);
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareProcess();  // descriptors 0-2, SIGPIPE and SIGXFSZ ignored
  platform::SetArgs(platform::ProcessArgs(argc, argv));
  const Options opts = ParseArgs(platform::Args());
  if (opts.print_defaults) {
    Say(platform::kStdout, corvane_sim::DefaultScenarios());
    platform::Exit(0);
  }

  corvane_sim::ServerConfig cfg;
  {
    std::string text;
    std::string source = "built-in";
    if (opts.scenarios) {
      auto file = platform::ReadFile(*opts.scenarios);
      if (!file) Fatal(2, "scenario file: " + file.error().Text());
      text = std::move(*file);
      source = *opts.scenarios;
    } else {
      text = std::string(corvane_sim::DefaultScenarios());
    }
    auto set = corvane_sim::ParseScenarios(text, source);
    if (!set) Fatal(2, set.error().Text());
    cfg.scenarios = std::move(*set);
  }
  if (opts.token_file) cfg.scenarios.token = ReadToken(*opts.token_file);
  std::string ca_path;
  if (opts.tls_dir) {
    auto tls = corvane_sim::MakeTlsCredentials();
    if (!tls) Fatal(1, tls.error().Text());
    ca_path = *opts.tls_dir + "/ca.pem";
    if (auto st = platform::ReplaceFile(ca_path, tls->ca_pem)) Fatal(1, "CA file: " + st->Text());
    cfg.tls = std::move(*tls);
  }
  cfg.port = static_cast<std::uint16_t>(opts.port);
  cfg.quiet = opts.quiet;

  // Block the stop signals before the server's threads exist, so that only
  // the watcher thread receives them.
  goutils::sync::Stopper stop;
  platform::WatchStopSignals([&stop](int) { stop.Stop(); });

  auto server = corvane_sim::Server::Start(std::move(cfg));
  if (!server) Fatal(1, server.error().Text());
  const std::string port = std::to_string((*server)->Port());

  if (opts.port_file) {
    if (auto st = platform::ReplaceFile(*opts.port_file, port + "\n")) {
      (*server)->Shutdown();
      Fatal(1, "port file: " + st->Text());
    }
  }
  if (!opts.quiet) {
    if (!(*server)->HasToken()) {
      Say(platform::kStderr, "corvane-sim: no access token configured: polls are not checked\n");
    }
    if ((*server)->ConnectionLimit() < 10000) {
      Say(platform::kStderr, "corvane-sim: the open-file limit allows only " +
                                 std::to_string((*server)->ConnectionLimit()) +
                                 " connections at once\n");
    }
  }
  std::string ready = "listening on 127.0.0.1:" + port;
  if (!ca_path.empty()) ready += " (HTTPS; CA certificate " + ca_path + ")";
  Say(platform::kStdout, ready + "\n");

  while (stop.SleepFor(std::chrono::hours(1))) {
  }
  (*server)->Shutdown();
  server->reset();
  platform::Exit(0);
}
