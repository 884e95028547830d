// Example Scanner: an adapter that does no work of its own. Its state record
// declares inputs, outputs and descriptions, so --model prints a full model.
#include "adapter-sdk/sdk/adapter.h"
#include "adapter-sdk/sdk/process.h"
#include "examples/example-scanner/state.h"

namespace {

int run(sdk::SDKState<state::Root>& /*sdkState*/, state::Root& /*data*/) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  sdk::Process process(argc, argv);
  sdk::New<state::Root>(process, "Example Scanner", "ConfiguredExecutable")->Run(run);
  // Run ends the process; reaching this point means it could not.
  return 1;
}
