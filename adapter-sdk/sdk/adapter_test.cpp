#include "adapter-sdk/sdk/adapter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/memory_host.h"
#include "adapter-sdk/sdk/simple_writer.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/text_match.h"
#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "adapter-sdk/sdk/usage_writer.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/log/capture.h"
#include "goutils/log/exported.h"
#include "goutils/log/redirect_for_test.h"
#include "goutils/platform/platform.h"

namespace sdk {
namespace {

using goutils::errors::Error;
using goutils::errors::Status;
using sdktest::State;
using sdktest::TempDir;

// A byte stream that records every write; fails when `fail` is set.
struct Recorder {
  // One element per call, so tests can check how the bytes were split and not just the joined
  // text. A failing write is recorded too.
  std::vector<std::string> writes;
  bool fail = false;
  // The returned function keeps a pointer to this object, so the Recorder must outlive the writer
  // and must not be moved while it is in use.
  ByteWriter writer() {
    return [this](std::string_view d) -> Status {
      writes.emplace_back(d);
      if (fail) return Error("write failed");
      return std::nullopt;
    };
  }
};

// An Adapter on a process with the given arguments whose exits are recorded
// instead of ending the test process and whose standard output is `out`.
struct TestAdapter : ::testing::Test {
  void TearDown() override { goutils::platform::SetArgs({"test"}); }

