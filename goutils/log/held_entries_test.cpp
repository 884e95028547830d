// Entries held on a thread (HoldEntries) and lines joined into whole writes
// (WholeWrites).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/log/formatter.h"
#include "goutils/log/logger.h"
#include "goutils/log/writer.h"
#include "goutils/platform/platform.h"

namespace goutils::log {
namespace {

// A writer that keeps each write as it came.
struct Writes {
  // The state sits behind shared pointers so that a writer handed to a logger, and each copy of
  // it, records into the same list the test reads.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> fail_from = std::make_shared<int>(-1);  // the first write that fails
  Writer writer() const {
    return [mu = mu, got = got, fail_from = fail_from](std::string_view d) -> errors::Status {
      std::lock_guard lock(*mu);
      // Only successful writes are counted, and a failed one is not stored, so once the limit is
      // reached each later write fails too. With 0 the first write fails, with 1 one gets through,
      // and -1 turns failing off.
      if (*fail_from >= 0 && static_cast<int>(got->size()) >= *fail_from) {
        return errors::New("disk full");
      }
      got->emplace_back(d);
      return std::nullopt;
    };
  }
  // Returns a copy made under the lock, so the result stays valid while other threads go on
  // writing.
  std::vector<std::string> all() const {
    std::lock_guard lock(*mu);
    return *got;
  }
  // Hides how the text was cut into writes; tests that care about the cuts look at all() instead.
  std::string joined() const {
    std::string s;
    for (const auto& w : all()) s += w;
    return s;
  }
};

// A hook that writes each entry's message as a line, and counts its calls.
class LineHook : public Hook {
 public:
  explicit LineHook(Writer w) : w_(std::move(w)) {}
  std::vector<Level> Levels() const override { return AllLevels(); }
  errors::Status Fire(const Entry& e) override {
    // Counted apart from FireAll, so a test can tell whether entries arrived singly or as a run.
    ++fires;
    return w_(e.message + "\n");
  }
  errors::Status FireAll(std::span<const Entry> entries) override {
    ++fire_alls;
    // Joins the run's lines, so a short run shows up as a single write in the recorder.
    WholeWrites out(w_);
    for (const Entry& e : entries) out.Add(e.message, true);
    return out.Finish();
  }
  int fires = 0;
  int fire_alls = 0;

