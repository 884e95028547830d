/*
 * Checks the logger from the logging call down to the bytes written: threshold, message texts,
 * fields, hook order, failure reports, the process-wide logger and process exit. Most tests build
 * a Fixture, whose fixed clock and in-memory buffers let whole lines be compared exactly, and add
 * hooks that note what they receive. Tests of the process-wide logger run their body through
 * WithStdout or a scoped capture, which puts the previous logger back afterwards. Tests with a
 * real clock compare only the parts of a line that do not depend on the time.
 */
#include "goutils/log/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/log/capture.h"
#include "goutils/log/exported.h"
#include "goutils/log/formatter.h"
#include "goutils/log/redirect_for_test.h"
#include "goutils/log/writer.h"
#include "goutils/platform/platform.h"

namespace goutils::log {
namespace {

using testing_util::StdoutRedirect;

// A writer to the pipe end `fd` (not owned): one write per call.
Writer PipeWriter(int fd) {
  // The descriptor is captured by value and not closed here, so the pipe must outlive the writer.
  // The status of the write goes back to the logger unchanged.
  return [fd](std::string_view data) { return platform::WriteAll(fd, data); };
}

// The fraction is 42099999 nanoseconds, which tells truncation from rounding: four digits cut off
// give .0420, rounded they would give .0421.
constexpr std::int64_t kSample = 1732179907LL * 1000000000 + 42099999;
Time FixedTime() { return Time{kSample, 0, "UTC"}; }

// A byte sink that keeps what was written.
struct Buffer {
  // The state sits behind shared pointers, so a copy of the Buffer and each writer taken from it
  // see the same text and count.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<int> writes = std::make_shared<int>(0);
  Writer writer() const {
    // Captures the pointers and not the Buffer itself, so the writer stays valid after the Buffer
    // is gone.
    return [mu = mu, text = text, writes = writes](std::string_view d) -> errors::Status {
      std::lock_guard lock(*mu);
      text->append(d);
      // Counts calls, not lines, which lets a test tell one write per line from a line written in
      // pieces.
      ++*writes;
      return std::nullopt;
    };
  }
  std::string str() const {
    std::lock_guard lock(*mu);
    return *text;
  }
};

// A structured logger with a fixed clock whose own output and failure
// reports go to buffers.
struct Fixture {
  std::shared_ptr<StructuredLogger> logger = std::make_shared<StructuredLogger>();
  Buffer out, err;
  // The formatter is left at the default, console lines without colour. The setters run before a
  // handle is given out, so no entry reaches the real standard output or carries the real time.
  Fixture(Level threshold = kInfo) {
    logger->SetLevel(threshold);
    logger->SetOutput(out.writer());
    logger->SetErrorOutput(err.writer());
    logger->SetClock(FixedTime);
  }
  // Each call makes a new handle on the same logger, so settings and hooks changed between calls
  // still apply. The default field is what prints as "[t]".
  std::shared_ptr<Logger> Handle(Fields f = {{"logger", "t"}}) const {
    return NewHandle(logger, f);
  }
};

// A hook that records what it saw into a shared journal and fails with
// `fail` when that is not empty.
class RecordingHook : public Hook {
 public:
  // Hooks given the same journal write into one list, which makes the order between them visible.
  // The journal has no lock, so these hooks are to be fired from one thread at a time.
  RecordingHook(std::string name, std::vector<Level> levels,
                std::shared_ptr<std::vector<std::string>> journal, std::string fail = "")
      : name_(std::move(name)),
        levels_(std::move(levels)),
        journal_(std::move(journal)),
        fail_(std::move(fail)) {}
  std::vector<Level> Levels() const override {
    ++levels_calls;
    return levels_;
  }
  errors::Status Fire(const Entry& e) override {
    // Noted before the failure is returned, so a failing hook still leaves its mark in the
    // journal.
    journal_->push_back(name_ + ":" + e.message);
    if (fail_.empty()) return std::nullopt;
    return errors::New(fail_);
  }
  // Mutable because Levels is const; shows how often the logger asked for the levels.
  mutable int levels_calls = 0;

