// corvane-waiter: waits for the Corvane analysis tests listed in the state file.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/sdk/adapter.h"
#include "adapters/corvane-waiter/state.h"
#include "adapters/corvane-waiter/waiter.h"
#include "goutils/log/logger.h"
#include "goutils/platform/platform.h"

int main(int argc, char** argv) {
  // The platform's start-up (descriptors 0-2, SIGPIPE, SIGXFSZ) has already
  // run at load time, before any file or socket was opened.
  goutils::platform::SetArgs(argc, argv);
  // libcurl is set up before any thread exists; the transport's loops start
  // with the first request. The process ends by exiting, the loops with it.
  apiclient::http::CurlLibrary curl;
  apiclient::http::Transport transport;
  apiclient::http::ProcessTransport processTransport(transport);
  std::vector<apiclient::Option> clientOptions;
#ifdef CORVANE_WAITER_SHORT_LIMITS
  // The build for end-to-end tests against servers that stall: the same
  // program with request limits short enough for a test to wait them out.
  apiclient::RequestLimits limits;
  limits.idle = std::chrono::seconds(2);
  limits.request = std::chrono::seconds(8);
  clientOptions = {apiclient::WithLimits(limits)};
#endif
  // Before any other thread exists, so that every later thread inherits the
  // blocked stop signals and only the signal thread handles them. A stop
  // before the wait began ends the process at once with the state file
  // untouched; during the wait it stops the watchers, and Run saves.
  goutils::platform::WatchStopSignals([](int) {
    sdk::HandleStop("interrupted before the wait began", corvane_waiter::requestStop);
  });
  auto adapter = sdk::New<corvane_waiter::State>("Corvane Waiter", "ConfiguredExecutable");
  // Read once, with the logger set up and before anything is polled or
  // saved: a bad value ends the run with the state file untouched.
  if (auto err = corvane_waiter::addOutageTolerance(
          std::getenv(corvane_waiter::kOutageToleranceVariable), clientOptions)) {
    goutils::log::GlobalLogger().Error(*err);
    goutils::platform::Exit(1);
  }
  adapter->Run([&transport, &clientOptions](sdk::SDKState<corvane_waiter::State>& sdkState,
                                            corvane_waiter::State& state) {
    return corvane_waiter::waitForTests(sdkState, state, transport, clientOptions);
  });
  return 1;  // Run ends the process; reaching this is a fault of the frame.
}
