// The waiter as a process where the process and the file system misbehave: a
// log reader that goes away, standard descriptors closed at start, stop
// signals while the state file is read, a state file swapped during the wait,
// a file-size limit, and files that a rename could not replace unnoticed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapters/corvane-waiter/e2e/waiter_fixture.h"

namespace {

using namespace waiter_e2e;
namespace fs = std::filesystem;

// Every test of the simulator is running at its first poll and completed at
// its second, so a run waits one poll interval (1 s) between them.
constexpr const char* kRunningThenCompleted =
    R"({"tests": {"*": [{"state": "RUNNING"}, {"state": "completed"}]}})";
constexpr const char* kCompleted = R"({"tests": {"*": [{"state": "completed"}]}})";

class ProcessE2E : public WaiterE2E {
 protected:
  // A state file (in `folder` of the temporary folder, "" for the top) that
  // lists the one sast test `id`, polled every second.
  std::string WriteOneTest(const std::string& id, const std::string& folder = "") {
    if (!folder.empty()) fs::create_directories(dir_.Path(folder));
    std::string text = R"({"data": {"corvane": {
        "test": {"sast": {"pollTime": 1, "tests": {"a": {"id": "@ID@", "artifacts": {"uploadSuccessful": true}}}}},
        "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})";
    ReplaceAll(text, "@ID@", id);
    ReplaceAll(text, "@URL@", sim_->BaseUrl());
    ReplaceAll(text, "@TOKEN@", kToken);
    return dir_.Write(folder.empty() ? "state.json" : folder + "/state.json", text);
  }

  // The state file written back after test `id` completed.
  std::string Saved(const std::string& id) const {
    std::string text = R"({
  "data": {
    "corvane": {
      "assessment": {},
      "test": {
        "sast": {
          "tests": {
            "a": {
              "id": "@ID@",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": true
              }
            }
          },
          "pollTime": 1
        }
      },
      "serverUrl": "@URL@",
      "accessToken": "@TOKEN@"
    },
    "project": {
      "source": {
        "uploadSuccessful": false
      }
    }
  }
}
)";
    ReplaceAll(text, "@ID@", id);
    return Expected(text);
  }

  // The names in `folder` of the temporary folder.
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path(folder))) {
      names.push_back(e.path().filename().string());
    }
    return Sorted(names);
  }
};

// A log piped into a reader that exits after the first line (`| head -n 1`):
// SIGPIPE must not end the waiter. The lines nobody reads are dropped, the
// lost output is reported once on standard error, the test completes and the
// state is saved.
TEST_F(ProcessE2E, ALogReaderThatExitsDoesNotEndTheRun) {
  StartSim(kRunningThenCompleted);
  const std::string path = WriteOneTest("1");
  Spawn how;
  how.stdout_reader_stops_after_first_line = true;
  Waiter w({path}, how);
  EXPECT_EQ(w.Wait(20s), 0);
  EXPECT_EQ(w.Out(), "Waiting for test with assessment type \"SAST\" and id \"1\"\n");
  EXPECT_EQ(w.Err(), "Failed to fire hook: write /dev/stdout: broken pipe\n");
  EXPECT_EQ(sdktest::ReadAll(path), Saved("1"));
  EXPECT_EQ(Polls("1"), 2);
}

// Started with standard output (and standard error) closed, the waiter must
// not log into a file or socket it opened later on those descriptors: the
// requests reach the simulator intact and the run ends as usual.
TEST_F(ProcessE2E, StandardDescriptorsClosedAtStart) {
  StartSim(kCompleted);
  struct Case {
    const char* name;
    bool close_stderr;
  };
  int n = 0;
  for (const Case& c : {Case{"standard output closed", false}, Case{"both closed", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = "closed-" + std::to_string(++n);
    const std::string path = WriteOneTest(id);
    Spawn how;
    how.close_stdout = true;
    how.close_stderr = c.close_stderr;
    Outcome r = RunWaiter({path}, 20s, how);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sdktest::ReadAll(path), Saved(id));
    EXPECT_EQ(Polls(id), 1);
  }
  auto stats = sim_->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->statuses, (std::map<int, std::int64_t>{{200, 2}})) << "no garbled request";
}

