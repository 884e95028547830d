// The process an adapter runs in: made first thing in main and handed down.
//
//   int main(int argc, char** argv) {
//     sdk::Process process(argc, argv, "interrupted before the run began");
//     process.OnStop(stopMyWork);
//     sdk::New<State>(process, "My Adapter", "ConfiguredExecutable")->Run(run);
//   }
//
// It prepares the process (descriptors 0-2, SIGPIPE and SIGXFSZ ignored),
// sets up libcurl before any thread exists, holds the arguments, owns the
// HTTP transport (its event loops, the one connection pool) that the
// adapter's clients use, and is the one place a stop goes. Before the run
// function has started a stop ends the process at once with code 1 and the
// state file untouched: nothing was done that the file should record, and a
// load blocked on a FIFO nobody writes must not keep the process alive. Once
// the run function has started, a stop ends every transfer of the transport
// and calls the stops the adapter added, which cut the run short; the frame then saves what was done and exits.
//
// Thread safety: HandleStop may be called from any thread (the stop signals'
// thread) while the main thread runs New and Run; the phase change, the
// logger set-up and the registration of stops are serialised with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter-sdk/apiclient/transport.h"
#include "goutils/errors/errors.h"

namespace sdk {

// A byte stream: one write operation.
using ByteWriter = std::function<goutils::errors::Status(std::string_view data)>;

// Where the process reaches outside itself, handed in as one struct so that
// tests replace them together.
struct ProcessHooks {
  std::function<void(int code)> exit;  // ends the process; never returns in production
  ByteWriter out;                      // standard output

  // The process's own: platform::Exit and standard output.
  static ProcessHooks Real();
};

class Process {
 public:
  // The process main runs: prepares it (before anything opens a file or
  // starts a thread), takes the arguments from main's. With
  // `stopped_before_run`, SIGINT and SIGTERM are watched from here on by a
  // thread of their own, each one handled by HandleStop(*stopped_before_run);
  // without, they keep their default action. Make it before any other thread
  // exists, so that every later thread inherits the blocked stop signals.
  // Its transport is the process's (DefaultHTTPClient's) while it lives.
  Process(int argc, char** argv, std::optional<std::string> stopped_before_run = std::nullopt);
  // A process with the given arguments and hooks, for tests: nothing is
  // prepared, no signal is watched and its transport is not the process's.
  explicit Process(std::vector<std::string> args, ProcessHooks hooks = ProcessHooks::Real());

  // The frame and the signal thread refer to it.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The arguments, program name first (on Windows from the wide command
  // line, made UTF-8). They are also what platform::Args() gives, which the
  // state file's path and the option parser's usage line read.
  const std::vector<std::string>& Args() const { return args_; }

  const ProcessHooks& Hooks() const { return hooks_; }
  // Ends the process with `code` through the exit hook.
  void Exit(int code) const { hooks_.exit(code); }

  // The transport for the adapter's clients (apiclient::WithTransport); a
  // stop during the run ends its transfers before the added stops run.
  apiclient::http::Transport& Transport() { return transport_; }

  // Adds `stop` to what a stop during the run calls, after those added before.
  // It must return soon and may run on any thread.
  void OnStop(std::function<void()> stop);

  // Before the run function has started: logs `before_run` at error level and
  // ends the process with code 1, leaving the state file untouched; never
  // returns then (in production). Afterwards: calls every stop added by
  // OnStop, in order, and returns.
  void HandleStop(std::string_view before_run);

  // Runs `f` while no stop can end the process (the logger set-up, which
  // replaces the process-wide logger that HandleStop logs through).
  void HoldingStops(const std::function<void()>& f);
  // From here on HandleStop calls the added stops. Called by Run just before
  // the run function; it never goes back.
  void MarkRunStarted();

 private:
  struct StopSource;
  // Starts the signal thread when `stopped_before_run` is given; whether it did.
  static bool watch(const std::shared_ptr<StopSource>& stops,
                    std::optional<std::string> stopped_before_run);

  // Members are made in this order: the process is prepared and libcurl set
  // up before anything else, the stop source exists before the signal thread
  // that uses it, and the transport, whose loops start threads, comes after
  // the signal thread, so that they inherit the stop signals blocked and only
  // the signal thread takes them.
  bool prepared_;
  apiclient::http::CurlLibrary curl_;
  std::vector<std::string> args_;
  ProcessHooks hooks_;
  std::shared_ptr<StopSource> stops_;  // shared with the signal thread, which outlives this
  bool watching_;
  apiclient::http::Transport transport_;
  std::optional<apiclient::http::ProcessTransport> registered_;  // production only
};

}  // namespace sdk
