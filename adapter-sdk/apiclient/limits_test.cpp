// The bounds of every request against servers that stall, trickle, send
// without end or run the client out of memory.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/transport.h"
#include "tools/hostile-server/server.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using hostile::Behaviour;
using hostile::Kind;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const hostile::Headers kJSON = {{"Content-Type", "application/json"}};

goutils::errors::Result<std::shared_ptr<http::Response>> Get(const std::string& url,
                                                             http::RequestLimits limits,
                                                             const http::Header& header = {}) {
  auto req = http::NewRequest("GET", url);
  if (!req) return goutils::errors::Fail(req.error());
  req->Header = header;
  return http::NewCurlClient(limits)->Do(*req);
}

std::string ErrorOf(const goutils::errors::Result<std::shared_ptr<http::Response>>& r) {
  return r.has_value() ? "no error" : r.error().Text();
}

// A field of /proc/self/status in KiB ("VmHWM", "VmSize").
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

bool CurlUnpacksZstd() {
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ZSTD) != 0;
}

TEST(TimeLimits, EndEveryRequestThatDoesNotFinish) {
  http::RequestLimits limits;
  limits.idle = 300ms;
  limits.request = 1500ms;
  auto trickle = [](Kind kind) {
    Behaviour b = Behaviour::Of(kind, kJSON, "{\"a\":");
    b.fill = ' ';
    b.interval = 100ms;  // well within the idle limit
    return b;
  };
  struct Case {
    std::string id;
    Behaviour behaviour;
    std::string cause;
  };
  const Case cases[] = {
      {"never", Behaviour::Of(Kind::kNeverAnswer), "no answer from the server within 300ms"},
      {"stall-headers", Behaviour::Of(Kind::kStallInHeaders, kJSON),
       "the answer stalled: no data from the server for 300ms"},
      {"stall-body", Behaviour::Of(Kind::kStallInBody, kJSON, "{\"a\":"),
       "the answer stalled: no data from the server for 300ms"},
      {"trickle-headers", trickle(Kind::kTrickleHeaders),
       "no complete answer within the request limit of 1.5s"},
      {"trickle-body", trickle(Kind::kTrickleBody),
       "no complete answer within the request limit of 1.5s"},
  };
  hostile::Server server;
  for (const auto& c : cases) server.ForId(c.id, c.behaviour);
  // All at once, so that the limits of one transfer loop run side by side.
  std::vector<std::future<std::string>> running;
  for (const auto& c : cases) {
    const std::string url = server.BaseUrl() + "/x?id=" + c.id;
    running.push_back(
        std::async(std::launch::async, [url, limits] { return ErrorOf(Get(url, limits)); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(running[i].get(),
              "Get \"" + server.BaseUrl() + "/x?id=" + cases[i].id + "\": " + cases[i].cause);
  }
  // The limits are per client: a pause between two bytes that is longer
  // than one client's idle limit is within another's.
  Behaviour slow = trickle(Kind::kTrickleBody);
  slow.interval = 500ms;
  server.ForId("slow", slow);
  const std::string slow_url = server.BaseUrl() + "/x?id=slow";
  EXPECT_EQ(ErrorOf(Get(slow_url, limits)),
            "Get \"" + slow_url + "\": the answer stalled: no data from the server for 300ms");
  http::RequestLimits patient = limits;
  patient.idle = 1s;
  EXPECT_EQ(ErrorOf(Get(slow_url, patient)),
            "Get \"" + slow_url + "\": no complete answer within the request limit of 1.5s");
}

// The whole-request limit counts from the call: requests that wait for a
// place in the transport end at their limit without being sent.
TEST(TimeLimits, WaitingForAPlaceCountsAgainstTheRequestLimit) {
  hostile::Server server;
  server.Otherwise(Behaviour::Of(Kind::kNeverAnswer));
  // Long enough to hold every place while hundreds of threads start (also
  // under the sanitizers).
  http::RequestLimits holding;
  holding.idle = 8s;
  holding.request = 8s;
  // More than the loops take for one host.
  const int kHolders = static_cast<int>(http::MaxTransfersInFlight()) + 8;
  std::vector<std::future<std::string>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::async(
        std::launch::async, [&] { return ErrorOf(Get(server.BaseUrl() + "/hold", holding)); }));
  }
  // Wait until the admitted ones have reached the server and their count holds still.
  const std::size_t reached = testing::SettledCount([&] { return server.Requests().size(); }, 20);
  ASSERT_GT(reached, 0u);
  ASSERT_LT(reached, static_cast<std::size_t>(kHolders)) << "some requests wait for a place";

  http::RequestLimits hasty;
  hasty.request = 200ms;
  const std::string url = server.BaseUrl() + "/queued";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ErrorOf(Get(url, hasty)),
              "Get \"" + url + "\": no complete answer within the request limit of 200ms");
  }
  for (const auto& r : server.Requests()) EXPECT_NE(r.path, "/queued");
  for (auto& h : holders) EXPECT_NE(h.get(), "no error");
}

