// Load and save of a large state file (about 50 MB: a big schema, many types,
// many adapter entries and a data record with many tests).
//
//   state_file_bench [size-in-MB]
//   state_file_bench --write PATH [size-in-MB]   only generate (for profiling)
//   state_file_bench --measure PATH              only measure an existing file
//   state_file_bench --loop-load PATH N          load N times (for a profiler)
//   state_file_bench --loop-save PATH N          load once, save N times
//
// The parent generates the file, then runs itself again to measure, so that
// the child's peak memory covers only loading and saving.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/sdk.h"
#include "adapter-sdk/sdk/state_file.h"
#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "goutils/json/json.h"
#include "goutils/platform/platform.h"

namespace {

using Root = sdk::stateFile<sdktest::State>;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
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

int measureLoadOnly(const std::string& path) {
  goutils::platform::SetArgs({"state_file_bench", path});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1;
  const double mb = static_cast<double>(st.st_size) / 1e6;
  Root r;
  if (sdk::Load(r)) return 1;
  const double afterLoad = peakMB();
  if (sdk::Save(r)) return 1;
  const double afterSave = peakMB();
  std::printf(
      "peak RSS in a fresh process: %.1f MB after Load (%.2fx the file), %.1f MB after Save "
      "(%.2fx)\n",
      afterLoad, afterLoad / mb, afterSave, afterSave / mb);
  return 0;
}

int runSelf(const char* self, const char* mode, const std::string& path) {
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 3 && mode == "--measure") return measure(argv[2]);
  if (argc == 3 && mode == "--peak") return measureLoadOnly(argv[2]);
  if (argc == 4 && mode == "--loop-load") return loop(argv[2], std::atoi(argv[3]), false);
  if (argc == 4 && mode == "--loop-save") return loop(argv[2], std::atoi(argv[3]), true);
  if (argc >= 3 && mode == "--write") return write(argv[2], argc > 3 ? std::atof(argv[3]) : 50.0);
  const double mb = argc > 1 ? std::atof(argv[1]) : 50.0;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("state_file_bench-" + std::to_string(::getpid()) + ".json"))
                               .string();
  if (write(path, mb) != 0) return 1;
  std::fflush(stdout);
  int rc = runSelf("/proc/self/exe", "--measure", path);
  std::fflush(stdout);
  if (rc == 0) rc = runSelf("/proc/self/exe", "--peak", path);
  std::filesystem::remove(path);
  return rc;
}
