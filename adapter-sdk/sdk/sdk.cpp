#include "adapter-sdk/sdk/sdk.h"

#include "goutils/errors/errorf.h"
#include "goutils/platform/platform.h"

namespace sdk {

std::string statePath() {
  const auto& args = goutils::platform::Args();
  if (args.empty()) return std::string();
  return args.back();
}

goutils::errors::Error loadError(const std::string& path, const goutils::errors::Error& cause) {
  return goutils::errors::Errorf(
      "An input json file was expected as the last argument of the adapter command, but failed "
      "to read file %q: %w",
      path, cause);
}

goutils::errors::Status writeStateFile(const std::string& path, std::string_view document) {
  return goutils::platform::ReplaceFile(path, document);
}

}  // namespace sdk
