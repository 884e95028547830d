// The waiter against the simulator, beside the floor loop (floor_loop.h)
// doing the same job, or beside itself over another route. Clients run as
// child processes measured alike (wait4 of the child: every thread's CPU,
// the whole process's peak RSS and context switches); polls are counted by
// the simulator, connections by whatever the client connects to.
//
//   waiter_bench [--http] [--https] [--front] [--idle] [--tests N ...]
//                [--client both|floor|waiter] [--runs N] [--time-limit SECONDS]
//                [--waiter PATH]
//
//   --http   (the default mode) 1,000, 10,000 and 100,000 tests, pollTime 1,
//            each final on its third poll
//   --https  10,000 tests (or the --tests sizes) the same way over HTTPS, with
//            a CA made for the run that the waiter trusts through
//            SSL_CERT_FILE; and the CPU cost of one TLS handshake
//   --front  10 to 10,000 tests over HTTPS through a TLS-terminating HTTP/2
//            front before the simulator, trusting the run's CA alone or the
//            system store with it, beside plain HTTP straight to the
//            simulator; then the cost of the first TLS connection
//   --idle   5 tests, pollTime 10, final on the 7th poll (about 60 s):
//            context switches per poll
//
// A run that outlives its time bound is killed and reported as such.
#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bounded_child.h"
#include "bench/floor_loop.h"
#include "tools/corvane-sim/sim_process.h"
#include "tools/test-fronts/test_fronts.h"
#include "goutils/platform/platform.h"

namespace {

using bench::ChildRun;
using std::chrono::milliseconds;

constexpr const char* kToken = "bench-token-3a9d";
constexpr const char* kFloorChild = "--floor-child";
constexpr const char* kTlsChild = "--tls-child";
constexpr int kIdleTests = 5;
constexpr int kIdlePollSeconds = 10;
constexpr int kIdlePolls = 7;
// The waiter's event-loop threads are named so.
constexpr const char* kLoopThreadPrefix = "http-loop-";

struct Options {
  bool http = false, https = false, front = false, idle = false;
  std::vector<int> sizes;
  bool floor = true, waiter = true;
  int time_limit_s = 0;  // 0: by the size of the run
  int runs = 3;          // --front: runs of each case
  std::string waiter_binary = CORVANE_WAITER_BINARY;
};

constexpr const char* kUsage =
    "usage: waiter_bench [--http] [--https] [--front] [--idle] [--tests N ...]\n"
    "                    [--client both|floor|waiter] [--runs N] [--time-limit SECONDS]\n"
    "                    [--waiter PATH]\n";

constexpr const char* kHelp =
    "\n"
    "Runs the waiter against the simulator and prints CPU per poll, connections, peak RSS\n"
    "and wall time per run. Modes (several may be given; --http when none is):\n"
    "  --http   1,000, 10,000 and 100,000 tests (or the --tests sizes), pollTime 1, each\n"
    "           final on its third poll; the waiter beside the one-thread floor loop\n"
    "  --https  10,000 tests (or the --tests sizes) the same way over HTTPS straight to the\n"
    "           simulator (HTTP/1.1), and the CPU of one TLS handshake\n"
    "  --front  10, 100, 1,000 and 10,000 tests (or the --tests sizes) through a\n"
    "           TLS-terminating HTTP/2 front before the simulator, beside plain HTTP straight\n"
    "           to it, each HTTPS case twice: SSL_CERT_FILE = the run's CA alone, and the\n"
    "           system trust store with the run's CA appended; each case --runs times\n"
    "           (default 3), medians, ratios to plain HTTP paired run by run; the floor\n"
    "           loop over HTTP/2 along the first HTTPS way as a yardstick; then the CPU\n"
    "           of the first TLS connection (the waiter with 1 test, and one libcurl GET)\n"
    "  --idle   5 tests, pollTime 10, final on the 7th poll (about 60 s): context\n"
    "           switches per poll\n"
    "Options:\n"
    "  --tests N ...        sizes instead of the mode's own\n"
    "  --client WHO         --http/--https/--idle: both (default), floor or waiter\n"
    "  --runs N             --front: runs of each case (default 3)\n"
    "  --time-limit SECONDS bound of each client run (default by size); a run that\n"
    "                       outlives it is killed and reported so\n"
    "  --waiter PATH        the corvane-waiter binary to run (default: the one built\n"
    "                       with this benchmark), e.g. an older build to compare\n"
    "Aims are printed beside the figures, never asserted. Exit status 0 when every run\n"
    "ended without errors.\n";

[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "waiter_bench: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int min) {
      if (i + 1 >= argc) Usage(a + " needs a number");
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < min || v > 10000000) Usage(a + ": bad number " + argv[i]);
      return static_cast<int>(v);
    };
    if (a == "--http") {
      o.http = true;
    } else if (a == "--https") {
      o.https = true;
    } else if (a == "--front") {
      o.front = true;
    } else if (a == "--runs") {
      o.runs = number(1);
      if (o.runs > 50) Usage("--runs: at most 50");
    } else if (a == "--waiter") {
      if (i + 1 >= argc) Usage("--waiter needs a path");
      o.waiter_binary = argv[++i];
      if (::access(o.waiter_binary.c_str(), X_OK) != 0)
        Usage("--waiter: cannot run " + o.waiter_binary);
    } else if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      std::exit(0);
    } else if (a == "--idle") {
      o.idle = true;
    } else if (a == "--tests") {
      o.sizes.push_back(number(1));
      while (i + 1 < argc && argv[i + 1][0] != '-') o.sizes.push_back(number(1));
    } else if (a == "--time-limit") {
      o.time_limit_s = number(1);
    } else if (a == "--client") {
      const std::string c = i + 1 < argc ? argv[++i] : "";
      if (c != "both" && c != "floor" && c != "waiter")
        Usage("--client wants both, floor or waiter");
      o.floor = c != "waiter";
      o.waiter = c != "floor";
    } else {
      Usage("unknown argument " + a);
    }
  }
  if (!o.http && !o.https && !o.front && !o.idle) o.http = true;
  return o;
}