 private:
  std::string name_;
  std::vector<Level> levels_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::string fail_;
};

// An operand whose formatting can be observed.
struct Counted {
  int* calls;
  std::string text;
  // Counts through the pointer, so the method can be const and copies of the operand add to the
  // same counter.
  const std::string& Text() const {
    ++*calls;
    return text;
  }
};

TEST(Threshold, EntriesAboveItAreNeitherFormattedNorHandled) {
  Fixture f(kInfo);
  auto journal = std::make_shared<std::vector<std::string>>();
  f.logger->AddHook(std::make_shared<RecordingHook>("h", AllLevels(), journal));
  auto log = f.Handle();
  int calls = 0;
  const Counted operand{&calls, "x"};

  log->Debug(operand);
  log->Debugf("%v", operand);
  log->Logf(kTrace, "%v", operand);
  // Level 9 lies beyond the named levels but is compared like the others: 9 is greater than 4, so
  // it is dropped.
  log->Log(9, operand);
  EXPECT_EQ(calls, 0) << "no message text is made above the threshold";
  // Emit skips the test made in Log, so this line reaches the logger's own threshold test.
  log->Emit(kDebug, "direct");
  EXPECT_TRUE(journal->empty());
  EXPECT_EQ(f.out.str(), "");

  log->Info(operand);
  // One formatting serves both the hook and the output, for the text is made before the entry is
  // handed on.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*journal, (std::vector<std::string>{"h:x"}));
  EXPECT_EQ(f.out.str(), "2024-11-21 09:05:07.0420 UTC [t] INFO: x\n");

  // The threshold is read at each call, so the handle made earlier follows the change. Debug (5)
  // now passes and 9 still does not, which takes the count from 1 to 2.
  f.logger->SetLevel(kDebug);
  log->Debug(operand);
  log->Log(9, operand);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f.out.str(),
            "2024-11-21 09:05:07.0420 UTC [t] INFO: x\n"
            "2024-11-21 09:05:07.0420 UTC [t] DEBUG: x\n");
}

TEST(Messages, OperationsLevelsAndTexts) {
  Fixture f(kTrace);
  auto log = f.Handle();
  const errors::Error err = errors::Wrap("error while fetching test state", errors::New("boom"));
  log->Error(err);
  log->Errorf("failed %q: %v", "a\"b", err);
  log->Warn("careful");
  log->Warnf("%d left", 3);
  // A space goes in only between two operands that are both not texts, hence "ab1 2c": one space,
  // between 1 and 2.
  log->Info("a", "b", 1, 2, "c");
  log->Infof("id %s", "42");
  // A call without operands still makes an entry, with an empty message after the colon.
  log->Debug();
  log->Logf(kTrace, "t%d", 1);
  // Panic is the most severe level, yet the call returns; the checks below would not be reached
  // otherwise.
  log->Log(kPanic, "p");
  EXPECT_EQ(f.out.str(),
            "2024-11-21 09:05:07.0420 UTC [t] ERROR: error while fetching test state: boom\n"
            "2024-11-21 09:05:07.0420 UTC [t] ERROR: failed \"a\\\"b\": error while fetching test "
            "state: boom\n"
            "2024-11-21 09:05:07.0420 UTC [t] WARNING: careful\n"
            "2024-11-21 09:05:07.0420 UTC [t] WARNING: 3 left\n"
            "2024-11-21 09:05:07.0420 UTC [t] INFO: ab1 2c\n"
            "2024-11-21 09:05:07.0420 UTC [t] INFO: id 42\n"
            "2024-11-21 09:05:07.0420 UTC [t] DEBUG: \n"
            "2024-11-21 09:05:07.0420 UTC [t] TRACE: t1\n"
            "2024-11-21 09:05:07.0420 UTC [t] PANIC: p\n");
  EXPECT_EQ(*f.out.writes, 9) << "one write per line";
}

TEST(Fields, WithFieldAddsAndReplacesWithoutChangingTheReceiver) {
  CaptureLogger capture("base");
  auto base = capture.logger();
  auto child = base->WithField("k", "v1");
  // Replaces k, adds n and overwrites even the "logger" field the base handle came with, since
  // that key has no special treatment.
  auto grandchild = child->WithFields({{"k", "v2"}, {"n", 7}, {"logger", "other"}});
  base->Info("base");
  child->Info("child");
  grandchild->Info("grandchild");
  // Logged after the grandchild was made and used, to show that deriving a handle left the child's
  // own field k at "v1".
  child->Info("child again");
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].fields, (Fields{{"logger", "base"}}));
  EXPECT_EQ(entries[1].fields, (Fields{{"logger", "base"}, {"k", "v1"}}));
  EXPECT_EQ(entries[2].fields, (Fields{{"logger", "other"}, {"k", "v2"}, {"n", 7}}));
  EXPECT_EQ(entries[3].fields, (Fields{{"logger", "base"}, {"k", "v1"}}));
}

