// The built corvane-waiter's debug lines (one per request and one per answer
// with --new-log --debug, none otherwise, never a password) and its check at
// load that the state file can be saved (a run whose save would fail does
// not start; one whose save would succeed is not refused).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapters/corvane-waiter/e2e/waiter_fixture.h"

namespace {

using namespace waiter_e2e;
namespace fs = std::filesystem;

constexpr const char* kRunningThenCompleted =
    R"({"tests": {"101": [{"state": "RUNNING"}, {"state": "COMPLETED"}]}})";

class DebugLinesE2E : public WaiterE2E {
 protected:
  // The simulator's URL with a user and the password "secret" in it.
  std::string UrlWithPassword() const { return "http://user:secret@" + sim_->BaseUrl().substr(7); }
  // How that URL shows in a line.
  std::string MaskedUrl() const { return "http://user:***@" + sim_->BaseUrl().substr(7); }

  // A state file with the one SAST test `id`, polled every second, at `url`.
  std::string OneTest(const std::string& id, const std::string& url) {
    return WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 1, "tests": {"a": {"id": ")" +
                      id + R"(", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": ")" +
                      url + R"(", "accessToken": "@TOKEN@"}}})");
  }
};

// The message of each JSON line at `level`.
Strings MessagesAt(const std::string& out, const std::string& level) {
  Strings found;
  const std::regex line(
      R"re(^\{"level":"([a-z]+)","logger":"Corvane Waiter","msg":"(.*)","time":"[^"]+"\}$)re");
  for (const auto& l : SplitLines(out)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (m.size() == 3 && m[1] == level) found.push_back(m[2]);
  }
  return found;
}

// Two polls in JSON lines: each shows its request and its answer (status,
// protocol, body bytes, time, and whether the connection was new or kept),
// at level debug, with the URL's password masked and nowhere in clear.
TEST_F(DebugLinesE2E, JSONLinesShowEachRequestAndAnswerAtDebug) {
  StartSim(kRunningThenCompleted);
  const std::string path = OneTest("101", UrlWithPassword());
  const Outcome r = RunWaiter({"--new-log", "--json-log", "--debug", path});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const Strings debug = MessagesAt(r.out, "debug");
  ASSERT_EQ(debug.size(), 4u) << r.out;
  const std::string url = R"(\")" + MaskedUrl() + R"(/api/test-manager/tests?id=101\")";
  const std::regex answer(
      "^answer GET " + std::regex_replace(url, std::regex(R"([.?\\*+()\[\]])"), R"(\$&)") +
      R"( 200 HTTP/1\.1 ([0-9]+) bytes in [0-9.]+(µs|ms|s) \((new connection|connection reused)\)$)");
  EXPECT_EQ(debug[0], "request GET " + url);
  EXPECT_EQ(debug[2], "request GET " + url);
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(debug[1], first, answer)) << debug[1];
  ASSERT_TRUE(std::regex_match(debug[3], second, answer)) << debug[3];
  EXPECT_EQ(first[3], "new connection");
  EXPECT_EQ(second[3], "connection reused");
  EXPECT_GT(std::stoll(first[1]), 0);
  EXPECT_EQ(Count(r.out, "secret"), 0u) << r.out;
  EXPECT_EQ(sim_->Stats()->requests, 2);
}