// The path of the running binary, used to start it again as the floor child. readlink adds no
// terminating zero, so the string is built from the returned length; on failure it is empty.
std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Soft and hard open-file limits of at least `want` (children inherit them):
// the simulator holds a descriptor per connection, the waiter one per
// transfer. Raising the hard limit needs privilege; else the hard one stays.
std::uint64_t RaiseOpenFiles(std::uint64_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Falls back to `want` when the kernel's ceiling can't be opened, so that the ceiling then sets
  // no bound of its own.
  std::uint64_t nr_open = want;
  if (std::ifstream in("/proc/sys/fs/nr_open"); in) in >> nr_open;
  // The max keeps a hard limit that is already higher from being lowered. With a hard limit of
  // 4,096, a want of 28,192 and a larger nr_open, the target is 28,192.
  const rlim_t target = std::max<rlim_t>(rl.rlim_max, std::min<std::uint64_t>(want, nr_open));
  rlimit up{target, target};
  if (setrlimit(RLIMIT_NOFILE, &up) != 0) {
    // Without the privilege to raise the hard limit, the soft limit can still go up to it: in the
    // example above, to 4,096.
    up = {rl.rlim_max, rl.rlim_max};
    setrlimit(RLIMIT_NOFILE, &up);
  }
  // Reads the limit back, so the caller gets what is in force and not what was asked for.
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// user + system CPU seconds of a running process so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses. Searching for the last ')' finds its true end.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  // The text after ") " starts at field 3, the process state. Fields 14 and 15 are user and system
  // time in clock ticks, hence the division by _SC_CLK_TCK below.
  for (int field = 3; fields >> f; ++field) {
    if (field == 14) utime = std::atof(f.c_str());
    if (field == 15) {
      stime = std::atof(f.c_str());
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the threads process `pid` has now, from their scheduler
// statistics (nanoseconds, where /proc/PID/stat counts clock ticks): fine
// enough for a long-lived server's share of a short run. A thread that ended
// takes its time with it. Falls back to ProcessCpuSeconds.
double LiveThreadsCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return ProcessCpuSeconds(pid);
  double ns = 0;
  bool read = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) {
      ns += on_cpu;
      read = true;
    }
  }
  ::closedir(dir);
  return read ? ns / 1e9 : ProcessCpuSeconds(pid);
}