TEST(Hooks, RunInRegistrationOrderForTheirLevelsOnly) {
  Fixture f(kDebug);
  auto journal = std::make_shared<std::vector<std::string>>();
  auto a = std::make_shared<RecordingHook>("a", std::vector<Level>{kError, kInfo}, journal);
  auto b = std::make_shared<RecordingHook>("b", std::vector<Level>{kError}, journal);
  // The order of levels within a hook's list has no effect; what counts is the order of the
  // AddHook calls.
  auto c = std::make_shared<RecordingHook>("c", std::vector<Level>{kInfo, kError, kDebug}, journal);
  f.logger->AddHook(a);
  f.logger->AddHook(b);
  f.logger->AddHook(c);
  auto log = f.Handle();
  log->Error("e");
  log->Info("i");
  log->Debug("d");
  log->Warn("w");
  // The error reaches all three hooks, the info entry skips b, the debug entry reaches c alone,
  // and the warning has no hook at all.
  EXPECT_EQ(*journal, (std::vector<std::string>{"a:e", "b:e", "c:e", "a:i", "c:i", "c:d"}));
  // Three entries passed this hook's logger in addition to its registration, yet it was asked
  // once: the levels are fixed when the hook is added.
  EXPECT_EQ(a->levels_calls, 1);
  EXPECT_EQ(b->levels_calls, 1);
  EXPECT_EQ(c->levels_calls, 1);
  EXPECT_EQ(f.err.str(), "");
}

TEST(Hooks, AFailingHookSkipsTheRestAndIsReportedOnStandardError) {
  Fixture f(kInfo);
  auto journal = std::make_shared<std::vector<std::string>>();
  f.logger->AddHook(std::make_shared<RecordingHook>("first", AllLevels(), journal));
  f.logger->AddHook(
      std::make_shared<RecordingHook>("failing", std::vector<Level>{kError}, journal, "disk full"));
  // Registered after the failing hook, so it misses both errors, but it sees i1, a level the
  // failing hook did not ask for.
  f.logger->AddHook(std::make_shared<RecordingHook>("last", AllLevels(), journal));
  auto log = f.Handle();
  log->Error("e1");
  log->Info("i1");
  log->Error("e2");
  EXPECT_EQ(*journal, (std::vector<std::string>{"first:e1", "failing:e1", "first:i1", "last:i1",
                                                "first:e2", "failing:e2"}));
  // Both failures are reported, because the limit of one report holds for a closed output and not
  // for other errors.
  EXPECT_EQ(f.err.str(), "Failed to fire hook: disk full\nFailed to fire hook: disk full\n");
  // The logger's own output still gets every entry.
  EXPECT_EQ(f.out.str(),
            "2024-11-21 09:05:07.0420 UTC [t] ERROR: e1\n"
            "2024-11-21 09:05:07.0420 UTC [t] INFO: i1\n"
            "2024-11-21 09:05:07.0420 UTC [t] ERROR: e2\n");
}

TEST(Hooks, MayUseTheLoggerWhileFiring) {
  // Hooks run outside the logger's lock: one that changes the logger's
  // settings while firing must not deadlock.
  Fixture f(kInfo);
  class Reconfiguring : public Hook {
   public:
    explicit Reconfiguring(StructuredLogger* l) : l_(l) {}
    std::vector<Level> Levels() const override { return {kInfo}; }
    errors::Status Fire(const Entry&) override {
      // SetLevel takes the settings lock. Handle has released it before firing, having kept its
      // own copy of the settings; if it still held the lock, this call would hang.
      l_->SetLevel(kDebug);
      return std::nullopt;
    }
    // A plain pointer, because the logger owns the hook: a shared pointer back would form a cycle
    // and neither would be freed.
    StructuredLogger* l_;
  };
  f.logger->AddHook(std::make_shared<Reconfiguring>(f.logger.get()));
  f.Handle()->Info("x");
  EXPECT_EQ(f.logger->GetLevel(), kDebug);
}

