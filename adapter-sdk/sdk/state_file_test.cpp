/*
 * Tests the queue operations on a root record in memory, then Load and Save on real files in a
 * temporary folder. A file test makes its path the last process argument, loads the document there
 * into a record, may change the record or the folder, and compares the saved bytes or the error
 * text. The process arguments and the path noted by Load are shared by the whole process, so the
 * fixture resets the arguments afterwards and a Save is checked against the Load that came before
 * it on the same path.
 */
#include "adapter-sdk/sdk/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/sdk.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/platform/platform.h"

namespace sdk {
namespace {

using goutils::json::RawMessage;
using sdktest::ReadAll;
using sdktest::State;
using sdktest::TempDir;
using Root = stateFile<State>;

// Compares entries as exact texts, so a difference in spacing or member order shows in the
// expectations.
std::vector<std::string> AdapterTexts(const Root& r) {
  std::vector<std::string> out;
  for (const auto& a : r.Adapters) out.push_back(std::string(a.text()));
  return out;
}

// ---- queue operations ----

struct StageCase {
  const char* name;
  std::vector<std::string> before;
  std::vector<std::string> names;
  std::vector<std::string> after;
};

TEST(DeQueStages, RemovesEveryEntryEqualApartFromCase) {
  // In "several names" the given names lower to the set {a, b}; a, B, b and A all fall into it,
  // which leaves c. In the non-ASCII case ÉTAPE and étape both lower to étape, while etape has no
  // accent and is a different text, so it stays.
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
    // The vector reaches the virtual span form directly. It may be empty, as in the second case,
    // where the removal returns before it touches the list.
    r.DeQueStages(std::span<const std::string>(c.names));
    EXPECT_EQ(r.Stages, c.after) << c.name;
  }
}

TEST(QueueUpStages, AppendsInOrderWithDuplicates) {
  Root r;
  r.Stages = {"scan"};
  r.QueueUpStages("report", "scan");
  EXPECT_EQ(r.Stages, (std::vector<std::string>{"scan", "report", "scan"}));
  // An empty argument pack picks the variadic form, which passes on an empty vector, so nothing is
  // appended.
  r.QueueUpStages();
  EXPECT_EQ(r.Stages.size(), 3u);
  // The braced list picks the initializer_list form. Its strings live until the call ends, which
  // is enough because the span form copies them into Stages.
  r.QueueUpStages({"x", "y"});
  EXPECT_EQ(r.Stages, (std::vector<std::string>{"scan", "report", "scan", "x", "y"}));
}

TEST(QueueOperations, ReachableThroughTheInterface) {
  Root r;
  // The convenience forms belong to the interface and end in its virtual span form, so calls
  // through the base reference must change the lists of the record itself.
  SDKState<State>& s = r;
  const std::string name = "Report";
  s.QueueUpStages("scan", name, std::string_view("build"));
  s.DeQueStages(std::string("SCAN"));
  // The two kinds of argument may be mixed: the literal is wrapped in a RawMessage, and the
  // RawMessage is passed on as it is.
  s.QueueUpAdapters(R"({"name":"a"})", RawMessage{R"({"name":"b"})"});
  s.DeQueAdapters({RawMessage{R"({"NAME":"A"})"}});
  EXPECT_EQ(r.Stages, (std::vector<std::string>{"Report", "build"}));
  EXPECT_EQ(AdapterTexts(r), (std::vector<std::string>{R"({"name":"b"})"}));
}

TEST(DeQueAdapters, ComparesTextsIgnoringCaseOnly) {
  Root r;
  r.Adapters = {RawMessage{R"({"name": "b"})"}, RawMessage{R"({"NAME":"B"})"},
                RawMessage{R"({"name":"c","x":1})"}, RawMessage{R"({"x":1,"name":"c"})"},
                RawMessage{"null"}};
  // The lowered keys are {"name":"b"} and {"name":"c","x":1}. The second and third entries match
  // them. The first differs by a space and the fourth by member order, so they stay although they
  // are equal as JSON, and three of five entries remain.
  r.DeQueAdapters(R"({"name":"b"})", R"({"NAME":"C","X":1})");
  EXPECT_EQ(AdapterTexts(r),
            (std::vector<std::string>{R"({"name": "b"})", R"({"x":1,"name":"c"})", "null"}));
  r.DeQueAdapters();
  EXPECT_EQ(r.Adapters.size(), 3u);
}

TEST(QueueUpAdapters, AppendsEntriesUnexamined) {
  Root r;
  // Text that is not JSON is accepted here; the failure comes when Save marshals the record.
  r.QueueUpAdapters("not json", R"({"a":1})");
  EXPECT_EQ(AdapterTexts(r), (std::vector<std::string>{"not json", R"({"a":1})"}));
}

// ---- Load and Save ----

class StateFileIO : public ::testing::Test {
 protected:
  // Makes `path` the last process argument, as the host does.
  void UseStateFile(const std::string& path) { goutils::platform::SetArgs({"adapter", path}); }
  // The arguments are process-wide, so the path would otherwise outlive the test that set it.
  void TearDown() override { goutils::platform::SetArgs({"adapter"}); }