// The "*" entry covers the ids of the sized runs. The idle ids are listed by name and must match
// what RunIdle's prefixes produce, such as "idle-floor-0", or those tests would end on the third
// poll.
std::string ScenarioFile() {
  // Every bench id is final on its third poll; the idle ids on their 7th.
  std::string s = R"({"tests": {"*": [{"state": "RUNNING", "polls": 2}, {"state": "completed"}])";
  for (const char* client : {"floor", "waiter"}) {
    for (int i = 0; i < kIdleTests; ++i) {
      s += ",\"idle-" + std::string(client) + "-" + std::to_string(i) +
           R"(": [{"state": "RUNNING", "polls": )" + std::to_string(kIdlePolls - 1) +
           R"(}, {"state": "completed"}])";
    }
  }
  return s + "}}";
}

// Builds the waiter's input as JSON text. Values go in without escaping, so url and prefix must
// hold no quotes or backslashes. The ids are prefix plus index, the same as FloorChild makes, so
// both clients ask for ids of the same form.
std::string StateFile(const std::string& url, int tests, const std::string& prefix,
                      int poll_seconds) {
  std::string s = R"({"data":{"corvane":{"test":{"sast":{"pollTime":)" +
                  std::to_string(poll_seconds) + R"(,"tests":{)";
  for (int i = 0; i < tests; ++i) {
    if (i) s += ",";
    s += "\"t" + std::to_string(i) + "\":{\"id\":\"" + prefix + std::to_string(i) +
         "\",\"artifacts\":{\"uploadSuccessful\":true}}";
  }
  // The first three braces close tests, sast and test, so serverUrl and accessToken sit directly
  // under corvane.
  s += "}}},\"serverUrl\":\"" + url + "\",\"accessToken\":\"" + kToken + "\"}}}";
  return s;
}

// One client's run and what it achieved.
struct Row {
  std::string client;
  int tests = 0;
  std::int64_t want_polls = 0;
  ChildRun run;
  std::int64_t polls = 0;        // at the simulator
  std::int64_t completed = 0;    // by the client's own account
  std::int64_t error_lines = 0;  // error lines of the client
  std::string first_error;
  std::int64_t connections = -1;  // at the simulator; -1: not separable
  std::int64_t http2 = -1;        // the floor's answers over HTTP/2
  double sim_cpu = 0;             // the simulator's CPU during the run
  double front_cpu = -1;          // the HTTP/2 front's CPU during the run; -1: no front

  double Cpu() const { return CpuSeconds(run.usage); }
  // Gives 0 when no poll was counted, which PrintRow and PrintAims test for before they use a
  // floor row as the divisor.
  double CpuPerPoll() const { return polls ? Cpu() / static_cast<double>(polls) : 0; }
  // The child's own peak (ru_maxrss also counts the bench's pages that the
  // child's address space held before its exec).
  double RssKiB() const {
    return static_cast<double>(run.peak_rss_kib > 0 ? run.peak_rss_kib : run.usage.ru_maxrss);
  }
  double SwitchesPerPoll() const {
    return polls ? static_cast<double>(run.usage.ru_nvcsw + run.usage.ru_nivcsw) /
                       static_cast<double>(polls)
                 : 0;
  }
  // Compares both accounts of the run: the client must report all tests done, and the simulator
  // must have counted exactly the expected polls. A surplus poll makes a run unclean just as a
  // missing one does.
  bool Clean() const {
    return run.started && !run.timed_out && run.exit_code == 0 && error_lines == 0 &&
           completed == tests && polls == want_polls;
  }
};

class Bench {
 public:
  Bench(const corvane_sim::SimProcess& sim, Options opts)
      : sim_(sim), opts_(std::move(opts)), self_(SelfPath()) {}

  // A launched client with what is needed to account for it afterwards.
  struct Launch {
    Row row;
    std::string prefix, out, err;
    std::unique_ptr<bench::BoundedChild> child;
  };

  Launch StartFloor(const std::string& tag, int tests, const std::string& prefix, int poll_s,
                    bool reuse, milliseconds limit) {
    FloorRoute route;
    route.url = sim_.BaseUrl();
    route.ca_file = sim_.CaFile();
    route.reuse = reuse;
    return StartFloorAt(tag, tests, prefix, poll_s, limit, route);
  }

  // How the floor reaches the server.
  struct FloorRoute {
    std::string url;
    std::string ca_file;  // empty: libcurl's default trust
    bool reuse = true;
    bool pipewait = false;
    int handles = 128;
  };

  Launch StartFloorAt(const std::string& tag, int tests, const std::string& prefix, int poll_s,
                      milliseconds limit, const FloorRoute& route) {
    Launch l = Prepare(tag, "floor", tests, prefix);
    const std::vector<std::string> argv = {self_,
                                           kFloorChild,
                                           route.url,
                                           prefix,
                                           std::to_string(tests),
                                           std::to_string(poll_s * 1000),
                                           route.reuse ? "1" : "0",
                                           route.ca_file.empty() ? "-" : route.ca_file,
                                           std::to_string(limit.count()),
                                           route.pipewait ? "1" : "0",
                                           std::to_string(route.handles)};
    l.child = std::make_unique<bench::BoundedChild>(argv, bench::EnvironmentWith({}), l.out, l.err,
                                                    limit + std::chrono::seconds(10));
    return l;
  }

  Launch StartWaiter(const std::string& tag, int tests, const std::string& prefix, int poll_s,
                     milliseconds limit) {
    return StartWaiterAt(tag, tests, prefix, poll_s, limit, sim_.BaseUrl(), sim_.CaFile());
  }

  // The waiter sending to `url`, with SSL_CERT_FILE=`cert_file` when that is
  // not empty; its event-loop threads are counted.
  Launch StartWaiterAt(const std::string& tag, int tests, const std::string& prefix, int poll_s,
                       milliseconds limit, const std::string& url, const std::string& cert_file) {
    Launch l = Prepare(tag, "waiter", tests, prefix);
    const std::string state = sim_.Dir() + "/state-" + tag + ".json";
    std::ofstream(state, std::ios::trunc) << StateFile(url, tests, prefix, poll_s);
    std::vector<std::string> extra;
    if (!cert_file.empty()) extra.push_back("SSL_CERT_FILE=" + cert_file);
    l.child = std::make_unique<bench::BoundedChild>(
        std::vector<std::string>{opts_.waiter_binary, "--stage", "bench", state},
        bench::EnvironmentWith(extra), l.out, l.err, limit);
    l.child->CountThreads(kLoopThreadPrefix);
    return l;
  }

  // One floor run alone along `route` (see StartFloorAt).
  Row RunFloorAt(const std::string& tag, int tests, int poll_s, milliseconds limit,
                 const FloorRoute& route) {
    Begin();
    std::vector<Launch> one;
    one.push_back(StartFloorAt(tag, tests, tag + "-", poll_s, limit, route));
    return Finish(std::move(one)).front();
  }

  // One waiter run alone against `url` (see StartWaiterAt).
  Row RunWaiterAt(const std::string& tag, int tests, int poll_s, milliseconds limit,
                  const std::string& url, const std::string& cert_file) {
    Begin();
    std::vector<Launch> one;
    one.push_back(StartWaiterAt(tag, tests, tag + "-", poll_s, limit, url, cert_file));
    return Finish(std::move(one)).front();
  }

  // Waits for every launch and fills their rows; the simulator's figures are
  // split between them only when one ran alone.
  std::vector<Row> Finish(std::vector<Launch> launches) {
    // All children are waited for before any figure is taken, so the counters and the output files
    // cover complete runs.
    for (Launch& l : launches) l.row.run = l.child->Wait();
    // Begin reads the CPU time after its statistics request and this line reads it before the next
    // one, which keeps the cost of serving both requests out of the difference.
    const double sim_cpu = ProcessCpuSeconds(sim_.Pid()) - sim_cpu_before_;
    // Without an answer here, polls stays 0; as want_polls is above 0, such a row can't pass
    // Clean.
    auto after = sim_.Stats();
    std::vector<Row> rows;
    for (Launch& l : launches) {
      Row& r = l.row;
      if (after) {
        for (const auto& [id, n] : after->requests_by_id) {
          // Ids are matched by prefix, which separates two clients that ran at the same time. The
          // dash after the tag matters: "http1000-" doesn't match ids that begin with
          // "http10000-".
          if (!id.starts_with(l.prefix)) continue;
          // The counts per id are cumulative, so what was there before the run is taken off; an id
          // not seen before counts from 0.
          auto was = before_.requests_by_id.find(id);
          r.polls += n - (was == before_.requests_by_id.end() ? 0 : was->second);
        }
        // Less the simulator's own statistics request.
        if (launches.size() == 1) {
          r.connections = after->connections_accepted - before_.connections_accepted - 1;
        }
      }
      if (launches.size() == 1) r.sim_cpu = sim_cpu;
      ReadOutput(l);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  void Begin() {
    auto s = sim_.Stats();
    if (s) before_ = std::move(*s);
    sim_cpu_before_ = ProcessCpuSeconds(sim_.Pid());
  }

  // Does the whole sequence for one client alone, so its row also gets connections and simulator
  // CPU. `reuse` reaches only the floor; StartWaiter has no such parameter.
  Row RunOne(bool floor, const std::string& tag, int tests, int poll_s, bool reuse,
             milliseconds limit) {
    Begin();
    const std::string prefix = tag + "-" + (floor ? "floor" : "waiter") + "-";
    std::vector<Launch> one;
    one.push_back(floor ? StartFloor(tag, tests, prefix, poll_s, reuse, limit)
                        : StartWaiter(tag, tests, prefix, poll_s, limit));
    return Finish(std::move(one)).front();
  }

  // 30 s plus 0.3 ms per test: 33 s for 10,000 tests and 60 s for 100,000. A --time-limit replaces
  // this for any size.
  milliseconds LimitFor(int tests) const {
    if (opts_.time_limit_s > 0) return std::chrono::seconds(opts_.time_limit_s);
    return milliseconds(30000 + static_cast<std::int64_t>(tests) * 3 / 10);
  }

 private:
  Launch Prepare(const std::string& tag, const std::string& client, int tests,
                 const std::string& prefix) {
    Launch l;
    l.row.client = client;
    l.row.tests = tests;
    // The prefix decides the expected polls and has to agree with ScenarioFile: five idle tests
    // want 35 polls, 1,000 others want 3,000.
    l.row.want_polls =
        static_cast<std::int64_t>(tests) * (prefix.starts_with("idle") ? kIdlePolls : 3);
    l.prefix = prefix;
    // The client's name is part of the file name because the idle run has both clients writing
    // under one tag at the same time.
    l.out = sim_.Dir() + "/" + tag + "-" + client + ".out";
    l.err = sim_.Dir() + "/" + tag + "-" + client + ".err";
    return l;
  }

  // Counts each line but keeps only the first, cut to 240 characters for the printout.
  static void NoteError(Row& r, const std::string& line) {
    ++r.error_lines;
    if (r.first_error.empty()) r.first_error = line.substr(0, 240);
  }

  static void ReadOutput(Launch& l) {
    Row& r = l.row;
    // A child that didn't start leaves no output to read, so its spawn error is counted here as an
    // error line.
    if (!r.run.started) NoteError(r, r.run.spawn_error);
    std::ifstream out(l.out);
    std::string line;
    while (std::getline(out, line)) {
      if (r.client == "floor") {
        // All six numbers must parse for the line to count. The poll count is read but not used,
        // because the row's polls come from the simulator.
        long long polls = 0, completed = 0, errors = 0, conns = 0, h2 = 0, timed_out = 0;
        if (std::sscanf(line.c_str(), "floor-result %lld %lld %lld %lld %lld %lld", &polls,
                        &completed, &errors, &conns, &h2, &timed_out) == 6) {
          r.completed = completed;
          r.http2 = h2;
        } else if (line.starts_with("floor-error ")) {
          NoteError(r, line.substr(12));
        }
      } else if (line.starts_with("error")) {
        NoteError(r, line);
      } else if (line.ends_with("completed successfully")) {
        ++r.completed;
      }
    }
    std::ifstream err(l.err);
    // Any non-empty line on stderr counts as an error for either client, even when the exit code
    // is 0.
    while (std::getline(err, line)) {
      if (!line.empty()) NoteError(r, line);
    }
  }

  const corvane_sim::SimProcess& sim_;
  Options opts_;
  std::string self_;
  corvane_sim::SimStats before_;
  double sim_cpu_before_ = 0;
};

void PrintHeader() {
  std::printf("%-7s %8s %7s %5s %15s %7s %6s %7s %11s %7s %8s %11s %6s %9s %9s\n", "client",
              "tests", "wall_s", "exit", "polls/want", "done", "errors", "cpu_s", "cpu_us/poll",
              "x_floor", "rss_MiB", "rss_KiB/test", "conns", "csw/poll", "sim_cpu_s");
}

// `floor` is the row to compare with and may be `r` itself, which prints a ratio of 1.00. Null, or
// a floor without polls, prints 0.00.
void PrintRow(const Row& r, const Row* floor) {
  const std::string polls = std::to_string(r.polls) + "/" + std::to_string(r.want_polls);
  // The order matters: a run killed at its bound shows KILL and not the signal that ended it.
  // Otherwise it is a signal such as "sig11", the exit code, or "-" if nothing started.
  const std::string exit = r.run.timed_out ? "KILL"
                           : r.run.signal  ? "sig" + std::to_string(r.run.signal)
                           : r.run.started ? std::to_string(r.run.exit_code)
                                           : "-";
  const double ratio =
      floor && floor->CpuPerPoll() > 0 ? r.CpuPerPoll() / floor->CpuPerPoll() : 0.0;
  char sim_cpu[32] = "-";
  if (r.sim_cpu >= 0) std::snprintf(sim_cpu, sizeof sim_cpu, "%.2f", r.sim_cpu);
  std::printf("%-7s %8d %7.2f %5s %15s %7lld %6lld %7.2f %11.1f %7.2f %8.1f %11.2f %6s %9.2f %9s\n",
              r.client.c_str(), r.tests, r.run.wall_seconds, exit.c_str(), polls.c_str(),
              static_cast<long long>(r.completed), static_cast<long long>(r.error_lines), r.Cpu(),
              r.CpuPerPoll() * 1e6, ratio, r.RssKiB() / 1024, r.RssKiB() / r.tests,
              r.connections < 0 ? "-" : std::to_string(r.connections).c_str(), r.SwitchesPerPoll(),
              sim_cpu);
  if (r.run.timed_out) {
    std::printf("  %s: killed at its time bound of %.0f s\n", r.client.c_str(), r.run.wall_seconds);
  }
  if (!r.first_error.empty()) {
    std::printf("  %s: first error line: %s\n", r.client.c_str(), r.first_error.c_str());
  }
  if (r.polls > 0 && r.sim_cpu > 0) {
    // The share of the machine the simulator used: 36 CPU seconds in 5 s of wall time on 8 cores
    // is 0.9. hardware_concurrency may return 0, so at least one core is assumed.
    const double busy =
        r.sim_cpu / (r.run.wall_seconds * std::max(1u, std::thread::hardware_concurrency()));
    if (busy > 0.8) {
      std::printf("  simulator busy %.0f%% of all cores: it may have been the bottleneck\n",
                  busy * 100);
    }
  }
}

// Prints one aim: what it asks, what was measured and whether it holds.
bool Aim(const char* what, double measured, double bound, const char* unit) {
  const bool ok = measured <= bound;
  std::printf("  aim %-34s %10.2f %-8s (bound %.2f)  %s\n", what, measured, unit, bound,
              ok ? "met" : "NOT MET");
  return ok;
}

// The aims of the new design where this size has them.
void PrintAims(const std::string& mode, const Row* floor, const Row* waiter) {
  if (!waiter) return;
  const int n = waiter->tests;
  // A floor row without a usable cost per poll gives a huge ratio, so the comparison is reported
  // as not met and not as a perfect 0.
  const double ratio =
      floor && floor->CpuPerPoll() > 0 ? waiter->CpuPerPoll() / floor->CpuPerPoll() : 1e9;
  if (mode == "http" && n == 10000) {
    if (floor) Aim("CPU per poll vs floor", ratio, 1.5, "x");
    Aim("wall time", waiter->run.wall_seconds, 2.5, "s");
    Aim("peak RSS per test", waiter->RssKiB() / n, 4, "KiB");
  } else if (mode == "http" && n == 100000) {
    std::printf("  aim %-34s %10s %-8s %s\n", "every test done, no error",
                waiter->Clean() ? "yes" : "no", "", waiter->Clean() ? "met" : "NOT MET");
    if (floor) Aim("CPU per poll vs floor", ratio, 1.5, "x");
    Aim("wall time", waiter->run.wall_seconds, 5, "s");
    Aim("peak RSS per test", waiter->RssKiB() / n, 2, "KiB");
    Aim("connections opened", static_cast<double>(waiter->connections), 256, "");
  } else if (mode == "https" && n == 10000 && floor) {
    Aim("CPU per poll vs floor over HTTPS", ratio, 1.5, "x");
  } else if (mode == "idle") {
    // With 5 tests of 7 polls each, 35 in all, the bound allows 105 switches.
    Aim("context switches per poll", waiter->SwitchesPerPoll(), 3, "");
  }
}

// Runs the clients one after the other, so they don't compete for the CPU, and the floor first, so
// the waiter's row can be compared with it.
bool RunSizes(Bench& b, const Options& o, const std::string& mode, const std::vector<int>& sizes) {
  bool ok = true;
  for (int n : sizes) {
    const std::string tag = mode + std::to_string(n);
    std::printf("\n== %s, %d tests, pollTime 1, each final on its third poll\n",
                mode == "https" ? "HTTPS" : "HTTP", n);
    PrintHeader();
    std::optional<Row> floor, waiter;
    if (o.floor) {
      floor = b.RunOne(true, tag, n, 1, true, b.LimitFor(n));
      PrintRow(*floor, &*floor);
      ok = ok && floor->Clean();
    }
    if (o.waiter) {
      waiter = b.RunOne(false, tag, n, 1, true, b.LimitFor(n));
      PrintRow(*waiter, floor ? &*floor : nullptr);
      ok = ok && waiter->Clean();
    }
    PrintAims(mode, floor ? &*floor : nullptr, waiter ? &*waiter : nullptr);
    if (mode == "https" && floor) {
      std::printf(
          "  HTTP/2: not used: the simulator (libmicrohttpd) speaks HTTP/1.1 only; the floor "
          "offered h2 by ALPN and got %lld of %lld answers over HTTP/2\n",
          static_cast<long long>(floor->http2), static_cast<long long>(floor->polls));
    }
  }
  return ok;
}

// Client CPU of one new connection (TCP connect and TLS handshake) over HTTPS:
// the floor with its connections kept against the floor with a new
// connection for every poll, same tests.
void MeasureHandshake(Bench& b) {
  const int n = 1000;
  std::printf(
      "\n== TLS handshake cost: the floor at %d tests, connections kept vs. a new one per poll\n",
      n);
  PrintHeader();
  const Row kept = b.RunOne(true, "hs-kept", n, 1, true, b.LimitFor(n));
  PrintRow(kept, &kept);
  // Same tests and polls as above, so the differences in CPU and connections come from opening
  // connections. If 2,900 more connections cost 2.9 s more CPU, one costs 1,000 us.
  Row fresh = b.RunOne(true, "hs-fresh", n, 1, false, b.LimitFor(n));
  // Renamed only after the run, because ReadOutput recognises the floor's result lines by the name
  // "floor".
  fresh.client = "floor-nr";
  PrintRow(fresh, &kept);
  const double extra = static_cast<double>(fresh.connections - kept.connections);
  if (extra > 0) {
    std::printf(
        "  one handshake (TCP connect included): %.1f us client CPU, %.1f us simulator CPU "
        "(%lld extra connections)\n",
        (fresh.Cpu() - kept.Cpu()) / extra * 1e6, (fresh.sim_cpu - kept.sim_cpu) / extra * 1e6,
        static_cast<long long>(extra));
  }
}

// Runs both clients at the same time to spend the waiting time once. Their polls are still told
// apart by id prefix, but connections and simulator CPU aren't assigned to either row.
bool RunIdle(Bench& b, const Options& o) {
  std::printf(
      "\n== idle: %d tests, pollTime %d, each final on its %dth poll (about %d s); both clients at "
      "once\n",
      kIdleTests, kIdlePollSeconds, kIdlePolls, (kIdlePolls - 1) * kIdlePollSeconds);
  PrintHeader();
  const milliseconds limit =
      o.time_limit_s > 0 ? milliseconds(o.time_limit_s * 1000) : milliseconds(120000);
  b.Begin();
  std::vector<Bench::Launch> launches;
  if (o.floor)
    launches.push_back(
        b.StartFloor("idle", kIdleTests, "idle-floor-", kIdlePollSeconds, true, limit));
  if (o.waiter)
    launches.push_back(b.StartWaiter("idle", kIdleTests, "idle-waiter-", kIdlePollSeconds, limit));
  std::vector<Row> rows = b.Finish(std::move(launches));
  // Finish keeps the launch order, so the floor is first and the waiter last. With a single client
  // both would be the same row, and the option leaves the other pointer null.
  const Row* floor = o.floor ? &rows.front() : nullptr;
  const Row* waiter = o.waiter ? &rows.back() : nullptr;
  bool ok = true;
  for (const Row& r : rows) {
    PrintRow(r, floor);
    ok = ok && r.Clean();
  }
  PrintAims("idle", floor, waiter);
  return ok;
}

// The floor loop as a child: prints its counts for the parent.
int FloorChild(int argc, char** argv) {
  if (argc != 11) return 2;
  bench::FloorConfig c;
  c.base_url = argv[2];
  const std::string prefix = argv[3];
  const int tests = std::atoi(argv[4]);
  c.poll_interval = milliseconds(std::atoi(argv[5]));
  c.reuse_connections = std::string(argv[6]) == "1";
  if (std::string(argv[7]) != "-") c.ca_file = argv[7];
  c.time_limit = milliseconds(std::atoll(argv[8]));
  c.pipewait = std::string(argv[9]) == "1";
  c.handles = std::max(1, std::atoi(argv[10]));
  c.token = kToken;
  c.ids.reserve(static_cast<std::size_t>(tests));
  for (int i = 0; i < tests; ++i) c.ids.push_back(prefix + std::to_string(i));
  const bench::FloorResult r = bench::RunFloorLoop(c);
  std::printf("floor-result %lld %lld %lld %lld %lld %d\n", static_cast<long long>(r.polls),
              static_cast<long long>(r.completed), static_cast<long long>(r.errors),
              static_cast<long long>(r.connections), static_cast<long long>(r.http2),
              r.timed_out ? 1 : 0);
  if (!r.first_error.empty()) {
    std::printf("floor-error %s (%lld errors)\n", r.first_error.c_str(),
                static_cast<long long>(r.errors));
  }
  if (r.timed_out) std::printf("floor-error time bound reached\n");
  return r.errors == 0 && !r.timed_out ? 0 : 1;
}

// ---- --front: the waiter over HTTPS through an HTTP/2 front ----

// One way of reaching the simulator.
struct Route {
  std::string name;       // as printed
  std::string url;        // where the waiter sends
  std::string cert_file;  // SSL_CERT_FILE; empty: not set
  bool front = false;     // through the front (its connections are counted there)
  // The floor loop instead of the waiter: one thread, 64 transfers at once
  // waiting to share one HTTP/2 connection, CAINFO = cert_file.
  bool floor = false;
};

// The system's trust store with the run's CA appended, written to `path`.
goutils::errors::Result<std::string> WriteSystemBundle(const std::string& ca_file,
                                                       const std::string& path) {
  constexpr const char* kSystemStore = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream system(kSystemStore, std::ios::binary), ca(ca_file, std::ios::binary);
  if (!system)
    return goutils::errors::Fail(goutils::errors::New(std::string("cannot read ") + kSystemStore));
  if (!ca) return goutils::errors::Fail(goutils::errors::New("cannot read " + ca_file));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << system.rdbuf() << '\n' << ca.rdbuf();
  out.close();
  if (!out) return goutils::errors::Fail(goutils::errors::New("cannot write " + path));
  return path;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

template <typename F>
std::vector<double> Each(const std::vector<Row>& rows, F f) {
  std::vector<double> out;
  for (const Row& r : rows) out.push_back(f(r));
  return out;
}

// Median of run-by-run ratios of `rows` to `base` (run i of each was taken
// one after the other, so a drift of the machine's speed cancels out).
template <typename F>
double PairedRatio(const std::vector<Row>& rows, const std::vector<Row>& base, F f) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rows.size() && i < base.size(); ++i) {
    if (f(base[i]) > 0) ratios.push_back(f(rows[i]) / f(base[i]));
  }
  return ratios.empty() ? 0 : Median(ratios);
}

// "a" or "a-b" for the smallest and largest of `v`.
std::string Range(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char a[32], b[32];
  std::snprintf(a, sizeof a, format, *lo);
  std::snprintf(b, sizeof b, format, *hi);
  return std::string(a) == b ? std::string(a) : std::string(a) + "-" + b;
}

// What the front's access log holds of one run's requests (their ids start
// with `prefix`).
struct FrontCount {
  std::int64_t requests = 0;
  std::int64_t connections = 0;  // client connections that carried them
  std::int64_t http2 = 0;        // requests over HTTP/2
};

FrontCount CountAtFront(const test_fronts::Http2Front& front, const std::string& prefix) {
  std::vector<test_fronts::FrontRequest> mine;
  for (test_fronts::FrontRequest& r : front.Requests()) {
    if (r.path.find("id=" + prefix) != std::string::npos) mine.push_back(std::move(r));
  }
  FrontCount c;
  c.requests = static_cast<std::int64_t>(mine.size());
  c.connections = static_cast<std::int64_t>(test_fronts::Http2Front::Connections(mine));
  for (const auto& r : mine) c.http2 += r.protocol == "HTTP/2" ? 1 : 0;
  return c;
}

// One waiter run along `route`; through the front, its connections, HTTP/2
// requests and the front's CPU, from the front's access log.
Row RunRoute(Bench& b, const test_fronts::Http2Front& front, const Route& route,
             const std::string& tag, int tests, milliseconds limit) {
  const double front_cpu_before = route.front ? LiveThreadsCpuSeconds(front.Pid()) : 0;
  Row r;
  if (route.floor) {
    Bench::FloorRoute f;
    f.url = route.url;
    f.ca_file = route.cert_file;
    f.pipewait = true;
    f.handles = 64;
    r = b.RunFloorAt(tag, tests, 1, limit, f);
  } else {
    r = b.RunWaiterAt(tag, tests, 1, limit, route.url, route.cert_file);
  }
  r.client = route.name;
  if (!route.front) return r;
  r.front_cpu = LiveThreadsCpuSeconds(front.Pid()) - front_cpu_before;
  // The front logs a request as its stream ends: the last lines may follow
  // the waiter's exit by a moment.
  FrontCount c = CountAtFront(front, tag + "-");
  for (int i = 0; i < 100 && c.requests < r.polls; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    c = CountAtFront(front, tag + "-");
  }
  r.connections = c.connections;
  r.http2 = c.http2;
  return r;
}

void ReportRunProblems(const Row& r, int run) {
  if (r.Clean()) return;
  std::printf("  %s run %d: exit %d%s, %lld/%lld polls, %lld/%d done, %lld error lines%s%s\n",
              r.client.c_str(), run + 1, r.run.exit_code,
              r.run.timed_out ? " (killed at its bound)" : "", static_cast<long long>(r.polls),
              static_cast<long long>(r.want_polls), static_cast<long long>(r.completed), r.tests,
              static_cast<long long>(r.error_lines), r.first_error.empty() ? "" : ": ",
              r.first_error.c_str());
}

// The table of one size: a line per route, medians of its runs.
void PrintFrontSize(int n, const std::vector<Route>& routes,
                    const std::vector<std::vector<Row>>& rows) {
  std::printf("%-10s %6s %5s %7s %7s %11s %17s %7s %7s %5s %5s %8s %7s %13s\n", "case", "tests",
              "clean", "wall_s", "x_plain", "cpu_us/poll", "(min-max)", "x_plain", "conns", "loops",
              "h2%", "rss_MiB", "x_plain", "front_us/poll");
  const std::vector<Row>& plain = rows.front();
  for (std::size_t c = 0; c < routes.size(); ++c) {
    const std::vector<Row>& rs = rows[c];
    int clean = 0;
    for (const Row& r : rs) clean += r.Clean() ? 1 : 0;
    const auto cpp = [](const Row& r) { return r.CpuPerPoll() * 1e6; };
    const auto wall = [](const Row& r) { return r.run.wall_seconds; };
    const auto rss = [](const Row& r) { return r.RssKiB(); };
    const std::string clean_text = std::to_string(clean) + "/" + std::to_string(rs.size());
    const std::string spread = "(" + Range(Each(rs, cpp), "%.1f") + ")";
    const std::string conns =
        Range(Each(rs, [](const Row& r) { return double(r.connections); }), "%.0f");
    const std::vector<double> loop_counts =
        Each(rs, [](const Row& r) { return double(r.run.named_threads); });
    const bool loops_seen =
        std::any_of(loop_counts.begin(), loop_counts.end(), [](double v) { return v > 0; });
    const std::string loops = loops_seen ? Range(loop_counts, "%.0f") : "-";
    char front_cpu[32] = "-", h2[16] = "-";
    if (routes[c].front) {
      std::snprintf(h2, sizeof h2, "%.0f", Median(Each(rs, [](const Row& r) {
                      return r.polls ? 100.0 * double(r.http2) / double(r.polls) : 0.0;
                    })));
      std::snprintf(front_cpu, sizeof front_cpu, "%.1f", Median(Each(rs, [](const Row& r) {
                      return r.polls ? r.front_cpu / double(r.polls) * 1e6 : 0.0;
                    })));
    }
    std::printf("%-10s %6d %5s %7.2f %7.2f %11.1f %17s %7.2f %7s %5s %5s %8.1f %7.2f %13s\n",
                routes[c].name.c_str(), n, clean_text.c_str(), Median(Each(rs, wall)),
                PairedRatio(rs, plain, wall), Median(Each(rs, cpp)), spread.c_str(),
                PairedRatio(rs, plain, cpp), conns.c_str(), loops.c_str(), h2,
                Median(Each(rs, rss)) / 1024, PairedRatio(rs, plain, rss), front_cpu);
  }
  for (std::size_t c = 0; c < routes.size(); ++c) {
    for (std::size_t i = 0; i < rows[c].size(); ++i) ReportRunProblems(rows[c][i], int(i));
  }
}

// The aims of the HTTPS routes (rows[1]: the run's CA alone, rows[2]: the
// system store with it) where this size has them.
void PrintFrontAims(int n, const std::vector<std::vector<Row>>& rows) {
  const auto cpp = [](const Row& r) { return r.CpuPerPoll(); };
  const auto rss = [](const Row& r) { return r.RssKiB(); };
  const std::vector<Row>& plain = rows[0];
  const std::vector<Row>& one_ca = rows[1];
  const std::vector<Row>& system = rows[2];
  if (n == 100 || n == 1000)
    Aim("CPU/poll vs plain, run's CA alone", PairedRatio(one_ca, plain, cpp), 1.5, "x");
  if (n == 10000)
    Aim("CPU/poll vs plain, run's CA alone", PairedRatio(one_ca, plain, cpp), 1.2, "x");
  if (n == 100) Aim("CPU/poll vs plain, system store", PairedRatio(system, plain, cpp), 2.0, "x");
  if (n == 1000) Aim("CPU/poll vs plain, system store", PairedRatio(system, plain, cpp), 1.5, "x");
  for (const auto* rs : {&one_ca, &system}) {
    double worst = 0;
    bool known = !rs->empty();
    for (const Row& r : *rs) {
      if (r.connections < 0 || r.run.named_threads <= 0)
        known = false;
      else
        worst = std::max(worst, double(r.connections) / r.run.named_threads);
    }
    const char* what =
        rs == &one_ca ? "HTTP/2 conns per loop, CA alone" : "HTTP/2 conns per loop, system";
    if (known)
      Aim(what, worst, 1.0, "");
    else
      std::printf("  aim %-34s %10s (connections or loops not known)\n", what, "-");
  }
  if (n == 100) {
    Aim("peak RSS vs plain, run's CA alone", PairedRatio(one_ca, plain, rss), 1.10, "x");
    Aim("peak RSS vs plain, system store", PairedRatio(system, plain, rss), 1.10, "x");
  }
}

// A fresh process's cost of one GET over a new TLS connection with libcurl
// (peer and host verified, CAINFO = `ca_file`): the child prints the CPU of
// its first GET and of a second one on another new handle and connection.
int TlsChild(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string url = argv[2], ca_file = argv[3];
  auto cpu_now = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
  };
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const std::string api_token = std::string("Api-Token: ") + kToken;
  double cpu[2] = {0, 0};
  for (double& spent : cpu) {
    const double before = cpu_now();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return 1;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, api_token.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    spent = cpu_now() - before;
    if (rc != CURLE_OK || status != 200) {
      std::printf("tls-error %s (status %ld)\n", curl_easy_strerror(rc), status);
      return 1;
    }
  }
  std::printf("tls-result %.1f %.1f\n", cpu[0] * 1e6, cpu[1] * 1e6);
  return 0;
}

// What a user pays for the first TLS connection: the waiter with one test
// (three polls on one connection) along each route, the HTTPS ones less plain
// HTTP; and one libcurl GET in a fresh process with each trust file.
bool MeasureFirstConnection(Bench& b, const test_fronts::Http2Front& front,
                            const std::vector<Route>& routes, const std::string& dir, int runs) {
  runs = std::max(runs, 5);
  std::printf(
      "\n== first TLS connection: the waiter with 1 test (3 polls, one connection), %d runs of "
      "each route; CPU of the whole process, median (min-max)\n",
      runs);
  std::vector<std::vector<Row>> rows(routes.size());
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < routes.size(); ++c) {
      rows[c].push_back(RunRoute(b, front, routes[c],
                                 "first-" + std::to_string(c) + "-r" + std::to_string(i), 1,
                                 milliseconds(30000)));
      ok = ok && rows[c].back().Clean();
    }
  }
  const auto cpu_ms = [](const Row& r) { return r.Cpu() * 1e3; };
  for (std::size_t c = 0; c < routes.size(); ++c) {
    std::vector<double> extra;
    for (std::size_t i = 0; i < rows[c].size(); ++i)
      extra.push_back(cpu_ms(rows[c][i]) - cpu_ms(rows[0][i]));
    std::printf("  %-10s cpu %6.2f ms (%s)  rss %5.1f MiB", routes[c].name.c_str(),
                Median(Each(rows[c], cpu_ms)), Range(Each(rows[c], cpu_ms), "%.2f").c_str(),
                Median(Each(rows[c], [](const Row& r) { return r.RssKiB(); })) / 1024);
    if (c > 0)
      std::printf("  over plain HTTP: %+.2f ms (%s)", Median(extra), Range(extra, "%+.2f").c_str());
    std::printf("\n");
    for (std::size_t i = 0; i < rows[c].size(); ++i) ReportRunProblems(rows[c][i], int(i));
  }

  std::printf(
      "\n== one libcurl GET over a new TLS connection in a fresh process (CAINFO = the trust "
      "file), %d runs; CPU of the GET alone, median (min-max)\n",
      runs);
  const std::string self = SelfPath();
  for (std::size_t c = 1; c < routes.size(); ++c) {
    std::vector<double> first, second;
    std::string problem;
    for (int i = 0; i < runs; ++i) {
      const std::string out = dir + "/tls-" + std::to_string(c) + ".out";
      const std::string err = dir + "/tls-" + std::to_string(c) + ".err";
      bench::BoundedChild child(
          {self, kTlsChild, routes[c].url + "/api/test-manager/tests?id=tls-" + std::to_string(i),
           routes[c].cert_file},
          bench::EnvironmentWith({}), out, err, milliseconds(30000));
      const ChildRun run = child.Wait();
      std::ifstream in(out);
      std::string line;
      bool got = false;
      while (std::getline(in, line)) {
        double a = 0, z = 0;
        if (std::sscanf(line.c_str(), "tls-result %lf %lf", &a, &z) == 2) {
          first.push_back(a);
          second.push_back(z);
          got = true;
        } else if (problem.empty() && !line.empty()) {
          problem = line;
        }
      }
      if (!got && problem.empty())
        problem = run.spawn_error.empty() ? "no result (exit " + std::to_string(run.exit_code) + ")"
                                          : run.spawn_error;
      ok = ok && got;
    }
    std::printf(
        "  %-10s first GET %7.0f us (%s)   second GET, new handle and connection %7.0f us (%s)\n",
        routes[c].name.c_str(), Median(first), Range(first, "%.0f").c_str(), Median(second),
        Range(second, "%.0f").c_str());
    if (!problem.empty()) std::printf("  %s: %s\n", routes[c].name.c_str(), problem.c_str());
  }
  return ok;
}

