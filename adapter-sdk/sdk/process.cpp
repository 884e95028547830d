#include "adapter-sdk/sdk/process.h"

#include <mutex>
#include <utility>

#include "goutils/log/logger.h"
#include "goutils/platform/platform.h"

namespace sdk {

ProcessHooks ProcessHooks::Real() {
  return ProcessHooks{
      [](int code) { goutils::platform::Exit(code); },
      [](std::string_view data) {
        return goutils::platform::WriteAll(goutils::platform::kStdout, data);
      },
  };
}

// The run phase and the stops, shared by the process object and the signal
// thread.
class Process::StopSource {
 public:
  explicit StopSource(std::function<void(int)> exit) : exit_(std::move(exit)) {}

  void Add(std::function<void()> stop) {
    std::lock_guard lock(mu_);
    stops_.push_back(std::move(stop));
  }

  void Handle(std::string_view beforeRun) {
    std::vector<std::function<void()>> stops;
    {
      std::lock_guard lock(mu_);
      if (!runStarted_) {
        // Held until the process ends, so the run cannot start meanwhile.
        goutils::log::GlobalLogger().Error(std::string(beforeRun));
        exit_(1);
        return;  // only a test's exit hook returns
      }
      stops = stops_;
    }
    // The phase never goes back, so the stops may run outside the lock (and
    // add stops of their own).
    for (const auto& stop : stops) {
      if (stop) stop();
    }
  }

  void Holding(const std::function<void()>& f) {
    std::lock_guard lock(mu_);
    f();
  }

  void MarkRunStarted() {
    std::lock_guard lock(mu_);
    runStarted_ = true;
  }

 private:
  const std::function<void(int)> exit_;
  std::mutex mu_;
  bool runStarted_ = false;                  // guarded by mu_
  std::vector<std::function<void()>> stops_;  // guarded by mu_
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
      [stops, text = std::move(*stoppedBeforeRun)](int) { stops->Handle(text); });
  return true;
}

Process::Process(int argc, char** argv, std::optional<std::string> stoppedBeforeRun)
    : prepared_(prepare()),
      args_(goutils::platform::ProcessArgs(argc, argv)),
      hooks_(ProcessHooks::Real()),
      stops_(std::make_shared<StopSource>(hooks_.exit)),
      watching_(watch(stops_, std::move(stoppedBeforeRun))) {
  goutils::platform::SetArgs(args_);
}

Process::Process(std::vector<std::string> args, ProcessHooks hooks)
    : prepared_(false),
      args_(std::move(args)),
      hooks_(std::move(hooks)),
      stops_(std::make_shared<StopSource>(hooks_.exit)),
      watching_(false) {
  goutils::platform::SetArgs(args_);
}

void Process::OnStop(std::function<void()> stop) { stops_->Add(std::move(stop)); }

void Process::HandleStop(std::string_view beforeRun) { stops_->Handle(beforeRun); }

void Process::HoldingStops(const std::function<void()>& f) { stops_->Holding(f); }

void Process::MarkRunStarted() { stops_->MarkRunStarted(); }

}  // namespace sdk
