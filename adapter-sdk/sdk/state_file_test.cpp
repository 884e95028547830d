/*
 * Checks the state file's root record in two stages: first the queue operations on a record held
 * in memory, then reading and writing through a real file. The file tests put a document in the
 * fixture's temporary folder, make it the state file with UseStateFile, load it into a Root,
 * sometimes change the queues, save, and compare the file's exact text. Load and Save return an
 * optional error, so has_value() being true means failure. UseStateFile has to come before Load or
 * Save, because both find the path in the process arguments.
 */
#include "adapter-sdk/sdk/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/testdata/state_file_fixture.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/platform/platform.h"

namespace sdk {
namespace {

using goutils::json::RawMessage;
using goutils::platform::testing::OpenFailureCause;
using sdktest::ReadAll;
using sdktest::State;
using sdktest::StateFileIO;
using sdktest::TempDir;
using Root = stateFile<State>;

// Copies the raw text of the entries, so comparisons with it are sensitive to spacing, member
// order and letter case.
std::vector<std::string> AdapterTexts(const Root& r) {
  std::vector<std::string> out;
  for (const auto& a : r.Adapters) out.push_back(std::string(a.text()));
  return out;
}

// ---- queue operations ----

struct StageCase {
  // Printed when the case fails.
  const char* name;
  // The stages before the call; after holds what must be left, in the same relative order.
  std::vector<std::string> before;
  std::vector<std::string> names;
  std::vector<std::string> after;
};

TEST(DeQueStages, RemovesEveryEntryEqualApartFromCase) {
  // In the several-names case, "b" and "a" form the lower-cased drop set, so "B", "b", "a" and "A"
  // all go and "c" stays. In the non-ASCII case "ÉTAPE" and "étape" both lower to "étape", while
  // "etape" has a different first letter and stays.
  const std::vector<StageCase> cases = {
      {"one name, every case, order kept",
       {"scan", "report", "SCAN", "build", "Scan"},
       {"Scan"},
       {"report", "build"}},
      {"no names removes nothing", {"scan", "report"}, {}, {"scan", "report"}},
      {"several names", {"a", "B", "c", "b", "A"}, {"b", "a"}, {"c"}},
      {"name not present", {"scan"}, {"report"}, {"scan"}},
      {"empty list", {}, {"scan"}, {}},
      {"non-ASCII letters by simple mapping", {"ÉTAPE", "étape", "etape"}, {"Étape"}, {"etape"}},
      {"no prefix or substring match", {"scanner", "scan"}, {"scan"}, {"scanner"}},
      {"empty name removes empty entries only", {"", "x"}, {""}, {"x"}},
  };
  for (const auto& c : cases) {
    Root r;
    r.Stages = c.before;
    // Calls the span form, to which the variadic and braced forms forward.
    r.DeQueStages(std::span<const std::string>(c.names));
    EXPECT_EQ(r.Stages, c.after) << c.name;
  }
}

TEST(QueueUpStages, AppendsInOrderWithDuplicates) {
  Root r;
  r.Stages = {"scan"};
  r.QueueUpStages("report", "scan");
  EXPECT_EQ(r.Stages, (std::vector<std::string>{"scan", "report", "scan"}));
  // With no arguments only the variadic form matches; it builds an empty vector and appends
  // nothing.
  r.QueueUpStages();
  EXPECT_EQ(r.Stages.size(), 3u);
  // A braced list cannot be deduced by the variadic template, so this call takes the
  // initializer_list overload.
  r.QueueUpStages({"x", "y"});
  EXPECT_EQ(r.Stages, (std::vector<std::string>{"scan", "report", "scan", "x", "y"}));
}

// Calls through the base class reference, so the convenience forms of SDKState must reach the
// overrides in stateFile. The stages go from scan, Report, build to Report, build once "SCAN" is
// dropped.
TEST(QueueOperations, ReachableThroughTheInterface) {
  Root r;
  SDKState<State>& s = r;
  const std::string name = "Report";
  s.QueueUpStages("scan", name, std::string_view("build"));
  s.DeQueStages(std::string("SCAN"));
  // Plain text and RawMessage may be mixed in one call: toEntry wraps the text and passes a
  // RawMessage on as it is.
  s.QueueUpAdapters(R"({"name":"a"})", RawMessage{R"({"name":"b"})"});
  // Lower-casing covers the whole text, keys and values alike, so this equals the queued entry
  // with name "a".
  s.DeQueAdapters({RawMessage{R"({"NAME":"A"})"}});
  EXPECT_EQ(r.Stages, (std::vector<std::string>{"Report", "build"}));
  EXPECT_EQ(AdapterTexts(r), (std::vector<std::string>{R"({"name":"b"})"}));
}

// Entries match as lower-cased strings, so two spellings of the same JSON value can differ. One
// entry with a space after the colon and one with its members in another order are therefore kept,
// though their values equal a given entry.
TEST(DeQueAdapters, ComparesTextsIgnoringCaseOnly) {
  Root r;
  r.Adapters = {RawMessage{R"({"name": "b"})"}, RawMessage{R"({"NAME":"B"})"},
                RawMessage{R"({"name":"c","x":1})"}, RawMessage{R"({"x":1,"name":"c"})"},
                RawMessage{"null"}};
  r.DeQueAdapters(R"({"name":"b"})", R"({"NAME":"C","X":1})");
  EXPECT_EQ(AdapterTexts(r),
            (std::vector<std::string>{R"({"name": "b"})", R"({"x":1,"name":"c"})", "null"}));
  r.DeQueAdapters();
  EXPECT_EQ(r.Adapters.size(), 3u);
}

// Text that is not JSON is accepted here; the error appears when the record is saved, see
// MarshalFailureLeavesTheFileUntouched.
TEST(QueueUpAdapters, AppendsEntriesUnexamined) {
  Root r;
  r.QueueUpAdapters("not json", R"({"a":1})");
  EXPECT_EQ(AdapterTexts(r), (std::vector<std::string>{"not json", R"({"a":1})"}));
}

// ---- Load and Save ----

TEST_F(StateFileIO, LoadFailuresGiveTheLoadMessageWithTheCause) {
  // Two groups: text that is not exactly one JSON value, and valid JSON whose values do not fit
  // the record. 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"text after the value", "{} x"},
      {"second value", "{}{}"},
      {"a list", "[]"},
      {"a number", "1"},
      {"stages holding a number", R"({"stages": [1]})"},
      {"stages an object", R"({"stages": {}})"},
      {"data a string", R"({"data": "x"})"},
      {"fraction for an integer",
       R"({"data": {"corvane": {"test": {"sast": {"pollTime": 1.5}}}}})"},
      {"out-of-range integer",
       R"({"data": {"corvane": {"test": {"sast": {"pollTime": 9223372036854775808}}}}})"},
      {"bool as string", R"({"data": {"project": {"source": {"uploadSuccessful": "true"}}}})"},
      {"cut off", R"({"data": {)"},
  };
  for (const auto& [name, content] : cases) {
    const std::string path = dir_.Write("state.json", content);
    UseStateFile(path);
    Root r;
    const auto err = Load(r);
    ASSERT_TRUE(err.has_value()) << name;
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(err->Text().rfind(LoadMessage(path), 0), 0u) << name << ": " << err->Text();
    ASSERT_TRUE(err->Cause().has_value()) << name;
    // The message is the fixed part followed by the cause's text and nothing else.
    EXPECT_EQ(err->Text(), LoadMessage(path) + err->Cause()->Text()) << name;
    EXPECT_FALSE(err->Cause()->Text().empty()) << name;
  }
}

// A path with a backslash (a folder separator on Windows, part of the name
// on POSIX) and a space; the quote character, which Windows does not allow in
// names: state_file_posix_test.cpp.
TEST_F(StateFileIO, MissingFileQuotesThePathWithEscapes) {
  const std::string path = dir_.Path("a") + "\\b c.json";
  UseStateFile(path);
  Root r;
  const auto err = Load(r);
  ASSERT_TRUE(err.has_value());
  std::string escaped;
  // The load message quotes the path with %q, which doubles each backslash; the other characters
  // of this path are expected unchanged.
  for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(err->Text().find("failed to read file \"" + escaped + "\": "), std::string::npos)
      << err->Text();
  ASSERT_TRUE(err->Cause().has_value());
  // The cause names the path as it is, without the escapes of the outer message.
  EXPECT_EQ(err->Cause()->Text(), "open " + path + ": " + OpenFailureCause(path));
}

// statePath takes the last argument, and with a single one that is the program's own name. No such
// file exists, so the load fails and must name that path.
TEST_F(StateFileIO, NoArgumentUsesTheProgramName) {
  goutils::platform::SetArgs({dir_.Path("no-such-adapter")});
  EXPECT_EQ(statePath(), dir_.Path("no-such-adapter"));
  Root r;
  const auto err = Load(r);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find(goutils::gofmt::Quote(dir_.Path("no-such-adapter"))),
            std::string::npos);
}

