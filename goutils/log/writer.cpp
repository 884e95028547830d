#include "goutils/log/writer.h"

#include "goutils/log/exported.h"
#include "goutils/platform/platform.h"

namespace goutils::log {

std::vector<Level> commonWriter::Levels() const {
  std::vector<Level> levels;
  for (Level l : AllLevels()) {
    if (l <= level) levels.push_back(l);
  }
  return levels;
}

errors::Status commonWriter::Fire(const Entry& entry) {
  auto bytes = formatter->Format(entry);
  if (!bytes) return bytes.error();
  if (!w) return std::nullopt;
  return w(*bytes);
}

std::shared_ptr<Hook> NewConsoleWriter(Level level, bool json) {
  std::shared_ptr<const Formatter> formatter =
      std::make_shared<ConsoleFormatter>(platform::IsTerminal(platform::kStdout));
  auto writer = std::make_shared<commonWriter>(level, std::move(formatter), StdoutWriter());
  if (json) writer->formatter = std::make_shared<JSONFormatter>(FormatConsoleTime);
  return writer;
}

Writer FdWriter(int fd) {
  return [fd](std::string_view data) { return platform::WriteAll(fd, data); };
}

}  // namespace goutils::log
