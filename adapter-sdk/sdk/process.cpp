/*
 * Routes stop requests through one mutex-guarded state shared by the main thread and the signal
 * thread. A stop that arrives before MarkRunStarted logs its text and exits with code 1; a later
 * one runs the registered callbacks on the calling thread. Both constructors register the
 * transport's CancelAll first, so it precedes callbacks added through OnStop.
 */
#include "adapter-sdk/sdk/process.h"

#include <mutex>
#include <utility>

#include "goutils/log/logger.h"
#include "goutils/platform/platform.h"

namespace sdk {

ProcessHooks ProcessHooks::Real() {
  return ProcessHooks{[](int code) { goutils::platform::Exit(code); },
                      [](std::string_view data) {
                        return goutils::platform::WriteAll(goutils::platform::kStdout, data);
                      }};
}

// The run phase and the stops, shared with the signal thread.
struct Process::StopSource {
  std::function<void(int)> exit;
  std::mutex mu;
  bool run_started = false;                  // guarded by mu
  std::vector<std::function<void()>> stops;  // guarded by mu

  void Handle(std::string_view before_run) {
    std::unique_lock lock(mu);
    if (!run_started) {
      // Held until the process ends, so the run cannot start meanwhile.
      goutils::log::GlobalLogger().Error(std::string(before_run));
      // Runs with mu held, so an exit hook that calls OnStop or HandleStop on this thread would
      // deadlock.
      exit(1);
      return;  // only a test's exit hook returns
    }
    // The phase never goes back: the stops run outside the lock.
    const auto copy = stops;
    // Working from a copy lets a stop call OnStop itself; what it adds is first called by the next
    // Handle.
    lock.unlock();
    for (const auto& stop : copy) stop();
  }
};

namespace {
// Returns a value only so that it can initialise prepared_, the first member, and thus run before
// curl_ is made.
bool prepare() {
  goutils::platform::PrepareProcess();
  return true;
}
}  // namespace

bool Process::watch(const std::shared_ptr<StopSource>& stops,
                    std::optional<std::string> stopped_before_run) {
  if (!stopped_before_run) return false;
  goutils::platform::WatchStopSignals(
      [stops, text = std::move(*stopped_before_run)](int) { stops->Handle(text); });
  return true;
}

Process::Process(int argc, char** argv, std::optional<std::string> stopped_before_run)
    : prepared_(prepare()),
      args_(goutils::platform::ProcessArgs(argc, argv)),
      hooks_(ProcessHooks::Real()),
      stops_(std::make_shared<StopSource>(hooks_.exit)),
      watching_(watch(stops_, std::move(stopped_before_run))) {
  registered_.emplace(transport_);
  OnStop([this] { transport_.CancelAll(); });
  goutils::platform::SetArgs(args_);
}

Process::Process(std::vector<std::string> args, ProcessHooks hooks)
    : prepared_(false),
      args_(std::move(args)),
      hooks_(std::move(hooks)),
      stops_(std::make_shared<StopSource>(hooks_.exit)),
      watching_(false) {
  OnStop([this] { transport_.CancelAll(); });
  goutils::platform::SetArgs(args_);
}

void Process::OnStop(std::function<void()> stop) {
  std::lock_guard lock(stops_->mu);
  stops_->stops.push_back(std::move(stop));
}

void Process::HandleStop(std::string_view before_run) { stops_->Handle(before_run); }

// The mutex is not recursive: `f` must not call OnStop, MarkRunStarted or HandleStop on this
// thread.
void Process::HoldingStops(const std::function<void()>& f) {
  std::lock_guard lock(stops_->mu);
  f();
}

void Process::MarkRunStarted() {
  std::lock_guard lock(stops_->mu);
  stops_->run_started = true;
}

}  // namespace sdk