TEST_F(StateFileIO, KeysInAnotherCaseFillMembersAndAreWrittenAsDeclared) {
  const std::string path = dir_.Write(
      "state.json",
      R"({"DATA": {"Corvane": {"SERVERURL": "https://x"}}, "Stages": ["a"], "note": "x"})");
  UseStateFile(path);
  Root r;
  ASSERT_FALSE(Load(r).has_value());
  ASSERT_TRUE(r.Data);
  EXPECT_EQ(r.Data->Corvane.ServerURL, "https://x");
  ASSERT_FALSE(Save(r).has_value());
  // The keys come back in their declared spelling, and "note", which no record declares, is gone.
  // "assessment" and "uploadSuccessful" were not in the input but are written with their empty
  // values.
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"data\": {\n"
            "    \"corvane\": {\n"
            "      \"assessment\": {},\n"
            "      \"serverUrl\": \"https://x\"\n"
            "    },\n"
            "    \"project\": {\n"
            "      \"source\": {\n"
            "        \"uploadSuccessful\": false\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"stages\": [\n"
            "    \"a\"\n"
            "  ]\n"
            "}\n");
}

TEST_F(StateFileIO, EmptyMembersAreLeftOutAndNullEntriesKept) {
  const std::string path = dir_.Write("state.json", R"({
    "schema": {}, "types": {}, "adapters": [], "stages": []})");
  UseStateFile(path);
  Root r;
  ASSERT_FALSE(Load(r).has_value());
  EXPECT_FALSE(r.Data);
  ASSERT_FALSE(Save(r).has_value());
  EXPECT_EQ(ReadAll(path), "{}\n");

  // Overwrites the same path, so the state file argument set above still holds.
  dir_.Write("state.json", R"({"schema": {"s": null}, "types": {"t": null, "u": {"m": null}},
    "adapters": [null, {"a": [1, 2.50, "<&>"]}], "stages": ["scan"]})");
  Root n;
  ASSERT_FALSE(Load(n).has_value());
  // Removes the only stage, so "stages" is left out of the saved text.
  n.DeQueStages("SCAN");
  ASSERT_FALSE(Save(n).has_value());
  // A null type stays null because Types holds optionals, but the null member "m" is a plain Field
  // and is written out with three empty members. The adapter entry is indented anew and its angle
  // brackets and ampersand are escaped, while the number keeps its spelling 2.50.
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"schema\": {\n"
            "    \"s\": null\n"
            "  },\n"
            "  \"types\": {\n"
            "    \"t\": null,\n"
            "    \"u\": {\n"
            "      \"m\": {\n"
            "        \"description\": \"\",\n"
            "        \"type\": \"\",\n"
            "        \"isSensitive\": false\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"adapters\": [\n"
            "    null,\n"
            "    {\n"
            "      \"a\": [\n"
            "        1,\n"
            "        2.50,\n"
            "        \"\\u003c\\u0026\\u003e\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(StateFileIO, MapKeysInByteOrderAndEscapedStringsRoundTrip) {
  const std::string path = dir_.Write("state.json", R"({"data": {"corvane": {
    "accessToken": "a<b>&c\u2028",
    "test": {"sast": {"tests": {"t2": {"id": "2"}, "t10": {"id": "10"}, "T1": {"id": "x"}}}}}}})");
  UseStateFile(path);
  Root r;
  ASSERT_FALSE(Load(r).has_value());
  ASSERT_FALSE(Save(r).has_value());
  const std::string written = ReadAll(path);
  const auto t1 = written.find("\"T1\"");
  const auto t10 = written.find("\"t10\"");
  const auto t2 = written.find("\"t2\"");
  // Only t2 needs this check: npos is the largest position, so a missing T1 or t10 fails the
  // comparisons below, but a missing t2 would pass them.
  ASSERT_NE(t2, std::string::npos);
  // Byte order puts upper case first and compares digit by digit: "T1", then "t10", then "t2".
  EXPECT_LT(t1, t10);
  EXPECT_LT(t10, t2);
  EXPECT_NE(written.find(R"("accessToken": "a\u003cb\u003e\u0026c\u2028")"), std::string::npos)
      << written;
  Root again;
  ASSERT_FALSE(Load(again).has_value());
  EXPECT_EQ(again.Data->Corvane.AccessToken, "a<b>&c\u2028");
}