  // The part of the message that loadError puts before the cause. Quote stands for the %q of its
  // format, so this text followed by the cause's text must give the whole message.
  std::string LoadMessage(const std::string& path) {
    return "An input json file was expected as the last argument of the adapter command, but "
           "failed to read file " +
           goutils::gofmt::Quote(path) + ": ";
  }

  // GoogleTest builds a new fixture object for each test, so files made by one test are not found
  // through this member in the next.
  TempDir dir_;
};

TEST_F(StateFileIO, LoadFailuresGiveTheLoadMessageWithTheCause) {
  // The first cases break the JSON text itself, including valid values followed by more text; the
  // later ones are mostly valid JSON of the wrong shape or range. 9223372036854775808 is 2^63, one
  // past the largest signed 64-bit integer.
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
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(err->Text().rfind(LoadMessage(path), 0), 0u) << name << ": " << err->Text();
    ASSERT_TRUE(err->Cause().has_value()) << name;
    EXPECT_EQ(err->Text(), LoadMessage(path) + err->Cause()->Text()) << name;
    EXPECT_FALSE(err->Cause()->Text().empty()) << name;
  }
}

TEST_F(StateFileIO, MissingFileQuotesThePathWithEscapes) {
  // The name on disk holds one backslash and two quotation marks. In the message the backslash is
  // doubled and each quotation mark gets a backslash before it.
  const std::string path = dir_.Path("a\\b \"c\".json");
  UseStateFile(path);
  Root r;
  const auto err = Load(r);
  ASSERT_TRUE(err.has_value());
  // Spelled out by hand instead of taken from LoadMessage, so that the quoting itself is tested.
  const std::string quoted = "\"" + dir_.Root().string() + "/a\\\\b \\\"c\\\".json\"";
  EXPECT_NE(err->Text().find("failed to read file " + quoted + ": "), std::string::npos)
      << err->Text();
  ASSERT_TRUE(err->Cause().has_value());
  EXPECT_NE(err->Cause()->Text().find("no such file or directory"), std::string::npos);
}

TEST_F(StateFileIO, NoArgumentUsesTheProgramName) {
  // With a single argument the last one is also the first, so the program's own name is taken as
  // the state file. No such file exists, and the error must name it.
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
  // The undeclared "note" is dropped and the keys take their declared spelling. Members that are
  // not left out when empty, such as "assessment" and "project", appear although the input lacked
  // them.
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

  // The null under "s" stays null because the map holds a pointer, and the one under "t" because
  // it holds an optional. The null under "m" fills a plain Field value, so it is written with its
  // three empty members.
  dir_.Write("state.json", R"({"schema": {"s": null}, "types": {"t": null, "u": {"m": null}},
    "adapters": [null, {"a": [1, 2.50, "<&>"]}], "stages": ["scan"]})");
  Root n;
  ASSERT_FALSE(Load(n).has_value());
  // Removes the single stage, so the list becomes empty and "stages" is missing from the text
  // below.
  n.DeQueStages("SCAN");
  ASSERT_FALSE(Save(n).has_value());
  // A raw entry is laid out again but its numbers are not reformatted, so 2.50 keeps its last
  // zero, while <, & and > in its strings are written as escapes.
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
  // A missing T1 or t10 would give npos, the largest value, and fail the comparisons below; a
  // missing t2 would let the last one pass, so it is checked here.
  ASSERT_NE(t2, std::string::npos);
  // Upper-case T sorts before lower-case t in byte order, and t10 before t2 because the character
  // 1 comes before 2.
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
    // Clears the second name left by the in-place round; otherwise it would be counted as a
    // leftover file in the deleted round.
    std::filesystem::remove(other);
    UseStateFile(path);
    Root r;
    ASSERT_FALSE(Load(r).has_value());
    for (int i = 0; i < 3; ++i) r.QueueUpStages(std::string(3 << 20, 's'));
    // The second entry opens an object and then has n where a key must start, which is the error
    // expected below. Queueing does not examine it, so Save is the first to report it.
    r.QueueUpAdapters(R"({"fine": true})", "{not json");
    // A rename would put a new file at this path and leave the second name on the old one, so the
    // two names would part.
    if (how == How::kInPlace) std::filesystem::create_hard_link(path, other);
    if (how == How::kDeleted) std::filesystem::remove(path);
    const auto err = Save(r);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(),
              "json: invalid raw JSON value: invalid character 'n' looking for "
              "beginning of object key string");
    if (how == How::kDeleted) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(ReadAll(path), original);
    }
    // What remains is the state file and its second name in the in-place round, the state file
    // alone in the rename round, and nothing once it was deleted.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Root()),
                            std::filesystem::directory_iterator()),
              how == How::kInPlace  ? 2
              : how == How::kRename ? 1
                                    : 0)
        << "no temporary file is left";
  }
}

