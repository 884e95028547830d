// Load and save of a large state file (about 50 MB: a big schema, many types,
// many adapter entries and a data record with many tests).
//
//   state_file_bench [size-in-MB]
//   state_file_bench --write PATH [size-in-MB]   only generate (for profiling)
//   state_file_bench --measure PATH              only measure an existing file
//   state_file_bench --loop-load PATH N          load N times (for a profiler)
//   state_file_bench --loop-save PATH N          load once, save N times
//   state_file_bench --process [size-in-MB] [runs] [program]
//                                                the whole program, per shape
//   state_file_bench --write-shape SHAPE PATH [size-in-MB]
//                                                one shape's file only
//
// The parent generates the file, then runs itself again to measure, so that
// the child's peak memory covers only loading and saving.
//
// --process measures what a user sees: for each shape of state file (many
// small adapter entries, a large schema, deep configuration objects, mostly
// strings, and a mix of all) it runs the built corvane-waiter (or the program
// named) as a fresh process on a file without tests (it loads, finds nothing
// to wait for, saves and exits), several times, and prints the file size
// divided by the median wall time of the process, its median user and system
// time, its peak RSS as a multiple of the file size, and the time of cp of
// the same file for scale. Every run must leave the file byte for byte as it
// was.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/state_file.h"
#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "goutils/json/json.h"
#include "goutils/platform/platform.h"

extern char** environ;

namespace {

using Root = sdk::stateFile<sdktest::State>;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double PeakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is in KiB
}

std::string pad(std::size_t i, int width = 7) {
  std::string s = std::to_string(i);
  return std::string(s.size() < static_cast<std::size_t>(width) ? width - s.size() : 0, '0') + s;
}

// Builds a root record of roughly `mb` megabytes when written indented.
Root generate(double mb) {
  const double scale = mb / 50.0;
  const auto n = [&](double base) { return static_cast<std::size_t>(base * scale) + 1; };
  Root r;
  r.Data = std::make_shared<sdktest::State>();
  auto& c = r.Data->Corvane;
  c.ServerURL = "https://corvane.example.test/api";
  c.AccessToken = "token-<not-a-secret>&more";
  for (const char* type : {"sast", "sca"}) {
    auto td = std::make_shared<sdktest::testData>();
    td->PollTime = 5;
    for (std::size_t i = 0; i < n(40000); ++i) {
      auto t = std::make_shared<sdktest::testsInfo>();
      t->Id = "5f0c7e1a-" + pad(i, 8) + "-4b6d-9a1e-" + type;
      t->Completed = i % 3 == 0;
      t->Artifacts.UploadSuccessful = i % 2 == 0;
      td->Tests["test-" + pad(i)] = t;
    }
    c.Test[type] = td;
  }
  for (std::size_t i = 0; i < n(90000); ++i) {
    auto s = std::make_shared<sdk::Schema>();
    s->Description = "Schema entry " + std::to_string(i) + " describing an input of the pipeline";
    s->Type = i % 4 == 0 ? "[]string" : "string";
    s->IsSensitive = i % 7 == 0;
    r.Schema["schema.path.entry" + pad(i)] = s;
  }
  for (std::size_t i = 0; i < n(9000); ++i) {
    std::map<std::string, sdk::Field> members;
    for (int m = 0; m < 8; ++m) {
      members["member" + std::to_string(m)] =
          sdk::Field{"Member " + std::to_string(m) + " of type " + std::to_string(i),
                     m % 2 ? "int64" : "string", m == 3};
    }
    r.Types["pkg.Type" + pad(i)] = std::move(members);
  }
  for (std::size_t i = 0; i < n(45000); ++i) {
    r.Adapters.push_back(goutils::json::RawMessage{
        R"({"name": "adapter-)" + pad(i) +
        R"(", "after": ["scan", "upload"], "config": {"retries": 3, "ratio": 0.25, )"
        R"("enabled": true, "note": "uses <html> & \"quotes\" \u00e9"}, "tags": []})"});
  }
  for (std::size_t i = 0; i < n(20000); ++i) r.Stages.push_back("stage-" + pad(i));
  return r;
}

