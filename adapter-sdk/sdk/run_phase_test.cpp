#include "adapter-sdk/sdk/run_phase.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace sdk {
namespace {

struct ChildResult {
  int code = -1;    // -1 when the child did not exit normally
  std::string out;  // what it wrote to standard output
};

// Runs `body` in a child process (the phase is process-wide and never goes
// back) with standard output into a pipe; the child exits with 0 when `body`
// returns.
ChildResult InChild(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

TEST(HandleStop, BeforeTheRunEndsTheProcessWithOneAndTheLine) {
  const ChildResult r = InChild([] {
    HandleStop("interrupted early", [] { ::_exit(7); });
    ::_exit(8);  // HandleStop returned
  });
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.ends_with("interrupted early\n")) << r.out;
}

TEST(HandleStop, OnceTheRunStartedCallsTheAdaptersStopAndReturns) {
  const ChildResult r = InChild([] {
    detail::markRunStarted();
    bool stopped = false;
    HandleStop("interrupted early", [&] { stopped = true; });
    ::_exit(stopped ? 0 : 9);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace sdk
