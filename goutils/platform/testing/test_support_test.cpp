// The test support itself: child processes (exit code, output, environment,
// working folder, arguments, time-out), temporary folders, the redirected
// standard output and the drained pipe, on the system it was built for.
#include "goutils/platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "goutils/platform/platform.h"

namespace goutils::platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(RunProcess, GivesTheExitCodeAndBothStreamsApart) {
  if (ChildRole() == "streams") {
    std::cout << "to out\n" << std::flush;
    std::cerr << "to err\n" << std::flush;
    std::cout << std::string(200000, 'x') << std::flush;  // more than a pipe holds
    std::_Exit(7);
  }
  const ProcessResult r = RunThisTestInChild("streams");
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "to out\n" + std::string(200000, 'x'));
  EXPECT_EQ(r.err, "to err\n");
}

TEST(RunProcess, AddsAndReplacesEnvironmentEntries) {
  if (ChildRole() == "env") {
    const char* added = std::getenv("TEST_SUPPORT_ADDED");
    const char* replaced = std::getenv("TEST_SUPPORT_REPLACED");
    const char* kept = std::getenv("TEST_SUPPORT_KEPT");
    std::cout << (added ? added : "<none>") << "|" << (replaced ? replaced : "<none>") << "|"
              << (kept ? kept : "<none>") << std::flush;
    std::_Exit(0);
  }
  if (ChildRole() == "env-outer") {
    // This child has the entries of the parent; its own child must keep one,
    // see the other replaced rather than doubled, and get a new one.
    const ProcessResult inner = RunThisTestInChild(
        "env", {{"TEST_SUPPORT_ADDED", "a = b"}, {"TEST_SUPPORT_REPLACED", "new"}});
    std::cout << inner.out << std::flush;
    std::_Exit(inner.exitCode);
  }
  const ProcessResult r = RunThisTestInChild(
      "env-outer", {{"TEST_SUPPORT_REPLACED", "old"}, {"TEST_SUPPORT_KEPT", "kept"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "a = b|new|kept");
}

TEST(RunProcess, PassesArgumentsUnchanged) {
  if (ChildRole() == "args") {
    // The arguments as the program reads them: from main's argv on POSIX,
    // from the wide command line on Windows (the narrow argv there is in the
    // ANSI code page).
    std::vector<std::string> given = ::testing::internal::GetArgvs();
    std::vector<char*> argv;
    for (auto& a : given) argv.push_back(a.data());
    const auto args = ProcessArgs(static_cast<int>(argv.size()), argv.data());
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].rfind("--gtest_", 0) != 0) std::cout << "[" << args[i] << "]";
    }
    std::cout << std::flush;
    std::_Exit(0);
  }
  // What command-line quoting gets wrong: spaces, quotes, backslashes before
  // a quote and at the end, an empty argument; and text beyond ASCII.
  const std::vector<std::string> args = {
      "plain",      "with space", "quote\"inside", R"(back\slash)", R"(end\)",
      R"(tail\\")", "",           "\ttab",         "Grüße, € and 𝄞"};
  std::vector<std::string> argv = {SelfPath(), "--gtest_filter=RunProcess.PassesArgumentsUnchanged",
                                   "--gtest_color=no"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv, {{"CORVANE_TEST_CHILD_ROLE", "args"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(r.out, want);
}

TEST(RunProcess, RunsInTheGivenFolder) {
  if (ChildRole() == "cwd") {
    std::cout << fs::current_path().string() << std::flush;
    std::_Exit(0);
  }
  const std::string dir = MakeTempDir("cwd-test-");
  const ProcessResult r = RunProcess({SelfPath(), "--gtest_filter=RunProcess.RunsInTheGivenFolder"},
                                     {{"CORVANE_TEST_CHILD_ROLE", "cwd"}}, dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fs::canonical(r.out), fs::canonical(dir));
  fs::remove(dir);
}

TEST(RunProcess, KillsAChildThatOutlivesTheTimeOut) {
  if (ChildRole() == "hang") {
    std::cout << "started\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::hours(1));
    std::_Exit(0);
  }
  const ProcessResult r = RunThisTestInChild("hang", {}, std::chrono::seconds(2));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcess, AMissingProgramThrows) {
  const std::string dir = MakeTempDir("missing-");
  EXPECT_THROW(RunProcess({(fs::path(dir) / "no-such-program").string()}), std::runtime_error);
  fs::remove(dir);
}

TEST(OpenFailureCause, IsTheCauseOfAFailedReadOnly) {
  const std::string dir = MakeTempDir("cause-");
  const std::string missing = (fs::path(dir) / "missing").string();
  const std::string cause = OpenFailureCause(missing);
  EXPECT_FALSE(cause.empty());
  EXPECT_EQ(cause.find(missing), std::string::npos) << cause;
  EXPECT_EQ(ReadFile(missing).error().Text(), "open " + missing + ": " + cause);
  EXPECT_EQ(OpenFailureCause(SelfPath()), "");
  fs::remove(dir);
}

TEST(MakeTempDir, MakesDistinctEmptyFolders) {
  const std::string a = MakeTempDir("tmp-test-");
  const std::string b = MakeTempDir("tmp-test-");
  EXPECT_NE(a, b);
  for (const auto& d : {a, b}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_TRUE(fs::is_empty(d)) << d;
    EXPECT_EQ(fs::path(d).filename().string().rfind("tmp-test-", 0), 0u) << d;
    EXPECT_EQ(fs::path(d).parent_path(), (fs::temp_directory_path() / "x").parent_path());
    fs::remove(d);
  }
}

TEST(StdoutRedirect, CatchesStdioAndThePlatformsWritesAndRestores) {
  std::string first, second;
  {
    StdoutRedirect outer;
    std::printf("printf ");
    std::fflush(stdout);
    EXPECT_FALSE(WriteAll(kStdout, "write\n").has_value());
    {
      StdoutRedirect inner;  // nests: the inner one sees only its own part
      EXPECT_FALSE(WriteAll(kStdout, "inner").has_value());
      second = inner.Finish();
    }
    EXPECT_FALSE(WriteAll(kStdout, "after").has_value());
    first = outer.Finish();
  }
  EXPECT_EQ(first, "printf write\nafter");
  EXPECT_EQ(second, "inner");
}

TEST(DrainedPipe, CollectsWholeWritesOfManyThreads) {
  DrainedPipe pipe;
  const std::string line = std::string(100, 'y') + "\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) EXPECT_FALSE(WriteAll(pipe.write_fd(), line).has_value());
    });
  }
  for (auto& t : threads) t.join();
  const std::string all = pipe.Finish();
  EXPECT_EQ(all.size(), line.size() * 8 * 500);
  for (std::size_t at = 0; at < all.size(); at += line.size()) {
    ASSERT_EQ(all.compare(at, line.size(), line), 0) << "at " << at;
  }
}

TEST(ReaderlessPipe, AWriteFailsAsOutputClosed) {
  ReaderlessPipe pipe;
  const auto err = WriteAll(pipe.write_fd(), "lost");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrOutputClosed())) << err->Text();
}

}  // namespace
}  // namespace goutils::platform::testing
