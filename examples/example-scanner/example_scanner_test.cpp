// Runs the built example-scanner as a process and checks its exit code,
// standard output and standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/testdata/process.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/text_match.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ScannerProcess : public ::testing::Test {
 protected:
  // Runs the scanner with `args`. A process that does not end within 30 s is killed.
  sdktest::ProcessResult run(const std::vector<std::string>& args) {
    // The binary goes first as the program name, so the scanner sees `args` as its own arguments.
    std::vector<std::string> argv = {EXAMPLE_SCANNER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    sdktest::ProcessResult result = sdktest::RunProcess(argv, {}, "", std::chrono::seconds(30));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a result. A timeout is recorded and the caller still gets what was
    // collected.
    EXPECT_FALSE(result.timedOut) << "example-scanner did not end";
    return result;
  }

  sdktest::TempDir dir_;
};

// Expected because Summary is the one field in state.h with no matching Describe entry. Adding one
// there changes this text and the empty "description" in kModel together. It has no line end, as
// one test expects a prefix before it.
const std::string kSummaryWarning =
    "cant find description method for Summary, please define a method 'SummaryDesc() string' "
    "in ResultData";

// The command is the program's own file name without its folders:
// "example-scanner", and "example-scanner.exe" on Windows.
const std::string kCommand = std::filesystem::path(EXAMPLE_SCANNER_BIN).filename().string();

const std::string kModel = R"({
  "name": "Example Scanner",
  "type": "ConfiguredExecutable",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      ")" + kCommand + R"("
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

// Written compactly and with an undeclared "junk" member beside "data", so that a rewrite of the
// file shows in its bytes.
const std::string kState =
    R"({"data":{"scan":{"target":"scan.example.test","token":"t0k"}},"junk":1})";

TEST_F(ScannerProcess, ModelPrintsWithOrWithoutStateFile) {
  dir_.Write("state.json", kState);
  const std::string state = dir_.Path("state.json");
  const std::string missing = dir_.Path("missing.json");
  // Every form must give the same output: `--stage` does not replace the stage placeholder, and
  // `--name` does not show while the warning is a plain line.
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
    const sdktest::ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kSummaryWarning + "\n" + kModel);
    EXPECT_EQ(r.err, "");
  }
  // The state file is neither loaded as a whole nor written.
  EXPECT_EQ(sdktest::ReadAll(dir_.Path("state.json")), kState);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ScannerProcess, ModelWarningAsConsoleLineWhenTheHostAsksForNewLog) {
  dir_.Write("state.json", R"({"data":{"orvend":{"log":{"newlog":true}}}})");
  const std::string state = dir_.Path("state.json");
  struct Case {
    std::vector<std::string> args;
    std::string loggerName;
  };
  for (const Case& c : {Case{{"--model", state}, "Example Scanner"},
                        Case{{"--model", "--name", "X", state}, "X"}}) {
    SCOPED_TRACE(c.loggerName);
    const sdktest::ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string first = r.out.substr(0, nl);
    EXPECT_TRUE(
        sdktest::Matches(first, "{time} [" + c.loggerName + "] WARNING: " + kSummaryWarning))
        << first;
    // The model keeps the adapter's own name whatever --name says.
    EXPECT_EQ(r.out.substr(nl + 1), kModel);
  }
}

TEST_F(ScannerProcess, WithoutModelTheAdapterRuns) {
  dir_.Write("state.json", kState);
  const std::string state = dir_.Path("state.json");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--model=false", state}, {state}}) {
    SCOPED_TRACE(args.front());
    // Each run rewrites the file, so it is restored first; otherwise the second case would start
    // without "junk" and its checks would prove nothing.
    dir_.Write("state.json", kState);
    const sdktest::ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Written back: the declared members kept, the undeclared one dropped.
    const std::string written = sdktest::ReadAll(dir_.Path("state.json"));
    EXPECT_NE(written, kState);
    // kState has no space after the colon, so a match shows both that the value survived and that
    // the file was serialised anew.
    EXPECT_NE(written.find(R"("target": "scan.example.test")"), std::string::npos) << written;
    EXPECT_EQ(written.find("junk"), std::string::npos) << written;
  }
}

}  // namespace