TEST(AnswerLimit, StopsEveryBodyLargerThanTheLimit) {
  http::RequestLimits limits;
  limits.max_response_bytes = 65536;
  limits.idle = 10s;  // a stall would show as such, not as the size error
  auto big = [](Kind kind) {
    Behaviour b = Behaviour::Of(kind, kJSON, "{\"a\":\"");
    b.size = std::uint64_t{1} << 30;
    return b;
  };
  struct Case {
    std::string id;
    Behaviour behaviour;
  };
  std::vector<Case> cases = {
      {"endless", big(Kind::kEndlessBody)},
      {"chunked", big(Kind::kEndlessChunked)},
      {"declared", big(Kind::kDeclaredHuge)},
      // Declared, then nothing: refused at once, before any body byte.
      {"declared-silent", Behaviour::Answer(200, "OK", {{"Content-Length", "1000000000"}}, "{")},
      {"one-over", Behaviour::Answer(200, "OK", kJSON, std::string(65537, ' '))},
      {"gzip", big(Kind::kGzipBomb)},
  };
  if (CurlUnpacksZstd()) cases.push_back({"zstd", big(Kind::kZstdBomb)});
  hostile::Server server;
  server.ForId("at-limit", Behaviour::Answer(200, "OK", kJSON, std::string(65536, ' ')));
  for (const auto& c : cases) server.ForId(c.id, c.behaviour);
  for (const auto& c : cases) {
    const std::string url = server.BaseUrl() + "/x?id=" + c.id;
    EXPECT_EQ(ErrorOf(Get(url, limits)),
              "Get \"" + url + "\": the answer is larger than the limit of 65536 bytes");
  }
  auto at_limit = Get(server.BaseUrl() + "/x?id=at-limit", limits);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Text();
  EXPECT_EQ((*at_limit)->Body.size(), 65536u);
  // A HEAD answer declares the length of a body it does not carry.
  server.ForId("head", Behaviour::Answer(200, "OK", {{"Content-Length", "1000000000"}}, ""));
  auto head = http::NewRequest("HEAD", server.BaseUrl() + "/x?id=head");
  ASSERT_TRUE(head.has_value());
  auto headed = http::NewCurlClient(limits)->Do(*head);
  ASSERT_TRUE(headed.has_value()) << headed.error().Text();
  EXPECT_EQ((*headed)->ContentLength, 1000000000);
}

// Runs the oversized answers and exits 0 when each ended at the answer
// limit and the peak memory grew by little; the figure goes to stderr.
[[noreturn]] void MeasurePeakMemory() {
  auto big = [](Kind kind, std::uint64_t size) {
    Behaviour b = Behaviour::Of(kind, kJSON, "{\"a\":\"");
    b.size = size;
    return b;
  };
  hostile::Server server;
  server.ForId("endless", big(Kind::kEndlessBody, std::uint64_t{1} << 30));
  server.ForId("chunked", big(Kind::kEndlessChunked, std::uint64_t{1} << 30));
  server.ForId("gzip", big(Kind::kGzipBomb, std::uint64_t{4} << 30));
  server.ForId("zstd", big(Kind::kZstdBomb, std::uint64_t{16} << 30));
  server.ForId("ok", Behaviour::Answer(200, "OK", kJSON, "{}"));
  (void)Get(server.BaseUrl() + "/x?id=ok", {});  // the transport's threads and buffers
  const long before = StatusKiB("VmHWM");
  std::vector<std::string> ids = {"endless", "chunked", "gzip"};
  if (CurlUnpacksZstd()) ids.push_back("zstd");
  bool limited = true;
  for (const auto& id : ids) {
    const std::string error = ErrorOf(Get(server.BaseUrl() + "/x?id=" + id, {}));
    if (error.find("the answer is larger than the limit of 4194304 bytes") == std::string::npos) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), error.c_str());
      limited = false;
    }
  }
  const long grown = StatusKiB("VmHWM") - before;
  std::fprintf(stderr, "peak grew by %ld KiB\n", grown);
  // The 4 MiB answer (its buffer may have doubled to 8 MiB) and libcurl's buffers.
  std::exit(limited && grown >= 0 && grown < 24 * 1024 ? 0 : 1);
}

// Whatever a server sends, the memory the client holds stays near the
// answer limit. Measured in a child process of its own, whose peak says
// only what these requests took.
TEST(AnswerLimit, KeepsPeakMemoryBounded) {
  if (kSanitized) GTEST_SKIP() << "sanitizers hold freed memory back";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MeasurePeakMemory(), ::testing::ExitedWithCode(0), "peak grew by");
}

