/*
 * Swaps descriptor 1 for the follower side of a pseudo terminal and later reads from the leader
 * side what was printed. The constructor keeps a duplicate of the real output, and both Finish and
 * the destructor put it back through Restore. Output waits in the terminal's buffer until Finish,
 * as nothing reads it earlier.
 */
#include "goutils/platform/testing/terminal_posix.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace goutils::platform::testing {

StdoutTerminal::StdoutTerminal() {
  int follower = -1;
  struct termios raw {};
  ::cfmakeraw(&raw);
  if (::openpty(&leader_, &follower, nullptr, &raw, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(leader_, F_SETFD, FD_CLOEXEC);
  // Text buffered before the switch belongs to the real output.
  std::fflush(stdout);
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const bool ok = saved_ >= 0 && ::dup2(follower, 1) >= 0;
  ::close(follower);
  if (!ok) {
    const std::string cause = std::strerror(errno);
    if (saved_ >= 0) ::close(saved_);
    ::close(leader_);
    throw std::runtime_error("redirect standard output: " + cause);
  }
}

StdoutTerminal::~StdoutTerminal() {
  Restore();
  if (leader_ >= 0) ::close(leader_);
}

void StdoutTerminal::Restore() {
  // A negative saved_ means already restored, so the destructor's call after Finish does nothing.
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  saved_ = -1;
}

std::string StdoutTerminal::Finish() {
  Restore();
  // Everything was written before the follower closed; read without blocking.
  ::fcntl(leader_, F_SETFL, ::fcntl(leader_, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(leader_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace goutils::platform::testing