// Runs `step` `rounds` times, each after an untimed `reset`; prints the best
// and the median rate.
template <class F, class R = void (*)()>
bool timed(
    const char* what, double mb, int rounds, F step, R reset = [] {}) {
  std::vector<double> secs;
  for (int i = 0; i < rounds; ++i) {
    reset();
    const auto a = Clock::now();
    if (!step()) return false;
    secs.push_back(seconds(a, Clock::now()));
  }
  std::sort(secs.begin(), secs.end());
  std::printf("%-34s best %7.1f MB/s  median %7.1f MB/s  (best %.3f s)\n", what, mb / secs.front(),
              mb / secs[secs.size() / 2], secs.front());
  return true;
}

int measure(const std::string& path) {
  goutils::platform::SetArgs({"state_file_bench", path});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1;
  const double mb = static_cast<double>(st.st_size) / 1e6;
  constexpr int kRounds = 5;

  std::string original;
  Root r;
  std::string doc;
  bool ok =
      // References: the bare file read, validation without binding, and
      // replacing the file with bytes already in memory.
      timed("read file only (reference)", mb, kRounds,
            [&] {
              auto raw = goutils::platform::ReadFile(path);
              if (raw) original = std::move(*raw);
              return raw.has_value();
            }) &&
      timed("validate only (reference)", mb, kRounds,
            [&] { return !goutils::json::Validate(original).has_value(); }) &&
      timed(
          "Load (read + validate + bind)", mb, kRounds, [&] { return !sdk::Load(r).has_value(); },
          [&] { r = Root(); }) &&
      timed("MarshalIndent only", mb, kRounds,
            [&] {
              auto d = goutils::json::MarshalIndent(r);
              if (d) doc = std::move(*d) + "\n";
              return d.has_value();
            }) &&
      timed("replace file only (reference)", mb, kRounds,
            [&] { return !goutils::platform::ReplaceFile(path, doc).has_value(); }) &&
      timed("Save (marshal + replace file)", mb, kRounds,
            [&] { return !sdk::Save(r).has_value(); });
  if (!ok) {
    std::fprintf(stderr, "a step failed\n");
    return 1;
  }
  std::printf("state file: %.1f MB (%zu schema, %zu types, %zu adapters, %zu stages)\n", mb,
              r.Schema.size(), r.Types.size(), r.Adapters.size(), r.Stages.size());
  const bool identical = doc == original;
  std::printf("round trip byte for byte: %s\n", identical ? "yes" : "NO");
  return identical ? 0 : 1;
}

int MeasureLoadOnly(const std::string& path) {
  goutils::platform::SetArgs({"state_file_bench", path});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1;
  const double mb = static_cast<double>(st.st_size) / 1e6;
  Root r;
  if (sdk::Load(r)) return 1;
  const double after_load = PeakMB();
  if (sdk::Save(r)) return 1;
  const double after_save = PeakMB();
  std::printf(
      "peak RSS in a fresh process: %.1f MB after Load (%.2fx the file), %.1f MB after Save "
      "(%.2fx)\n",
      after_load, after_load / mb, after_save, after_save / mb);
  return 0;
}

int RunSelf(const char* self, const char* mode, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, mode, path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int loop(const std::string& path, int n, bool save) {
  goutils::platform::SetArgs({"state_file_bench", path});
  Root r;
  for (int i = 0; i < (save ? 1 : n); ++i) {
    r = Root();
    if (sdk::Load(r)) return 1;
  }
  for (int i = 0; save && i < n; ++i) {
    if (sdk::Save(r)) return 1;
  }
  return 0;
}

int write(const std::string& path, double mb) {
  goutils::platform::SetArgs({"state_file_bench", path});
  const Root r = generate(mb);
  if (auto err = sdk::Save(r)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), err->Text().c_str());
    return 1;
  }
  return 0;
}

// ------------------------------------------------------- whole-process mode

// A state file shape: the root record for `n` units of its repeated part.
struct Shape {
  const char* name;
  const char* what;
  std::function<void(Root&, std::size_t)> fill;
};

// The data record of every shape: a service and a token, but no test, so the
// waiter has nothing to wait for and goes straight to saving.
void FillData(Root& r) {
  r.Data = std::make_shared<sdktest::State>();
  r.Data->Corvane.ServerURL = "https://corvane.example.test/api";
  r.Data->Corvane.AccessToken = "token-<not-a-secret>&more";
}

void AddAdapter(Root& r, std::string text) {
  r.Adapters.push_back(goutils::json::RawMessage{std::move(text)});
}