TEST(OwnOutput, FormatterAndWriteFailuresGoToStandardError) {
  Fixture f(kInfo);
  f.logger->SetFormatter(std::make_shared<JSONFormatter>(FormatConsoleTime));
  auto log = f.Handle({{"logger", "t"}});
  // A NaN has no JSON form, so the formatter fails and the entry is dropped as a whole; the output
  // stays empty and only the error buffer gets a line.
  log->WithField("v", std::nan(""))->Info("m");
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(
      f.err.str(),
      "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: NaN\n");

  Fixture g(kInfo);
  g.logger->SetOutput([](std::string_view) -> errors::Status {
    // The text mentions a broken pipe, but the error is not platform::ErrOutputClosed. The logger
    // goes by the error's identity and not its wording, so both failures are reported.
    return errors::New("write /dev/stdout: broken pipe");
  });
  g.Handle()->Info("m");
  g.Handle()->Info("again");  // logging goes on
  EXPECT_EQ(g.err.str(),
            "Failed to write to log, write /dev/stdout: broken pipe\n"
            "Failed to write to log, write /dev/stdout: broken pipe\n");
}

// An output whose reader has gone (a log piped into a reader that exited)
// never comes back: the first failure is reported, every later line is
// dropped quietly, and logging goes on. A real pipe, on the hook path and on
// the logger's own output.
TEST(OwnOutput, AClosedOutputIsReportedOnce) {
  struct Case {
    bool through_hook;
    std::string report;
  };
  // The system's own text for such a write ("write fd: broken pipe" on Linux).
  std::string cause;
  {
    // Learns the system's error text from a real failed write, so the expected reports do not
    // depend on the platform's wording.
    platform::testing::ReaderlessPipe probe;
    const auto err = platform::WriteAll(probe.write_fd(), "x");
    ASSERT_TRUE(err.has_value());
    ASSERT_TRUE(err->Is(platform::ErrOutputClosed())) << err->Text();
    cause = err->Text();
  }
  for (const Case& c : {Case{true, "Failed to fire hook: " + cause + "\n"},
                        Case{false, "Failed to write to log, " + cause + "\n"}}) {
    SCOPED_TRACE(c.report);
    platform::testing::ReaderlessPipe pipe;
    // A new logger for each case, because the note that a closed output was reported belongs to
    // the logger and is not reset. Declared after the pipe, it is also destroyed before it.
    Fixture f(kInfo);
    if (c.through_hook) {
      // The own output still goes to the fixture's buffer here, so the hook is the only part that
      // meets the closed pipe.
      f.logger->AddHook(std::make_shared<commonWriter>(
          kInfo, std::make_shared<ConsoleFormatter>(false), PipeWriter(pipe.write_fd())));
    } else {
      f.logger->SetOutput(PipeWriter(pipe.write_fd()));
    }
    // Three lines fail but one report is expected; the second and third find the flag already set.
    for (int i = 0; i < 3; ++i) f.Handle()->Infof("line %d", i);
    EXPECT_EQ(f.err.str(), c.report);
  }
}

TEST(OwnOutput, EntryCarriesTimeLevelMessageAndCopiedFields) {
  Fixture f(kInfo);
  Entry seen;
  class Keep : public Hook {
   public:
    explicit Keep(Entry* e) : e_(e) {}
    std::vector<Level> Levels() const override { return AllLevels(); }
    // Copies the whole entry, since the one passed in is a local of Handle and ends with the call.
    errors::Status Fire(const Entry& e) override {
      *e_ = e;
      return std::nullopt;
    }
    Entry* e_;
  };
  f.logger->AddHook(std::make_shared<Keep>(&seen));
  f.Handle({{"logger", "n"}, {"x", 1}})->Warnf("w%d", 5);
  EXPECT_EQ(seen.time, FixedTime());
  EXPECT_EQ(seen.level, kWarning);
  EXPECT_EQ(seen.message, "w5");
  EXPECT_EQ(seen.fields, (Fields{{"logger", "n"}, {"x", 1}}));
}

