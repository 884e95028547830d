// Test helpers: point file descriptor 1 at a temporary file or a pseudo
// terminal for a scope, and read back what was written.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace goutils::log::testing_util {

// Redirects standard output to a fresh temporary file (or, with `terminal`,
// to the follower side of a new pseudo terminal) until destruction.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(bool terminal = false) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    if (terminal) {
      int follower = -1;
      struct termios raw {};
      ::cfmakeraw(&raw);  // no line-feed translation
      if (::openpty(&leader_, &follower, nullptr, &raw, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
      }
      ::dup2(follower, 1);
      ::close(follower);
    } else {
      char path[] = "/tmp/log-test-XXXXXX";
      file_ = ::mkstemp(path);
      if (file_ < 0) throw std::runtime_error("mkstemp failed");
      ::unlink(path);
      ::dup2(file_, 1);
    }
  }
  ~StdoutRedirect() {
    Restore();
    if (file_ >= 0) ::close(file_);
    if (leader_ >= 0) ::close(leader_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

  // Puts the real standard output back and returns what was written.
  std::string Finish() {
    Restore();
    std::string out;
    char buf[4096];
    if (file_ >= 0) {
      ::lseek(file_, 0, SEEK_SET);
      ssize_t n;
      while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    } else if (leader_ >= 0) {
      // Everything was written before the follower closed; read without blocking.
      ::fcntl(leader_, F_SETFL, ::fcntl(leader_, F_GETFL) | O_NONBLOCK);
      ssize_t n;
      while ((n = ::read(leader_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  int file_ = -1;
  int leader_ = -1;
};

}  // namespace goutils::log::testing_util
