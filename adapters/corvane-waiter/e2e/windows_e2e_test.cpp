// corvane-waiter.exe, the Windows build, run under Wine against the simulator
// running natively on 127.0.0.1: exit codes, output, the written-back state
// file byte for byte, Windows and non-ASCII paths, a read-only state file,
// Ctrl+C, the adapter model's command name, a refused connection and HTTPS
// through Schannel; and the DLLs the .exe needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/text_match.h"
#include "adapters/corvane-waiter/e2e/waiter_fixture.h"
#include "tools/corvane-sim/tls_certificates.h"

namespace {

using namespace waiter_e2e;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// How a Windows program names a file of this machine: Wine's drive Z: is the root.
std::string WinPath(const std::string& path) {
  std::string p = "Z:" + path;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// A path as %q shows it: in double quotes, each backslash doubled.
std::string Quoted(const std::string& path) {
  std::string q = path;
  ReplaceAll(q, "\\", "\\\\");
  return "\"" + q + "\"";
}

// Whether `text` is one of `choices`: where Wine words a system message
// differently from Windows, both forms are accepted.
::testing::AssertionResult OneOf(const std::string& text, const Strings& choices) {
  if (std::find(choices.begin(), choices.end(), text) != choices.end())
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "\"" << text << "\" is none of:";
  for (const auto& c : choices) failure << "\n  \"" << c << "\"";
  return failure;
}

// The Wine prefix of the runs, this test's own: a program that starts the
// first server of a prefix passes it its output pipes (see PreparePrefix),
// so no other program may start one in it.
std::string MainPrefix() { return CORVANE_E2E_WINE_PREFIX; }

// A prefix of the unprivileged user (Wine runs only in a prefix of its own
// user), beside the main one; its folder is also that user's home.
std::string UnprivilegedHome() { return MainPrefix() + "-unprivileged"; }

// The environment a Windows program runs in from here: `prefix`, no CA file
// or folder inherited from the test's own environment, and `extra`.
Strings WineEnv(const std::string& prefix, Strings extra = {}) {
  Strings env = {"WINEPREFIX=" + prefix, "SSL_CERT_FILE", "SSL_CERT_DIR"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs `argv` to its end with the standard streams on /dev/null, as `user`
// when given; returns its exit code (-1 when it could not run, or was killed
// after two minutes).
int RunQuietly(const Strings& argv, const Strings& env, std::optional<uid_t> user) {
  Strings args = argv, all_env = ChildEnvironment(env);
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : all_env) e.push_back(s.data());
  e.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0)
      _exit(126);
    if (user) {
      const gid_t group = *user;
      if (setgroups(1, &group) != 0 || setgid(group) != 0 || setuid(*user) != 0) _exit(126);
    }
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes `prefix` ready for runs whose output is read to its end: made when
// missing, its wineserver started to stay a minute after the last program,
// and Wine's own background programs (services, devices) started from here
// with their standard streams on /dev/null. Otherwise the first program of a
// prefix starts them, they inherit its output pipes and hold them open for
// seconds after it ended; and every program starts a server of its own.
// Test processes that run at once take turns through a lock file.
::testing::AssertionResult PreparePrefix(const std::string& prefix, const Strings& env,
                                         std::optional<uid_t> user) {
  const std::string lock_path = prefix + ".lock";
  const int lock = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    return ::testing::AssertionFailure() << "cannot lock " << lock_path;
  }
  const Strings warm_up = {CORVANE_WINE_RUN, CORVANE_WAITER_BINARY, "-h"};
  int code = 0;
  if (!fs::exists(fs::path(prefix) / "system.reg")) {
    // scripts/wine-run makes the prefix; the server that made it must end
    // before one that stays can start.
    code = RunQuietly(warm_up, env, user);
    RunQuietly({CORVANE_WINESERVER, "-w"}, env, user);
  }
  if (code == 0) {
    // Fails harmlessly when the server of an earlier test process still runs.
    RunQuietly({CORVANE_WINESERVER, "-p60"}, env, user);
    code = RunQuietly(warm_up, env, user);
  }
  close(lock);
  if (code != 0) {
    return ::testing::AssertionFailure()
           << CORVANE_WAITER_BINARY << " -h under Wine in " << prefix << " exited with " << code;
  }
  return ::testing::AssertionSuccess();
}

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* program : {CORVANE_WAITER_BINARY, CORVANE_WINDOWS_EXAMPLE_SCANNER}) {
      ASSERT_TRUE(fs::exists(program)) << program << " is missing: build the windows preset first";
    }
    ASSERT_TRUE(PreparePrefix(MainPrefix(), WineEnv(MainPrefix()), {}));
  }
};
[[maybe_unused]] const auto* const kWine = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

