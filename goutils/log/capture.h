// A logger that keeps its entries in memory, for tests, and a guard that
// installs a logger as GlobalLogger for a scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goutils/log/exported.h"
#include "goutils/log/logger.h"

namespace goutils::log {

struct CapturedEntry {
  Level level = kInfo;
  std::string message;
  Fields fields;
};

// A hook that records every entry of the levels up to `level`. Thread-safe.
class CaptureHook : public Hook {
 public:
  explicit CaptureHook(Level level = kTrace) : level_(level) {}
  std::vector<Level> Levels() const override;
  errors::Status Fire(const Entry& entry) override;

  std::vector<CapturedEntry> Entries() const;
  // One text per entry: the message without one trailing line feed, as the
  // plain output form shows it.
  std::vector<std::string> Lines() const;
  // The messages of the entries at `level`, in order.
  std::vector<std::string> Messages(Level level) const;
  void Clear();

 private:
  Level level_;
  mutable std::mutex mu_;
  std::vector<CapturedEntry> entries_;
};

// An in-memory logger: threshold debug (like the one Init installs), own
// output discarded, every entry recorded, field "logger" = name.
class CaptureLogger {
 public:
  explicit CaptureLogger(std::string name = "test", Level threshold = kDebug);

  std::shared_ptr<Logger> logger() const { return handle_; }
  const std::shared_ptr<StructuredLogger>& structured() const { return logger_; }
  std::vector<CapturedEntry> Entries() const { return hook_->Entries(); }
  std::vector<std::string> Lines() const { return hook_->Lines(); }
  std::vector<std::string> Messages(Level level) const { return hook_->Messages(level); }
  void Clear() { hook_->Clear(); }

 private:
  std::shared_ptr<StructuredLogger> logger_;
  std::shared_ptr<CaptureHook> hook_;
  std::shared_ptr<Logger> handle_;
};

// Installs `logger` as GlobalLogger and puts the previous one back on
// destruction. Create and destroy it while no other thread logs.
class ScopedGlobalLogger {
 public:
  explicit ScopedGlobalLogger(std::shared_ptr<Logger> logger);
  ~ScopedGlobalLogger();
  ScopedGlobalLogger(const ScopedGlobalLogger&) = delete;
  ScopedGlobalLogger& operator=(const ScopedGlobalLogger&) = delete;

 private:
  std::shared_ptr<Logger> previous_;
};

// A CaptureLogger installed as GlobalLogger for the guard's scope.
class ScopedCapture : public CaptureLogger {
 public:
  explicit ScopedCapture(std::string name = "test", Level threshold = kDebug)
      : CaptureLogger(std::move(name), threshold), guard_(logger()) {}

 private:
  ScopedGlobalLogger guard_;
};

}  // namespace goutils::log
