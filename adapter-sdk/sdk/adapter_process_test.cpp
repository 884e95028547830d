// Runs the test adapter as a process: command line, log forms, load and save
// failures, exit codes and the written-back state file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/testdata/process.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/text_match.h"
#include "goutils/gofmt/gofmt.h"

namespace {

using sdktest::ProcessResult;
using sdktest::ReadAll;
using sdktest::RunProcess;
using sdktest::TempDir;

// The build has to define this macro as a string literal. The same text starts the process and
// appears in the expected usage and load messages, so those tests hold wherever the binary is
// built.
const std::string kAdapter = SDK_TEST_ADAPTER_PATH;

// Built from kAdapter, so it has to stay below it: within one file, such constants are initialised
// from top to bottom. The usage shows two dashes per option, while the parse errors tested below
// name the option with a single dash.
const std::string kUsage = "Usage of " + kAdapter +
                           ":\n"
                           "  --debug\n"
                           "    \tSet the logging level to DEBUG.\n"
                           "  --json-log\n"
                           "    \tSet the logs to json structure log.\n"
                           "  --model\n"
                           "    \tPrint the schemas and types to stdout.\n"
                           "  --name string\n"
                           "    \tSet adapter name. (default \"Test Adapter\")\n"
                           "  --new-log\n"
                           "    \tA temporary option, set the logs to json structure log.\n"
                           "  --stage string\n"
                           "    \tSet the stage of current adapter.\n";

// Common start of a load failure. The adapter follows it with the quoted path, a colon and the
// cause, so the trailing blank belongs to the text.
const std::string kLoadMessage =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

// Placeholder for a timestamp in patterns given to sdktest::Matches. It has no meaning in a plain
// EXPECT_EQ.
const std::string kTime = "{time}";

// Deliberately differs from its saved form in layout and in missing default members, so comparing
// the file with this text tells an untouched file from one that was loaded and saved.
const std::string kSmallState = R"({"data": {"corvane": {"serverUrl": "https://svc"}},
  "stages": ["scan"]})";
// What a save makes of kSmallState: two-space indentation, a final line feed, and the members
// "assessment" and "project" filled in although the input lacks them.
const std::string kSmallStateWritten =
    "{\n"
    "  \"data\": {\n"
    "    \"corvane\": {\n"
    "      \"assessment\": {},\n"
    "      \"serverUrl\": \"https://svc\"\n"
    "    },\n"
    "    \"project\": {\n"
    "      \"source\": {\n"
    "        \"uploadSuccessful\": false\n"
    "      }\n"
    "    }\n"
    "  },\n"
    "  \"stages\": [\n"
    "    \"scan\"\n"
    "  ]\n"
    "}\n";

// GoogleTest builds a new fixture for each test, so tests share no directory. Within one test, the
// runs do share it and see what earlier runs left behind.
class AdapterProcess : public ::testing::Test {
 protected:
  // Takes args by value because the program path is inserted at the front. The actions, one per
  // line, reach the adapter through an environment variable, which leaves the command line free
  // for what is being tested. A timeout is a non-fatal failure, so the caller still gets the
  // result and can print its output.
  ProcessResult Run(std::vector<std::string> args, const std::string& actions = "") {
    args.insert(args.begin(), kAdapter);
    auto r = RunProcess(args, {{"SDK_TEST_ACTIONS", actions}}, dir_.Root().string());
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  // Uses one fixed file name, so a further call in the same test puts the content back to a known
  // start and returns the same path.
  std::string State(const std::string& content = kSmallState) {
    return dir_.Write("state.json", content);
  }
  TempDir dir_;
};

TEST_F(AdapterProcess, HelpPrintsTheUsageAndExitsZero) {
  const std::string path = State();
  for (const std::string opt : {"-h", "-help", "--h", "--help"}) {
    // The valid --debug in front shows that help also works after other options were parsed. The
    // usage goes to standard error, and the state file is named but not rewritten.
    const auto r = Run({"--debug", opt, path});
    EXPECT_EQ(r.exitCode, 0) << opt;
    EXPECT_EQ(r.err, kUsage) << opt;
    EXPECT_EQ(r.out, "") << opt;
    EXPECT_EQ(ReadAll(path), kSmallState) << opt;
  }
}

TEST_F(AdapterProcess, BadCommandLinesPrintTheMessageAndUsageAndExitTwo) {
  const std::string path = State();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Either dash form given on the command line is reported with one dash, but a malformed word is
  // echoed as typed. "--model=" passes an explicit empty value, which is no boolean, whereas a
  // bare "--model" would switch the option on. "--stage" stands without a path, since a path after
  // it would be taken as its value.
  const std::vector<Case> cases = {
      {{"--nope", path}, "flag provided but not defined: -nope"},
      {{"-x", path}, "flag provided but not defined: -x"},
      {{"--debug=maybe", path}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"--model=", path}, "invalid boolean value \"\" for -model: parse error"},
      {{"--stage"}, "flag needs an argument: -stage"},
      {{"---debug", path}, "bad flag syntax: ---debug"},
      {{"--=x", path}, "bad flag syntax: --=x"},
      {{"-=", path}, "bad flag syntax: -="},
  };
  for (const auto& c : cases) {
    const auto r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
    EXPECT_EQ(r.out, "") << c.message;
  }
  // One check after the loop is enough: nothing in the loop rewrites the file, so a save in any of
  // the cases would still show here.
  EXPECT_EQ(ReadAll(path), kSmallState);
}

