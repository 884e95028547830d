// The plain log form: a hook that writes each entry's message alone.
#pragma once

#include <vector>

#include "adapter-sdk/sdk/adapter.h"
#include "goutils/log/logger.h"

namespace sdk {

// Writes the message to `w`, followed by a line feed unless it already ends
// with one (an empty message gives an empty line). Message and line feed go
// out in one write, so lines of concurrently logging threads stay whole.
// Wants every level. Holds no mutable state.
class simpleWriter final : public goutils::log::Hook {
 public:
  explicit simpleWriter(ByteWriter w) : w(std::move(w)) {}

  std::vector<goutils::log::Level> Levels() const override;
  goutils::errors::Status Fire(const goutils::log::Entry& entry) override;

  ByteWriter w;
};

}  // namespace sdk
