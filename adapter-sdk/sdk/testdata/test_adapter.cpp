// A small adapter for the runtime's process tests. Its run function performs
// the actions listed, one per line, in the environment variable
// SDK_TEST_ACTIONS:
//   complete <assessment type> <test key>   set completed of that test
//   queue-stage <name> / deque-stage <name>
//   queue-adapter <json> / deque-adapter <json>
//   info <message> / error <message> / debug <message>
//   break-save        replace the state file by a directory, so saving fails
//   exit <code>       the code the run function returns (default 0)
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "adapter-sdk/sdk/adapter.h"
#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "goutils/log/exported.h"
#include "goutils/platform/platform.h"

namespace {

int run(sdk::SDKState<sdktest::State>& state, sdktest::State& data) {
  const char* env = std::getenv("SDK_TEST_ACTIONS");
  std::istringstream lines(env ? env : "");
  std::string line;
  int code = 0;
  const auto& log = goutils::log::GlobalLogger();
  while (std::getline(lines, line)) {
    const auto blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string arg = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (verb == "complete") {
      const auto sep = arg.find(' ');
      auto type = data.Corvane.Test.find(arg.substr(0, sep));
      if (type == data.Corvane.Test.end() || !type->second) return 97;
      auto test = type->second->Tests.find(arg.substr(sep + 1));
      if (test == type->second->Tests.end() || !test->second) return 97;
      test->second->Completed = true;
    } else if (verb == "queue-stage") {
      state.QueueUpStages(arg);
    } else if (verb == "deque-stage") {
      state.DeQueStages(arg);
    } else if (verb == "queue-adapter") {
      state.QueueUpAdapters(arg);
    } else if (verb == "deque-adapter") {
      state.DeQueAdapters(arg);
    } else if (verb == "info") {
      log.Info(arg);
    } else if (verb == "error") {
      log.Error(arg);
    } else if (verb == "debug") {
      log.Debug(arg);
    } else if (verb == "break-save") {
      const std::string path = sdk::statePath();
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);
    } else if (verb == "exit") {
      code = std::atoi(arg.c_str());
    } else if (!verb.empty()) {
      return 98;
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  sdk::Process process(argc, argv);
  sdk::New<sdktest::State>(process, "Test Adapter", "ConfiguredExecutable")->Run(run);
  return 99;  // not reached: Run ends the process
}