// The document is written while it is produced; an entry that is not JSON
// found after several megabytes of it still leaves the file as it was,
// whether it is replaced by a rename, written in place (a second hard link)
// or was deleted during the run (it is not made again).
TEST_F(StateFileIO, MarshalFailureLeavesTheFileUntouched) {
  enum class How { kRename, kInPlace, kDeleted };
  for (const How how : {How::kRename, How::kInPlace, How::kDeleted}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string original = R"({"stages": ["scan"]})";
    const std::string path = dir_.Write("state.json", original);
    const std::string other = dir_.Path("other-name.json");
    // Drops the second name left by the kInPlace round, which would upset the entry count of the
    // next one. Removing a name that does not exist is no error.
    std::filesystem::remove(other);
    UseStateFile(path);
    Root r;
    ASSERT_FALSE(Load(r).has_value());
    for (int i = 0; i < 3; ++i) r.QueueUpStages(std::string(3 << 20, 's'));
    r.QueueUpAdapters(R"({"fine": true})", "{not json");
    // The link and the removal come after Load, so that they count as changes during the run.
    if (how == How::kInPlace) std::filesystem::create_hard_link(path, other);
    if (how == How::kDeleted) std::filesystem::remove(path);
    const auto err = Save(r);
    ASSERT_TRUE(err.has_value());
    // The 'n' is the one right after the brace of "{not json", where a quoted key has to begin.
    EXPECT_EQ(err->Text(),
              "json: invalid raw JSON value: invalid character 'n' looking for "
              "beginning of object key string");
    if (how == How::kDeleted) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(ReadAll(path), original);
    }
    // Expected entries: the state file alone for kRename, the file and its second name for
    // kInPlace, none for kDeleted.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Root()),
                            std::filesystem::directory_iterator()),
              how == How::kInPlace  ? 2
              : how == How::kRename ? 1
                                    : 0)
        << "no temporary file is left";
  }
}

