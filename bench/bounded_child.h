// A benchmark's child process with a time bound: standard input from
// /dev/null, standard output and error to files, killed (SIGKILL) when it
// outlives its bound. Its resource usage comes from wait4, so it covers every
// thread of the child; its peak memory from /proc, sampled as it runs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ChildRun {
  bool started = false;
  std::string spawn_error;  // why it could not start
  int exit_code = -1;       // -1 when it ended by a signal
  int signal = 0;
  bool timed_out = false;  // killed at the time bound
  double wall_seconds = 0;
  rusage usage{};
  // The child's own peak resident set (VmHWM), sampled while it ran; 0 when
  // no sample was read. Unlike usage.ru_maxrss it does not count the pages
  // the child's address space had before its exec, which are the parent's.
  long peak_rss_kib = 0;
  // The most threads named with CountThreads' prefix seen at once; 0 when
  // none was asked for or seen.
  int named_threads = 0;
};

class BoundedChild {
 public:
  // Starts argv[0] (a path) with exactly the environment `env` ("NAME=value").
  BoundedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& out_path, const std::string& err_path,
               std::chrono::milliseconds limit);
  // Kills and reaps a child that was not waited for.
  ~BoundedChild();
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;

  // Makes Wait also count the child's threads whose name starts with
  // `prefix` (sampled about every 100 ms, and so a thread that lives less may
  // be missed). Call before Wait.
  void CountThreads(std::string prefix) { thread_prefix_ = std::move(prefix); }

  // Waits for the end (or the bound) and returns how it went. Once only.
  ChildRun Wait();

 private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds limit_;
  std::string thread_prefix_;
  ChildRun run_;
};

// This process's environment with `extra` ("NAME=value") added or replacing.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

}  // namespace bench