TEST_F(StateFileIO, SaveKeepsPermissionBitsAndSymlinks) {
  const std::string target = dir_.Write("real.json", R"({"stages": ["a"]})");
  ::chmod(target.c_str(), 0640);
  const std::string link = dir_.Path("link.json");
  std::filesystem::create_symlink(target, link);
  UseStateFile(link);
  Root r;
  ASSERT_FALSE(Load(r).has_value());
  r.QueueUpStages("b");
  ASSERT_FALSE(Save(r).has_value());
  // A rename onto the link's own path would have turned it into a regular file; the new text has
  // to go to the link's target instead.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadAll(target), "{\n  \"stages\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permission bits together with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What happens to the path between Load and Save decides whether Save
// writes: a file deleted or replaced by a regular file is written (a hard
// link to another file is replaced, not written through); a symbolic
// link put in its place, a link that now points elsewhere or a folder on the
// way swapped for a link is refused, and no file is written anywhere.
TEST_F(StateFileIO, SaveWritesOnlyWhereLoadRead) {
  namespace fs = std::filesystem;
  // The record is not changed between Load and Save, so the indented form, unlike the compact
  // original, is what proves that a write took place.
  const std::string saved = "{\n  \"stages\": [\n    \"a\"\n  ]\n}\n";
  const std::string original = R"({"stages": ["a"]})";
  struct Case {
    const char* name;
    bool starts_as_link;                       // the state file is a link to real.json
    std::function<void(const TempDir&)> swap;  // what happens during the run
    std::string error;                         // "" when the state is written
  };
  // The errors name resolved locations, so the expected texts need the canonical folder; the
  // temporary folder may itself be reached through a link.
  const std::string root = fs::canonical(dir_.Root()).string();
  auto path = [&](const std::string& n) { return dir_.Path(n); };
  const Case cases[] = {
      {"deleted", false, [&](const TempDir&) { fs::remove(path("d/state.json")); }, ""},
      {"replaced by a regular file", false,
       [&](const TempDir& d) {
         fs::remove(path("d/state.json"));
         d.Write("d/state.json", "another file");
       },
       ""},
      {"replaced by a hard link to another file", false,
       [&](const TempDir&) {
         // Now the path and "secret" are two names of one file, so writing in place would change
         // "secret" as well.
         fs::remove(path("d/state.json"));
         fs::create_hard_link(path("secret"), path("d/state.json"));
       },
       ""},
      {"replaced by a symbolic link", false,
       [&](const TempDir&) {
         fs::remove(path("d/state.json"));
         fs::create_symlink(path("secret"), path("d/state.json"));
       },
       "the state file \"" + path("d/state.json") +
           "\" was replaced by a symbolic link during the run; not written"},
      {"a link pointed elsewhere", true,
       [&](const TempDir&) {
         // The path was a link at load time and still is, so the refusal rests on the file it
         // leads to: secret instead of d/real.json.
         fs::remove(path("d/state.json"));
         fs::create_symlink(path("secret"), path("d/state.json"));
       },
       "the state file \"" + path("d/state.json") + "\" now links to \"" + root +
           "/secret\" instead of \"" + root + "/d/real.json\"; not written"},
      {"the link's target deleted", true, [&](const TempDir&) { fs::remove(path("d/real.json")); },
       ""},
      {"the folder swapped for a link", false,
       [&](const TempDir&) {
         // The path now resolves into "other". The folder is compared before any link check, so
         // this error names the two folders and not a replaced file.
         fs::rename(path("d"), path("moved"));
         fs::create_directory_symlink(path("other"), path("d"));
       },
       "the folder of the state file \"" + path("d/state.json") + "\" now leads to \"" + root +
           "/other\" instead of \"" + root + "/d\"; not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the folders so that no case sees what another left. Where "d" is a symbolic link,
    // remove_all removes the link and not what it points to.
    fs::remove_all(path("d"));
    fs::remove_all(path("moved"));
    fs::remove_all(path("other"));
    fs::create_directory(path("d"));
    fs::create_directory(path("other"));
    dir_.Write("secret", "root only");
    const std::string state = path("d/state.json");
    if (c.starts_as_link) {
      dir_.Write("d/real.json", original);
      // A relative target is resolved from the link's own folder, so this leads to d/real.json.
      fs::create_symlink("real.json", state);
    } else {
      dir_.Write("d/state.json", original);
    }
    UseStateFile(state);
    Root r;
    ASSERT_FALSE(Load(r).has_value());
    c.swap(dir_);
    const auto err = Save(r);
    // Checked for refused and written cases alike: neither a link to this file nor a swapped
    // folder may carry the document elsewhere.
    EXPECT_EQ(ReadAll(path("secret")), "root only");
    EXPECT_TRUE(fs::is_empty(path("other")));
    if (!c.error.empty()) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), c.error);
      continue;
    }
    ASSERT_FALSE(err.has_value()) << err->Text();
    EXPECT_EQ(ReadAll(state), saved);
    // A link must still be a link after the save, also when its target was deleted and had to be
    // made again.
    EXPECT_EQ(fs::is_symlink(state), c.starts_as_link);
  }
}

