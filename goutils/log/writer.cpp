/*
 * Formats a log entry and hands the bytes to a writer, stopping at the first error; the factory
 * pairs a formatter with standard output.
 */
#include "goutils/log/writer.h"

#include "goutils/log/exported.h"
#include "goutils/platform/platform.h"

namespace goutils::log {

std::vector<Level> commonWriter::Levels() const { return LevelsUpTo(level); }

errors::Status commonWriter::Fire(const Entry& entry) {
  auto bytes = formatter->Format(entry);
  if (!bytes) return bytes.error();
  // With an empty `w` the formatted bytes are dropped and success is returned.
  return w ? w(*bytes) : std::nullopt;
}

std::shared_ptr<Hook> NewConsoleWriter(Level level, bool json) {
  std::shared_ptr<const Formatter> formatter;
  if (json) {
    formatter = std::make_shared<JSONFormatter>(FormatConsoleTime);
  } else {
    // The terminal test runs once, here; redirecting standard output later does not repeat it.
    formatter = std::make_shared<ConsoleFormatter>(platform::IsTerminal(platform::kStdout));
  }
  return std::make_shared<commonWriter>(level, std::move(formatter), StdoutWriter());
}

}  // namespace goutils::log