TEST_F(AdapterProcess, NoArgumentsTriesTheProgramItselfAndFails) {
  const auto r = Run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind(kLoadMessage + goutils::gofmt::Quote(kAdapter) + ": ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(r.err, "");
}

TEST_F(AdapterProcess, OptionsAfterTheStateFileAreNotApplied) {
  const std::string path = State();
  const auto r = Run({path, "--debug"});
  EXPECT_EQ(r.exitCode, 1);
  // "no such file or directory" on Linux; the system's own text elsewhere.
  EXPECT_EQ(r.out, kLoadMessage + "\"--debug\": open --debug: " +
                       goutils::platform::testing::OpenFailureCause("--debug") + "\n");
  EXPECT_EQ(ReadAll(path), kSmallState);
}

// --stage consumes the path as its value and leaves no positional argument. The run still succeeds
// because the file is looked up as the last word of the command line, not as what remains after
// parsing.
TEST_F(AdapterProcess, StageTakesTheFileNameWhichIsStillTheStateFile) {
  const std::string path = State();
  const auto r = Run({"--stage", path}, "info ran");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(ReadAll(path), kSmallStateWritten);
}

TEST_F(AdapterProcess, StageChangesNeitherOutputNorFile) {
  const std::string path = State();
  const auto with = Run({"--stage", "build", "--new-log=false", path}, "info hi");
  const std::string withFile = ReadAll(path);
  // Puts the original content back, since the first run has saved over it. Without this the second
  // run would start from different input and the comparison would prove less. The first result has
  // to be read before this point.
  State();
  const auto without = Run({path}, "info hi");
  EXPECT_EQ(with.exitCode, 0);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err);
  EXPECT_EQ(withFile, ReadAll(path));
  EXPECT_EQ(withFile, kSmallStateWritten);
}

TEST_F(AdapterProcess, LogForms) {
  const std::string actions = "info hello\ndebug detail\nerror bad";
  const std::string info = kTime + " [Test Adapter] INFO: hello\n";
  const std::string debug = kTime + " [Test Adapter] DEBUG: detail\n";
  const std::string error = kTime + " [Test Adapter] ERROR: bad\n";
  // Expects the keys in the order level, logger, msg, time, with no blanks between them.
  const auto jsonLine = [&](const std::string& level, const std::string& msg,
                            const std::string& name = "Test Adapter") {
    return R"({"level":")" + level + R"(","logger":")" + name + R"(","msg":")" + msg +
           R"(","time":")" + kTime + "\"}\n";
  };
  // Holds the same data as kSmallState plus the host's log options. The "orvend" part is not
  // written back, which is why each case can expect the same saved text.
  const auto hostLog = [](const std::string& log) {
    return R"({"data": {"corvane": {"serverUrl": "https://svc"}, "orvend": {"log": )" + log +
           R"(}}, "stages": ["scan"]})";
  };
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> options;
    std::string pattern;
  };
  // An option is on if the host or the command line switches it on; a false on one side does not
  // undo a true on the other. The plain form prints the debug message even without --debug, and
  // the level starts to matter with the new log. For a repeated option the last value counts: A,
  // then B, logs as B.
  const std::vector<Case> cases = {
      {"plain by default", kSmallState, {}, "hello\ndetail\nbad\n"},
      {"debug and json-log alone change nothing",
       kSmallState,
       {"--debug", "-json-log"},
       "hello\ndetail\nbad\n"},
      {"console lines", kSmallState, {"--new-log"}, info + error},
      {"console lines at debug", kSmallState, {"-new-log", "--debug"}, info + debug + error},
      {"json lines",
       kSmallState,
       {"--new-log", "--json-log"},
       jsonLine("info", "hello") + jsonLine("error", "bad")},
      {"host switches json lines on",
       hostLog(R"({"newlog": true, "jsonlog": true})"),
       {},
       jsonLine("info", "hello") + jsonLine("error", "bad")},
      {"host cannot switch the command line off",
       hostLog(R"({"newlog": false})"),
       {"--new-log"},
       info + error},
      {"command line false cannot switch the host off",
       hostLog(R"({"newlog": true})"),
       {"--new-log=false"},
       info + error},
      {"host debug", hostLog(R"({"newlog": true, "debug": true})"), {}, info + debug + error},
      {"name option names the logger; later wins",
       hostLog(R"({"newlog": true, "jsonlog": true})"),
       {"--name", "A", "--name=B"},
       jsonLine("info", "hello", "B") + jsonLine("error", "bad", "B")},
      {"-- ends the options", kSmallState, {"--new-log", "--"}, info + error},
  };
  for (const auto& c : cases) {
    auto args = c.options;
    // The path has to come last, after the options. It is also what args.back() returns for the
    // file check below.
    args.push_back(State(c.file));
    const auto r = Run(args, actions);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(sdktest::Matches(r.out, c.pattern)) << c.name << ":\n" << r.out;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(ReadAll(args.back()), kSmallStateWritten) << c.name;
  }
}

