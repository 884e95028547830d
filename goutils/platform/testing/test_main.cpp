// The main function of every test binary: GoogleTest's, except that the
// process is prepared first as a program's main prepares it (descriptors 0-2,
// SIGPIPE and SIGXFSZ ignored: the tests' servers write to peers that may
// have gone), and a child started by RunThisTestInChild prints nothing of its
// own, so that its standard output is only what the test writes there.
#include <gtest/gtest.h>

#include "goutils/platform/platform.h"
#include "goutils/platform/testing/test_support.h"

int main(int argc, char** argv) {
  goutils::platform::PrepareProcess();
  ::testing::InitGoogleTest(&argc, argv);
  if (!goutils::platform::testing::ChildRole().empty()) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
  }
  return RUN_ALL_TESTS();
}