// How the tests start a Windows program: through scripts/wine-run.
Spawn UnderWine(Strings extra_env = {}) {
  Spawn how;
  how.launcher = CORVANE_WINE_RUN;
  how.env = WineEnv(MainPrefix(), std::move(extra_env));
  return how;
}

const std::string kUsage = "Usage of " + WinPath(CORVANE_WAITER_BINARY) + R"(:
  --debug
    	Set the logging level to DEBUG.
  --json-log
    	Set the logs to json structure log.
  --model
    	Print the schemas and types to stdout.
  --name string
    	Set adapter name. (default "Corvane Waiter")
  --new-log
    	A temporary option, set the logs to json structure log.
  --stage string
    	Set the stage of current adapter.
)";

const std::string kLoadFailure =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

// One sast test "a" with `id`, and the service's URL and token.
constexpr const char* kOneTest = R"({"data": {"corvane": {
    "test": {"sast": {"tests": {"a": {"id": "@ID@", "artifacts": {"uploadSuccessful": true}}}}},
    "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})";

// The DLLs a Windows program imports, from the import table of its PE file;
// an error text when the file is no 64-bit PE program.
std::variant<Strings, std::string> ImportedDlls(const std::string& file) {
  const std::string b = sdktest::ReadAll(file);
  const auto u16 = [&](std::size_t at) -> std::uint32_t {
    return at + 2 <= b.size()
               ? static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8
               : 0;
  };
  const auto u32 = [&](std::size_t at) -> std::uint32_t { return u16(at) | u16(at + 2) << 16; };
  const std::size_t pe = u32(0x3c);
  if (b.size() < 0x40 || b.compare(0, 2, "MZ") != 0 || pe + 24 > b.size() ||
      b.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
    return "not a PE file";
  const std::size_t coff = pe + 4, optional = coff + 20;
  if (u16(optional) != 0x20b) return "not a 64-bit program";
  const std::size_t sections = optional + u16(coff + 16);
  // From an address in the loaded image to the place in the file.
  const auto offset = [&](std::uint32_t rva) -> std::size_t {
    for (std::uint32_t i = 0; i < u16(coff + 2); ++i) {
      const std::size_t h = sections + 40 * i;
      const std::uint32_t va = u32(h + 12), size = std::max(u32(h + 8), u32(h + 16));
      if (rva >= va && rva < va + size) return u32(h + 20) + (rva - va);
    }
    return b.size();
  };
  Strings dlls;
  for (std::size_t d = offset(u32(optional + 112 + 8)); d + 20 <= b.size() && u32(d + 12) != 0;
       d += 20) {
    const std::size_t name = offset(u32(d + 12));
    if (name >= b.size()) return "an import names no DLL";
    dlls.push_back(b.substr(name, b.find('\0', name) - name));
  }
  return dlls;
}

class WindowsE2E : public WaiterE2E {
 protected:
  Outcome Run(const Strings& args, Strings extra_env = {}) {
    return RunWaiter(args, 60s, UnderWine(std::move(extra_env)));
  }

  std::string WriteOneTest(const std::string& id) {
    std::string text = kOneTest;
    ReplaceAll(text, "@ID@", id);
    return WriteState(text);
  }

  // The names in `folder` of the temporary folder.
  Strings Names(const std::string& folder = "") const {
    Strings names;
    for (const auto& e : fs::directory_iterator(dir_.Root() / folder)) {
      names.push_back(e.path().filename().string());
    }
    return Sorted(names);
  }
};

TEST_F(WindowsE2E, WorkedExampleWritesTheStateBackByteForByte) {
  StartSim(WorkedExample::kScenarios);
  const std::string path = WriteState(WorkedExample::kState);
  Outcome r = Run({"--stage", "wait", WinPath(path)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sorted(SplitLines(r.out)), Sorted(WorkedExample::kLines));
  EXPECT_EQ(sdktest::ReadAll(path), Expected(WorkedExample::kWritten));
  EXPECT_EQ(Polls("101"), 1);
  EXPECT_EQ(Polls("102"), 1);
  EXPECT_EQ(Names(), Strings{"state.json"}) << "no temporary file is left beside it";
}

// A state file written with carriage returns (as Windows editors write it)
// comes back with line feeds only; a carriage return inside a value stays an
// escape. The log lines, in each of the three forms, end with a line feed
// alone.
TEST_F(WindowsE2E, StateFileAndLogLinesEndWithLineFeedsOnly) {
  StartSim(R"({"tests": {"*": [{"state": "completed"}]}})");
  std::string text = R"({
  "data": {
    "corvane": {
      "assessment": {"mode": "two\r\nlines"},
      "test": {"sast": {"tests": {"a": {"id": "crlf", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@",
      "accessToken": "@TOKEN@"
    }
  }
}
)";
  ReplaceAll(text, "\n", "\r\n");
  const std::string saved = Expected(R"({
  "data": {
    "corvane": {
      "assessment": {
        "mode": "two\r\nlines"
      },
      "test": {
        "sast": {
          "tests": {
            "a": {
              "id": "crlf",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": true
              }
            }
          }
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
)");
  const std::string waiting = R"(Waiting for test with assessment type "SAST" and id "crlf")";
  const std::string completed =
      R"(test with assessment type "SAST" and id "crlf" completed successfully)";
  struct Case {
    const char* form;
    Strings options;
    std::string out;  // a template: {time} stands for a time stamp
  };
  const Case cases[] = {
      {"plain", {}, waiting + "\n" + completed + "\n"},
      {"console",
       {"--new-log"},
       "{time} [Corvane Waiter] INFO: " + waiting + "\n{time} [Corvane Waiter] INFO: " + completed +
           "\n"},
      {"JSON",
       {"--new-log", "--json-log"},
       R"({"level":"info","logger":"Corvane Waiter","msg":"Waiting for test with assessment type \"SAST\" and id \"crlf\"","time":"{time}"}
{"level":"info","logger":"Corvane Waiter","msg":"test with assessment type \"SAST\" and id \"crlf\" completed successfully","time":"{time}"}
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string path = WriteState(text);
    ASSERT_NE(sdktest::ReadAll(path).find("\r\n"), std::string::npos);
    Strings args = c.options;
    args.push_back(WinPath(path));
    Outcome r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sdktest::Matches(r.out, c.out)) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    const std::string file = sdktest::ReadAll(path);
    EXPECT_EQ(file, saved);
    EXPECT_EQ(file.find('\r'), std::string::npos);
  }
}

// A state file whose path holds blanks and non-ASCII names (the arguments
// reach the program as UTF-8 from its wide command line) is read and written
// back in its place.
TEST_F(WindowsE2E, AStateFileInFoldersWithNonAsciiNames) {
  StartSim(R"({"tests": {"*": [{"state": "completed"}]}})");
  for (const std::string folder : {"with blanks", "Prüfung ünd 東京", "emoji 😀"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(dir_.Path(folder));
    std::string text = kOneTest;
    ReplaceAll(text, "@ID@", folder);
    const std::string path = dir_.Write(folder + "/state.json", Expected(text));
    Outcome r = Run({WinPath(path)});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Waiting for test with assessment type \"SAST\" and id \"" + folder +
                         "\"\ntest with assessment type \"SAST\" and id \"" + folder +
                         "\" completed successfully\n");
    EXPECT_NE(sdktest::ReadAll(path).find("\"id\": \"" + folder +
                                          "\",\n              \"completed\": true"),
              std::string::npos)
        << sdktest::ReadAll(path);
    EXPECT_EQ(Names(folder), Strings{"state.json"});
    EXPECT_EQ(Polls(folder), 1);
  }
}

// The usage on standard error names the program as Windows started it.
TEST_F(WindowsE2E, UsageTextsAndExitCodesOfTheCommandLine) {
  struct Case {
    Strings args;
    int code;
    std::string message;  // the line before the usage; "" for none
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--bogus", "state.json"}, 2, "flag provided but not defined: -bogus"},
      {{"--stage"}, 2, "flag needs an argument: -stage"},
      {{"-debug=maybe", "state.json"},
       2,
       R"(invalid boolean value "maybe" for -debug: parse error)"},
      {{"---stage", "x", "state.json"}, 2, "bad flag syntax: ---stage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (c.message.empty() ? "" : c.message + "\n") + kUsage);
  }
}

// Exit code 0 when every test completed or none was listed, 1 when one failed.
TEST_F(WindowsE2E, ExitCodesOfARun) {
  StartSim(R"({"tests": {"done": [{"state": "completed"}], "gone": [{"state": "CANCELLED"}]}})");
  struct Case {
    const char* id;  // "" for a state file without tests
    int code;
    std::string last_line;
  };
  const Case cases[] = {
      {"done", 0, R"(test with assessment type "SAST" and id "done" completed successfully)"},
      {"gone", 1,
       R"(error while waiting for test with assessment type "SAST" and id "gone": the test is cancelled)"},
      {"", 0, "did not find any test, exiting now..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path =
        *c.id == '\0' ? WriteState(R"({"data": {"corvane": {}}})") : WriteOneTest(c.id);
    Outcome r = Run({WinPath(path)});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    const Strings lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

// A refused connection is told in the system's own words ("connectex: " and
// the text of WSAECONNREFUSED); Wine
// has a text of its own for it. Nothing listens on port 1.
TEST_F(WindowsE2E, ARefusedConnectionReadsInTheSystemsOwnWords) {
  std::string text = kOneTest;
  ReplaceAll(text, "@ID@", "a");
  ReplaceAll(text, "@URL@", "http://127.0.0.1:1");
  Outcome r = Run({WinPath(WriteState(text))});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const Strings lines = SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  const std::string head =
      R"(error while waiting for test with assessment type "SAST" and id "a": error while fetching test state: )"
      R"(Get "http://127.0.0.1:1/api/test-manager/tests?id=a": dial tcp 127.0.0.1:1: )";
  ASSERT_TRUE(lines.back().starts_with(head)) << lines.back();
  EXPECT_TRUE(OneOf(lines.back().substr(head.size()),
                    {"connectex: No connection could be made because the target machine actively "
                     "refused it.",
                     "connectex: Connection refused."}));
}

// The load error quotes the path as given, each backslash doubled, and names
// the file system's or the JSON reader's cause; the run ends with 1 and no
// file is made.
TEST_F(WindowsE2E, ALoadFailureNamesTheWindowsPath) {
  dir_.Write("broken.json", R"({"data": )");
  struct Case {
    std::string path;
    Strings causes;  // the text after the path: Windows' wording, then Wine's
  };
  const Case cases[] = {
      {R"(C:\no\such\state.json)",
       {R"(open C:\no\such\state.json: the system cannot find the path specified)",
        R"(open C:\no\such\state.json: path not found)"}},
      {WinPath(dir_.Path("missing.json")),
       {"open " + WinPath(dir_.Path("missing.json")) +
            ": the system cannot find the file specified",
        "open " + WinPath(dir_.Path("missing.json")) + ": file not found"}},
      {WinPath(dir_.Path("broken.json")), {"unexpected end of JSON input"}},
      // Non-ASCII text is printable: %q keeps it as it is.
      {WinPath(dir_.Path("Prüfung 東京/missing.json")),
       {"open " + WinPath(dir_.Path("Prüfung 東京/missing.json")) +
            ": the system cannot find the path specified",
        "open " + WinPath(dir_.Path("Prüfung 東京/missing.json")) + ": path not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome r = Run({"--stage", "wait", c.path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    const std::string head = kLoadFailure + Quoted(c.path) + ": ";
    ASSERT_TRUE(r.out.starts_with(head) && r.out.ends_with("\n")) << r.out;
    EXPECT_TRUE(OneOf(r.out.substr(head.size(), r.out.size() - head.size() - 1), c.causes));
  }
  EXPECT_FALSE(fs::exists(dir_.Path("missing.json")));
  EXPECT_EQ(sdktest::ReadAll(dir_.Path("broken.json")), R"({"data": )");
}

// A read-only state file: the check at load that the save can write it fails
// with the file system's error before anything is polled, the run ends with 1,
// and the file stays as it was with nothing left beside it.
// Wine keeps the read-only attribute as the file's missing write permission,
// so root, whom Unix permissions do not stop, could write it (and Wine lets
// MoveFileExW replace it for anyone): as root the program runs as an
// unprivileged user in a prefix of that user, whose open Wine refuses as
// Windows does.
TEST_F(WindowsE2E, AReadOnlyStateFileIsLeftAsItWas) {
  StartSim(R"({"tests": {"*": [{"state": "completed"}]}})");
  Spawn how = UnderWine();
  if (geteuid() == 0) {
    const std::string home = UnprivilegedHome(), prefix = home + "/prefix";
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    how.user = kNobody;
    how.env = WineEnv(prefix, {"HOME=" + home});
    ASSERT_TRUE(PreparePrefix(prefix, how.env, kNobody));
    ASSERT_EQ(chmod(dir_.Root().c_str(), 0755), 0);  // reachable for that user
  }
  // In a folder the user may write: only the file's own attribute stands in the way.
  const uid_t user = how.user.value_or(geteuid());
  const gid_t group = how.user ? static_cast<gid_t>(*how.user) : getegid();
  fs::create_directories(dir_.Path("ro"));
  ASSERT_EQ(chown(dir_.Path("ro").c_str(), user, group), 0);
  std::string text = kOneTest;
  ReplaceAll(text, "@ID@", "ro");
  const std::string path = dir_.Write("ro/state.json", Expected(text));
  ASSERT_EQ(chown(path.c_str(), user, group), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::string original = sdktest::ReadAll(path);
  Outcome r = RunWaiter({WinPath(path)}, 60s, how);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const Strings lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(OneOf(lines[0], {"open " + WinPath(path) + ": access is denied",
                               "open " + WinPath(path) + ": access denied"}))
      << lines[0];
  EXPECT_EQ(Polls("ro"), 0);
  EXPECT_EQ(sdktest::ReadAll(path), original);
  EXPECT_EQ(Names("ro"), Strings{"state.json"});
}

// Ctrl+C: SIGINT to the Wine process arrives as CTRL_C_EVENT. The run ends as
// after SIGINT on Linux: every watcher stops at once, what completed is saved,
// the exit code is 1.
TEST_F(WindowsE2E, CtrlCInterruptsTheWaitAndSavesWhatCompleted) {
  InterruptedRun run = StartInterruptedRun();
  Waiter w({WinPath(run.path)}, UnderWine());
  run.ExpectInterruptedAndSaved(w, SIGINT);
}

// Ctrl+C while a request waits for its answer: the request is abandoned.
TEST_F(WindowsE2E, CtrlCAbandonsARequestUnderWay) {
  HangingRun run = StartHangingRun();
  Waiter w({WinPath(run.path)}, UnderWine());
  run.ExpectRequestAbandoned(w, SIGINT);
}

// The adapter model's command is the program's name without the drive and
// the folders Windows started it with (Z:\...\name.exe). The waiter's own
// record breaks a model rule, so its model is the error; the example
// adapter's prints.
TEST_F(WindowsE2E, ModelOptionAndTheCommandName) {
  {
    SCOPED_TRACE("corvane-waiter.exe");
    const std::string state = R"({"data": {}})";
    const std::string path = WriteState(state);
    Outcome r = Run({"--model", WinPath(path)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "add resource 'corvane.serverUrl' to model error: should have state tag\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sdktest::ReadAll(path), state) << "the model option never writes the state file";
  }
  {
    SCOPED_TRACE("example-scanner.exe");
    Spawn how = UnderWine();
    how.binary = CORVANE_WINDOWS_EXAMPLE_SCANNER;
    Outcome r = RunWaiter({"--model"}, 60s, how);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The model generator's warning about the example's undescribed member comes first.
    EXPECT_TRUE(r.out.starts_with(
        R"(cant find description method for Summary, please define a method 'SummaryDesc() string' in ResultData
{
  "name": "Example Scanner",
  "type": "ConfiguredExecutable",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "example-scanner.exe"
    ],
)")) << r.out;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  }
}

// HTTPS through Schannel. SSL_CERT_FILE, as on Linux, names the only CA
// trusted; without it the Windows store is, which cannot be tested here:
// under Wine, Schannel's own check of the store accepts any certificate. The
// service is named localhost: with a CA file, libcurl 7.88's Schannel matches
// the certificate's DNS names only, not its IP addresses.
TEST_F(WindowsE2E, HttpsTrustsTheCaFileOfSslCertFile) {
  corvane_sim::SimOptions opts;
  opts.scenarios = R"({"tests": {"*": [{"state": "completed"}]}})";
  opts.token_file = kToken;
  opts.https = true;
  auto sim = corvane_sim::SimProcess::Start(opts);
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  sim_ = std::move(*sim);
  const std::string url = "https://localhost:" + std::to_string(sim_->Port());
  auto other = corvane_sim::MakeTlsCredentials();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  const std::string other_ca = dir_.Write("other-ca.pem", other->ca_pem);
  const std::string missing_ca = dir_.Path("missing-ca.pem");
  const std::string refused =
      R"(error while waiting for test with assessment type "SAST" and id "%s": error while fetching test state: Get ")" +
      url + R"(/api/test-manager/tests?id=%s": schannel: )";
  struct Case {
    const char* id;
    Strings env;
    int code;
    std::string last_line;  // "%s" stands for the id
  };
  const Case cases[] = {
      {"run-ca",
       {"SSL_CERT_FILE=" + WinPath(sim_->CaFile())},
       0,
       R"(test with assessment type "SAST" and id "%s" completed successfully)"},
      {"other-ca",
       {"SSL_CERT_FILE=" + WinPath(other_ca)},
       1,
       refused + "CertGetCertificateChain trust error CERT_TRUST_IS_PARTIAL_CHAIN"},
      {"missing-ca",
       {"SSL_CERT_FILE=" + WinPath(missing_ca)},
       1,
       refused + "failed to open CA file '" + WinPath(missing_ca) + "': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string text = kOneTest;
    ReplaceAll(text, "@ID@", c.id);
    ReplaceAll(text, "@URL@", url);
    const std::string path = WriteState(text);
    Outcome r = Run({WinPath(path)}, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    const Strings lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    std::string expected = c.last_line;
    ReplaceAll(expected, "%s", c.id);
    if (expected.ends_with(": ")) {
      // The cause of a missing file is Wine's or Windows' own text.
      EXPECT_TRUE(lines.back().starts_with(expected)) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), expected);
    }
    EXPECT_EQ(Polls(c.id), c.code == 0 ? 1 : 0) << "only a trusted connection is asked";
    EXPECT_EQ(sdktest::ReadAll(path).find("\"completed\": true") != std::string::npos, c.code == 0);
  }
}

// The .exe runs on a plain Windows machine with nothing beside it: every DLL
// it imports comes with Windows. (Wine brings some libraries of its own, such
// as zlib1.dll, so a run under Wine does not show this.)
TEST(WindowsProgram, ImportsOnlyTheLibrariesOfWindowsItself) {
  const Strings windows_own = {"advapi32.dll", "bcrypt.dll",   "crypt32.dll", "gdi32.dll",
                               "iphlpapi.dll", "kernel32.dll", "msvcrt.dll",  "normaliz.dll",
                               "ntdll.dll",    "ole32.dll",    "secur32.dll", "shell32.dll",
                               "user32.dll",   "userenv.dll",  "wldap32.dll", "ws2_32.dll"};
  for (const char* program : {CORVANE_WAITER_BINARY, CORVANE_WINDOWS_EXAMPLE_SCANNER}) {
    SCOPED_TRACE(program);
    const auto dlls = ImportedDlls(program);
    ASSERT_TRUE(std::holds_alternative<Strings>(dlls)) << std::get<std::string>(dlls);
    EXPECT_TRUE(std::find(std::get<Strings>(dlls).begin(), std::get<Strings>(dlls).end(),
                          "KERNEL32.dll") != std::get<Strings>(dlls).end())
        << "the import table was not read";
    for (std::string dll : std::get<Strings>(dlls)) {
      std::transform(dll.begin(), dll.end(), dll.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_TRUE(std::find(windows_own.begin(), windows_own.end(), dll) != windows_own.end())
          << dll << " is not part of Windows";
    }
  }
}

}  // namespace
