// Runs a program as a child process and collects its exit code, standard
// output and standard error (test helper; the system-specific part is in
// goutils/platform/testing).
#pragma once

#include "goutils/platform/testing/test_support.h"

namespace sdktest {

using goutils::platform::testing::ProcessResult;
using goutils::platform::testing::RunProcess;

}  // namespace sdktest
