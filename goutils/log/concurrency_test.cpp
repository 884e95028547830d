// Many threads logging at once: every console and JSON line stays whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "goutils/log/capture.h"
#include "goutils/log/exported.h"
#include "goutils/log/formatter.h"
#include "goutils/log/logger.h"
#include "goutils/log/writer.h"

namespace goutils::log {
namespace {

constexpr int kThreads = 16;
constexpr int kLinesPerThread = 400;

// Drains a pipe on its own thread so that writers never block for long.
class PipeReader {
 public:
  PipeReader() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  std::string Finish() {
    CloseWriteEnd();
    reader_.join();
    return data_;
  }

 private:
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string data_;
};

// The time and zone of a console line written with the real clock.
const std::string kConsoleTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4} \S+)";

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(s.substr(pos, nl - pos));
  }
  EXPECT_EQ(pos, s.size()) << "output ends with a whole line";
  return lines;
}

void LogFromManyThreads(const Logger& log) {
  const std::string payload(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t, &payload] {
      auto mine = log.WithField("worker", t);
      for (int i = 0; i < kLinesPerThread; ++i) {
        mine->Infof("worker %d line %d %s", t, i, payload);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Checks that every (worker, line) pair appears exactly once in whole lines.
void ExpectEveryLineWhole(const std::vector<std::string>& lines, const std::regex& shape) {
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << "duplicate: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

TEST(Concurrency, HooksWriteWholeConsoleAndJSONLines) {
  PipeReader console, json;
  auto logger = std::make_shared<StructuredLogger>();
  logger->SetOutput(Writer());
  logger->SetLevel(kDebug);
  logger->AddHook(std::make_shared<commonWriter>(kInfo, std::make_shared<ConsoleFormatter>(false),
                                                 FdWriter(console.write_fd())));
  logger->AddHook(std::make_shared<commonWriter>(
      kInfo, std::make_shared<JSONFormatter>(FormatConsoleTime), FdWriter(json.write_fd())));
  LogFromManyThreads(*NewHandle(logger, {{"logger", "conc"}}));

  const std::string p200(200, 'p');
  ExpectEveryLineWhole(SplitLines(console.Finish()),
                       std::regex(kConsoleTime + R"( \[conc\] INFO: worker (\d+) line (\d+) )" + p200));
  ExpectEveryLineWhole(
      SplitLines(json.Finish()),
      std::regex(R"(\{"level":"info","logger":"conc","msg":"worker (\d+) line (\d+) )" + p200 +
                 R"(","time":"[^"]+","worker":\d+\})"));
}

TEST(Concurrency, OwnOutputWritesWholeLines) {
  PipeReader out;
  auto logger = std::make_shared<StructuredLogger>();
  logger->SetOutput(FdWriter(out.write_fd()));
  LogFromManyThreads(*NewHandle(logger, {{"logger", "own"}}));
  const std::string p200(200, 'p');
  ExpectEveryLineWhole(SplitLines(out.Finish()),
                       std::regex(kConsoleTime + R"( \[own\] INFO: worker (\d+) line (\d+) )" + p200));
}

TEST(Concurrency, CaptureKeepsEveryEntry) {
  CaptureLogger capture("cap");
  LogFromManyThreads(*capture.logger());
  const std::string p200(200, 'p');
  ExpectEveryLineWhole(capture.Lines(), std::regex("worker (\\d+) line (\\d+) " + p200));
}

}  // namespace
}  // namespace goutils::log