// What happens to the path between Load and Save decides whether Save
// writes: a file deleted or replaced by a regular file is written (a hard
// link to another file is replaced, not written through). Symbolic links in
// its place: state_file_posix_test.cpp.
TEST_F(StateFileIO, SaveWritesOnlyWhereLoadRead) {
  namespace fs = std::filesystem;
  auto path = [&](const std::string& n) { return dir_.Path(n); };
  // The last text of a case is the error expected from Save, empty where the save must succeed. In
  // these three the folder stays the same and the path is no symbolic link, so changedSinceLoad
  // finds no objection.
  ExpectSavesAfterSwaps({
      {"deleted", false, [&] { fs::remove(path("d/state.json")); }, ""},
      {"replaced by a regular file", false,
       [&] {
         fs::remove(path("d/state.json"));
         dir_.Write("d/state.json", "another file");
       },
       ""},
      {"replaced by a hard link to another file", false,
       [&] {
         // The old name must go first, since a hard link cannot be made over an existing one.
         // saveTarget then passes on the identity of the file that was read, so the one now in its
         // place does not qualify for writing in place.
         fs::remove(path("d/state.json"));
         fs::create_hard_link(path("secret"), path("d/state.json"));
       },
       ""},
  });
}

// Nothing was loaded from this path, so saveTarget has no earlier location to compare with.
TEST_F(StateFileIO, SaveReportsTheFileSystemError) {
  UseStateFile(dir_.Path("missing-dir/state.json"));
  Root r;
  const auto err = Save(r);
  ASSERT_TRUE(err.has_value());
  // The system's own cause, whose text differs between systems (the POSIX
  // one: state_file_posix_test.cpp).
  const std::string open = "open " + dir_.Path("missing-dir/state.json") + ": ";
  EXPECT_EQ(err->Text().rfind(open, 0), 0u) << err->Text();
  // Something must follow the prefix, so an error without a cause fails the test.
  EXPECT_GT(err->Text().size(), open.size()) << err->Text();
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing-dir")));
}