// Plain HTTP straight to the simulator beside HTTPS through the front with
// each trust file, at every size; one simulator behind it all.
bool RunFront(const Options& o) {
  corvane_sim::SimOptions so;
  so.scenarios = ScenarioFile();
  so.token_file = kToken;
  so.quiet = true;
  auto sim = corvane_sim::SimProcess::Start(so);
  if (!sim) {
    std::fprintf(stderr, "waiter_bench: %s\n", sim.error().Text().c_str());
    return false;
  }
  auto started = test_fronts::Http2Front::Start((*sim)->Port());
  if (!started) {
    std::fprintf(stderr, "waiter_bench: cannot start the HTTP/2 front: %s\n",
                 started.error().Text().c_str());
    return false;
  }
  const test_fronts::Http2Front& front = **started;
  auto bundle = WriteSystemBundle(front.CaFile(), (*sim)->Dir() + "/system-and-run-ca.pem");
  if (!bundle) {
    std::fprintf(stderr, "waiter_bench: %s\n", bundle.error().Text().c_str());
    return false;
  }
  const std::vector<Route> routes = {
      {"plain", (*sim)->BaseUrl(), "", false},
      {"https-ca", front.BaseUrl(), front.CaFile(), true},
      {"https-sys", front.BaseUrl(), *bundle, true},
      {"floor-ca", front.BaseUrl(), front.CaFile(), true, true},
  };
  std::printf(
      "\n== front: plain = HTTP/1.1 straight to the simulator; https-ca = HTTPS through the "
      "HTTP/2 front, SSL_CERT_FILE the run's CA alone; https-sys = the same, SSL_CERT_FILE the "
      "system store (%s) with the run's CA appended; floor-ca = the one-thread libcurl floor "
      "loop along https-ca's way (64 transfers at once, waiting to share one HTTP/2 "
      "connection)\n"
      "   %d runs of each case, one of each in turn; figures are medians, x_plain the median of "
      "the run-by-run ratios; conns: the front's client connections (plain: the simulator's); "
      "loops: the waiter's event-loop threads\n",
      "/etc/ssl/certs/ca-certificates.crt", o.runs);
  Bench b(**sim, o);
  bool ok = true;
  std::vector<int> sizes = o.sizes;
  if (sizes.empty()) sizes = {10, 100, 1000, 10000};
  for (int n : sizes) {
    std::printf("\n== front, %d tests, pollTime 1, each final on its third poll\n", n);
    std::vector<std::vector<Row>> rows(routes.size());
    for (int i = 0; i < o.runs; ++i) {
      for (std::size_t c = 0; c < routes.size(); ++c) {
        const std::string tag =
            "front-" + routes[c].name + "-" + std::to_string(n) + "-r" + std::to_string(i);
        rows[c].push_back(RunRoute(b, front, routes[c], tag, n, b.LimitFor(n)));
        ok = ok && rows[c].back().Clean();
      }
    }
    PrintFrontSize(n, routes, rows);
    PrintFrontAims(n, rows);
  }
  std::vector<Route> waiter_routes;
  for (const Route& r : routes) {
    if (!r.floor) waiter_routes.push_back(r);
  }
  ok = MeasureFirstConnection(b, front, waiter_routes, (*sim)->Dir(), o.runs) && ok;
  return ok;
}