TEST_F(AdapterProcess, FailedLoadLogsTheMessageAndLeavesTheFile) {
  struct Case {
    std::string content;
    std::vector<std::string> options;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"{\"stages\": [1]}", {}, "An input json file {*}\n"},
      {"not json", {}, "An input json file {*}\n"},
      {"", {"--new-log"}, kTime + " [Test Adapter] ERROR: An input json file {*}\n"},
  };
  for (const auto& c : cases) {
    const std::string path = State(c.content);
    auto args = c.options;
    args.push_back(path);
    const auto r = Run(args, "info should not run");
    EXPECT_EQ(r.exitCode, 1) << c.content;
    EXPECT_TRUE(sdktest::Matches(r.out, c.pattern)) << r.out;
    EXPECT_NE(r.out.find("failed to read file " + goutils::gofmt::Quote(path) + ": "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadAll(path), c.content);
  }
}

TEST_F(AdapterProcess, RunCodeBecomesTheExitCode) {
  for (int code : {0, 1, 3, 42}) {
    // Needed in each round, because the previous run saved over the file.
    const std::string path = State();
    const auto r = Run({path}, "exit " + std::to_string(code));
    EXPECT_EQ(r.exitCode, code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadAll(path), kSmallStateWritten) << "saved whatever the code";
  }
}

// -256 is the less obvious case: its low byte is 0, so passed on unchanged it would look like
// success. Each of these codes has to end as 1, and the state is still saved.
TEST_F(AdapterProcess, RunCodesOutsideTheExitStatusRangeEndAsFailure) {
  for (const std::string code : {"256", "-256", "-1"}) {
    const std::string path = State();
    const auto r = Run({path}, "exit " + code);
    EXPECT_EQ(r.exitCode, 1) << code;
    EXPECT_EQ(ReadAll(path), kSmallStateWritten) << code;
  }
}

TEST_F(AdapterProcess, FailedSaveTurnsZeroIntoOneAndKeepsOtherCodes) {
  // A failed save changes the exit code only when the run itself succeeded: 0 becomes 1, while 3
  // stays 3, so the run's own failure code is not hidden.
  for (const auto& [runCode, exitCode] : std::vector<std::pair<int, int>>{{0, 1}, {3, 3}}) {
    const std::string path = State();
    const auto r = Run({path}, "break-save\nexit " + std::to_string(runCode));
    EXPECT_EQ(r.exitCode, exitCode);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find(path), std::string::npos) << r.out;
    // After the break-save action a directory stands at the state path, and that is what makes the
    // save fail.
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // Clears the directory away so that State() can create a plain file there in the next round.
    std::filesystem::remove_all(path);
  }
}

