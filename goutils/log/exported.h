// The process-wide logger: GlobalLogger, the default logger and Init.
//
// The default logger is built during process start-up: threshold info,
// standard output, console lines (coloured when standard output is a
// terminal), field "logger" = "default". Init replaces it by a logger whose
// own output is discarded and whose visible output is written by its hooks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/log/logger.h"

namespace goutils::log {

// The process-wide logger. Read without a lock: only start-up, Init and
// tests (before they start threads) replace it.
const Logger& GlobalLogger();
// The same value as a shared pointer, to keep it alive or restore it later.
std::shared_ptr<Logger> GlobalLoggerPtr();
// Replaces the process-wide logger (start-up, Init and tests only). Null is ignored.
void SetGlobalLogger(std::shared_ptr<Logger> logger);

// Makes GlobalLogger a handle, with field "logger" = name, on a new logger
// that discards its own output, has threshold debug and the given hooks
// registered in order. The previous logger is dropped.
void Init(std::string_view name, std::vector<std::shared_ptr<Hook>> hooks);

// Writers to the process's standard output and standard error: each call is
// one write(2) (looping only on short writes), unbuffered.
Writer StdoutWriter();
Writer StderrWriter();
// Writes `data` to standard output in one write.
errors::Status WriteStdout(std::string_view data);

}  // namespace goutils::log
