// The process-wide logger: GlobalLogger, the default logger and Init.
//
// The default logger is made when first asked for: threshold info,
// standard output, console lines (coloured when standard output is a
// terminal), field "logger" = "default". Init replaces it by a logger whose
// own output is discarded and whose visible output is written by its hooks.
#pragma once

#include <memory>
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

// Whether the libraries' own debug lines (the REST client's requests and
// answers) are wanted: the run lowered the threshold of a levelled output
// (console or JSON lines) to debug. Separate from the threshold, for the
// plain messages print every entry they get, a debug one included, and must
// not show these lines. Off until set; SetDebugLines is called at start-up,
// before other threads exist. A caller still checks
// GlobalLogger().Enabled(kDebug), and makes its line only when both hold.
bool DebugLinesOn();
void SetDebugLines(bool on);

// Writers to the process's standard output and standard error: each call is
// one write(2) (looping only on short writes), unbuffered.
Writer StdoutWriter();
Writer StderrWriter();

}  // namespace goutils::log