// Whether the main thread of `pid` blocks SIGINT and SIGTERM (its "SigBlk"
// mask in /proc, one bit per signal number less one) as the program blocks
// them: SIGUSR1 stays open. A mask that blocks every signal is a runtime's
// passing one (ThreadSanitizer blocks all while it starts a thread, then
// puts the old mask back) and does not count.
bool StopSignalsBlocked(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigBlk:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    const unsigned long long wanted = bit(SIGINT) | bit(SIGTERM);
    return (mask & wanted) == wanted && (mask & bit(SIGUSR1)) == 0;
  }
  return false;
}

// A state file that is a FIFO nobody writes: the load blocks, and a stop
// signal must end the waiter at once with exit code 1 and one error line,
// leaving the FIFO as it was. Both while the open waits for a writer and
// while the read waits for data from a writer that sends nothing.
TEST_F(ProcessE2E, AStopWhileTheStateFileIsReadEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    int signal;
    bool writer_holds_it_open;
  };
  for (const Case& c : {Case{"SIGTERM, no writer", SIGTERM, false},
                        Case{"SIGINT, a silent writer", SIGINT, true}}) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir_.Path(std::string("state-") + std::to_string(c.signal));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Waiter w({fifo});
    // The stop signals are handled once they are blocked for the signal
    // thread's sigwait; until then they would end the process by their default
    // action.
    // (The first sight counts: a runtime's passing mask may hide it on a second look.)
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool blocked = false;
    while (!(blocked = StopSignalsBlocked(w.Pid())) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(blocked);
    int writer = -1;
    if (c.writer_holds_it_open) {
      // Opening the writing end succeeds once the waiter has opened the
      // reading end; its read then waits.
      while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_GE(writer, 0);
    }
    w.Signal(c.signal);
    EXPECT_EQ(w.Wait(2s), 1) << "the waiter must end at once";
    const Strings lines = SplitLines(w.Out());
    ASSERT_EQ(lines.size(), 1u) << w.Out();
    EXPECT_TRUE(lines[0].ends_with("interrupted before the wait began")) << lines[0];
    EXPECT_EQ(w.Err(), "");
    EXPECT_TRUE(fs::is_fifo(fifo));
    if (writer >= 0) ::close(writer);
  }
}

// The state file changes during the wait (the simulator keeps the test
// running for one poll interval). A symbolic link put in its place, which a
// root-run waiter would follow to overwrite another file, fails the save with
// a clear error; a deleted file or one replaced by a regular file is written.
TEST_F(ProcessE2E, AStateFileSwappedDuringTheWait) {
  StartSim(kRunningThenCompleted);
  const std::string other = dir_.Write("root-only.conf", "precious\n");
  ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
  struct Case {
    const char* id;
    std::function<void(const std::string& path)> swap;
    int code;
  };
  const Case cases[] = {
      {"link",
       [&](const std::string& path) {
         fs::remove(path);
         fs::create_symlink(other, path);
       },
       1},
      {"deleted", [](const std::string& path) { fs::remove(path); }, 0},
      {"regular",
       [](const std::string& path) {
         fs::remove(path);
         std::ofstream(path) << "{}";
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = WriteOneTest(c.id, c.id);
    Waiter w({path});
    ASSERT_TRUE(w.WaitForOutput("state of test with assessment type \"SAST\" and id \"" +
                                std::string(c.id) + "\" is \"RUNNING\""));
    c.swap(path);
    EXPECT_EQ(w.Wait(20s), c.code);
    EXPECT_EQ(w.Err(), "");
    EXPECT_EQ(sdktest::ReadAll(other), "precious\n");
    const Strings lines = SplitLines(w.Out());
    ASSERT_FALSE(lines.empty());
    if (c.code == 0) {
      EXPECT_EQ(sdktest::ReadAll(path), Saved(c.id));
      EXPECT_FALSE(fs::is_symlink(path));
      continue;
    }
    EXPECT_EQ(lines.back(), "the state file \"" + path +
                                "\" was replaced by a symbolic link during the run; not written");
    EXPECT_TRUE(fs::is_symlink(path));
  }
}

// Under a file-size limit smaller than the written state the save fails with
// an error (the waiter is not killed by SIGXFSZ) and the old state file stays
// whole; with or without the limit no temporary file is left beside it.
TEST_F(ProcessE2E, SaveUnderAFileSizeLimitFailsAndLeavesNothingBehind) {
  StartSim(kCompleted);
  struct Case {
    const char* id;
    std::optional<rlim_t> limit;
    int code;
  };
  for (const Case& c : {Case{"unlimited", std::nullopt, 0}, Case{"limited", 64, 1}}) {
    SCOPED_TRACE(c.id);
    const std::string path = WriteOneTest(c.id, c.id);
    const std::string original = sdktest::ReadAll(path);
    Spawn how;
    how.file_size_limit = c.limit;
    Outcome r = RunWaiter({path}, 20s, how);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Names(c.id), Strings{"state.json"});
    if (c.code == 0) {
      EXPECT_EQ(sdktest::ReadAll(path), Saved(c.id));
      continue;
    }
    EXPECT_EQ(sdktest::ReadAll(path), original);
    const Strings lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "write " + path + ": file too large");
  }
}

