// Numbers unique in the process, for telling objects apart where an address
// is not enough (an object made where another was has the same address).
#pragma once

#include <atomic>
#include <cstdint>

namespace goutils::sync {

// A number no earlier call in this process gave (never 0). Thread-safe.
inline std::uint64_t NewUniqueId() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace goutils::sync
