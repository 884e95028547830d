// The level-filtered hook that writes console or JSON lines.
#pragma once

#include <memory>
#include <vector>

#include "goutils/log/formatter.h"
#include "goutils/log/logger.h"

namespace goutils::log {

// A hook that formats every entry at or below `level` and writes it to `w`
// in one write. Holds no mutable state.
class commonWriter : public Hook {
 public:
  commonWriter(Level level, std::shared_ptr<const Formatter> formatter, Writer w)
      : level(level), formatter(std::move(formatter)), w(std::move(w)) {}

  // Every level of AllLevels() whose number is at most `level`, ascending.
  std::vector<Level> Levels() const override;
  // A formatter error is returned unchanged; otherwise the write's error.
  errors::Status Fire(const Entry& entry) override;

  Level level;
  std::shared_ptr<const Formatter> formatter;
  Writer w;
};

// A commonWriter on standard output with threshold `level`, writing console
// lines (coloured when standard output is a terminal) or, with `json`, JSON
// lines whose time has the console line's layout.
std::shared_ptr<Hook> NewConsoleWriter(Level level, bool json);

}  // namespace goutils::log
