// Test support on POSIX (Linux): posix_spawn, mkdtemp, dup2 and pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "goutils/platform/testing/test_support.h"

extern char** environ;

namespace goutils::platform::testing {
namespace {

// Takes the cause from errno, so a caller whose clean-up may change errno has to save it and set
// it again first.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Spawns the child with a pipe for each output, polls both pipes until they reach end of file or
// the deadline passes, then reaps the child. Both are drained in one loop because a child blocked
// on a full pipe would never finish.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         std::chrono::seconds timeout) {
  if (argv.empty()) throw std::invalid_argument("RunProcess needs a program");
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of children spawned by parallel calls; a stray writing end
  // there would delay end of file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) Fail("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    Fail("pipe");
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Cuts at the first equals sign: A=b=c has the key A. Inherited entries whose key is in env
    // are dropped, so no name appears twice.
    const std::string key = entry.substr(0, entry.find('='));
    if (!env.contains(key)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These arrays point into argv and env_text, so env_text must be complete before its pointers
  // are taken.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 do not carry close-on-exec, so descriptors 1 and 2 survive into
  // the program.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns its error number, while Fail reads errno.
    errno = rc;
    Fail("posix_spawn " + argv[0]);
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll goes back to the top, where the remaining time is worked out afresh.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up, which is how end of file is noticed. poll
      // skips entries whose descriptor is negative.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // The killed child is waited for as well, so that it does not stay behind as a zombie.
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps the initial -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  // Linux gives this figure in KiB already.
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

std::string SelfPath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
  return path.string();
}

std::string MakeTempDir(std::string_view prefix) {
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp " + tmpl);
  return tmpl;
}

struct StdoutRedirect::Saved {
  int out = -1;   // the real standard output
  int file = -1;  // the temporary file, already unlinked
};

StdoutRedirect::StdoutRedirect() : saved_(std::make_unique<Saved>()) {
  std::string path = (std::filesystem::temp_directory_path() / "stdout-XXXXXX").string();
  saved_->file = ::mkostemp(path.data(), O_CLOEXEC);
  if (saved_->file < 0) Fail("mkstemp " + path);
  ::unlink(path.c_str());
  std::fflush(stdout);
  // The lowest number allowed is 3, which keeps the duplicate clear of the standard descriptors.
  saved_->out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_->out < 0 || ::dup2(saved_->file, 1) < 0) {
    // Closing may overwrite errno, which Fail still needs.
    const int e = errno;
    ::close(saved_->file);
    if (saved_->out >= 0) ::close(saved_->out);
    errno = e;
    Fail("redirect standard output");
  }
}

StdoutRedirect::~StdoutRedirect() {
  Restore();
  if (saved_->file >= 0) ::close(saved_->file);
}

void StdoutRedirect::Restore() {
  if (saved_->out < 0) return;
  std::fflush(stdout);
  ::dup2(saved_->out, 1);
  ::close(saved_->out);
  saved_->out = -1;
}

std::string StdoutRedirect::Finish() {
  Restore();
  std::string out;
  char buf[65536];
  ssize_t n;
  std::size_t at = 0;
  // Descriptor 1 was a duplicate of this one and shared its file offset, which the writes moved
  // on. Reading at explicit positions starts from 0 regardless.
  while ((n = ::pread(saved_->file, buf, sizeof buf, static_cast<off_t>(at))) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  return out;
}

DrainedPipe::DrainedPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  read_end_ = fds[0];
  write_fd_ = fds[1];
  // The thread alone touches data_ until it is joined.
  reader_ = std::thread([this] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(static_cast<int>(read_end_), buf, sizeof buf)) != 0) {
      if (n > 0) {
        data_.append(buf, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        break;
      }
    }
  });
}

DrainedPipe::~DrainedPipe() {
  // The writing end must close before the join: the reader stops at end of file, which comes once
  // no writer is left.
  CloseWriteEnd();
  if (reader_.joinable()) reader_.join();
  ::close(static_cast<int>(read_end_));
}

void DrainedPipe::CloseWriteEnd() {
  if (write_fd_ >= 0) ::close(write_fd_);
  // Marks the end as closed, so the destructor can run after Finish without closing the number
  // twice.
  write_fd_ = -1;
}

std::string DrainedPipe::Finish() {
  CloseWriteEnd();
  if (reader_.joinable()) reader_.join();
  return data_;
}

ReaderlessPipe::ReaderlessPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  ::close(fds[0]);
  write_fd_ = fds[1];
}

ReaderlessPipe::~ReaderlessPipe() { ::close(write_fd_); }

}  // namespace goutils::platform::testing