// A configuration object nested `depth` levels deep, a few members per level.
std::string DeepConfig(std::size_t i, int depth) {
  std::string s;
  for (int d = 0; d < depth; ++d) {
    s += R"({"level": )" + std::to_string(d) + R"(, "enabled": )" + (d % 2 ? "true" : "false") +
         R"(, "limits": [1, 2.5, -3], "label": "step )" + std::to_string(i) + "/" +
         std::to_string(d) + R"(", "options": )";
  }
  s += "{}";
  s.append(static_cast<std::size_t>(depth), '}');
  return s;
}

// Text of about `len` bytes: words, multi-byte characters, characters the
// writer escapes (< > & quotes, control characters) and U+2028.
std::string LongText(std::size_t i, std::size_t len) {
  static const char* const kPieces[] = {
      "pipeline ",        "stage ",       "r\xC3\xA9sum\xC3\xA9 ", "\xE6\x97\xA5\xE6\x9C\xAC ",
      "<script> ",        "a & b ",       "\"quoted\" ",           "tab\tand\nline ",
      "\xE2\x80\xA8sep ", "plain words ", "C:\\path\\to\\file ",   "0123456789 "};
  std::string s = std::to_string(i) + ": ";
  for (std::size_t k = i; s.size() < len; ++k) s += kPieces[k % std::size(kPieces)];
  return s;
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"adapters", "many small adapter entries",
       [](Root& r, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) {
           AddAdapter(r, R"({"name": "adapter-)" + pad(i) + R"(", "after": ["scan"], "enabled": )" +
                             (i % 2 ? "true" : "false") + R"(, "retries": )" +
                             std::to_string(i % 5) + "}");
         }
       }},
      {"schema", "a large schema",
       [](Root& r, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) {
           auto s = std::make_shared<sdk::Schema>();
           s->Description = "Input " + std::to_string(i) + " of the pipeline step";
           s->Type = i % 4 == 0 ? "[]string" : "string";
           s->IsSensitive = i % 7 == 0;
           r.Schema["inputs.step" + pad(i) + ".value"] = s;
         }
       }},
      {"deep", "deep configuration objects",
       [](Root& r, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) AddAdapter(r, DeepConfig(i, 40));
       }},
      {"strings", "mostly strings",
       [](Root& r, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) {
           if (i % 2 == 0) {
             r.Stages.push_back(LongText(i, 1500));
           } else {
             auto s = std::make_shared<sdk::Schema>();
             s->Description = LongText(i, 2500);
             s->Type = "string";
             r.Schema["text" + pad(i)] = s;
           }
         }
       }},
      {"mixed", "schema, types and adapters 60:15:80",
       [](Root& r, std::size_t n) {
         for (std::size_t i = 0; i < 4 * n; ++i) {
           auto s = std::make_shared<sdk::Schema>();
           s->Description = "Schema entry " + std::to_string(i) + " describing an input";
           s->Type = i % 4 == 0 ? "[]string" : "string";
           s->IsSensitive = i % 7 == 0;
           r.Schema["schema.path.entry" + pad(i)] = s;
         }
         for (std::size_t i = 0; i < n; ++i) {
           std::map<std::string, sdk::Field> members;
           for (int m = 0; m < 4; ++m) {
             members["member" + std::to_string(m)] =
                 sdk::Field{"Member " + std::to_string(m), m % 2 ? "int64" : "string", m == 3};
           }
           r.Types["pkg.Type" + pad(i)] = std::move(members);
         }
         for (std::size_t i = 0; i < 16 * n / 3; ++i) {
           AddAdapter(r, R"({"name": "adapter-)" + pad(i) +
                             R"(", "after": ["scan", "upload"], "config": {"retries": 3, )"
                             R"("ratio": 0.25, "note": "uses <html> & \"quotes\""}, "tags": []})");
         }
       }},
  };
  return all;
}

// The state file text of `shape` at about `mb` megabytes, in the layout the
// program writes, so that a run leaves it byte for byte as it was.
std::string ShapeDocument(const Shape& shape, double mb) {
  const auto build = [&](std::size_t n) {
    Root r;
    FillData(r);
    shape.fill(r, n);
    auto doc = goutils::json::MarshalIndent(r);
    return doc ? *doc + "\n" : std::string();
  };
  constexpr std::size_t kProbe = 1000;
  const double per_unit = static_cast<double>(build(kProbe).size()) / kProbe;
  return build(static_cast<std::size_t>(mb * 1e6 / per_unit) + 1);
}

