// Runs a program as a child process and collects its exit code, standard
// output and standard error (test helper).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// The child's output and error go into two pipes that one poll loop drains together, so a child
// filling one pipe cannot block while the parent waits on the other. The loop ends when both pipes
// are at their end, or at the deadline, when the child is killed. Only then is the child reaped,
// which yields its exit code and peak memory.
extern char** environ;

namespace sdktest {

struct ProcessResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
  bool timedOut = false;
  long maxRssKiB = 0;  // the child's peak resident set size
};

// Runs `argv` (argv[0] is the path) with the current environment plus `env`,
// with `cwd` as its working directory when not empty. Kills it after
// `timeout` and reports that in timedOut.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {},
                                const std::string& cwd = "",
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the new program; the copies that adddup2 makes
  // as 1 and 2 lack the flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    // With env {A: 2}, an inherited A=1 is dropped here and A=2 is added below.
    if (!env.contains(key)) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers lead into argv and envText, so envText must be complete first: growing it could
  // move its strings.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  // The parent's write ends are closed after the spawn; with one left open, its pipe would never
  // report its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("posix_spawn failed for " + argv[0]);
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data sets revents too; read then returns 0, the pipe is closed, and poll
      // ignores the entry from then on because its fd is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // A child ended by a signal, as by the kill above, keeps -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

}  // namespace sdktest
