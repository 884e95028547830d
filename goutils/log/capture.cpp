/*
 * Copies each fired entry into a list under a mutex and hands out copies, so a reader holds
 * nothing that later logging or Clear could change. CaptureLogger attaches such a hook to a logger
 * and exposes a handle carrying the name field. ScopedGlobalLogger swaps the global logger for its
 * own lifetime.
 */
#include "goutils/log/capture.h"

#include <utility>

namespace goutils::log {

std::vector<Level> CaptureHook::Levels() const { return LevelsUpTo(level_); }

errors::Status CaptureHook::Fire(const Entry& entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(CapturedEntry{entry.level, entry.message, entry.fields});
  return std::nullopt;
}

std::vector<CapturedEntry> CaptureHook::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> CaptureHook::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(entries_.size());
  for (const auto& e : entries_) {
    std::string line = e.message;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> CaptureHook::Messages(Level level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

void CaptureHook::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

CaptureLogger::CaptureLogger(std::string name, Level threshold)
    : logger_(std::make_shared<StructuredLogger>()), hook_(std::make_shared<CaptureHook>()) {
  logger_->SetOutput(Writer());
  logger_->SetLevel(threshold);
  logger_->AddHook(hook_);
  handle_ = NewHandle(logger_, Fields{{"logger", FieldValue(std::move(name))}});
}

// The initializer must read the current logger before the body replaces it. Nested guards have to
// end in reverse order, as each puts back the one it found.
ScopedGlobalLogger::ScopedGlobalLogger(std::shared_ptr<Logger> logger)
    : previous_(GlobalLoggerPtr()) {
  SetGlobalLogger(std::move(logger));
}

ScopedGlobalLogger::~ScopedGlobalLogger() { SetGlobalLogger(std::move(previous_)); }

}  // namespace goutils::log
