// The main function of every test binary: GoogleTest's, except that a child
// started by RunThisTestInChild prints nothing of its own, so that its
// standard output is only what the test writes there.
#include <gtest/gtest.h>

#include "goutils/platform/testing/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!goutils::platform::testing::ChildRole().empty()) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
  }
  return RUN_ALL_TESTS();
}