 private:
  Writer w_;
};

// A logger whose only visible output is its hook. The order of the members matters: `hook` is
// built from `hooked`, which must be declared before it.
struct Fixture {
  std::shared_ptr<StructuredLogger> logger = std::make_shared<StructuredLogger>();
  Writes hooked, err;
  std::shared_ptr<LineHook> hook = std::make_shared<LineHook>(hooked.writer());
  Fixture() {
    // The default threshold is info, which would drop the debug entries that the tests log.
    logger->SetLevel(kDebug);
    logger->SetOutput(Writer());
    logger->SetErrorOutput(err.writer());
    logger->AddHook(hook);
  }
  // Each call makes a new handle on the same logger, so the tests also show that entries from
  // different handles are held together.
  std::shared_ptr<Logger> Log() const { return NewHandle(logger); }
};

TEST(HeldEntries, WaitUntilFlushedThenGoOutInOrderInOneWrite) {
  Fixture f;
  {
    HoldEntries hold;
    f.Log()->Info("one");
    f.Log()->Debug("two");
    f.Log()->Info("three");
    EXPECT_TRUE(f.hooked.all().empty()) << "held entries went out before the flush";
    FlushHeldEntries();
    // Runs of one level go out together: info, debug, info.
    EXPECT_EQ(f.hooked.joined(), "one\ntwo\nthree\n");
    // The flush does not end the hold: these two wait again until the closing brace.
    f.Log()->Info("four");
    f.Log()->Info("five");
  }
  // The end of the hold flushes what is left, both lines in one write.
  EXPECT_EQ(f.hooked.all().back(), "four\nfive\n");
  EXPECT_EQ(f.hooked.joined(), "one\ntwo\nthree\nfour\nfive\n");
  // Without a hold an entry goes out at once.
  f.Log()->Info("six");
  EXPECT_EQ(f.hooked.all().back(), "six\n");
}

TEST(HeldEntries, AnErrorOrWorseFlushesWhatIsHeldFirstAndGoesOutAtOnce) {
  for (const Level severe : {kError, kFatal, kPanic}) {
    Fixture f;
    // Declared after the fixture, so it is destroyed first and can still flush "after" into a
    // living logger.
    HoldEntries hold;
    f.Log()->Info("before");
    f.Log()->Warn("warned");
    // The test depends on Log returning to its caller even for fatal and panic. The warning before
    // it is still held, so the expected text also shows that waiting entries go out ahead of the
    // severe one.
    f.Log()->Log(severe, "severe");
    EXPECT_EQ(f.hooked.joined(), "before\nwarned\nsevere\n") << severe;
    f.Log()->Info("after");
    // The text is unchanged because the hold is still open and "after" is waiting.
    EXPECT_EQ(f.hooked.joined(), "before\nwarned\nsevere\n") << severe;
  }
}

TEST(HeldEntries, NestedHoldsFlushAtTheOutermostEndAndEachThreadHoldsItsOwn) {
  Fixture f;
  {
    HoldEntries outer;
    {
      HoldEntries inner;
      f.Log()->Info("a");
    }
    // The inner hold has ended here, but the outer one still keeps "a" back.
    EXPECT_TRUE(f.hooked.all().empty());
    // Another thread without a hold writes at once; this thread's line waits.
    std::thread([&] { f.Log()->Info("other"); }).join();
    EXPECT_EQ(f.hooked.joined(), "other\n");
  }
  // "a" was logged first yet comes out last: order is kept within a thread, not between threads.
  EXPECT_EQ(f.hooked.joined(), "other\na\n");
}

TEST(HeldEntries, ALongQueueGoesOutWithoutAFlush) {
  Fixture f;
  HoldEntries hold;
  for (int i = 0; i < 1000; ++i) f.Log()->Info("line " + std::to_string(i));
  // At most a few hundred wait; the rest went out, in order and whole.
  const std::string out = f.hooked.joined();
  EXPECT_NE(out.find("line 0\nline 1\n"), std::string::npos);
  // All 1000 lines make 8890 bytes. More than 4800 must be out, which takes about 545 lines and
  // leaves at most some 455 waiting.
  EXPECT_GT(out.size(), 600u * 8);
  // Even without an explicit flush, the entries leave as runs through FireAll.
  EXPECT_EQ(f.hook->fires, 0);
}

TEST(HeldEntries, ALoggerNotOwnedBySharedPtrIsNeverHeld) {
  // Lives on the stack, so no shared pointer could keep it alive until a later flush.
  StructuredLogger logger;
  Writes w;
  logger.SetOutput(w.writer());
  logger.SetFormatter(std::make_shared<ConsoleFormatter>(false));
  HoldEntries hold;
  logger.Handle(kInfo, {}, "at once");
  // Checked while the hold is still open, so the line cannot come from the flush at its end.
  ASSERT_EQ(w.all().size(), 1u);
  EXPECT_NE(w.all().front().find("at once"), std::string::npos);
}

TEST(HeldEntries, AFailingWriteIsReportedOnceForTheRun) {
  Fixture f;
  *f.hooked.fail_from = 0;
  {
    HoldEntries hold;
    f.Log()->Info("a");
    f.Log()->Info("b");
  }
  // Both entries have the same level and form one run with one write, hence one report; firing the
  // hook per entry would give two.
  EXPECT_EQ(f.err.joined(), "Failed to fire hook: disk full\n");
}

TEST(HeldEntries, TheLoggersOwnOutputGetsEveryHeldEntry) {
  Fixture f;
  Writes own;
  f.logger->SetOutput(own.writer());
  f.logger->SetFormatter(std::make_shared<JSONFormatter>());
  {
    HoldEntries hold;
    f.Log()->Info("x");
    f.Log()->Info("y");
  }
  // Unlike the hook, which joins its lines, the logger's own output gets one write per entry.
  ASSERT_EQ(own.all().size(), 2u);
  EXPECT_NE(own.all()[0].find("\"msg\":\"x\""), std::string::npos) << own.all()[0];
  EXPECT_NE(own.all()[1].find("\"msg\":\"y\""), std::string::npos) << own.all()[1];
}

TEST(CommonWriterFireAll, JoinsFormattedLinesIntoWholeWrites) {
  Writes w;
  commonWriter hook(kInfo, std::make_shared<ConsoleFormatter>(false), w.writer());
  std::vector<Entry> entries(3);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].message = std::to_string(i);
    entries[i].time = Time{0, 0, "UTC"};
  }
  // An empty status means success. The three lines have 47 bytes each, 141 together, and so fit
  // into one write.
  EXPECT_FALSE(hook.FireAll(entries));
  ASSERT_EQ(w.all().size(), 1u);
  EXPECT_EQ(w.all().front(),
            "1970-01-01 00:00:00.0000 UTC [unknown] INFO: 0\n1970-01-01 00:00:00.0000 UTC "
            "[unknown] INFO: 1\n"
            "1970-01-01 00:00:00.0000 UTC [unknown] INFO: 2\n");
}

