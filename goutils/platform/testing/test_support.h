// Operating-system specific support for tests: child processes, temporary
// folders, a redirected standard output and OS pipes.
// One implementation per system (test_support_posix.cpp,
// test_support_windows.cpp), so tests themselves stay free of system calls.
//
// Paths, arguments and environment entries are UTF-8 on every system.
// Failures to set up (no pipe, no temporary file) throw std::runtime_error:
// these are test fixtures, and a broken fixture must fail the test loudly.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace goutils::platform::testing {

struct ProcessResult {
  // The exit code; -1 when the child did not exit by itself (killed by a
  // signal on POSIX, ended by an unhandled exception or killed on Windows).
  int exitCode = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
  // The child's peak resident set (peak working set on Windows; Wine gives
  // none for a process that has ended: 0).
  long maxRssKiB = 0;
};

// Runs `argv` (argv[0] is the program's path; no search of PATH) with the
// current environment plus `env` (an entry there replaces one of the same
// name), with `cwd` as its working folder when not empty, standard input
// empty, and standard output and error collected. Kills it after `timeout`
// and says so in timedOut. Thread-safe: a child inherits no handle or
// descriptor of another call running at the same time.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& cwd = "",
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// The path of the running executable.
std::string SelfPath();

// The cause that the platform layer gives when `path` cannot be opened for
// reading ("no such file or directory" for a missing file on Linux); empty
// when it can be read. For tests of messages that end with such a cause: the
// texts are the system's own, and differ between Windows and Wine.
std::string OpenFailureCause(const std::string& path);

// Creates a new, empty folder under the system's temporary folder, readable
// by the current user only where the system has such modes, named
// `prefix` followed by a random part; returns its path.
std::string MakeTempDir(std::string_view prefix);

// Runs the current test again in a child process (this test binary, only
// this test, its normal output suppressed) with ChildRole() returning
// `role` there. The test checks ChildRole() first and, when it is `role`,
// does the child's part and ends the process itself. `env` is added to the
// child's environment. For process-wide state that a test cannot undo, and
// for behaviour that ends the process.
ProcessResult RunThisTestInChild(std::string_view role,
                                 const std::map<std::string, std::string>& env = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(60));
// The role this process was started with by RunThisTestInChild; empty in a
// process that was not.
std::string ChildRole();

// Points standard output (descriptor 1 and, on Windows, the standard output
// handle) at a fresh temporary file until Finish or destruction. Not
// thread-safe; nothing else may redirect standard output meanwhile.
class StdoutRedirect {
 public:
  StdoutRedirect();
  ~StdoutRedirect();
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

  // Puts the real standard output back and returns what was written.
  std::string Finish();

 private:
  void Restore();
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// An operating-system pipe whose reading end is drained by a thread, so that
// writers to write_fd() never block for long. write_fd() is a descriptor
// that goutils::platform::WriteAll accepts.
class DrainedPipe {
 public:
  DrainedPipe();
  ~DrainedPipe();
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;

  int write_fd() const { return write_fd_; }
  // Closes the writing end, waits for the reader and returns all that was
  // written.
  std::string Finish();

 private:
  void CloseWriteEnd();
  int write_fd_ = -1;
  std::intptr_t read_end_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows)
  std::thread reader_;
  std::string data_;
};

// An operating-system pipe whose reading end is already closed: a write to
// write_fd() fails as one to a pipe into a reader that exited does.
class ReaderlessPipe {
 public:
  ReaderlessPipe();
  ~ReaderlessPipe();
  ReaderlessPipe(const ReaderlessPipe&) = delete;
  ReaderlessPipe& operator=(const ReaderlessPipe&) = delete;

  int write_fd() const { return write_fd_; }

 private:
  int write_fd_ = -1;
};

}  // namespace goutils::platform::testing