TEST_F(StateFileIO, ALoadAfterTheLastOneFailsInsteadOfReadingGivenBackMemory) {
  const std::string path = dir_.Write("state.json", R"({"stages": ["a", "b"]})");
  UseStateFile(path);
  stateText text;
  Root first, last, after;
  ASSERT_FALSE(text.load(first).has_value());
  // load leaves the text intact, so a loadLast may follow it; loadLast then drops the checked text
  // and stores an error in its place.
  ASSERT_FALSE(text.loadLast(last).has_value());
  EXPECT_EQ(first.Stages, last.Stages);
  // The stored error is returned before the checked text is touched, so the target stays empty.
  const auto err = text.load(after);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), LoadMessage(path) + "its text was given back by an earlier load");
  EXPECT_TRUE(after.Stages.empty());
}

TEST_F(StateFileIO, NullDataLoadsWithoutARecord) {
  const std::string path = dir_.Write("state.json", R"({"data": null, "stages": ["a"]})");
  UseStateFile(path);
  Root r;
  // Set beforehand to show that a null in the file clears an existing record rather than leaving
  // it.
  r.Data = std::make_shared<State>();
  ASSERT_FALSE(Load(r).has_value());
  EXPECT_FALSE(r.Data);
  EXPECT_EQ(r.Stages, std::vector<std::string>{"a"});
}

// Every document the JSON parsing suite says must be rejected fails the load
// with the load message; none of the others crashes.
TEST_F(StateFileIO, JsonParsingSuite) {
  const std::filesystem::path suite = SDK_JSON_SUITE_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(suite)) << suite;
  int rejected = 0;
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    UseStateFile(entry.path().string());
    Root r;
    const auto err = Load(r);
    // Files whose names begin with "n_" must be rejected. For the others either result is
    // accepted, as long as the load returns.
    if (name.rfind("n_", 0) == 0) {
      ASSERT_TRUE(err.has_value()) << name << " was accepted";
      EXPECT_EQ(err->Text().rfind(LoadMessage(entry.path().string()), 0), 0u) << name;
      ++rejected;
    }
  }
  // Without this a folder holding no such files would let the test pass with nothing checked.
  EXPECT_GT(rejected, 0) << "no n_* files in " << suite;
}

}  // namespace
}  // namespace sdk
