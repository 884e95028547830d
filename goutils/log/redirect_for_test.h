// Test helper: point standard output at a temporary file for a scope and read
// back what was written (the system-specific part is in goutils/platform/testing;
// a pseudo terminal, POSIX only, is its StdoutTerminal).
#pragma once

#include "goutils/platform/testing/test_support.h"

namespace goutils::log::testing_util {

using platform::testing::StdoutRedirect;

}  // namespace goutils::log::testing_util
