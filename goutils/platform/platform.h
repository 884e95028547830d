// The platform seam: every operating-system specific call of the project lives
// here (process arguments, terminal test, raw writes, whole-file read, atomic
// file replacement, stop signals, process exit), so a port touches one place.
//
// Error texts follow the shape "<op> <path>: <cause>" with a lower-case cause,
// for example "open /tmp/x.json: no such file or directory".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace goutils::platform {

// Process arguments, program name first. SetArgs is called once by main().
void SetArgs(int argc, char** argv);
void SetArgs(std::vector<std::string> args);  // tests and in-memory hosts
const std::vector<std::string>& Args();

// Whether `fd` is an interactive terminal.
bool IsTerminal(int fd);

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Writes all of `data` to `fd` with one write(2), looping only on short writes
// and EINTR. Thread-safe: distinct calls never interleave within one write.
errors::Status WriteAll(int fd, std::string_view data);

// Reads a whole file.
errors::Result<std::string> ReadFile(const std::string& path);

// Replaces the contents of `path` with `data` without ever leaving a truncated
// or half-written file: the data goes to a temporary file beside the target,
// which is flushed to disk and renamed over the target. The target's permission
// bits are kept (a new file gets 0666 less the umask); a symlink stays a symlink
// and its target is replaced. A file that cannot be opened for writing gives the
// file system's error, as a plain open would.
errors::Status ReplaceFile(const std::string& path, std::string_view data);

// Raises the soft limit on open files to the hard limit; returns the soft
// limit in force afterwards (1 << 20 stands for no limit).
std::uint64_t RaiseOpenFileLimit();

// Starts a background thread that calls `on_stop` (once per signal) when the
// process receives SIGINT or SIGTERM. Call before any other thread is started,
// so that every later thread inherits the blocked signal mask.
void WatchStopSignals(std::function<void(int signal)> on_stop);

// Ends the process at once with `code`. Standard streams are flushed first;
// destructors of static objects do not run (threads may still be alive).
[[noreturn]] void Exit(int code);

}  // namespace goutils::platform