// Under an address-space limit that an endless answer exhausts, exits 0
// when that answer failed alone and the next request succeeded.
[[noreturn]] void ExhaustMemory() {
  hostile::Server server;
  Behaviour endless = Behaviour::Of(Kind::kEndlessBody, kJSON, "{\"a\":\"");
  endless.size = std::uint64_t{8} << 30;
  server.ForId("huge", endless);
  server.ForId("ok", Behaviour::Answer(200, "OK", kJSON, "{\"ok\":true}"));
  http::RequestLimits unbounded;
  unbounded.max_response_bytes = std::int64_t{1} << 40;
  auto warm = Get(server.BaseUrl() + "/x?id=ok", unbounded);
  if (!warm) {
    std::fprintf(stderr, "warm-up: %s\n", warm.error().Text().c_str());
    std::exit(2);
  }
  const rlim_t room = static_cast<rlim_t>(StatusKiB("VmSize")) * 1024 + (rlim_t{512} << 20);
  const rlimit limit{room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
  const std::string huge_url = server.BaseUrl() + "/x?id=huge";
  const std::string error = ErrorOf(Get(huge_url, unbounded));
  const std::string want = "Get \"" + huge_url + "\": out of memory while reading the answer";
  // Several at once on the transfer loops: each ends with an error of its
  // own (which allocation fails first is chance), none ends the process.
  std::vector<std::thread> crowd;
  std::vector<std::string> crowd_errors(3);
  for (auto& e : crowd_errors) crowd.emplace_back([&] { e = ErrorOf(Get(huge_url, unbounded)); });
  for (auto& t : crowd) t.join();
  bool all_failed = true;
  for (const auto& e : crowd_errors) {
    std::fprintf(stderr, "at once: %s\n", e.c_str());
    all_failed = all_failed && e.rfind("Get \"" + huge_url + "\": ", 0) == 0;
  }
  auto after = Get(server.BaseUrl() + "/x?id=ok", unbounded);
  const std::string body = after.has_value() ? (*after)->Body : ErrorOf(after);
  std::fprintf(stderr, "first: %s\nsecond: %s\n", error.c_str(), body.c_str());
  std::exit(error == want && all_failed && body == "{\"ok\":true}" ? 0 : 1);
}

// An answer that needs more memory than is left fails alone, also beside
// others that run out at the same time; the next request of the same
// process succeeds.
TEST(MemoryExhaustion, FailsOnlyTheTransferThatRanOut) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve far more address space than any limit allows";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExhaustMemory(), ::testing::ExitedWithCode(0), "second");
}

TEST(OversizedHeaders, SayWhatIsTooLarge) {
  hostile::Server server;
  server.ForId("long-line", Behaviour::HugeHeaderLine(100 * 1024 + 10));
  server.ForId("ok", Behaviour::Answer(204, "No Content", {}, ""));
  const std::string long_line = server.BaseUrl() + "/x?id=long-line";
  EXPECT_EQ(ErrorOf(Get(long_line, {})),
            "Get \"" + long_line +
                "\": a header line of the answer is too large (the limit is 102400 bytes)");

  http::Header token;
  token.Set("Api-Token", std::string(2 * 1024 * 1024, 't'));
  const std::string ok = server.BaseUrl() + "/x?id=ok";
  EXPECT_EQ(ErrorOf(Get(ok, {}, token)),
            "Get \"" + ok + "\": the request headers are too large (the limit is 1048576 bytes)");
  // Below the bound both go through.
  server.ForId("fair-line", Behaviour::HugeHeaderLine(90 * 1024));
  EXPECT_EQ(ErrorOf(Get(server.BaseUrl() + "/x?id=fair-line", {})), "no error");
  token.Set("Api-Token", std::string(64 * 1024, 't'));
  EXPECT_EQ(ErrorOf(Get(ok, {}, token)), "no error");
}

TEST(RequestLimits, ValuesOutOfRangeAreMadeSafe) {
  http::RequestLimits zero{0s, -1s, 0s, 0, -5};
  const http::RequestLimits effective = zero.Effective();
  const http::RequestLimits defaults;
  EXPECT_EQ(effective.connect, 30s);
  EXPECT_EQ(effective.idle, 60s);
  EXPECT_EQ(effective.request, 300s);
  EXPECT_EQ(effective.max_response_bytes, 4194304);
  EXPECT_EQ(effective.max_response_values, 100000);
  EXPECT_EQ(defaults.Effective().idle, defaults.idle);
  // Durations beyond any clock's reach are cut to 100 years.
  http::RequestLimits endless;
  endless.request = std::chrono::nanoseconds::max();
  EXPECT_EQ(endless.Effective().request, std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(endless.Effective().connect, 30s);
  endless.idle = std::chrono::nanoseconds::max();
  hostile::Server server;
  server.Otherwise(Behaviour::Answer(204, "No Content", {}, ""));
  EXPECT_EQ(ErrorOf(Get(server.BaseUrl() + "/x", endless)), "no error");
}

}  // namespace
}  // namespace apiclient
