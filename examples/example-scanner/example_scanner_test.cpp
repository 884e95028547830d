// Runs the built example-scanner as a process and checks its exit code,
// standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int code = -1;
  std::string out;
  std::string err;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory per test, removed afterwards.
class ScannerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "example-scanner-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the scanner with `args`; standard output and error go to files, so
  // no pipe can fill up. A process that does not end within 30 s is killed.
  ProcessResult run(const std::vector<std::string>& args) {
    const std::string outPath = (dir_ / "stdout").string();
    const std::string errPath = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> argv = {EXAMPLE_SCANNER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    ProcessResult result;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, EXAMPLE_SCANNER_BIN, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << EXAMPLE_SCANNER_BIN << ": " << rc;
      return result;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "example-scanner did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readAll(outPath);
    result.err = readAll(errPath);
    return result;
  }

  fs::path dir_;
};

// "2024-11-21 09:05:07.0420 UTC [name] LEVEL: message": the time with four
// fraction digits and a zone, the logger's name, the level, the message.
bool isConsoleLine(const std::string& line, const std::string& name, const std::string& level,
                   const std::string& message) {
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  const std::size_t zoneEnd = line.find(' ', shape.size());
  if (zoneEnd == std::string::npos || zoneEnd == shape.size()) return false;
  return line.substr(zoneEnd) == " [" + name + "] " + level + ": " + message;
}

const std::string kSummaryWarning =
    "cant find description method for Summary, please define a method 'SummaryDesc() string' "
    "in ResultData";

const std::string kModel = R"({
  "name": "Example Scanner",
  "type": "ConfiguredExecutable",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "example-scanner"
    ],
    "in": [
      "scan.target",
      "scan.token"
    ],
    "out": [
      "scan.result.*",
      "scan.findings",
      "scan.jobs.*.status"
    ]
  },
  "types": {
    "Finding": {
      "id": {
        "description": "Identifier of the finding",
        "type": "string"
      },
      "severity": {
        "description": "Severity of the finding",
        "type": "string"
      }
    },
    "ResultData": {
      "passed": {
        "description": "Whether the scan passed",
        "type": "bool"
      },
      "summary": {
        "description": "",
        "type": "string",
        "isSensitive": true
      }
    }
  },
  "model": {
    "scan.findings": {
      "description": "Problems the scan found",
      "type": "[]Finding"
    },
    "scan.jobs.*.status": {
      "description": "Status of the job",
      "type": "string"
    },
    "scan.result": {
      "description": "Outcome of the scan",
      "type": "ResultData"
    },
    "scan.target": {
      "description": "Address of the system to scan",
      "type": "string"
    },
    "scan.token": {
      "description": "Access token for the target",
      "type": "string",
      "isSensitive": true
    }
  }
}
)";

const std::string kState =
    R"({"data":{"scan":{"target":"scan.example.test","token":"t0k"}},"junk":1})";

TEST_F(ScannerProcess, ModelPrintsWithOrWithoutStateFile) {
  writeFile(dir_ / "state.json", kState);
  const std::string state = (dir_ / "state.json").string();
  const std::string missing = (dir_ / "missing.json").string();
  const std::vector<std::vector<std::string>> commandLines = {
      {"--model"},
      {"-model"},
      {"--model=true"},
      {"--model", missing},
      {"--model", state},
      {"--stage", "scan", "--model", state},
      {"--model", "--name", "X", state},
  };
  for (const auto& args : commandLines) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const ProcessResult r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kSummaryWarning + "\n" + kModel);
    EXPECT_EQ(r.err, "");
  }
  // The state file is neither loaded as a whole nor written.
  EXPECT_EQ(readAll(dir_ / "state.json"), kState);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ScannerProcess, ModelWarningAsConsoleLineWhenTheHostAsksForNewLog) {
  writeFile(dir_ / "state.json", R"({"data":{"orvend":{"log":{"newlog":true}}}})");
  const std::string state = (dir_ / "state.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string loggerName;
  };
  for (const Case& c : {Case{{"--model", state}, "Example Scanner"},
                        Case{{"--model", "--name", "X", state}, "X"}}) {
    SCOPED_TRACE(c.loggerName);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string first = r.out.substr(0, nl);
    EXPECT_TRUE(isConsoleLine(first, c.loggerName, "WARNING", kSummaryWarning)) << first;
    // The model keeps the adapter's own name whatever --name says.
    EXPECT_EQ(r.out.substr(nl + 1), kModel);
  }
}

TEST_F(ScannerProcess, WithoutModelTheAdapterRuns) {
  writeFile(dir_ / "state.json", kState);
  const std::string state = (dir_ / "state.json").string();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--model=false", state}, {state}}) {
    SCOPED_TRACE(args.front());
    writeFile(dir_ / "state.json", kState);
    const ProcessResult r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Written back: the declared members kept, the undeclared one dropped.
    const std::string written = readAll(dir_ / "state.json");
    EXPECT_NE(written, kState);
    EXPECT_NE(written.find(R"("target": "scan.example.test")"), std::string::npos) << written;
    EXPECT_EQ(written.find("junk"), std::string::npos) << written;
  }
}

}  // namespace
