// Texts of the platform layer, read from it: the same on every system.
#include "goutils/platform/platform.h"
#include "goutils/platform/testing/test_support.h"

namespace goutils::platform::testing {

std::string OpenFailureCause(const std::string& path) {
  const auto read = ReadFile(path);
  if (read.has_value()) return "";
  const std::string prefix = "open " + path + ": ";
  const std::string& text = read.error().Text();
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace goutils::platform::testing
