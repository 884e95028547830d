#include "adapter-sdk/sdk/run_phase.h"

#include <mutex>

#include "goutils/log/logger.h"
#include "goutils/platform/platform.h"

namespace sdk {

namespace {
std::mutex phaseMu;
bool runStarted = false;  // guarded by phaseMu
}  // namespace

void HandleStop(std::string_view beforeRun, const std::function<void()>& duringRun) {
  {
    std::lock_guard lock(phaseMu);
    if (!runStarted) {
      // Held until the process ends, so the run cannot start meanwhile.
      goutils::log::GlobalLogger().Error(std::string(beforeRun));
      goutils::platform::Exit(1);
    }
  }
  // The phase never goes back, so the stop may run outside the lock.
  if (duringRun) duringRun();
}

namespace detail {

void holdingStops(const std::function<void()>& f) {
  std::lock_guard lock(phaseMu);
  f();
}

void markRunStarted() {
  std::lock_guard lock(phaseMu);
  runStarted = true;
}

}  // namespace detail

}  // namespace sdk
