#include "adapter-sdk/sdk/run_phase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "goutils/platform/testing/test_support.h"

namespace sdk {
namespace {

using goutils::platform::testing::ChildRole;
using goutils::platform::testing::ProcessResult;
using goutils::platform::testing::RunThisTestInChild;

// The phase is process-wide and never goes back: each case runs in a child
// process (the test binary again), whose standard output is what it wrote.
TEST(HandleStop, BeforeTheRunEndsTheProcessWithOneAndTheLine) {
  if (ChildRole() == "early") {
    HandleStop("interrupted early", [] { std::_Exit(7); });
    std::_Exit(8);  // HandleStop returned
  }
  const ProcessResult r = RunThisTestInChild("early");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with("interrupted early\n")) << r.out;
}

TEST(HandleStop, OnceTheRunStartedCallsTheAdaptersStopAndReturns) {
  if (ChildRole() == "started") {
    detail::markRunStarted();
    bool stopped = false;
    HandleStop("interrupted early", [&] { stopped = true; });
    std::_Exit(stopped ? 0 : 9);
  }
  const ProcessResult r = RunThisTestInChild("started");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace sdk