// Short of address space, the waiter fails a request or its save with an
// error, never by a signal or an escaped exception, and the state file is
// the one read, or the one written back (completed or not). The run is swept across the
// limits just below the smallest that lets it complete, where allocations
// fail at every step of the first request (the transfer threads' start
// included). The build with short request limits bounds a request whose
// start was lost to its 8 s.
TEST_F(ProcessE2E, ShortOfAddressSpaceTheRunEndsWithAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve far more address space than any limit allows";
#endif
  StartSim(kCompleted);
  const std::string path = WriteOneTest("as");
  const std::string original = sdktest::ReadAll(path);
  // What a run that failed its request writes back.
  std::string uncompleted = Saved("as");
  ReplaceAll(uncompleted, "\"completed\": true", "\"completed\": false");
  auto run = [&](rlim_t limit) {
    dir_.Write("state.json", original);
    Spawn how;
    how.address_space_limit = limit;
    how.binary = CORVANE_WAITER_SHORT_LIMITS_BINARY;
    return RunWaiter({path}, 30s, how);
  };
  // The smallest limit, to 64 KiB, at which the run completes.
  rlim_t low = rlim_t{8} << 20, high = rlim_t{4} << 30;
  ASSERT_EQ(run(high).code, 0) << "4 GiB of address space must be enough";
  while (high - low > (rlim_t{64} << 10)) {
    const rlim_t mid = low + (high - low) / 2;
    (run(mid).code == std::optional<int>(0) ? high : low) = mid;
  }
  for (rlim_t limit = high > (rlim_t{1} << 20) ? high - (rlim_t{1} << 20) : 0; limit <= high;
       limit += rlim_t{16} << 10) {
    SCOPED_TRACE(limit);
    const Outcome r = run(limit);
    ASSERT_TRUE(r.code.has_value()) << "ended by a signal or past its time:\n" << r.out << r.err;
    EXPECT_TRUE(*r.code == 0 || *r.code == 1) << *r.code;
    const std::string written = sdktest::ReadAll(path);
    EXPECT_TRUE(written == original || written == uncompleted || written == Saved("as")) << written;
  }
}

// Where replacing the file by a rename could be told from writing it in place,
// the waiter writes in place: a folder the (unprivileged) user may not write,
// a file with a second hard link. A file of another user written by root
// keeps its owner, group and permission bits.
TEST_F(ProcessE2E, SaveWhereARenameWouldShow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as and hand files to other users";
  StartSim(kCompleted);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.Root().c_str(), 0755), 0);  // reachable for nobody
  struct Case {
    const char* id;
    std::function<void(const std::string& path)> prepare;
    std::optional<uid_t> user;
    uid_t owner;
    mode_t mode;
    bool same_inode;
  };
  const Case cases[] = {
      {"read-only-folder",
       [&](const std::string& path) {
         ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
         ASSERT_EQ(::chmod(fs::path(path).parent_path().c_str(), 0555), 0);
       },
       kNobody, kNobody, 0644, true},
      {"hard-links",
       [&](const std::string& path) {
         ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
         fs::create_hard_link(path, fs::path(path).parent_path() / "second-name.json");
       },
       std::nullopt, 0, 0644, true},
      {"another-owner",
       [&](const std::string& path) {
         ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
       },
       std::nullopt, 4321, 0640, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = WriteOneTest(c.id, c.id);
    c.prepare(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    Spawn how;
    how.user = c.user;
    Outcome r = RunWaiter({path}, 20s, how);
    ASSERT_EQ(::chmod(dir_.Path(c.id).c_str(), 0755), 0);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sdktest::ReadAll(path), Saved(c.id));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.owner);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    if (c.same_inode) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    }
    for (const auto& name : Names(c.id)) {
      EXPECT_EQ(sdktest::ReadAll(dir_.Path(c.id) + "/" + name), Saved(c.id)) << name;
    }
  }
}

}  // namespace