TEST_F(AdapterProcess, WorkedExampleRoundTripsByteForByte) {
  const std::string path = State(R"({
  "data": {
    "orvend": {"log": {"newlog": true}},
    "corvane": {
      "test": {
        "sast": {
          "tests": {
            "t1": {"id": "a1", "completed": false, "artifacts": {"uploadSuccessful": true}}
          },
          "pollTime": 5
        }
      }
    }
  },
  "schema": {"s1": {"description": "", "type": "string", "isSensitive": true}},
  "types": {"t": {"m": {"type": "string"}}},
  "adapters": [{ "name": "b", "after": [ ] }],
  "stages": ["scan", "report"],
  "note": "x"
}
)");
  // The stage is matched without regard to case, so SCAN removes "scan" and leaves "report". The
  // other action turns "completed" of t1 to true.
  const auto r = Run({path}, "complete sast t1\ndeque-stage SCAN");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // Known members come out in a fixed order, whatever the input order. "orvend" and the unknown
  // "note" are dropped. An empty description is left out under "schema" but written out under
  // "types", together with the default isSensitive. The adapter entry keeps its content and is
  // only laid out anew.
  EXPECT_EQ(ReadAll(path),
            R"({
  "data": {
    "corvane": {
      "assessment": {},
      "test": {
        "sast": {
          "tests": {
            "t1": {
              "id": "a1",
              "completed": true,
              "artifacts": {
                "uploadSuccessful": true
              }
            }
          },
          "pollTime": 5
        }
      }
    },
    "project": {
      "source": {
        "uploadSuccessful": false
      }
    }
  },
  "schema": {
    "s1": {
      "type": "string",
      "isSensitive": true
    }
  },
  "types": {
    "t": {
      "m": {
        "description": "",
        "type": "string",
        "isSensitive": false
      }
    }
  },
  "adapters": [
    {
      "name": "b",
      "after": []
    }
  ],
  "stages": [
    "report"
  ]
}
)");
}

TEST_F(AdapterProcess, QueuedEntriesReachTheFile) {
  const std::string path = State(R"({"adapters": [{"name": "b"}, {"NAME":"B"}], "stages": []})");
  // The entry to remove is compared as text, ignoring case but not spacing: {"NAME":"B"} goes,
  // while {"name": "b"}, with a blank after its colon, stays. Queued entries are added at the end,
  // and duplicates are kept, so "scan" appears twice.
  const auto r = Run({path},
                     "deque-adapter {\"name\":\"b\"}\nqueue-adapter {\"x\": [1, 2]}\n"
                     "queue-stage scan\nqueue-stage scan");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadAll(path),
            "{\n  \"data\": {\n    \"corvane\": {\n      \"assessment\": {}\n    },\n"
            "    \"project\": {\n      \"source\": {\n        \"uploadSuccessful\": false\n"
            "      }\n    }\n  },\n"
            "  \"adapters\": [\n    {\n      \"name\": \"b\"\n    },\n    {\n      \"x\": [\n"
            "        1,\n        2\n      ]\n    }\n  ],\n"
            "  \"stages\": [\n    \"scan\",\n    \"scan\"\n  ]\n}\n");
}

// Queueing does not stop the run on malformed text; the error appears when the document is built
// for saving. The run's 0 then becomes 1, and the file keeps its old content.
TEST_F(AdapterProcess, InvalidQueuedEntryFailsTheSaveAndKeepsTheFile) {
  const std::string path = State();
  const auto r = Run({path}, "queue-adapter {broken");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(ReadAll(path), kSmallState);
}

TEST_F(AdapterProcess, ModelOption) {
  const std::string failure =
      "add resource 'corvane.serverUrl' to model error: should have state tag";
  {  // no state file needed
    // The model is handled before the state file is loaded, so a missing file gives no load error.
    // The exit code 1 comes from the untagged serverUrl in the test record.
    const auto r = Run({"--model", dir_.Path("missing.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, failure + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing.json")));
  }
  {  // host options switch the console form on; the file is not written
    // Although the state is not loaded in this mode, the log options are still taken from the file
    // first, so the model error already appears in the console form.
    const std::string content = R"({"data": {"orvend": {"log": {"newlog": true}}}})";
    const std::string path = State(content);
    const auto r = Run({"-model", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(sdktest::Matches(r.out, kTime + " [Test Adapter] ERROR: " + failure + "\n"))
        << r.out;
    EXPECT_EQ(ReadAll(path), content);
  }
  {  // --model=false runs normally
    const std::string path = State();
    const auto r = Run({"--model=false", path}, "exit 0");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ReadAll(path), kSmallStateWritten);
  }
}

}  // namespace
