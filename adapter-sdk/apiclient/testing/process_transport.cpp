// For test binaries that send requests through the process's transport (as
// DefaultHTTPClient does): libcurl set up and one transport registered as
// the process's around all the tests of the binary, as main does for the program.
#include <gtest/gtest.h>

#include <memory>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/transport.h"

namespace apiclient::http {
namespace {

class ProcessTransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_ = std::make_unique<CurlLibrary>();
    transport_ = std::make_unique<Transport>();
    registered_ = std::make_unique<ProcessTransport>(*transport_);
  }
  void TearDown() override {
    registered_.reset();
    transport_.reset();
    curl_.reset();
  }

 private:
  std::unique_ptr<CurlLibrary> curl_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<ProcessTransport> registered_;
};

// Registered before main; the environment is owned by GoogleTest.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ProcessTransportEnvironment);

}  // namespace
}  // namespace apiclient::http