// One simulator per mode; returns whether every run was clean.
bool RunMode(const Options& o, const std::string& mode) {
  corvane_sim::SimOptions so;
  so.scenarios = ScenarioFile();
  so.token_file = kToken;
  so.quiet = true;
  so.https = mode == "https";
  // Declared before the Bench that refers to it, so it is destroyed after it. A simulator that
  // fails to start fails the mode, and main goes on with the next one.
  auto sim = corvane_sim::SimProcess::Start(so);
  if (!sim) {
    std::fprintf(stderr, "waiter_bench: %s\n", sim.error().Text().c_str());
    return false;
  }
  Bench b(**sim, o);
  if (mode == "idle") return RunIdle(b, o);
  std::vector<int> sizes = o.sizes;
  if (sizes.empty())
    sizes = mode == "https" ? std::vector<int>{10000} : std::vector<int>{1000, 10000, 100000};
  const bool ok = RunSizes(b, o, mode, sizes);
  // An additional measurement: its runs don't enter the returned result.
  if (mode == "https" && o.floor) MeasureHandshake(b);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  goutils::platform::PrepareProcess();  // descriptors 0-2, SIGPIPE and SIGXFSZ ignored
  if (argc > 1 && std::string(argv[1]) == kFloorChild) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int rc = FloorChild(argc, argv);
    curl_global_cleanup();
    return rc;
  }
  if (argc > 1 && std::string(argv[1]) == kTlsChild) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int rc = TlsChild(argc, argv);
    curl_global_cleanup();
    return rc;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const Options o = ParseOptions(argc, argv);
  int most = 10000;
  for (int n : o.sizes) most = std::max(most, n);
  if (o.http && o.sizes.empty()) most = 100000;
  const std::uint64_t files = RaiseOpenFiles(2ull * static_cast<std::uint64_t>(most) + 8192);
  std::printf(
      "waiter_bench: open-file limit %llu, %u cores; CPU is user+sys of the client process "
      "(all threads); polls and connections counted at the simulator; RSS is the client's "
      "peak (VmHWM, sampled every 2 ms)\n",
      static_cast<unsigned long long>(files), std::thread::hardware_concurrency());
  bool ok = true;
  if (o.http) ok = RunMode(o, "http") && ok;
  if (o.https) ok = RunMode(o, "https") && ok;
  if (o.front) ok = RunFront(o) && ok;
  if (o.idle) ok = RunMode(o, "idle") && ok;
  std::printf("\n%s\n", ok ? "every run ended without errors" : "some runs had errors");
  return ok ? 0 : 1;
}
