#include "goutils/log/exported.h"

#include <atomic>
#include <utility>

#include "goutils/log/formatter.h"
#include "goutils/platform/platform.h"

namespace goutils::log {
namespace {

std::shared_ptr<Logger> MakeDefaultLogger() {
  // A new StructuredLogger already has threshold info and standard output.
  auto logger = std::make_shared<StructuredLogger>();
  logger->SetFormatter(std::make_shared<ConsoleFormatter>(platform::IsTerminal(platform::kStdout)));
  return NewHandle(std::move(logger), Fields{{"logger", FieldValue("default")}});
}

// Made when first asked for (a function-local static is made once, also
// when threads ask at the same time).
std::shared_ptr<Logger>& Slot() {
  static std::shared_ptr<Logger> global = MakeDefaultLogger();
  return global;
}

std::atomic<bool> debug_lines{false};

}  // namespace

bool DebugLinesOn() { return debug_lines.load(std::memory_order_relaxed); }

void SetDebugLines(bool on) { debug_lines.store(on, std::memory_order_relaxed); }

const Logger& GlobalLogger() { return *Slot(); }

std::shared_ptr<Logger> GlobalLoggerPtr() { return Slot(); }

void SetGlobalLogger(std::shared_ptr<Logger> logger) {
  if (logger) Slot() = std::move(logger);
}

void Init(std::string_view name, std::vector<std::shared_ptr<Hook>> hooks) {
  auto logger = std::make_shared<StructuredLogger>();
  logger->SetOutput(Writer());  // its own formatter never shows
  logger->SetLevel(kDebug);
  for (auto& hook : hooks) logger->AddHook(std::move(hook));
  SetGlobalLogger(NewHandle(std::move(logger), Fields{{"logger", FieldValue(std::string(name))}}));
}

Writer StdoutWriter() {
  return [](std::string_view data) { return platform::WriteAll(platform::kStdout, data); };
}

Writer StderrWriter() {
  return [](std::string_view data) { return platform::WriteAll(platform::kStderr, data); };
}

}  // namespace goutils::log
