/*
 * Takes the state file's path from the process arguments, reads the file whole, checks it as JSON
 * and remembers its size for a later save.
 */
#include "adapter-sdk/sdk/sdk.h"

#include <atomic>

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

stateText::stateText() : path_(statePath()) {
  auto content = goutils::platform::ReadFile(path_);
  if (!content) {
    // checked_ stays empty here, so load and loadLast must test readError_ before using it.
    readError_ = content.error();
    return;
  }
  text_ = std::move(*content);
  noteLoadedSize(text_.size());
  checked_.emplace(text_);
}

namespace {
std::atomic<std::size_t> loaded_size{0};
}  // namespace

void noteLoadedSize(std::size_t size) { loaded_size.store(size, std::memory_order_relaxed); }

// A loaded size of 16000 gives 16000 + 1000 + 4096 = 21096; 0 gives no reservation.
std::size_t saveSizeHint() {
  const std::size_t n = loaded_size.load(std::memory_order_relaxed);
  // Some slack for what the run adds and the final line feed; untouched
  // reserved pages cost no memory.
  return n == 0 ? 0 : n + n / 16 + 4096;
}

}  // namespace sdk
