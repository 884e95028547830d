// The usage writer installed on the process-wide option parser.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "adapter-sdk/sdk/adapter.h"
#include "goutils/cliopt/cliopt.h"

namespace sdk {

// Doubles the dash in front of every option name of the usage text: a write
// that begins with two blanks and a dash goes out as two blanks and two dashes,
// then the rest (two writes); any other write passes unchanged. Always reports
// the whole input as written, whatever `w` returned.
class appendDashWriter final : public goutils::cliopt::Writer {
 public:
  explicit appendDashWriter(ByteWriter w) : w(std::move(w)) {}

  std::pair<std::size_t, goutils::errors::Status> Write(std::string_view p) override;

  ByteWriter w;
};

}  // namespace sdk