// The debug lines show only with --new-log --debug (and the host's debug
// switch with its newlog one); every other line is the same either way, and
// no form shows the password.
TEST_F(DebugLinesE2E, OnlyConsoleOrJSONLinesAtDebugShowThem) {
  StartSim(R"({"tests": {"*": [{"state": "COMPLETED"}]}})");
  struct Case {
    const char* name;
    Strings args;
    const char* host_log;  // data.orvend.log, or null
    bool shown;
  };
  const Case cases[] = {
      {"plain", {}, nullptr, false},
      {"plain with --debug", {"--debug"}, nullptr, false},
      {"console lines", {"--new-log"}, nullptr, false},
      {"json lines", {"--new-log", "--json-log"}, nullptr, false},
      {"console lines at debug", {"--new-log", "--debug"}, nullptr, true},
      {"host's newlog and debug", {}, R"({"newlog": true, "debug": true})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state = R"({"data": {"corvane": {
      "test": {"sast": {"tests": {"a": {"id": "7", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": ")" + UrlWithPassword() +
                        R"(", "accessToken": "@TOKEN@"})";
    if (c.host_log != nullptr) state += std::string(R"(, "orvend": {"log": )") + c.host_log + "}";
    const std::string path = WriteState(state + "}}");
    Strings args = c.args;
    args.push_back(path);
    const Outcome r = RunWaiter(args);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Count(r.out, "secret"), 0u) << r.out;
    const std::string request = "request GET \"" + MaskedUrl() + "/api/test-manager/tests?id=7\"";
    if (!c.shown) {
      EXPECT_EQ(Count(r.out, "request GET"), 0u) << r.out;
      EXPECT_EQ(Count(r.out, "answer GET"), 0u) << r.out;
      EXPECT_EQ(Count(r.out, "DEBUG"), 0u) << r.out;
      if (c.args.empty() || c.args == Strings{"--debug"}) {
        // The plain form as it always was, line for line.
        EXPECT_EQ(r.out,
                  "Waiting for test with assessment type \"SAST\" and id \"7\"\n"
                  "test with assessment type \"SAST\" and id \"7\" completed successfully\n");
      }
      continue;
    }
    Strings debug;
    for (const auto& l : SplitLines(r.out)) {
      const auto at = l.find("] DEBUG: ");
      if (at != std::string::npos) debug.push_back(l.substr(at + 9));
    }
    ASSERT_EQ(debug.size(), 2u) << r.out;
    EXPECT_EQ(debug[0], request);
    EXPECT_TRUE(debug[1].starts_with("answer GET \"" + MaskedUrl() +
                                     "/api/test-manager/tests?id=7\" 200 HTTP/1.1 "))
        << debug[1];
    EXPECT_TRUE(debug[1].ends_with(" (new connection)")) << debug[1];
  }
}

// A transfer that fails shows the cause in its answer line; each retry of the
// outage tolerance adds one debug line with the attempt and its cause before
// the two lines it always logs, which stay single.
TEST_F(DebugLinesE2E, FailedTransfersAndRetriesShowTheirCause) {
  StartSim(R"({"tests": {"flaky": [
      {"kind": "problem", "status": 503, "detail": "down for maintenance"},
      {"state": "COMPLETED"}]}})");
  const std::string masked = MaskedUrl() + "/api/test-manager/tests?id=flaky";
  {
    Spawn how;
    how.env = {"CORVANE_WAITER_OUTAGE_TOLERANCE=60s"};
    const Outcome r =
        RunWaiter({"--new-log", "--debug", OneTest("flaky", UrlWithPassword())}, 60s, how);
    EXPECT_EQ(r.code, 0) << r.out;
    Strings tail;  // each line after its time, from the first request on
    for (const auto& l : SplitLines(r.out)) {
      const auto at = l.find(" [Corvane Waiter] ");
      const std::string rest = at == std::string::npos ? l : l.substr(at + 18);
      if (!tail.empty() || rest.starts_with("DEBUG: request ")) tail.push_back(rest);
    }
    tail.insert(tail.begin(), "");  // numbered from 1
    ASSERT_EQ(tail.size(), 9u) << r.out;
    EXPECT_EQ(tail[1], "DEBUG: request GET \"" + masked + "\"");
    EXPECT_TRUE(tail[2].starts_with("DEBUG: answer GET \"" + masked + "\" 503 HTTP/1.1 "))
        << tail[2];
    EXPECT_EQ(tail[3],
              "DEBUG: retrying after attempt 1 failed: status \"503 Service Unavailable\"");
    EXPECT_EQ(tail[4], "INFO: Request to test manager service service failed");
    EXPECT_TRUE(tail[5].starts_with("INFO: Retrying request in ")) << tail[5];
    EXPECT_EQ(tail[6], "DEBUG: request GET \"" + masked + "\"");
    EXPECT_TRUE(tail[7].starts_with("DEBUG: answer GET \"" + masked + "\" 200 HTTP/1.1 "))
        << tail[7];
    EXPECT_TRUE(tail[7].ends_with(" (connection reused)")) << tail[7];
    EXPECT_EQ(Count(r.out, "secret"), 0u);
  }
  {
    // Nothing listens on port 1: no connection, and the system's cause.
    Spawn how;
    how.env = {"CORVANE_WAITER_OUTAGE_TOLERANCE"};
    const Outcome r = RunWaiter(
        {"--new-log", "--json-log", "--debug", OneTest("x", "http://user:secret@127.0.0.1:1")}, 60s,
        how);
    EXPECT_EQ(r.code, 1) << r.out;
    const Strings debug = MessagesAt(r.out, "debug");
    ASSERT_EQ(debug.size(), 2u) << r.out;
    const std::string url = R"(\"http://user:***@127.0.0.1:1/api/test-manager/tests?id=x\")";
    EXPECT_EQ(debug[0], "request GET " + url);
    EXPECT_TRUE(std::regex_match(
        debug[1], std::regex("^answer GET .* failed in [0-9.]+(µs|ms|s) \\(no connection\\): dial "
                             "tcp 127\\.0\\.0\\.1:1: connect: connection refused$")))
        << debug[1];
    EXPECT_TRUE(debug[1].starts_with("answer GET " + url + " failed in ")) << debug[1];
    EXPECT_EQ(Count(r.out, "secret"), 0u);
  }
}

constexpr uid_t kNobody = 65534;

class UnwritableStateE2E : public WaiterE2E {
 protected:
  // A state file in the folder `folder` listing the one SAST test `id`.
  std::string OneTestIn(const std::string& folder, const std::string& id) {
    fs::create_directories(dir_.Path(folder));
    std::string text = R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 1, "tests": {"a": {"id": "@ID@", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})";
    ReplaceAll(text, "@ID@", id);
    return dir_.Write(folder + "/state.json", Expected(text));
  }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  static std::size_t Entries(const std::string& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

// As a user who may not write the state file, the run fails at once with
// the error its save would give, polls nothing and leaves the file as it was
// (bytes, inode, modification time, no file beside it). Where the save can
// write (in place when the folder is read-only; root, who may write any
// file), the run is not refused and saves.
TEST_F(UnwritableStateE2E, AStateFileTheSaveCouldNotWriteFailsAtLoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as and hand files to other users";
  StartSim(R"({"tests": {"*": [{"state": "COMPLETED"}]}})");
  ASSERT_EQ(::chmod(dir_.Root().c_str(), 0755), 0);  // reachable for nobody
  struct Case {
    const char* id;
    uid_t owner;
    mode_t file_mode, folder_mode;
    std::optional<uid_t> user;
    bool refused;
  };
  const Case cases[] = {
      {"another-users-file", 0, 0644, 0777, kNobody, true},
      // A rename over it would be allowed, but the save opens the file for
      // writing first, as it must to write in place where a rename would show.
      {"own-read-only-file", kNobody, 0444, 0777, kNobody, true},
      {"read-only-file-as-root", kNobody, 0444, 0777, std::nullopt, false},
      {"read-only-folder", kNobody, 0644, 0555, kNobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = OneTestIn(c.id, c.id);
    const std::string folder = dir_.Path(c.id);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const std::string before = sdktest::ReadAll(path);
    // A modification time the run could not give the file by chance.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const struct stat st_before = Stat(path);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    Spawn how;
    how.user = c.user;
    const std::int64_t polls_before = sim_->Stats()->requests;
    const Outcome r = RunWaiter({path}, 20s, how);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(r.err, "");
    const struct stat st_after = Stat(path);
    EXPECT_EQ(st_after.st_mode & 07777, c.file_mode);
    EXPECT_EQ(st_after.st_uid, c.owner);
    EXPECT_EQ(Entries(folder), 1u) << "no file may stay beside it";
    if (c.refused) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "open " + path + ": permission denied\n");
      EXPECT_EQ(sim_->Stats()->requests, polls_before) << "nothing polled";
      EXPECT_EQ(sdktest::ReadAll(path), before);
      EXPECT_EQ(st_after.st_ino, st_before.st_ino);
      EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
      EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
      EXPECT_EQ(st_after.st_size, st_before.st_size);
    } else {
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_EQ(sim_->Stats()->requests, polls_before + 1);
      EXPECT_NE(sdktest::ReadAll(path).find("\"completed\": true"), std::string::npos);
    }
  }
}

// The load's refusal reads as the save's own failure did when the file
// turns unwritable during the run: the same line.
TEST_F(UnwritableStateE2E, TheRefusalAtLoadIsTheSavesOwnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as and hand files to other users";
  StartSim(R"({"tests": {"*": [{"state": "RUNNING"}, {"state": "COMPLETED"}]}})");
  ASSERT_EQ(::chmod(dir_.Root().c_str(), 0755), 0);
  const std::string path = OneTestIn("during", "during");
  ASSERT_EQ(::chmod(dir_.Path("during").c_str(), 0777), 0);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  Spawn how;
  how.user = kNobody;
  Waiter w({path}, how);
  ASSERT_TRUE(
      w.WaitForOutput(R"(state of test with assessment type "SAST" and id "during" is "RUNNING")"));
  // Taken away after the load: only the save can find it.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(w.Wait(20s), 1);
  const Strings during = SplitLines(w.Out());
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during.back(), "open " + path + ": permission denied");

  // The same file, unwritable from the start.
  const Outcome r = RunWaiter({path}, 20s, how);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(SplitLines(r.out), Strings{during.back()});
}

}  // namespace
