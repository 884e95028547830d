// Peak memory of decoding one answer of 4 MiB (the client's largest body)
// into the Test Manager's answer record, with the decoder's value budget and
// without one. Each decode runs in a child process of its own that also
// builds the body; a child that only builds the body gives the floor.
//
// Prints, per body: its size, the floor, and the peak resident memory above
// the floor for the budgeted decode and the unbounded one, with the error.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapter-sdk/apiclient/decode.h"
#include "adapters/corvane-waiter/services/test_manager.h"
#include "goutils/platform/platform.h"

namespace {

constexpr std::size_t kBodyBytes = 4 * 1024 * 1024 - 4000;

// `head`, then `element` repeated with commas while the body stays under
// kBodyBytes, then `tail`.
std::string Body(std::string_view head, std::string_view element, std::string_view tail) {
  std::string out(head);
  out.reserve(kBodyBytes + 64);
  bool first = true;
  while (out.size() + element.size() + 1 + tail.size() < kBodyBytes) {
    if (!first) out += ',';
    out += element;
    first = false;
  }
  out += tail;
  return out;
}

struct BodyKind {
  const char* name;
  std::string_view head, element, tail;
};

const BodyKind kBodies[] = {
    {"operations of {}", R"({"_items":[{"id":"101","state":{"name":"COMPLETED","operations":[)",
     "{}", "]}}]}"},
    {"operations of 0", R"({"_items":[{"id":"101","state":{"name":"COMPLETED","operations":[)", "0",
     "]}}]}"},
    {"items of {}", R"({"_items":[)", "{}", "]}"},
};

enum class Mode { kFloor, kBudget, kUnbounded };

// Runs one decode in a child; returns its peak resident memory in MB and
// whether it failed (the child's exit status 1).
double PeakMB(const BodyKind& kind, Mode mode, bool& failed, std::size_t& size) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fd[0]);
    const std::string body = Body(kind.head, kind.element, kind.tail);
    const std::size_t n = body.size();
    if (::write(pipe_fd[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) std::_Exit(2);
    if (mode == Mode::kFloor) std::_Exit(0);
    services::TestResponse answer;
    goutils::errors::Status err;
    if (mode == Mode::kBudget) {
      std::string_view view = body;
      err = apiclient::jsonDecoder().Decode(view, &answer);
    } else {
      err = apiclient::Target(&answer).DecodeJSONPrefix(body, nullptr);
    }
    std::_Exit(err ? 1 : 0);
  }
  ::close(pipe_fd[1]);
  if (::read(pipe_fd[0], &size, sizeof size) != static_cast<ssize_t>(sizeof size)) size = 0;
  ::close(pipe_fd[0]);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  failed = WIFEXITED(status) && WEXITSTATUS(status) == 1;
  return static_cast<double>(u.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is in KiB
}

constexpr const char* kUsage = "usage: decode_memory_bench\n";

constexpr const char* kHelp =
    "\n"
    "Peak memory of decoding one answer of almost 4 MiB (the client's largest body)\n"
    "into the Test Manager's answer record, for three bodies that build many values\n"
    "(a list of {}, a list of 0, items of {}): with the decoder's value budget and\n"
    "without one. Each decode runs in a child process of its own that also builds\n"
    "the body; a child that only builds the body gives the floor.\n"
    "Prints per body: its size, the floor, and the peak resident memory above the\n"
    "floor for the budgeted and the unbounded decode, each with its result (read or\n"
    "error). It takes no options.\n";

}  // namespace

int main(int argc, char** argv) {
  goutils::platform::PrepareProcess();  // descriptors 0-2, SIGPIPE and SIGXFSZ ignored
  if (argc > 1) {
    const std::string a = argv[1];
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
    std::fprintf(stderr, "decode_memory_bench: %s %s\n%s",
                 a.size() > 1 && a[0] == '-' ? "unknown option" : "unexpected argument", a.c_str(), kUsage);
    return 2;
  }
  std::printf("%-18s %10s %9s %22s %22s\n", "body", "bytes", "floor MB", "budgeted +MB (result)",
              "unbounded +MB (result)");
  for (const BodyKind& kind : kBodies) {
    bool failed = false;
    std::size_t size = 0;
    const double floor = PeakMB(kind, Mode::kFloor, failed, size);
    bool budget_failed = false;
    const double budget = PeakMB(kind, Mode::kBudget, budget_failed, size);
    bool unbounded_failed = false;
    const double unbounded = PeakMB(kind, Mode::kUnbounded, unbounded_failed, size);
    std::printf("%-18s %10zu %9.1f %14.1f (%s) %14.1f (%s)\n", kind.name, size, floor,
                budget - floor, budget_failed ? "error" : "read", unbounded - floor,
                unbounded_failed ? "error" : "read");
  }
  return 0;
}
