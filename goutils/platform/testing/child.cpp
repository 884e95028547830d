// Running a test again in a child process: the same on every system, built on
// RunProcess and SelfPath.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "goutils/platform/testing/test_support.h"

namespace goutils::platform::testing {
namespace {

// Travels to the child through its environment; ChildRole reads it back there.
constexpr char kRoleVariable[] = "CORVANE_TEST_CHILD_ROLE";

}  // namespace

std::string ChildRole() {
  const char* role = std::getenv(kRoleVariable);
  return role ? role : "";
}

ProcessResult RunThisTestInChild(std::string_view role,
                                 const std::map<std::string, std::string>& env,
                                 std::chrono::seconds timeout) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // An empty role could not be told from no role in the child, which would then start the test
  // once more.
  if (test == nullptr || role.empty()) {
    throw std::logic_error("RunThisTestInChild needs a running test and a role");
  }
  std::map<std::string, std::string> child_env = env;
  // Set after the copy, so the role wins over an entry of the same name in env.
  child_env[kRoleVariable] = std::string(role);
  // Suite A and test B give --gtest_filter=A.B.
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  return RunProcess({SelfPath(), filter, "--gtest_color=no"}, child_env, "", timeout);
}

}  // namespace goutils::platform::testing