TEST_F(StateFileIO, SaveReportsTheFileSystemError) {
  UseStateFile(dir_.Path("missing-dir/state.json"));
  Root r;
  const auto err = Save(r);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("no such file or directory"), std::string::npos) << err->Text();
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing-dir")));
}

TEST_F(StateFileIO, ALoadAfterTheLastOneFailsInsteadOfReadingGivenBackMemory) {
  const std::string path = dir_.Write("state.json", R"({"stages": ["a", "b"]})");
  UseStateFile(path);
  stateText text;
  Root first, last, after;
  ASSERT_FALSE(text.load(first).has_value());
  // Gives the text's memory back and stores an error in its place, so the object can fill no
  // further record.
  ASSERT_FALSE(text.loadLast(last).has_value());
  EXPECT_EQ(first.Stages, last.Stages);
  const auto err = text.load(after);
  ASSERT_TRUE(err.has_value());
  // The stored error is returned before the parsed text, which no longer exists, would be used,
  // and the target stays empty.
  EXPECT_EQ(err->Text(), LoadMessage(path) + "its text was given back by an earlier load");
  EXPECT_TRUE(after.Stages.empty());
}

TEST_F(StateFileIO, NullDataLoadsWithoutARecord) {
  const std::string path = dir_.Write("state.json", R"({"data": null, "stages": ["a"]})");
  UseStateFile(path);
  Root r;
  // Starts with a record in place, so the test shows that a null clears it and does not merely
  // leave it unset.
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
    // The prefix n_ marks documents that must be rejected. For the others either result is
    // accepted, since valid JSON may still not fit the root record.
    if (name.rfind("n_", 0) == 0) {
      ASSERT_TRUE(err.has_value()) << name << " was accepted";
      EXPECT_EQ(err->Text().rfind(LoadMessage(entry.path().string()), 0), 0u) << name;
      ++rejected;
    }
  }
  // Without this, a folder with no such documents would pass with nothing checked.
  EXPECT_GT(rejected, 0) << "no n_* files in " << suite;
}

}  // namespace
}  // namespace sdk
