// The frame's phase as a stop request sees it.
//
// Before the run function has started (options, host log options, logger,
// state file load), a stop ends the process at once: nothing has been done
// that the state file should record, and a load blocked on a file that never
// delivers (a FIFO nobody writes) must not keep the process alive. Once the
// run function has started, the adapter's own stop cuts the run short and the
// frame saves what was done, then exits.
//
// Thread safety: HandleStop is called from the stop-signal thread while the
// main thread runs New and Run; the phase changes and the logger set-up are
// serialised with it.
#pragma once

#include <functional>
#include <string_view>

namespace sdk {

// Before the run function has started: logs `beforeRun` at error level and
// ends the process with code 1, leaving the state file untouched; never
// returns then. Afterwards: calls `duringRun` and returns.
void HandleStop(std::string_view beforeRun, const std::function<void()>& duringRun);

namespace detail {
// Runs `f` while no stop can end the process (the logger set-up, which
// replaces the process-wide logger that HandleStop logs through).
void holdingStops(const std::function<void()>& f);
// From here on HandleStop calls its `duringRun`. Called by Run just before the
// run function; it never goes back.
void markRunStarted();
}  // namespace detail

}  // namespace sdk
