/*
 * Starts a program with posix_spawn and follows it by polling until it ends or its time is up. The
 * constructor starts the clock and the child; Wait then alternates between sampling /proc and
 * asking wait4 without blocking, and gathers everything in `run_`. A `pid_` above 0 means a child
 * still to be reaped: a failed start and the end of Wait both set it to -1, which turns the
 * destructor and a further Wait into no-ops.
 */
#include "bench/bounded_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so an extra "PATH=/x" replaces PATH but leaves an entry such as
    // PATHEXT alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

BoundedChild::BoundedChild(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& out_path,
                           const std::string& err_path, std::chrono::milliseconds limit)
    : limit_(limit) {
  // posix_spawn takes arrays of non-const char pointers ended by a null, so the strings are copied
  // and must not change after their addresses are taken.
  std::vector<std::string> args = argv, envs = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  for (auto& e : envs) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  start_ = Clock::now();
  const int rc = posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    pid_ = -1;
    run_.spawn_error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return;
  }
  run_.started = true;
}

BoundedChild::~BoundedChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

// The VmHWM of process `pid` in KiB, or 0 when it cannot be read (it has
// ended, or has no memory of its own any more).
long HighWaterKiB(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// How many threads of process `pid` have a name starting with `prefix`.
int NamedThreads(pid_t pid, const std::string& prefix) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/comm").c_str(), "r");
    if (f == nullptr) continue;
    char name[64] = {};
    // A thread may end between the listing and the read; it is then skipped. The kernel cuts
    // thread names to 15 characters, so a longer prefix matches none.
    if (std::fgets(name, sizeof name, f) != nullptr && std::string_view(name).starts_with(prefix)) {
      ++count;
    }
    std::fclose(f);
  }
  ::closedir(dir);
  return count;
}

}  // namespace

ChildRun BoundedChild::Wait() {
  if (pid_ <= 0) return run_;
  int status = 0;
  for (int round = 0;; ++round) {
    // With 2 ms of sleep per round, this samples first after about 50 ms and then about every 100
    // ms, since walking all threads costs more than one status read.
    if (!thread_prefix_.empty() && round % 50 == 25) {
      run_.named_threads = std::max(run_.named_threads, NamedThreads(pid_, thread_prefix_));
    }
    // The high-water mark only grows: the last sample is the peak but for
    // what the child's last 2 ms added.
    run_.peak_rss_kib = std::max(run_.peak_rss_kib, HighWaterKiB(pid_));
    // Returns 0 while the child runs. Sampling has to come first, because a reaped child has no
    // /proc entry left.
    const pid_t r = ::wait4(pid_, &status, WNOHANG, &run_.usage);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      run_.spawn_error = std::string("wait4: ") + std::strerror(errno);
      pid_ = -1;
      return run_;
    }
    if (Clock::now() - start_ >= limit_) {
      run_.timed_out = true;
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is enough here. Such a run reports
      // `timed_out` together with signal SIGKILL, and its exit code stays -1.
      while (::wait4(pid_, &status, 0, &run_.usage) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The number may now belong to another process, so the destructor must not signal it.
  pid_ = -1;
  run_.wall_seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  if (WIFEXITED(status)) run_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run_.signal = WTERMSIG(status);
  return run_;
}

}  // namespace bench