  std::unique_ptr<Adapter<State>> Make(std::vector<std::string> args = {"/opt/bin/test-adapter"}) {
    processes.push_back(std::make_unique<Process>(
        std::move(args), ProcessHooks{[this](int code) { quits.push_back(code); }, out.writer()}));
    return std::make_unique<Adapter<State>>(*processes.back(), "Test Adapter",
                                            "ConfiguredExecutable");
  }
  std::vector<int> quits;
  Recorder out;
  std::vector<std::unique_ptr<Process>> processes;  // outlive the adapters made on them
};

TEST(AppendDashWriter, DoublesTheDashOfOptionLines) {
  struct Case {
    std::string in;
    std::vector<std::string> writes;
  };
  // The prefix of two blanks and a dash is replaced by one with two dashes, and the rest follows
  // as a second write, even when that rest is empty. Other text passes through in one write. The
  // prefix is not checked for an existing second dash, so "  --x" comes out with three.
  const std::vector<Case> cases = {
      {"  -x", {"  --", "x"}},
      {"  --x", {"  --", "-x"}},
      {"  -debug\n    \tSet the logging level to DEBUG.\n",
       {"  --", "debug\n    \tSet the logging level to DEBUG.\n"}},
      {"  -", {"  --", ""}},
      {"  ", {"  "}},
      {"-x", {"-x"}},
      {" -x", {" -x"}},
      {"Usage of adapter:\n", {"Usage of adapter:\n"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    // Expects the same result with a failing stream: the error is not reported, and the second
    // write is still attempted.
    for (bool fail : {false, true}) {
      Recorder rec;
      rec.fail = fail;
      appendDashWriter w(rec.writer());
      const auto [n, err] = w.Write(c.in);
      // The count is that of the input, not of the bytes sent on. "  -x" reports 4 although 5 go
      // out, because a caller would take any other number for a short or wrong write.
      EXPECT_EQ(n, c.in.size()) << c.in;
      EXPECT_FALSE(err.has_value()) << c.in;
      EXPECT_EQ(rec.writes, c.writes) << c.in;
    }
  }
}

TEST(SimpleWriter, WritesTheMessageAndOneLineFeedInOneWrite) {
  // A line feed is added only where the message does not already end in one, so "x" and "x\n" give
  // the same line. An empty message still gives an empty line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "x\n"}, {"x\n", "x\n"}, {"", "\n"}, {"a\nb", "a\nb\n"}, {"\n", "\n"}};
  for (const auto& [message, line] : cases) {
    Recorder rec;
    simpleWriter w(rec.writer());
    goutils::log::Entry e;
    e.message = message;
    EXPECT_FALSE(w.Fire(e).has_value());
    EXPECT_EQ(rec.writes, std::vector<std::string>{line}) << message;
  }
  // Unlike appendDashWriter, this writer hands the stream's error back to its caller.
  Recorder failing;
  failing.fail = true;
  simpleWriter w(failing.writer());
  goutils::log::Entry e;
  e.message = "x";
  const auto err = w.Fire(e);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "write failed");
  // The writer asks for all levels from 0 to 6, so it does no filtering of its own. That is why
  // the plain log form prints debug messages as well.
  EXPECT_EQ(w.Levels(), (std::vector<goutils::log::Level>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(ErrArgumentNotFound, IsOneSharedValue) {
  EXPECT_EQ(ErrArgumentNotFound().Text(), "the requested argument/value was not found");
  // Is() goes by identity, not by text: the shared value matches itself, while a new error with
  // the same words does not. Callers must therefore compare with this function's result.
  EXPECT_TRUE(ErrArgumentNotFound().Is(ErrArgumentNotFound()));
  EXPECT_FALSE(Error("the requested argument/value was not found").Is(ErrArgumentNotFound()));
}

TEST_F(TestAdapter, NewValues) {
  auto a = Make();
  EXPECT_EQ(a->defaultName, "Test Adapter");
  EXPECT_EQ(a->name, "Test Adapter");
  EXPECT_EQ(a->parsedModel.Name, "Test Adapter");
  EXPECT_EQ(a->parsedModel.Type, "ConfiguredExecutable");
  // The directory from SetUp is removed: /opt/bin/test-adapter becomes test-adapter.
  EXPECT_EQ(a->parsedModel.Config.Command, std::vector<std::string>{"test-adapter"});
  // The record exists before anything is loaded, so code that runs earlier can use it without a
  // null check.
  ASSERT_TRUE(a->state.Data);
  EXPECT_TRUE(a->state.Data->Corvane.Test.empty());
  EXPECT_FALSE(a->model || a->debug || a->newLog || a->jsonLog);
  EXPECT_TRUE(a->stage.empty());
}

TEST_F(TestAdapter, RunExitCodes) {
  struct Case {
    const char* name;
    int runCode;
    bool throws;
    bool saveFails;
    int exitCode;
    std::vector<std::string> errors;
  };
  // The code of the run is settled first and the save second. A throw, a negative code or one
  // above 255 counts as 1, and a failed save turns a remaining 0 into 1 but leaves 3 as it is.
  const std::vector<Case> cases = {
      {"success, saved", 0, false, false, 0, {}},
      {"success, save failed", 0, false, true, 1, {"disk full"}},
      {"failure code kept when save failed", 3, false, true, 3, {"disk full"}},
      {"failure code, saved", 1, false, false, 1, {}},
      {"run threw, still saved", 0, true, false, 1, {"the run function failed: boom"}},
      // An exit status holds one byte: 256 would read as success, -1 as 255.
      {"code above 255 is a failure", 256, false, false, 1, {}},
      {"code above 255, save failed", 512, false, true, 1, {"disk full"}},
      {"negative code is a failure", -1, false, false, 1, {}},
      {"largest code kept", 255, false, false, 255, {}},
  };
  for (const auto& c : cases) {
    // The list belongs to the fixture, so the previous case's code would otherwise still be in it.
    quits.clear();
    goutils::log::ScopedCapture capture;
    auto a = Make();
    int saves = 0;
    std::vector<std::string> savedStages;
    a->saveFn = [&](const stateFile<State>& s) -> Status {
      ++saves;
      // Copied inside the hook to catch the state at the moment of saving. It shows that the run
      // function's changes are already in place then, including those made before it threw.
      savedStages = s.Stages;
      if (c.saveFails) return Error("disk full");
      return std::nullopt;
    };
    a->Run([&](SDKState<State>& s, State& d) -> int {
      // The run function works on the adapter's own record, not on a copy, which is how its
      // changes get into the saved file.
      EXPECT_EQ(&d, a->state.Data.get());
      s.QueueUpStages("ran");
      if (c.throws) throw std::runtime_error("boom");
      return c.runCode;
    });
    EXPECT_EQ(saves, 1) << c.name;
    EXPECT_EQ(savedStages, std::vector<std::string>{"ran"}) << c.name;
    EXPECT_EQ(quits, std::vector<int>{c.exitCode}) << c.name;
    EXPECT_EQ(capture.Messages(goutils::log::kError), c.errors) << c.name;
  }
}

// Run starts the run phase: a stop before it ends the process with 1, one
// inside the run function calls the adapter's stops and the run goes on to
// its save and its own code.
TEST_F(TestAdapter, RunStartsTheRunPhaseOfTheProcess) {
  goutils::log::ScopedCapture capture;
  auto a = Make();
  Process& process = *processes.back();
  int stops = 0;
  process.OnStop([&] { ++stops; });
  a->saveFn = [](const stateFile<State>&) -> Status { return std::nullopt; };
  process.HandleStop("stopped before the run");
  EXPECT_EQ(quits, std::vector<int>{1});
  EXPECT_EQ(stops, 0);
  quits.clear();
  a->Run([&](SDKState<State>&, State&) {
    process.HandleStop("stopped before the run");
    return 4;
  });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(quits, std::vector<int>{4});
  EXPECT_EQ(capture.Messages(goutils::log::kError),
            std::vector<std::string>{"stopped before the run"});
}

TEST_F(TestAdapter, LoadFailureIsLoggedAndExitsOne) {
  goutils::log::ScopedCapture capture;
  auto a = Make();
  // With loading replaced, the error's text is logged as it is. The long sentence about the input
  // file therefore does not come from load() itself.
  a->loadFn = [](stateFile<State>&) -> Status { return Error("cannot read it"); };
  a->load();
  EXPECT_EQ(quits, std::vector<int>{1});
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"cannot read it"});
}

TEST_F(TestAdapter, NullDataGivesTheRunFunctionAnEmptyRecord) {
  TempDir dir;
  const std::string path = dir.Write("state.json", R"({"data": null, "stages": ["a"]})");
  auto a = Make({"adapter", path});
  a->load();
  EXPECT_TRUE(quits.empty());
  ASSERT_TRUE(a->state.Data);
  EXPECT_EQ(a->state.Stages, std::vector<std::string>{"a"});
  bool ran = false;
  a->Run([&](SDKState<State>&, State& d) {
    ran = true;
    EXPECT_TRUE(d.Corvane.Test.empty());
    return 0;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(quits, std::vector<int>{0});
  EXPECT_EQ(sdktest::ReadAll(path),
            "{\n  \"data\": {\n    \"corvane\": {\n      \"assessment\": {}\n    },\n"
            "    \"project\": {\n      \"source\": {\n        \"uploadSuccessful\": false\n"
            "      }\n    }\n  },\n  \"stages\": [\n    \"a\"\n  ]\n}\n");
}

TEST_F(TestAdapter, LoadOrvendOptionsOnlySwitchesOn) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    logOption cmd;     // as parsed from the command line
    logOption host;    // expected in orvend
    logOption result;  // expected debug, jsonLog, newLog
  };
  const logOption off{}, all{true, true, true};
  const std::vector<Case> cases = {
      {"all from the host",
       R"({"data": {"orvend": {"log": {"debug": true, "newlog": true, "jsonlog": true}}}})", off,
       all, all},
      {"host false keeps the command line on",
       R"({"data": {"orvend": {"log": {"debug": false, "newlog": false, "jsonlog": false}}}})", all,
       off, all},
      {"keys in another case",
       R"({"Data": {"ORVEND": {"Log": {"NewLog": true}}}})",
       off,
       {false, false, true},
       {false, false, true}},
      {"other members ignored",
       R"({"data": {"corvane": {"test": {}}, "orvend": {"log": {"jsonlog": true}}}, "x": [1]})",
       {true, false, false},
       {false, true, false},
       {true, true, false}},
      {"not JSON: silently skipped", "{", {false, false, true}, off, {false, false, true}},
      {"wrong type along the path: nothing taken",
       R"({"data": {"orvend": {"log": {"newlog": true, "debug": "yes"}}}})", off, off, off},
      {"log a list", R"({"data": {"orvend": {"log": []}}})", off, off, off},
      {"no file", "", {true, false, false}, off, {true, false, false}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path =
        c.file.empty() ? dir.Path("missing.json") : dir.Write("s.json", c.file);
    goutils::log::ScopedCapture capture;
    auto a = Make({"adapter", path});
    a->debug = c.cmd.Debug;
    a->jsonLog = c.cmd.JSONLog;
    a->newLog = c.cmd.NewLog;
    a->loadOrvendOptions();
    EXPECT_EQ(a->orvend.Orvend.Log.Debug, c.host.Debug) << c.name;
    EXPECT_EQ(a->orvend.Orvend.Log.JSONLog, c.host.JSONLog) << c.name;
    EXPECT_EQ(a->orvend.Orvend.Log.NewLog, c.host.NewLog) << c.name;
    EXPECT_EQ(a->debug, c.result.Debug) << c.name;
    EXPECT_EQ(a->jsonLog, c.result.JSONLog) << c.name;
    EXPECT_EQ(a->newLog, c.result.NewLog) << c.name;
    EXPECT_TRUE(capture.Lines().empty()) << c.name;
    EXPECT_TRUE(quits.empty()) << c.name;
  }
}

// The file is read once: the root record comes from the text the log options
// were read from, and that text is let go once the root record is loaded.
TEST_F(TestAdapter, TheRootRecordIsLoadedFromTheTextTheLogOptionsCameFrom) {
  TempDir dir;
  const std::string path =
      dir.Write("s.json", R"({"data": {"orvend": {"log": {"debug": true}}}, "stages": ["first"]})");
  auto a = Make({"adapter", path});
  a->loadOrvendOptions();
  EXPECT_TRUE(a->debug);
  dir.Write("s.json", R"({"stages": ["second"]})");
  a->load();
  EXPECT_EQ(a->state.Stages, std::vector<std::string>{"first"});
  a->load();  // nothing kept: a later load reads the file again
  EXPECT_EQ(a->state.Stages, std::vector<std::string>{"second"});
  EXPECT_TRUE(quits.empty());

  // A text that did not parse fails the load with the load message, once read.
  dir.Write("s.json", R"({"stages": ["a"],)");
  goutils::log::ScopedCapture capture;
  auto b = Make({"adapter", path});
  b->loadOrvendOptions();
  dir.Write("s.json", R"({"stages": ["fine"]})");
  b->load();
  EXPECT_EQ(quits, std::vector<int>{1});
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{
                "An input json file was expected as the last argument of the adapter command, but "
                "failed to read file " +
                goutils::gofmt::Quote(path) + ": unexpected end of JSON input"});
}

TEST_F(TestAdapter, HandleModel) {
  {  // not asked for: nothing happens
    auto a = Make();
    bool parsed = false;
    a->parseFn = [&](AdapterModel&, const State&) -> Status {
      parsed = true;
      return std::nullopt;
    };
    a->handleModel();
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(quits.empty());
  }
  {  // printed in one write with a line feed; the model keeps the adapter name
    goutils::log::ScopedCapture capture;
    auto a = Make();
    out.writes.clear();
    a->model = true;
    a->name = "Other Name";
    a->parseFn = [](AdapterModel& m, const State&) -> Status {
      m.Model["corvane.test"] = CustomField{"a <test>", "string", true};
      return std::nullopt;
    };
    a->handleModel();
    EXPECT_EQ(quits, std::vector<int>{0});
    EXPECT_TRUE(capture.Lines().empty());
    ASSERT_EQ(out.writes.size(), 1u);
    auto expected = goutils::json::MarshalIndent(a->parsedModel);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(out.writes[0], *expected + "\n");
    EXPECT_NE(out.writes[0].find("\"name\": \"Test Adapter\""), std::string::npos);
    EXPECT_NE(out.writes[0].find("a \\u003ctest\\u003e"), std::string::npos);
  }
  {  // a generator error is logged as its text alone, nothing printed
    quits.clear();
    goutils::log::ScopedCapture capture;
    auto a = Make();
    out.writes.clear();
    a->model = true;
    a->parseFn = [](AdapterModel&, const State&) -> Status { return Error("bad tag"); };
    a->handleModel();
    EXPECT_EQ(quits, std::vector<int>{1});
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(capture.Messages(goutils::log::kError), std::vector<std::string>{"bad tag"});
  }
  {  // the default generator on this record stops at the untagged serverUrl
    quits.clear();
    goutils::log::ScopedCapture capture;
    auto a = Make();
    out.writes.clear();
    a->model = true;
    a->handleModel();
    EXPECT_EQ(quits, std::vector<int>{1});
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{
                  "add resource 'corvane.serverUrl' to model error: should have state tag"});
  }
}

// The three log forms, as written to standard output.
TEST_F(TestAdapter, InitLoggerForms) {
  struct Case {
    const char* name;
    bool newLog, debug, jsonLog;
    std::string pattern;  // whole output
  };
  const std::string time = "{time}";
  // debug and jsonLog count only together with newLog. Without it, all three messages come out
  // bare, whatever the other two say. With newLog, the detail line needs debug.
  const std::vector<Case> cases = {
      {"plain", false, false, false, "hello\ndetail\nbad\n"},
      {"plain ignores debug and json", false, true, true, "hello\ndetail\nbad\n"},
      {"console at info", true, false, false,
       time + " [Name X] INFO: hello\n" + time + " [Name X] ERROR: bad\n"},
      {"console at debug", true, true, false,
       time + " [Name X] INFO: hello\n" + time + " [Name X] DEBUG: detail\n" + time +
           " [Name X] ERROR: bad\n"},
      {"json lines", true, false, true,
       R"({"level":"info","logger":"Name X","msg":"hello","time":")" + time + "\"}\n" +
           R"({"level":"error","logger":"Name X","msg":"bad","time":")" + time + "\"}\n"},
  };
  // Holds a shared pointer to the logger in place, so that it stays alive while each case installs
  // its own.
  const auto previous = goutils::log::GlobalLoggerPtr();
  for (const auto& c : cases) {
    // Has to be in place before initLogger, so that the logger's output goes to the redirect from
    // its first line.
    goutils::log::testing_util::StdoutRedirect redirect;
    auto a = Make();
    a->name = "Name X";
    a->newLog = c.newLog;
    a->debug = c.debug;
    a->jsonLog = c.jsonLog;
    // Builds the logger from the name and the three flags, so they have to be set before this
    // call.
    a->initLogger();
    goutils::log::GlobalLogger().Info("hello");
    goutils::log::GlobalLogger().Debug("detail");
    goutils::log::GlobalLogger().Error("bad");
    const std::string written = redirect.Finish();
    // Restored before the check and before the adapter of this round goes away, so a failure
    // message or a later test does not use this round's logger.
    goutils::log::SetGlobalLogger(previous);
    EXPECT_TRUE(sdktest::Matches(written, c.pattern)) << c.name << ":\n" << written;
  }
}

TEST(MemoryHost, RunsARunFunctionOnARecord) {
  State s;
  s.Corvane.ServerURL = "https://svc";
  MemoryHost<State> host(s, "Mem");
  host.State().Stages = {"scan", "report"};
  // There is no exit code until Run has been called, which sets "not run" apart from a run that
  // returned 0.
  EXPECT_FALSE(host.ExitCode().has_value());
  host.Run([](SDKState<State>& st, State& d) {
    d.Corvane.AccessToken = d.Corvane.ServerURL + "/t";
    st.DeQueStages("SCAN");
    st.QueueUpAdapters(R"({"name":"next"})");
    // %q puts the value in double quotes, which is why the expected log line holds escaped quotes.
    goutils::log::GlobalLogger().Infof("working on %q", d.Corvane.ServerURL);
    goutils::log::GlobalLogger().Error("one problem");
    return 4;
  });
  EXPECT_EQ(host.ExitCode(), 4);
  EXPECT_EQ(host.Data().Corvane.AccessToken, "https://svc/t");
  EXPECT_EQ(host.State().Stages, std::vector<std::string>{"report"});
  ASSERT_EQ(host.State().Adapters.size(), 1u);
  EXPECT_EQ(host.LogLines(),
            (std::vector<std::string>{"working on \"https://svc\"", "one problem"}));
  const auto entries = host.LogEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].level, goutils::log::kError);
  // Builds the document that a save would write, with its final line feed, but returns it as text
  // instead of touching a file.
  const auto doc = host.Document();
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find("\"accessToken\": \"https://svc/t\""), std::string::npos);
  EXPECT_EQ(doc->back(), '\n');

  // Malformed entries are accepted here and make the document fail later, as they do when a real
  // adapter saves.
  host.State().QueueUpAdapters("{broken");
  EXPECT_FALSE(host.Document().has_value());
}

TEST(MemoryHost, ExceptionGivesCodeOne) {
  MemoryHost<State> host;
  // The host catches the exception and gives the same code and message as the adapter does, so run
  // functions can be tested for this without a process.
  host.Run([](SDKState<State>&, State&) -> int { throw std::runtime_error("bad"); });
  EXPECT_EQ(host.ExitCode(), 1);
  EXPECT_EQ(host.LogLines(), std::vector<std::string>{"the run function failed: bad"});
}

}  // namespace
}  // namespace sdk