TEST(WholeWrites, NoWriteIsLongerThanTheLimitUnlessOneLineIs) {
  constexpr std::size_t kLimit = platform::kWholeWriteBytes;
  const std::string line(100, 'x');  // 101 bytes with its line feed
  const std::string huge(kLimit + 10, 'h');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> adds;
    std::vector<std::size_t> sizes;  // of each write
  };
  // The limit includes the line feed, so kLimit - 1 characters plus one fill it exactly. Forty
  // lines of 101 bytes make 4040 and fit, while the 41st would bring 4141 and starts a new write.
  // An overlong line is not split: what waits goes out first, then the long line by itself.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one line", {{"a", true}}, {2}},
      {"exactly the limit", {{std::string(kLimit - 1, 'y'), true}}, {kLimit}},
      {"two writes", std::vector<std::pair<std::string, bool>>(41, {line, true}), {40 * 101, 101}},
      {"a long line alone", {{"a", true}, {huge, false}, {"b", true}}, {2, huge.size(), 2}},
      {"a long line with its line feed", {{huge, true}}, {huge.size() + 1}},
  };
  for (const Case& c : cases) {
    Writes w;
    const Writer writer = w.writer();
    WholeWrites out(writer);
    std::string want;
    for (const auto& [text, lf] : c.adds) {
      out.Add(text, lf);
      want += text;
      if (lf) want += '\n';
    }
    EXPECT_FALSE(out.Finish()) << c.name;
    std::vector<std::size_t> sizes;
    for (const auto& write : w.all()) sizes.push_back(write.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Together with the sizes this shows that cutting into writes neither loses nor reorders text.
    EXPECT_EQ(w.joined(), want) << c.name;
  }
}

TEST(WholeWrites, StopsAtTheFirstFailingWrite) {
  Writes w;
  *w.fail_from = 1;
  const Writer writer = w.writer();
  WholeWrites out(writer);
  // At 40 lines per write, 100 lines need three writes; the second one fails.
  for (int i = 0; i < 100; ++i) out.Add(std::string(100, 'z'), true);
  // The failure happened during an earlier Add, and Finish is where it is reported.
  const auto failed = out.Finish();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text(), "disk full");
  EXPECT_EQ(w.all().size(), 1u);
}

}  // namespace
}  // namespace goutils::log
