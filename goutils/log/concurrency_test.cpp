// Many threads logging at once: every console and JSON line stays whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "goutils/log/capture.h"
#include "goutils/log/exported.h"
#include "goutils/log/formatter.h"
#include "goutils/log/logger.h"
#include "goutils/log/writer.h"
#include "goutils/platform/platform.h"
#include "goutils/platform/testing/test_support.h"

namespace goutils::log {
namespace {

// Runs sixteen threads against one logger and checks that no line is torn, lost, doubled or mixed
// with another. LogFromManyThreads sends numbered messages through hooks, the logger's own output
// or a CaptureLogger. The result is split into lines, and ExpectEveryLineWhole matches each one
// against a pattern and collects its worker and line numbers. A last test changes the logger's
// settings while the threads log and counts what reaches its hooks.
constexpr int kThreads = 16;
constexpr int kLinesPerThread = 400;

// A pipe drained on its own thread so that writers never block for long.
using PipeReader = platform::testing::DrainedPipe;

// A writer to the pipe end `fd` (not owned): one write per call.
Writer PipeWriter(int fd) {
  // The descriptor is copied into the function but not owned, so the pipe must stay open until the
  // last logging thread is done.
  return [fd](std::string_view data) { return platform::WriteAll(fd, data); };
}

// Pattern markers for Match: an integer (captured), the time and zone of a
// console line ("2024-11-21 09:05:07.0420 UTC"), a run of bytes up to the
// next double quote.
constexpr char kInt = '\x01';
// The markers are control characters, which the literal parts of the patterns do not contain.
constexpr char kConsoleTime = '\x02';
constexpr char kUnquoted = '\x03';

// Takes exactly n digits off the front of s, or returns false and leaves s as it was.
bool Digits(std::string_view& s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  s.remove_prefix(n);
  return true;
}

bool Lit(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Whole-line match of `line` against `pattern`; integers go to `ints`.
bool Match(std::string_view line, std::string_view pattern, std::vector<int>& ints) {
  // The caller reuses one vector for all lines, so numbers of the previous line must go.
  ints.clear();
  for (char p : pattern) {
    if (p == kInt) {
      std::size_t n = 0;
      while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
      // Nine digits at most keep std::stoi within the range of int, since 999999999 is below
      // 2147483647.
      if (n == 0 || n > 9) return false;
      ints.push_back(std::stoi(std::string(line.substr(0, n))));
      line.remove_prefix(n);
    } else if (p == kConsoleTime) {
      if (!(Digits(line, 4) && Lit(line, '-') && Digits(line, 2) && Lit(line, '-') &&
            Digits(line, 2) && Lit(line, ' ') && Digits(line, 2) && Lit(line, ':') &&
            Digits(line, 2) && Lit(line, ':') && Digits(line, 2) && Lit(line, '.') &&
            Digits(line, 4) && Lit(line, ' '))) {
        return false;
      }
      // The zone may be any run without blanks but not an empty one. The blank behind it is left
      // in place, because the pattern goes on with it, as in " [conc]".
      const auto zone_end = line.find(' ');
      if (zone_end == 0 || zone_end == std::string_view::npos) return false;
      line.remove_prefix(zone_end);
    } else if (p == kUnquoted) {
      // Without a quote, find gives npos and the minimum takes the rest of the line; the quote
      // that follows in the pattern then fails to match.
      line.remove_prefix(std::min(line.find('"'), line.size()));
    } else if (!Lit(line, p)) {
      return false;
    }
  }
  // Leftover bytes mean a second message ran into this line.
  return line.empty();
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(s.substr(pos, nl - pos));
  }
  // Bytes behind the last line feed are not returned as a line. They leave pos short of the end
  // and fail here, while empty output passes with 0 equal to 0.
  EXPECT_EQ(pos, s.size()) << "output ends with a whole line";
  return lines;
}

void LogFromManyThreads(const Logger& log) {
  const std::string payload(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t, &payload] {
      // Each thread derives its own handle from the shared one. The number t is captured by value
      // because the loop goes on changing it.
      auto mine = log.WithField("worker", t);
      for (int i = 0; i < kLinesPerThread; ++i) {
        mine->Infof("worker %d line %d %s", t, i, payload);
      }
    });
  }
  // The threads hold references to log and payload, so they must end before this function returns.
  for (auto& th : threads) th.join();
}