TEST(OwnOutput, EachLineIsWrittenBeforeTheCallReturnsInOneWrite) {
  // The own output and a writing hook, from this thread and from another:
  // nothing waits to be written later, nothing is joined or split.
  Fixture f(kDebug);
  Buffer hooked;
  f.logger->SetFormatter(std::make_shared<ConsoleFormatter>(false));
  f.logger->AddHook(
      std::make_shared<commonWriter>(kDebug, std::make_shared<JSONFormatter>(), hooked.writer()));
  // The levels lie within the debug threshold, so each message must reach both the own output and
  // the hook.
  const std::vector<std::pair<Level, std::string>> lines = {
      {kInfo, "one"}, {kDebug, "two"}, {kWarning, "three"}, {kInfo, "four"}};
  std::string own_want, hooked_want;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [level, message] = lines[i];
    // The init captures give the lambda its own copies of the two structured bindings, whether it
    // runs here or on another thread.
    const auto log = [&, level = level, message = message] { f.Handle()->Log(level, message); };
    if (i % 2 == 0) {
      log();
    } else {
      // Joined at once, so the checks below see the finished call and read the write counts
      // without a race.
      std::thread(log).join();
    }
    const std::string name(LevelName(level));
    own_want += "2024-11-21 09:05:07.0420 UTC [t] " + colorfulLevel(false, level) + ": " +
                message + "\n";
    // The keys stand in byte order: level, logger, msg, time. The hook's formatter has its default
    // layout, so the time has no fraction, unlike the console line.
    hooked_want += "{\"level\":\"" + name + "\",\"logger\":\"t\",\"msg\":\"" + message +
                   "\",\"time\":\"2024-11-21T09:05:07Z\"}\n";
    EXPECT_EQ(f.out.str(), own_want) << message;
    EXPECT_EQ(hooked.str(), hooked_want) << message;
    // The expected texts grow with each round and the count must equal i + 1, so a late, split or
    // merged write shows up in the round it happens.
    EXPECT_EQ(*f.out.writes, static_cast<int>(i + 1)) << message;
    EXPECT_EQ(*hooked.writes, static_cast<int>(i + 1)) << message;
  }
}

// The zone's offset and name against the C library: logger_posix_test.cpp.
TEST(Now, IsTheTimeNowWithTheLocalZone) {
  const Time t = Now();
  // A lower bound in nanoseconds also catches a wrong unit: the same instant in microseconds would
  // be a thousand times smaller and fail.
  EXPECT_GT(t.unix_nanos, 1700000000LL * 1000000000);
  // Asks for the zone at the instant returned, not at a later one, so a change of offset between
  // the two calls cannot upset the test. Plain division is enough after 1970.
  const platform::LocalZone zone = platform::ZoneAt(t.unix_nanos / 1000000000);
  EXPECT_EQ(t.utc_offset, zone.utc_offset);
  EXPECT_EQ(t.zone, zone.name);
}

TEST(CommonWriter, LevelsAndFire) {
  struct Case {
    Level threshold;
    std::vector<Level> want;
  };
  for (const auto& c : std::vector<Case>{
           {4, {0, 1, 2, 3, 4}}, {5, {0, 1, 2, 3, 4, 5}}, {0, {0}}, {9, {0, 1, 2, 3, 4, 5, 6}}}) {
    // Only Levels is called, so an empty writer will do. A threshold of 9 gives the seven known
    // levels and no invented ones; 0 gives panic alone.
    EXPECT_EQ(commonWriter(c.threshold, std::make_shared<ConsoleFormatter>(), Writer()).Levels(),
              c.want);
  }

  Buffer buf;
  commonWriter console(kInfo, std::make_shared<ConsoleFormatter>(false), buf.writer());
  Entry e{FixedTime(), kError, "boom", {{"logger", "w"}}};
  EXPECT_FALSE(console.Fire(e).has_value());
  EXPECT_EQ(buf.str(), "2024-11-21 09:05:07.0420 UTC [w] ERROR: boom\n");
  EXPECT_EQ(*buf.writes, 1);

  const errors::Error write_error = errors::New("write /dev/stdout: no space left on device");
  commonWriter failing(kInfo, std::make_shared<ConsoleFormatter>(false),
                       [&](std::string_view) -> errors::Status { return write_error; });
  auto got = failing.Fire(e);
  ASSERT_TRUE(got.has_value());
  // The writer's own error must come back recognisable, because the logger uses Is on it to decide
  // whether to report it.
  EXPECT_TRUE(got->Is(write_error));

  bool wrote = false;
  commonWriter json(kInfo, std::make_shared<JSONFormatter>(FormatConsoleTime),
                    [&](std::string_view) -> errors::Status {
                      wrote = true;
                      return std::nullopt;
                    });
  // Reuses the entry that was written without trouble above, so the NaN field is the only cause of
  // the failure.
  e.fields["bad"] = std::nan("");
  got = json.Fire(e);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "failed to marshal fields to JSON, json: unsupported value: NaN");
  // Formatting comes before writing, so a failed entry must not leave part of a line in the
  // output.
  EXPECT_FALSE(wrote);
}

