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
  bool runStarted = false;                   // guarded by mu
  std::vector<std::function<void()>> stops;  // guarded by mu

  void handle(std::string_view beforeRun) {
    std::unique_lock lock(mu);
    if (!runStarted) {
      // Held until the process ends, so the run cannot start meanwhile.
      goutils::log::GlobalLogger().Error(std::string(beforeRun));
      exit(1);
      return;  // only a test's exit hook returns
    }
    // The phase never goes back: the stops run outside the lock.
    const auto copy = stops;
    lock.unlock();
    for (const auto& stop : copy) stop();
  }
};

namespace {
bool prepare() {
  goutils::platform::PrepareProcess();
  return true;
}
}  // namespace

bool Process::watch(const std::shared_ptr<StopSource>& stops,
                    std::optional<std::string> stoppedBeforeRun) {
  if (!stoppedBeforeRun) return false;
  goutils::platform::WatchStopSignals(
      [stops, text = std::move(*stoppedBeforeRun)](int) { stops->handle(text); });
  return true;
}

Process::Process(int argc, char** argv, std::optional<std::string> stoppedBeforeRun)
    : prepared_(prepare()),
      args_(goutils::platform::ProcessArgs(argc, argv)),
      hooks_(ProcessHooks::Real()),
      stops_(std::make_shared<StopSource>(hooks_.exit)),
      watching_(watch(stops_, std::move(stoppedBeforeRun))) {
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

void Process::HandleStop(std::string_view beforeRun) { stops_->handle(beforeRun); }

void Process::HoldingStops(const std::function<void()>& f) {
  std::lock_guard lock(stops_->mu);
  f();
}

void Process::MarkRunStarted() {
  std::lock_guard lock(stops_->mu);
  stops_->runStarted = true;
}

}  // namespace sdk