// Checks that every (worker, line) pair appears exactly once in whole lines.
void ExpectEveryLineWhole(const std::vector<std::string>& lines, const std::string& shape) {
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  std::set<std::pair<int, int>> seen;
  std::vector<int> ints;
  for (const auto& line : lines) {
    ASSERT_TRUE(Match(line, shape, ints)) << line;
    // Only the JSON pattern has a third number, the worker field at its end. It must equal the
    // number in the message, or fields of one thread got into the line of another.
    if (ints.size() == 3) {
      EXPECT_EQ(ints[2], ints[0]) << "the worker field belongs to its line";
    }
    EXPECT_TRUE(seen.emplace(ints[0], ints[1]).second) << "duplicate: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

TEST(Concurrency, HooksWriteWholeConsoleAndJSONLines) {
  PipeReader console, json;
  auto logger = std::make_shared<StructuredLogger>();
  // An empty Writer turns the logger's own output off, leaving the two hooks as the only way out.
  logger->SetOutput(Writer());
  logger->SetLevel(kDebug);
  logger->AddHook(std::make_shared<commonWriter>(kInfo, std::make_shared<ConsoleFormatter>(false),
                                                 PipeWriter(console.write_fd())));
  logger->AddHook(std::make_shared<commonWriter>(
      kInfo, std::make_shared<JSONFormatter>(FormatConsoleTime), PipeWriter(json.write_fd())));
  // The temporary handle lives until the call returns, by which time the threads are joined.
  LogFromManyThreads(*NewHandle(logger, {{"logger", "conc"}}));

  const std::string p200(200, 'p');
  ExpectEveryLineWhole(
      SplitLines(console.Finish()),
      kConsoleTime + std::string(" [conc] INFO: worker ") + kInt + " line " + kInt + " " + p200);
  ExpectEveryLineWhole(SplitLines(json.Finish()),
                       R"({"level":"info","logger":"conc","msg":"worker )" + std::string(1, kInt) +
                           " line " + kInt + " " + p200 + R"(","time":")" + kUnquoted +
                           R"(","worker":)" + kInt + "}");
}

TEST(Concurrency, OwnOutputWritesWholeLines) {
  PipeReader out;
  auto logger = std::make_shared<StructuredLogger>();
  // No formatter or level is set: the defaults must already let info entries through in the
  // console form.
  logger->SetOutput(PipeWriter(out.write_fd()));
  LogFromManyThreads(*NewHandle(logger, {{"logger", "own"}}));
  const std::string p200(200, 'p');
  ExpectEveryLineWhole(
      SplitLines(out.Finish()),
      kConsoleTime + std::string(" [own] INFO: worker ") + kInt + " line " + kInt + " " + p200);
}

TEST(Concurrency, CaptureKeepsEveryEntry) {
  CaptureLogger capture("cap");
  LogFromManyThreads(*capture.logger());
  const std::string p200(200, 'p');
  // Lines gives bare messages, so this pattern has no time, level or logger name.
  ExpectEveryLineWhole(capture.Lines(),
                       std::string("worker ") + kInt + " line " + kInt + " " + p200);
}

// Counts the entries it is fired with.
class CountingHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return AllLevels(); }
  errors::Status Fire(const Entry&) override {
    // Relaxed order is enough for a plain count, as the totals are read only after the threads are
    // joined.
    count.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::atomic<int> count{0};
};

TEST(Concurrency, SettingsChangedWhileOthersLog) {
  auto logger = std::make_shared<StructuredLogger>();
  logger->SetOutput(Writer());
  auto first = std::make_shared<CountingHook>();
  auto later = std::make_shared<CountingHook>();
  logger->AddHook(first);
  auto log = NewHandle(logger, {{"logger", "set"}});
  std::atomic<bool> added{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLinesPerThread; ++i) log->Info("before");
      while (!added.load()) std::this_thread::yield();
      for (int i = 0; i < kLinesPerThread; ++i) log->Info("after");
    });
  }
  // These three changes run while the threads may still be making their "before" entries.
  logger->SetClock([] { return Time{}; });
  logger->AddHook(later);
  logger->SetFormatter(std::make_shared<ConsoleFormatter>(false));
  added.store(true);
  for (auto& t : threads) t.join();
  // An entry reaches the hooks of the settings it was made under: the first
  // hook every one, the later one at least every entry made after it was added.
  EXPECT_EQ(first->count.load(), 2 * kThreads * kLinesPerThread);
  // The 6400 "after" entries must all arrive. Up to 6400 "before" entries may come on top,
  // depending on timing, hence a range and not one number.
  EXPECT_GE(later->count.load(), kThreads * kLinesPerThread);
  EXPECT_LE(later->count.load(), 2 * kThreads * kLinesPerThread);
}

}  // namespace
}  // namespace goutils::log
