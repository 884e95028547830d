// corvane-waiter: waits for the Corvane analysis tests listed in the state file.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/sdk/adapter.h"
#include "adapter-sdk/sdk/process.h"
#include "adapters/corvane-waiter/state.h"
#include "adapters/corvane-waiter/waiter.h"
#include "goutils/log/logger.h"

int main(int argc, char** argv) {
  // First, before any file is opened or thread started. A stop before the
  // wait began ends the process at once with the state file untouched;
  // during the wait it ends every request of the process's transport, which
  // stops the watchers, and Run saves.
  sdk::Process process(argc, argv, "interrupted before the wait began");
  std::vector<apiclient::Option> client_options;
#ifdef CORVANE_WAITER_SHORT_LIMITS
  // The build for end-to-end tests against servers that stall: the same
  // program with request limits short enough for a test to wait them out.
  apiclient::RequestLimits limits;
  limits.idle = std::chrono::seconds(2);
  limits.request = std::chrono::seconds(8);
  client_options = {apiclient::WithLimits(limits)};
#endif
  auto adapter = sdk::New<corvane_waiter::State>(process, "Corvane Waiter", "ConfiguredExecutable");
  // Read once, with the logger set up and before anything is polled or
  // saved: a bad value ends the run with the state file untouched.
  if (auto err = corvane_waiter::addOutageTolerance(
          std::getenv(corvane_waiter::kOutageToleranceVariable), client_options)) {
    goutils::log::GlobalLogger().Error(*err);
    process.Exit(1);
  }
  adapter->Run([&process, &client_options](sdk::SDKState<corvane_waiter::State>& sdk_state,
                                           corvane_waiter::State& state) {
    return corvane_waiter::waitForTests(sdk_state, state, process.Transport(), client_options);
  });
  return 1;  // Run ends the process; reaching this is a fault of the frame.
}
