// The waiter with 1,000 and 10,000 tests against the simulator: wall time,
// client CPU per poll (also against a bare reused libcurl easy handle in the
// same run), peak RSS of the waiter process, connections opened and errors.
//
//   waiter_bench [--tests N ...]   (default: 1000 10000)
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "goutils/platform/platform.h"
#include "tools/corvane-sim/sim_process.h"

extern char** environ;

namespace {

constexpr const char* kToken = "bench-token-3a9d";

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// CPU seconds per request of one reused easy handle doing the waiter's GET.
double bareCurlCpuPerRequest(const std::string& baseUrl, int requests) {
  CURL* h = curl_easy_init();
  if (!h) return 0;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
  headers = curl_slist_append(headers, (std::string("Api-Token: ") + kToken).c_str());
  headers = curl_slist_append(headers, "Accept: application/vnd.tm.tests-1+json");
  headers = curl_slist_append(headers, "Content-Type: application/vnd.tm.tests-1+json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  int failures = 0;
  for (int i = 0; i < requests; ++i) {
    const std::string url = baseUrl + "/api/test-manager/tests?id=bare-" + std::to_string(i % 50);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(h) != CURLE_OK) ++failures;
  }
  getrusage(RUSAGE_THREAD, &after);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (failures) std::printf("bare libcurl: %d failed requests\n", failures);
  return (cpuSeconds(after) - cpuSeconds(before)) / requests;
}

// Ids carry `prefix`: the simulator counts polls per id across runs.
std::string stateFile(const std::string& url, int tests, const std::string& prefix) {
  std::string s = R"({"data":{"corvane":{"test":{"sast":{"pollTime":1,"tests":{)";
  for (int i = 0; i < tests; ++i) {
    if (i) s += ",";
    s += "\"t" + std::to_string(i) + "\":{\"id\":\"" + prefix + std::to_string(i) +
         "\",\"artifacts\":{\"uploadSuccessful\":true}}";
  }
  s += "}}},\"serverUrl\":\"" + url + "\",\"accessToken\":\"" + kToken + "\"}}}";
  return s;
}

struct Child {
  int code = -1;
  double wall = 0;
  rusage usage{};
};

Child runWaiter(const std::string& statePath, const std::string& outPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string bin = CORVANE_WAITER_BINARY, stage = "--stage", name = "bench", path = statePath;
  char* argv[] = {bin.data(), stage.data(), name.data(), path.data(), nullptr};
  Child c;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return c;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  wait4(pid, &status, 0, &c.usage);
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tests" && i + 1 < argc) sizes.push_back(std::atoi(argv[++i]));
  }
  if (sizes.empty()) sizes = {1000, 10000};

  goutils::platform::RaiseOpenFileLimit();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  corvane_sim::SimOptions opts;
  opts.scenarios = R"({"tests": {"*": [{"state": "RUNNING", "polls": 2}, {"state": "completed"}]}})";
  opts.token_file = kToken;
  opts.quiet = true;
  auto sim = corvane_sim::SimProcess::Start(opts);
  if (!sim) {
    std::fprintf(stderr, "waiter_bench: %s\n", sim.error().Text().c_str());
    return 1;
  }
  const std::string url = (*sim)->BaseUrl();

  const int bareRequests = 5000;
  const double bare = bareCurlCpuPerRequest(url, bareRequests);
  std::printf("bare reused libcurl easy handle: %.1f us CPU per request (%d requests)\n", bare * 1e6,
              bareRequests);

  const std::string dir = (*sim)->Dir();
  bool allOk = true;
  for (int n : sizes) {
    const std::string statePath = dir + "/bench-state.json";
    const std::string outPath = dir + "/bench-out.txt";
    const std::string prefix = "run" + std::to_string(n) + "-";
    std::ofstream(statePath, std::ios::trunc) << stateFile(url, n, prefix);

    auto before = (*sim)->Stats();
    Child c = runWaiter(statePath, outPath);
    auto after = (*sim)->Stats();
    if (!before || !after) {
      std::fprintf(stderr, "waiter_bench: cannot read the simulator's statistics\n");
      return 1;
    }
    const std::int64_t polls = after->requests - before->requests;
    const std::int64_t connections = after->connections_accepted - before->connections_accepted;

    std::ifstream out(outPath);
    std::string line;
    std::int64_t errorLines = 0, completed = 0;
    while (std::getline(out, line)) {
      if (line.starts_with("error")) ++errorLines;
      if (line.ends_with("completed successfully")) ++completed;
    }
    const double cpu = cpuSeconds(c.usage);
    const double cpuPerPoll = polls ? cpu / static_cast<double>(polls) : 0;
    const double rssKiB = static_cast<double>(c.usage.ru_maxrss);
    std::printf(
        "waiter, %d tests: wall %.2f s, exit code %d, polls %lld (want %lld), completed %lld, errors %lld\n",
        n, c.wall, c.code, static_cast<long long>(polls), 3LL * n, static_cast<long long>(completed),
        static_cast<long long>(errorLines));
    const double user = static_cast<double>(c.usage.ru_utime.tv_sec) +
                        static_cast<double>(c.usage.ru_utime.tv_usec) / 1e6;
    std::printf("  client CPU %.2f s (user %.2f s) = %.1f us per poll = %.2fx the bare handle\n", cpu, user,
                cpuPerPoll * 1e6, bare > 0 ? cpuPerPoll / bare : 0.0);
    std::printf("  peak RSS %.1f MiB = %.1f KiB per waiting test\n", rssKiB / 1024, rssKiB / n);
    std::printf("  connections opened %lld\n", static_cast<long long>(connections));
    // Where the wall time goes: the polls of the first and the last test.
    auto first = (*sim)->RequestTimes(prefix + "0");
    auto last = (*sim)->RequestTimes(prefix + std::to_string(n - 1));
    if (first && last && !first->empty() && !last->empty()) {
      std::printf("  first test polled at +0, +%lld, +%lld ms; last test at +%lld, +%lld, +%lld ms\n",
                  static_cast<long long>(first->size() > 1 ? (*first)[1] - first->front() : 0),
                  static_cast<long long>(first->size() > 2 ? (*first)[2] - first->front() : 0),
                  static_cast<long long>(last->front() - first->front()),
                  static_cast<long long>(last->size() > 1 ? (*last)[1] - first->front() : 0),
                  static_cast<long long>(last->size() > 2 ? (*last)[2] - first->front() : 0));
    }
    if (c.code != 0 || errorLines != 0 || completed != n || polls != 3LL * n) allOk = false;
  }
  curl_global_cleanup();
  std::printf("%s\n", allOk ? "all runs ended without errors" : "some runs had errors");
  return allOk ? 0 : 1;
}