// Runs `body` with GlobalLogger restored afterwards and standard output captured.
// Colours on a terminal: logger_posix_test.cpp.
template <class F>
std::string WithStdout(F body) {
  // Declared before the redirect and so destroyed after it: standard output is back in place by
  // the time the previous logger is restored.
  ScopedGlobalLogger keep(GlobalLoggerPtr());
  StdoutRedirect redirect;
  body();
  return redirect.Finish();
}

TEST(DefaultLogger, WritesInfoConsoleLinesNamedDefault) {
  const std::string out = WithStdout([] {
    GlobalLogger().Info("hello");
    GlobalLogger().Debug("dropped");
    GlobalLogger().Warnf("w %q", "x");
  });
  // The time depends on the machine; check the shape and the rest exactly.
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  const std::string first = out.substr(0, nl + 1);
  const std::string suffix = " [default] INFO: hello\n";
  // Guards the subtraction below: the sizes are unsigned, and a line shorter than the suffix would
  // wrap round to a huge position.
  ASSERT_GT(first.size(), suffix.size());
  EXPECT_EQ(first.substr(first.size() - suffix.size()), suffix);
  // Positions in a time such as "2024-11-21 09:05:07.0420 UTC": 4 is the first dash, 19 the point
  // before the fraction, 24 the space after its four digits.
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[19], '.');
  EXPECT_EQ(first[24], ' ');
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find(" [default] WARNING: w \"x\"\n"), std::string::npos) << out;
}

TEST(Init, ReplacesTheDefaultAndWritesOnlyThroughHooks) {
  auto journal = std::make_shared<std::vector<std::string>>();
  CaptureHook* captured = nullptr;
  std::shared_ptr<Logger> before;
  const std::string out = WithStdout([&] {
    before = GlobalLoggerPtr();
    auto capture = std::make_shared<CaptureHook>();
    // Only borrowed: the hook is kept alive by the shared pointer in this body, and the plain
    // pointer is used before the body ends.
    captured = capture.get();
    Init("Corvane Waiter",
         {std::make_shared<RecordingHook>("first", AllLevels(), journal), capture});
    EXPECT_NE(GlobalLoggerPtr(), before);
    GlobalLogger().Info("i");
    GlobalLogger().Debug("d");
    // Trace (6) is above the debug threshold (5) that Init sets, so it reaches neither hook,
    // although the first one asked for all levels.
    GlobalLogger().Log(kTrace, "t");
    const auto entries = captured->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fields, (Fields{{"logger", "Corvane Waiter"}}));
    EXPECT_EQ(entries[1].level, kDebug);
  });
  EXPECT_EQ(*journal, (std::vector<std::string>{"first:i", "first:d"}));
  EXPECT_EQ(out, "") << "the logger's own output is discarded";
  // Compared after WithStdout has returned, for the guard inside it restores the logger only on
  // leaving.
  EXPECT_EQ(GlobalLoggerPtr(), before) << "the guard restored the previous logger";
}

