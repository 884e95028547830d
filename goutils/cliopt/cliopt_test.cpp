/*
 * Pins down what a caller of the option parser can observe: the bound variables, the result, the
 * leftover arguments, and the output down to how it is split into writes. Most tests build their
 * own FlagSet, often with the shared Options bound to it and a CaptureWriter in place of standard
 * error. The death test leaves output and exit at their defaults to exercise the real ones. The
 * last test works on the process-wide set and so has to put back the state it changes.
 */
#include "goutils/cliopt/cliopt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "goutils/platform/platform.h"

namespace goutils::cliopt {
namespace {

// Keeps every write as one entry, so tests see how the output was split.
class CaptureWriter final : public Writer {
 public:
  std::pair<std::size_t, errors::Status> Write(std::string_view p) override {
    // Copies the bytes, since p may view a string that is gone once the call returns, as with the
    // temporary built in PrintUsage.
    writes.emplace_back(p);
    return {p.size(), std::nullopt};
  }
  std::string All() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

// The adapter's option set.
struct Options {
  bool debug = false, new_log = false, json_log = false;
  std::string stage, name;

  // The FlagSet keeps the addresses of these members, so this object must stay in place and alive
  // while f parses. The order here differs from the order by name in which the usage lists the
  // options.
  void Define(FlagSet& f) {
    f.BoolVar(&debug, "debug", false, "Set the logging level to DEBUG.");
    f.BoolVar(&new_log, "new-log", false,
              "A temporary option, set the logs to json structure log.");
    f.BoolVar(&json_log, "json-log", false, "Set the logs to json structure log.");
    f.StringVar(&stage, "stage", "", "Set the stage of current adapter.");
    // The one non-empty default: it is the only one the usage shows, and it lets a case tell an
    // untouched name from one emptied by "-name=".
    f.StringVar(&name, "name", "Corvane Waiter", "Set adapter name.");
  }
};

using Kind = ParseResult::Kind;

TEST(Parse, CommandLineRules) {
  // The rows below fill these fields by position, so a new field or a changed order affects every
  // row. Each row states all the checked targets, so an option that sets the wrong variable is
  // noticed too.
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string message;
    bool debug, json_log;
    std::string stage, name;
    // Compared only for kOk. Other rows may leave it empty although arguments remain: "---debug",
    // for one, is refused before it is removed.
    std::vector<std::string> rest;
  };
  const std::string kDefault = "Corvane Waiter";
  // Rows that expect false from "--debug=0" and the like pass "--debug" first. The switch is then
  // already on, and only the second argument can have turned it off.
  const std::vector<Case> cases = {
      {{}, Kind::kOk, "", false, false, "", kDefault, {}},
      {{"state.json"}, Kind::kOk, "", false, false, "", kDefault, {"state.json"}},
      // One or two dashes.
      {{"-debug", "--json-log", "s.json"}, Kind::kOk, "", true, true, "", kDefault, {"s.json"}},
      // Text options: "=value" or the next argument, whatever it looks like.
      {{"--stage=build", "s.json"}, Kind::kOk, "", false, false, "build", kDefault, {"s.json"}},
      {{"--stage", "build", "s.json"}, Kind::kOk, "", false, false, "build", kDefault, {"s.json"}},
      {{"--stage", "--debug", "s.json"},
       Kind::kOk,
       "",
       false,
       false,
       "--debug",
       kDefault,
       {"s.json"}},
      {{"--stage", "state.json"}, Kind::kOk, "", false, false, "state.json", kDefault, {}},
      {{"-name=", "x"}, Kind::kOk, "", false, false, "", "", {"x"}},
      {{"-stage=a=b"}, Kind::kOk, "", false, false, "a=b", kDefault, {}},
      // Boolean forms.
      {{"--debug=1"}, Kind::kOk, "", true, false, "", kDefault, {}},
      {{"--debug=t"}, Kind::kOk, "", true, false, "", kDefault, {}},
      {{"--debug=T"}, Kind::kOk, "", true, false, "", kDefault, {}},
      {{"--debug=TRUE"}, Kind::kOk, "", true, false, "", kDefault, {}},
      {{"--debug=True"}, Kind::kOk, "", true, false, "", kDefault, {}},
      {{"--debug", "--debug=0"}, Kind::kOk, "", false, false, "", kDefault, {}},
      {{"--debug", "--debug=f"}, Kind::kOk, "", false, false, "", kDefault, {}},
      {{"--debug", "--debug=FALSE"}, Kind::kOk, "", false, false, "", kDefault, {}},
      {{"--debug", "--debug=False"}, Kind::kOk, "", false, false, "", kDefault, {}},
      // A switch takes no separate argument: "false" is where parsing stops.
      {{"--debug", "false"}, Kind::kOk, "", true, false, "", kDefault, {"false"}},
      // Later wins.
      {{"--stage=a", "-stage", "b"}, Kind::kOk, "", false, false, "b", kDefault, {}},
      {{"--debug=false", "--debug"}, Kind::kOk, "", true, false, "", kDefault, {}},
      // Parsing stops at the first non-dash argument or a lone dash.
      {{"s.json", "--debug"}, Kind::kOk, "", false, false, "", kDefault, {"s.json", "--debug"}},
      {{"-", "--debug"}, Kind::kOk, "", false, false, "", kDefault, {"-", "--debug"}},
      {{"", "--debug"}, Kind::kOk, "", false, false, "", kDefault, {"", "--debug"}},
      // "--" ends the options and is consumed.
      {{"--debug", "--", "--json-log", "x"},
       Kind::kOk,
       "",
       true,
       false,
       "",
       kDefault,
       {"--json-log", "x"}},
      {{"--", "--"}, Kind::kOk, "", false, false, "", kDefault, {"--"}},
      // Help.
      {{"-h"}, Kind::kHelp, "", false, false, "", kDefault, {}},
      {{"-help"}, Kind::kHelp, "", false, false, "", kDefault, {}},
      {{"--h"}, Kind::kHelp, "", false, false, "", kDefault, {}},
      {{"--help", "--debug"}, Kind::kHelp, "", false, false, "", kDefault, {"--debug"}},
      {{"--debug", "--help"}, Kind::kHelp, "", true, false, "", kDefault, {}},
      // Errors.
      {{"--verbose"},
       Kind::kError,
       "flag provided but not defined: -verbose",
       false,
       false,
       "",
       kDefault,
       {}},
      {{"-x=1"}, Kind::kError, "flag provided but not defined: -x", false, false, "", kDefault, {}},
      {{"--Debug"},
       Kind::kError,
       "flag provided but not defined: -Debug",
       false,
       false,
       "",
       kDefault,
       {}},
      {{"--debug=yes"},
       Kind::kError,
       "invalid boolean value \"yes\" for -debug: parse error",
       false,
       false,
       "",
       kDefault,
       {}},
      {{"--debug="},
       Kind::kError,
       "invalid boolean value \"\" for -debug: parse error",
       false,
       false,
       "",
       kDefault,
       {}},
      {{"-debug=a\"b\n"},
       Kind::kError,
       "invalid boolean value \"a\\\"b\\n\" for -debug: parse error",
       false,
       false,
       "",
       kDefault,
       {}},
      {{"--stage"}, Kind::kError, "flag needs an argument: -stage", false, false, "", kDefault, {}},
      {{"---debug"}, Kind::kError, "bad flag syntax: ---debug", false, false, "", kDefault, {}},
      {{"---"}, Kind::kError, "bad flag syntax: ---", false, false, "", kDefault, {}},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x", false, false, "", kDefault, {}},
      {{"--=x"}, Kind::kError, "bad flag syntax: --=x", false, false, "", kDefault, {}},
      {{"--="}, Kind::kError, "bad flag syntax: --=", false, false, "", kDefault, {}},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets mark where each argument begins and ends, so an empty one stays visible: {"",
    // "--debug"} is traced as "[][--debug]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // A new set and new targets for every row, so that no value or definition carries over from
    // the row before.
    FlagSet f("prog");
    CaptureWriter out;
    // Installed although no output is expected: anything Parse wrote would be caught here and fail
    // the last check of the loop.
    f.SetOutput(&out);
    Options o;
    o.Define(f);
    const ParseResult r = f.Parse(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.json_log, c.json_log);
    EXPECT_EQ(o.stage, c.stage);
    EXPECT_EQ(o.name, c.name);
    if (c.kind == Kind::kOk) {
      EXPECT_EQ(f.Args(), c.rest);
    }
    EXPECT_TRUE(out.writes.empty()) << "Parse writes nothing";
  }
}

// Both names are found in the map, so the built-in help request is not reached. "--help" sets its
// switch, "-h" is a text option and takes "example.org", and "rest" stops the parsing.
TEST(Parse, HelpNamesAreOrdinaryOptionsWhenDefined) {
  FlagSet f("prog");
  bool help = false;
  std::string h;
  f.BoolVar(&help, "help", false, "Show help.");
  f.StringVar(&h, "h", "", "Host.");
  const ParseResult r = f.Parse({"--help", "-h", "example.org", "rest"});
  EXPECT_EQ(r.kind, Kind::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(h, "example.org");
  EXPECT_EQ(f.Args(), std::vector<std::string>{"rest"});
}

TEST(Parse, FailedSwitchKeepsItsValue) {
  FlagSet f("prog");
  bool debug = true;
  f.BoolVar(&debug, "debug", true, "d");
  // "maybe" is none of the accepted forms, so ParseOne returns before it assigns the target, which
  // still holds the default stored by BoolVar.
  EXPECT_EQ(f.Parse({"--debug=maybe"}).kind, Kind::kError);
  EXPECT_TRUE(debug);
}

TEST(Usage, ExactBytesOneWritePerOption) {
  FlagSet f("/usr/bin/corvane-waiter");
  CaptureWriter out;
  f.SetOutput(&out);
  Options o;
  o.Define(f);
  f.PrintUsage();
  // The usage line is a write of its own, followed by the options in byte order of their names:
  // "json-log" comes before "new-log" although it was defined after it, and "name" sorts before
  // "new-log" because "a" is less than "e".
  const std::vector<std::string> want = {
      "Usage of /usr/bin/corvane-waiter:\n",
      "  -debug\n    \tSet the logging level to DEBUG.\n",
      "  -json-log\n    \tSet the logs to json structure log.\n",
      "  -name string\n    \tSet adapter name. (default \"Corvane Waiter\")\n",
      "  -new-log\n    \tA temporary option, set the logs to json structure log.\n",
      "  -stage string\n    \tSet the stage of current adapter.\n",
  };
  EXPECT_EQ(out.writes, want);
}

// The empty program name gives the plain "Usage:" line. Each option covers one layout rule, and
// the expected list is again sorted by name, not by definition.
TEST(Usage, LayoutDetails) {
  FlagSet f("");
  CaptureWriter out;
  f.SetOutput(&out);
  bool v = false, on = false;
  std::string file, quoted;
  f.BoolVar(&v, "v", false, "verbose");                           // one-letter switch: same line
  f.BoolVar(&on, "on", true, "enabled");                          // true default is shown
  f.StringVar(&file, "in", "", "read `file` first\nthen stdin");  // value name, two lines
  f.StringVar(&quoted, "q", "a\"b\t", "odd default");             // %q default
  f.PrintUsage();
  // "  -v" is 4 bytes and keeps its usage beside it; "  -on" is 5 and does not. The line feed
  // inside the usage of "in" is followed by the same indent as the first line, and the quote and
  // tab in the default of "q" come out escaped.
  const std::vector<std::string> want = {
      "Usage:\n",
      "  -in file\n    \tread file first\n    \tthen stdin\n",
      "  -on\n    \tenabled (default true)\n",
      "  -q string\n    \todd default (default \"a\\\"b\\t\")\n",
      "  -v\tverbose\n",
  };
  EXPECT_EQ(out.writes, want);
}

TEST(ParseOrExit, WritesMessageAndUsageThenExits) {
  struct Case {
    std::vector<std::string> args;
    // Empty means that the exit function must not be called at all.
    std::optional<int> exit_code;
    // Also the label of the trace; for the successful case nothing is written, so there it serves
    // only as that.
    std::string first_write;
  };
  const Case cases[] = {
      {{"--debug", "s.json"}, std::nullopt, ""},
      {{"--help"}, 0, "Usage of prog:\n"},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"--stage"}, 2, "flag needs an argument: -stage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_write);
    FlagSet f("prog");
    CaptureWriter out;
    f.SetOutput(&out);
    std::optional<int> code;
    // Unlike the real exit this returns, so ParseOrExit hands back its result and the test can go
    // on to inspect the output.
    f.SetExitFunction([&](int x) { code = x; });
    Options o;
    o.Define(f);
    f.ParseOrExit(c.args);
    EXPECT_EQ(code, c.exit_code);
    if (!c.exit_code) {
      EXPECT_TRUE(out.writes.empty());
      continue;
    }
    // ASSERT, not EXPECT: front() and back() on an empty vector are undefined, so the test must
    // stop here.
    ASSERT_FALSE(out.writes.empty());
    EXPECT_EQ(out.writes.front(), c.first_write);
    // Message (if any), usage line, then one write per option.
    const std::size_t message_writes = *c.exit_code == 2 ? 1 : 0;
    // One usage line and the five options of Options make 6 writes for help; the message line
    // makes it 7 for an error. An option added to Options changes the 5.
    EXPECT_EQ(out.writes.size(), message_writes + 1 + 5);
    EXPECT_EQ(out.writes.back(), "  -stage string\n    \tSet the stage of current adapter.\n");
  }
}

// Neither a writer nor an exit function is set, so this runs through standard error and
// platform::Exit. EXPECT_EXIT runs the statement in a child process and matches the pattern
// against what the child wrote to standard error.
TEST(ParseOrExitDeathTest, EndsTheProcessWithTwoOrZero) {
  // In this style the child starts the test binary afresh and runs only this test, instead of
  // continuing from a bare fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet f("prog");
    Options o;
    o.Define(f);
    // If this returned, the child would not have exited by itself and the expectation would fail.
    f.ParseOrExit(args);
  };
  EXPECT_EXIT(run({"--bad"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -bad\nUsage of prog:\n");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of prog:\n  -debug\n");
}

TEST(Define, RefusesBadNamesAndRebindsRedefinitions) {
  FlagSet f("prog");
  // Both start with values other than the defaults passed below, so a refused definition that
  // still wrote its target would show.
  bool b = true;
  std::string s = "kept";
  // A Status that tests true holds an error, so EXPECT_TRUE means refused here and EXPECT_FALSE
  // further down means accepted.
  EXPECT_TRUE(f.BoolVar(&b, "", false, "u"));
  EXPECT_TRUE(f.BoolVar(&b, "-x", false, "u"));
  EXPECT_TRUE(f.StringVar(&s, "a=b", "", "u"));
  EXPECT_TRUE(f.StringVar(nullptr, "ok", "", "u"));
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "kept");
  // A refused definition leaves no option behind.
  EXPECT_EQ(f.Parse({"--ok", "v"}).message, "flag provided but not defined: -ok");
  // The argument is split at "=" and looked up as "a", which is why a name holding "=" could not
  // be reached.
  EXPECT_EQ(f.Parse({"-a=b"}).message, "flag provided but not defined: -a");

  std::string first, second;
  EXPECT_FALSE(f.StringVar(&first, "stage", "one", "first"));
  EXPECT_EQ(first, "one");
  // Replaces the whole entry, target included. The first variable keeps "one" but is no longer
  // bound, so the parse below changes only the second.
  EXPECT_FALSE(f.StringVar(&second, "stage", "two", "second"));
  EXPECT_EQ(second, "two");
  EXPECT_TRUE(f.Parse({"--stage", "x"}).ok());
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "x");
  CaptureWriter out;
  f.SetOutput(&out);
  // A single write shows that the redefinition left one entry, with the later usage and default.
  f.PrintDefaults();
  EXPECT_EQ(out.writes,
            std::vector<std::string>{"  -stage string\n    \tsecond (default \"two\")\n"});
}

TEST(CommandLine, ShowsTheProgramNameAsInvoked) {
  // The process arguments are global, so they are saved here and restored at the end for the tests
  // that follow.
  const std::vector<std::string> saved = platform::Args();
  platform::SetArgs(std::vector<std::string>{"./bin/corvane-waiter", "--debug"});
  FlagSet& f = CommandLine();
  // Every call gives the same object, so options defined in different places end up in one set.
  EXPECT_EQ(&f, &CommandLine());
  EXPECT_EQ(f.Name(), "./bin/corvane-waiter");
  CaptureWriter out;
  f.SetOutput(&out);
  f.PrintUsage();
  ASSERT_FALSE(out.writes.empty());
  EXPECT_EQ(out.writes.front(), "Usage of ./bin/corvane-waiter:\n");
  // The set outlives this test but the writer is a local, so it must be unbound before it goes out
  // of scope.
  f.SetOutput(nullptr);
  platform::SetArgs(saved);
}

}  // namespace
}  // namespace goutils::cliopt