struct ProcessRun {
  double wall = 0, user = 0, sys = 0;
  double peak_mb = 0;
  int status = -1;
};

double tv(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs `argv` as a fresh process with its standard output and error on
// /dev/null; wall time from before the spawn to the reap.
ProcessRun RunProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ProcessRun run;
  const auto a = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return run;
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  run.wall = seconds(a, Clock::now());
  posix_spawn_file_actions_destroy(&fa);
  run.user = tv(u.ru_utime);
  run.sys = tv(u.ru_stime);
  run.peak_mb = static_cast<double>(u.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is in KiB
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Median and spread of one figure over the runs.
struct Spread {
  double median, min, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Whether the files at `a` and `b` hold the same bytes, read in small blocks:
// the measuring process stays small, since a child started from it begins
// with its peak memory (ru_maxrss counts the parent's pages it started with).
bool SameFile(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  static char ba[1 << 16], bb[1 << 16];
  while (same) {
    const std::size_t na = std::fread(ba, 1, sizeof ba, fa);
    const std::size_t nb = std::fread(bb, 1, sizeof bb, fb);
    same = na == nb && std::memcmp(ba, bb, na) == 0;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

int ProcessMode(double mb, int runs, const std::string& program) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("state_file_bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf(
      "whole process: %s on a state file without tests, %d runs per shape (medians; "
      "min-max in brackets)\n",
      program.c_str(), runs);
  std::printf("%-9s %6s %22s %17s %17s %18s %14s\n", "shape", "MB", "process MB/s", "user s",
              "sys s", "peak RSS x file", "cp s (MB/s)");
  int rc = 0;
  const std::string mb_text = std::to_string(mb);
  for (const Shape& shape : shapes()) {
    const std::string path = (dir / (std::string(shape.name) + ".json")).string();
    const std::string reference = path + ".reference";
    const std::string copy = path + ".copy";
    // Generated in a child, so that this process stays small (see SameFile).
    if (RunProcess({"/proc/self/exe", "--write-shape", shape.name, path, mb_text}).status != 0 ||
        RunProcess({"/bin/cp", path, reference}).status != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    const double size_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::vector<double> wall, user, sys, peak, cp;
    bool same = true;
    for (int i = 0; i < runs + 1; ++i) {  // the first run only warms up
      const ProcessRun c = RunProcess({"/bin/cp", path, copy});
      const ProcessRun w = RunProcess({program, path});
      std::filesystem::remove(copy);
      same = same && w.status == 0 && c.status == 0 && SameFile(path, reference);
      if (i == 0) continue;
      wall.push_back(size_mb / w.wall);
      user.push_back(w.user);
      sys.push_back(w.sys);
      peak.push_back(w.peak_mb / size_mb);
      cp.push_back(c.wall);
    }
    const Spread mbs = spread(wall), u = spread(user), s = spread(sys), pk = spread(peak),
                 c = spread(cp);
    std::printf(
        "%-9s %6.1f %6.0f [%4.0f-%4.0f]   %5.3f [%.3f-%.3f] %5.3f [%.3f-%.3f] %4.2f "
        "[%.2f-%.2f]  %5.3f (%4.0f)%s\n",
        shape.name, size_mb, mbs.median, mbs.min, mbs.max, u.median, u.min, u.max, s.median, s.min,
        s.max, pk.median, pk.min, pk.max, c.median, size_mb / c.median,
        same ? "" : "  FILE CHANGED OR RUN FAILED");
    std::fflush(stdout);
    if (!same) rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}

int WriteShape(const std::string& name, const std::string& path, double mb) {
  for (const Shape& shape : shapes()) {
    if (name != shape.name) continue;
    if (auto err = goutils::platform::ReplaceFile(path, ShapeDocument(shape, mb))) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), err->Text().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown shape %s\n", name.c_str());
  return 2;
}

constexpr const char* kUsage =
    "usage: state_file_bench [SIZE_MB]\n"
    "       state_file_bench --process [SIZE_MB [RUNS [PROGRAM]]]\n"
    "       state_file_bench --write PATH [SIZE_MB]\n"
    "       state_file_bench --write-shape SHAPE PATH [SIZE_MB]\n"
    "       state_file_bench --measure PATH\n"
    "       state_file_bench --loop-load PATH N\n"
    "       state_file_bench --loop-save PATH N\n";

constexpr const char* kHelp =
    "\n"
    "Load and save of a large state file. Modes:\n"
    "  [SIZE_MB]      (the default) generates a state file of about SIZE_MB megabytes\n"
    "                 (default 50: a big schema, many types, many adapter entries and a\n"
    "                 data record with many tests), then in a fresh process of its own\n"
    "                 measures the bare file read, validation, Load, MarshalIndent, the\n"
    "                 file replacement and Save (best and median MB/s of 5 rounds) and\n"
    "                 checks the round trip byte for byte; then, in another fresh\n"
    "                 process, the peak RSS after Load and after Save\n"
    "  --process      what a user sees: for each shape of state file (adapters, schema,\n"
    "                 deep, strings, mixed) of about SIZE_MB (default 40) megabytes, runs\n"
    "                 PROGRAM (default: the corvane-waiter built with this benchmark) on\n"
    "                 a file without tests RUNS times (default 5): MB/s of the whole\n"
    "                 process, user and system time, peak RSS as a multiple of the file\n"
    "                 size, and the time of cp of the same file for scale; every run must\n"
    "                 leave the file byte for byte as it was\n"
    "  --write        only generates the file of the default mode at PATH (for profiling)\n"
    "  --write-shape  only generates the file of one --process shape at PATH\n"
    "  --measure      only the timed steps of the default mode on an existing file\n"
    "  --loop-load    loads PATH N times (for a profiler)\n"
    "  --loop-save    loads PATH once and saves it N times (for a profiler)\n"
    "Exit status 0 when every step succeeded and every round trip was exact, 1 when\n"
    "not, 2 for a bad command line.\n";

[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "state_file_bench: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// A size in megabytes: a number above 0 and at most 100000.
double SizeArg(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 100000) {
    Usage(std::string("bad size in MB ") + text);
  }
  return v;
}

// A count: a whole number from 1 to 10000000.
int CountArg(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 10000000) {
    Usage(std::string("bad count ") + text);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  goutils::platform::PrepareProcess();  // descriptors 0-2, SIGPIPE and SIGXFSZ ignored
  const std::string mode = argc > 1 ? argv[1] : "";
  const int rest = argc - 2;  // arguments after the mode
  const auto arity = [&](int min, int max) {
    if (rest < min || rest > max) Usage(mode + ": wrong number of arguments");
  };
  if (mode == "--help" || mode == "-h") {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  if (mode == "--measure") {
    arity(1, 1);
    return measure(argv[2]);
  }
  // The peak-memory step of the default mode, run in a child of its own.
  if (mode == "--peak") {
    arity(1, 1);
    return MeasureLoadOnly(argv[2]);
  }
  if (mode == "--loop-load" || mode == "--loop-save") {
    arity(2, 2);
    return loop(argv[2], CountArg(argv[3]), mode == "--loop-save");
  }
  if (mode == "--process") {
    arity(0, 3);
    return ProcessMode(argc > 2 ? SizeArg(argv[2]) : 40.0, argc > 3 ? CountArg(argv[3]) : 5,
                       argc > 4 ? argv[4] : CORVANE_WAITER_BINARY);
  }
  if (mode == "--write-shape") {
    arity(2, 3);
    return WriteShape(argv[2], argv[3], argc > 4 ? SizeArg(argv[4]) : 40.0);
  }
  if (mode == "--write") {
    arity(1, 2);
    return write(argv[2], argc > 3 ? SizeArg(argv[3]) : 50.0);
  }
  if (mode.size() > 1 && mode[0] == '-') Usage("unknown option " + mode);
  if (argc > 2) Usage("unexpected argument " + std::string(argv[2]));
  const double mb = argc > 1 ? SizeArg(argv[1]) : 50.0;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("state_file_bench-" + std::to_string(::getpid()) + ".json"))
                               .string();
  if (write(path, mb) != 0) return 1;
  std::fflush(stdout);
  int rc = RunSelf("/proc/self/exe", "--measure", path);
  std::fflush(stdout);
  if (rc == 0) rc = RunSelf("/proc/self/exe", "--peak", path);
  std::filesystem::remove(path);
  return rc;
}