TEST(NewConsoleWriter, ConsoleAndJSONLinesOnStandardOutput) {
  const std::string out = WithStdout([] {
    // Two hooks with their own thresholds: the error passes both and gives a console line, then a
    // JSON line; the debug entry passes only the second. That makes three lines.
    Init("Corvane Waiter", {NewConsoleWriter(kInfo, false), NewConsoleWriter(kDebug, true)});
    GlobalLogger().Error("e <x>");
    GlobalLogger().Debug("d");
  });
  // Lines with the real clock: compare after the time.
  std::vector<std::string> lines;
  // Cuts at line feeds; text after the last one would not be collected.
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(out.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_NE(lines[0].find(" [Corvane Waiter] ERROR: e <x>"), std::string::npos) << lines[0];
  // A search from the end limited to position 0 finds the text only at the very start, so 0 means
  // the line begins with it. The angle brackets are escaped in JSON, while the console line keeps
  // them.
  EXPECT_EQ(
      lines[1].rfind(
          R"({"level":"error","logger":"Corvane Waiter","msg":"e \u003cx\u003e","time":")", 0),
      0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind(R"({"level":"debug","logger":"Corvane Waiter","msg":"d","time":")", 0),
            0u)
      << lines[2];
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colour when standard output is a file";
}

TEST(StdoutWriter, WritesPlainBytes) {
  const std::string out = WithStdout([] {
    // No value in the status means the write succeeded.
    EXPECT_FALSE(StdoutWriter()("plain").has_value());
    EXPECT_FALSE(StdoutWriter()("\n").has_value());
  });
  // The two calls join without a gap, so the writer adds no line feed of its own.
  EXPECT_EQ(out, "plain\n");
}

TEST(Capture, KeepsEntriesAndLinesAndGuardsTheGlobalLogger) {
  const auto before = GlobalLoggerPtr();
  {
    ScopedCapture capture("cap");
    EXPECT_NE(GlobalLoggerPtr(), before);
    GlobalLogger().Info("one\n");
    GlobalLogger().Errorf("two %d", 2);
    GlobalLogger().Debug("three");
    GlobalLogger().Log(kTrace, "not kept");
    // Lines drops the line feed that ends the first message, while the entry checked below still
    // holds "one\n" as it was logged.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"one", "two 2", "three"}));
    EXPECT_EQ(capture.Messages(kError), (std::vector<std::string>{"two 2"}));
    const auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "one\n");
    EXPECT_EQ(entries[1].level, kError);
    EXPECT_EQ(entries[2].fields, (Fields{{"logger", "cap"}}));
    capture.Clear();
    EXPECT_TRUE(capture.Entries().empty());
  }
  // The capture ended with the block above, so the earlier logger must be in place again, as the
  // same object and not an equal one.
  EXPECT_EQ(GlobalLoggerPtr(), before);
}

TEST(FatalDeathTest, EndsTheProcessWithOneAfterTheEntry) {
  // Each exit is tried in a child process that runs the test anew from the start, so the test
  // itself goes on after a Fatal.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logger = std::make_shared<StructuredLogger>();
  // The expected pattern is matched against the child's standard error, so the log line has to go
  // there.
  logger->SetOutput(StderrWriter());
  logger->SetClock(FixedTime);
  auto log = NewHandle(logger, {{"logger", "f"}});
  EXPECT_EXIT(log->Fatal("bye"), ::testing::ExitedWithCode(1), "\\[f\\] FATAL: bye");
  EXPECT_EXIT(log->Fatalf("bye %d", 2), ::testing::ExitedWithCode(1), "FATAL: bye 2");

  // A replaced exit action is used; one that returns still ends the process with the code.
  logger->SetExitFunc([](int code) { std::_Exit(40 + code); });
  EXPECT_EXIT(log->Fatal("x"), ::testing::ExitedWithCode(41), "");
  // Returns without ending anything, so the logger's own platform::Exit must finish the process
  // with the code.
  logger->SetExitFunc([](int) {});
  EXPECT_EXIT(log->Fatal("x"), ::testing::ExitedWithCode(1), "");
  // Fatal ends the process even when fatal entries are not handled.
  logger->SetLevel(kPanic);
  // An empty exit action is skipped, and the process ends through platform::Exit directly.
  logger->SetExitFunc(nullptr);
  EXPECT_EXIT(log->Fatal("hidden"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace goutils::log
