/*
 * Tests the model generator on two kinds of input: records declared through JSON descriptors, in
 * scanner and shapes, and TypeInfo graphs put together by hand with the Types builder. generate()
 * runs a new model through parseStructTagsFromState under a log capture and returns error, model
 * and warnings together for the walk tests to compare. The helper functions come first, then the
 * rules that end a walk, then walks that succeed, with their paths, descriptions and printed JSON.
 * Types owns the nodes it hands out, so a builder must outlive the run that uses them.
 */
#include "adapter-sdk/sdk/model.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "goutils/json/json.h"
#include "goutils/log/capture.h"
#include "goutils/platform/platform.h"

namespace {

namespace json = goutils::json;
namespace glog = goutils::log;
using json::DescriptionFn;
using json::FieldInfo;
using json::Kind;
using json::TypeInfo;

// ---------------------------------------------------------------------------
// Records described through the JSON descriptors, as adapters declare them.

namespace scanner {
// Reached through the tagged field "result", so its fields land in Types. Summary has no
// description function on purpose of the expected output: it causes the single warning of the
// worked example and an empty description there.
struct ResultData {
  bool Passed = false;
  std::string Summary;
};
// Reached as the element of a tagged list. Its fields carry no state tag, which is allowed because
// fields of described records get no path of their own.
struct Finding {
  std::string Id;
  std::string Severity;
};
// The default "queued" shows up in the expected description "State of the job, at first queued",
// so the two must change together.
struct JobData {
  std::string Status = "queued";
};
// Holds one field for each route through the walk: a plain input, a sensitive input, a tagged
// record, a tagged list and an untagged map whose values are reached through a pointer.
struct ScanData {
  std::string Target;
  std::string Token;
  ResultData Result;
  std::vector<Finding> Findings;
  std::map<std::string, std::shared_ptr<JobData>> Jobs;
};
// Adapters is an untagged list, which the walk would refuse anywhere else. It passes because the
// name "adapters" is skipped at the first level.
struct Root {
  ScanData Scan;
  std::vector<json::RawMessage> Adapters;
};

// The pointer parameter is unnamed and unread; its type picks the overload. The descriptor is a
// function-local static, so it is built once and lives until the process ends, as the generator
// requires of the descriptions it is given.
inline const json::Record<ResultData>& JsonRecord(const ResultData*) {
  static const auto r = json::Record<ResultData>("state.ResultData")
                            .Field("Passed", &ResultData::Passed, "passed", "")
                            .Field("Summary", &ResultData::Summary, "summary", "sensitive")
                            .Describe("PassedDesc", [](const ResultData&) {
                              return std::string("True when no finding is severe");
                            });
  return r;
}
inline const json::Record<Finding>& JsonRecord(const Finding*) {
  static const auto r =
      json::Record<Finding>("state.Finding")
          .Field("Id", &Finding::Id, "id", "")
          .Field("Severity", &Finding::Severity, "severity", "")
          .Describe("IdDesc",
                    [](const Finding&) { return std::string("Identifier of the finding"); })
          .Describe("SeverityDesc",
                    [](const Finding&) { return std::string("One of <low>, <high> & more"); });
  return r;
}
inline const json::Record<JobData>& JsonRecord(const JobData*) {
  // The description is evaluated on a default-initialised record.
  static const auto r = json::Record<JobData>("state.JobData")
                            .Field("Status", &JobData::Status, "status", "out")
                            .Describe("StatusDesc", [](const JobData& j) {
                              // Reads the record it is handed, so the resulting text proves that
                              // the function ran on real default values rather than on blank ones.
                              return "State of the job, at first " + j.Status;
                            });
  return r;
}
inline const json::Record<ScanData>& JsonRecord(const ScanData*) {
  // The order of the fields decides the order of the paths: "scan.target" and "scan.token" are
  // added while this record is processed, the others when their own tasks come up. JobsDesc leaves
  // no trace in the model, since an untagged map gets neither a path nor a Types entry itself.
  static const auto r =
      json::Record<ScanData>("state.ScanData")
          .Field("Target", &ScanData::Target, "target", "in")
          .Field("Token", &ScanData::Token, "token", "in,sensitive")
          .Field("Result", &ScanData::Result, "result", "out")
          .Field("Findings", &ScanData::Findings, "findings", "out")
          .Field("Jobs", &ScanData::Jobs, "jobs", "")
          .Describe("TargetDesc",
                    [](const ScanData&) { return std::string("Address of the system to scan"); })
          .Describe("TokenDesc",
                    [](const ScanData&) { return std::string("Access token for the target"); })
          .Describe("ResultDesc",
                    [](const ScanData&) { return std::string("Outcome of the scan"); })
          .Describe("FindingsDesc",
                    [](const ScanData&) { return std::string("Problems the scan found"); })
          .DescribePointer("JobsDesc", [](ScanData&) { return std::string("Scan jobs by id"); });
  return r;
}
inline const json::Record<Root>& JsonRecord(const Root*) {
  // ScanDesc and AdaptersDesc are not looked up by the walk: "scan" is an untagged container and
  // "adapters" is skipped. Their texts are therefore absent from the expected output.
  static const auto r =
      json::Record<Root>("state.Root")
          .Field("Scan", &Root::Scan, "scan", "")
          .Field("Adapters", &Root::Adapters, "adapters", "")
          .Describe("ScanDesc", [](const Root&) { return std::string("The scan to run"); })
          .Describe("AdaptersDesc", [](const Root&) { return std::string("Earlier adapters"); });
  return r;
}
}  // namespace scanner

// Description functions of every shape, declared through the descriptor.
namespace shapes {
// The default of Name is echoed by the functions for Name and Level, which shows that functions
// taking the record by value and by pointer both see a default-initialised one.
struct Inner {
  std::string Target;
  std::string Token;
  std::string Mode;
  std::string Name = "default name";
  std::string Level;
};
struct Outer {
  // The type is qualified because the member has the same name as its type.
  shapes::Inner Inner;
};
inline const json::Record<Inner>& JsonRecord(const Inner*) {
  // The first three functions are ill-shaped in different ways: an extra parameter, a pair that
  // counts as two results, and a number instead of text. NameDesc is declared for the pointer
  // first and the value second, so the expected "value: default name" shows that declaration order
  // does not decide. LevelDesc exists for the pointer alone and must still be found.
  static const auto r =
      json::Record<Inner>("shapes.Inner")
          .Field("Target", &Inner::Target, "target", "in")
          .Field("Token", &Inner::Token, "token", "in")
          .Field("Mode", &Inner::Mode, "mode", "in")
          .Field("Name", &Inner::Name, "name", "out")
          .Field("Level", &Inner::Level, "level", "out")
          .Describe("TargetDesc", [](const Inner&, int) { return std::string("takes an int"); })
          .Describe("TokenDesc",
                    [](const Inner&) {
                      return std::pair<std::string, int>{"two results", 2};
                    })
          .Describe("ModeDesc", [](const Inner&) { return 5; })
          .DescribePointer("NameDesc", [](Inner* in) { return "pointer: " + in->Name; })
          .Describe("NameDesc", [](const Inner& in) { return "value: " + in.Name; })
          .DescribePointer("LevelDesc", [](Inner& in) { return "pointer only: " + in.Name; });
  return r;
}
inline const json::Record<Outer>& JsonRecord(const Outer*) {
  // The field has no state tag, so Inner is walked as a container and its fields become paths such
  // as "inner.target".
  static const auto r =
      json::Record<Outer>("shapes.Outer").Field("Inner", &Outer::Inner, "inner", "");
  return r;
}
}  // namespace shapes

// ---------------------------------------------------------------------------
// Hand-built type descriptions, for shapes that are awkward to declare as C++
// records (anonymous records, ill-shaped description functions, cycles).

class Types {
 public:
  // The text alone decides whether such a type is simple: "string" and "bool" are, "int64" and
  // "state.Kind" are not.
  const TypeInfo* basic(const std::string& text) { return add(Kind::kOther, text, nullptr); }
  const TypeInfo* str() { return basic("string"); }
  // Builds the text from that of the element. The generator uses both, kind and elem to unwrap and
  // text to name, so the two must describe the same shape. A list of pointers to state.Finding
  // reads "[]*state.Finding".
  const TypeInfo* ptr(const TypeInfo* e) { return add(Kind::kPointer, "*" + e->text, e); }
  const TypeInfo* list(const TypeInfo* e) { return add(Kind::kList, "[]" + e->text, e); }
  const TypeInfo* array(int n, const TypeInfo* e) {
    return add(Kind::kArray, "[" + std::to_string(n) + "]" + e->text, e);
  }
  const TypeInfo* map(const TypeInfo* v) {
    TypeInfo* t = add(Kind::kMap, "map[string]" + v->text, v);
    // Fills in the text key for completeness of the description; the walk itself follows elem and
    // does not look at the key.
    t->key = str();
    return t;
  }
  // A named record; fields may be added later through the returned pointer.
  TypeInfo* record(const std::string& text, std::vector<FieldInfo> fields = {},
                   std::vector<DescriptionFn> descriptions = {}) {
    // Returned as non-const so that a test can assign fields after creation. Records that contain
    // themselves need this, because their field list must hold a pointer to the record.
    TypeInfo* t = add(Kind::kRecord, text, nullptr);
    t->fields = std::move(fields);
    t->descriptions = std::move(descriptions);
    return t;
  }
  TypeInfo* anonymous(std::vector<FieldInfo> fields) {
    // Produces a text such as "struct { Id string; }". The generator recognises an anonymous
    // record by the "struct {" in it, not by the flag set below.
    std::string text = "struct {";
    for (const FieldInfo& f : fields) text += " " + f.name + " " + f.type->text + ";";
    text += " }";
    // The text must be complete by now, because the fields are moved away here.
    TypeInfo* t = record(text, std::move(fields));
    t->anonymous = true;
    return t;
  }
  // root { Scan state.ScanData `json:"scan"` } with ScanData holding `fields`.
  const TypeInfo* scanRoot(std::vector<FieldInfo> fields, std::vector<DescriptionFn> desc = {}) {
    // Puts the fields one level below the root, where simple fields are allowed. Their paths start
    // with "scan." and messages about them name ScanData as the parent.
    const TypeInfo* scan = record("state.ScanData", std::move(fields), std::move(desc));
    return record("state.Root", {{"Scan", "scan", "", scan}});
  }

 private:
  TypeInfo* add(Kind kind, std::string text, const TypeInfo* elem) {
    // Growing a deque at its end leaves existing elements where they are, so the pointers handed
    // out earlier stay valid. A vector would break them on reallocation.
    TypeInfo& t = store_.emplace_back();
    t.kind = kind;
    t.text = std::move(text);
    t.elem = elem;
    return &t;
  }
  std::deque<TypeInfo> store_;
};

DescriptionFn desc(const std::string& name, const std::string& text, bool onPointer = false) {
  // A well-shaped function: no parameters and the single result "string". The text is captured by
  // value and so does not depend on the caller's argument.
  return DescriptionFn{name, onPointer, 0, {"string"}, [text] { return text; }};
}
DescriptionFn badDesc(const std::string& name, int params, std::vector<std::string> results) {
  // The callable stays empty, so the generator has to refuse such an entry without calling it.
  return DescriptionFn{name, false, params, std::move(results), {}};
}

// Restores the process arguments after a test changed them.
class ArgsGuard {
 public:
  // saved_ is initialised before the body replaces the arguments, so it holds the earlier ones.
  // The guard matters because the arguments are process-wide and NewAdapterModel reads them on
  // every call.
  explicit ArgsGuard(std::vector<std::string> args) : saved_(goutils::platform::Args()) {
    goutils::platform::SetArgs(std::move(args));
  }
  ~ArgsGuard() { goutils::platform::SetArgs(saved_); }

 private:
  std::vector<std::string> saved_;
};

// Keeps the model even when an error is set, so that a test can check what had been added by then.
// entries counts log entries of any level; comparing it with the number of warnings reveals a
// message logged at another level.
struct Outcome {
  goutils::errors::Status error;
  sdk::AdapterModel model;
  std::vector<std::string> warnings;
  std::size_t entries = 0;
};

Outcome generate(const TypeInfo& state) {
  // Declared first so that it is in place for the whole run. The messages are copied into the
  // result before it goes out of scope.
  glog::ScopedCapture capture;
  Outcome out;
  out.model = sdk::NewAdapterModel();
  out.error = sdk::parseStructTagsFromState(out.model, state);
  out.warnings = capture.Messages(glog::kWarning);
  out.entries = capture.Entries().size();
  return out;
}

// Turns success into a visible text, so a plain string comparison covers both outcomes and a
// mismatch prints the message.
std::string errorText(const goutils::errors::Status& s) { return s ? s->Text() : "<none>"; }

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------

TEST(OrvendTypeName, NamesTypesAsTheModelShowsThem) {
  Types b;
  const TypeInfo* finding = b.record("state.Finding");
  const TypeInfo* jobData = b.record("state.JobData");
  const TypeInfo* anon = b.anonymous({{"Id", "id", "", b.str()}});
  // Its text is "struct { Kind state.Kind; }". Without a path to name it after, the cut through
  // the last dot leaves "Kind; }", which the last case below pins down.
  const TypeInfo* kindAnon = b.anonymous({{"Kind", "kind", "", b.basic("state.Kind")}});
  struct Case {
    std::string ns;
    const TypeInfo* type;
    std::string want;
  };
  // Two traces: "scan.jobs.*.*" loses one trailing ".*", and the pieces "scan", "jobs" and "*"
  // then join to "ScanJobs*". In "scan_x.my-result.v2beta" the underscore and the digit keep the
  // following letter as it is, while the hyphen does not. Further down, the literal with \xff is
  // split in two because a following "b" would be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"", b.str(), "string"},
      {"scan.target", b.str(), "string"},
      {"", b.list(b.str()), "[]string"},
      {"x", b.ptr(b.record("state.ScanData")), "ScanData"},
      {"", b.ptr(b.str()), "string"},
      {"", b.list(b.ptr(finding)), "[]Finding"},
      {"", b.ptr(b.list(finding)), "[]Finding"},
      {"", b.map(b.ptr(jobData)), "JobData"},
      {"", b.map(b.str()), "map[string]string"},
      {"", b.array(3, finding), "Finding"},
      {"", b.list(b.ptr(b.str())), "[]string"},
      {"", b.basic("int64"), "int64"},
      {"", b.basic("json.RawMessage"), "RawMessage"},
      {"scan.result.*", anon, "ScanResult"},
      {"scan.result", anon, "ScanResult"},
      {"scan.items", b.list(anon), "[]ScanItems"},
      {"scan.jobs.*.*", anon, "ScanJobs*"},
      {"scan_x.my-result.v2beta", anon, "Scan_xMy-ResultV2beta"},
      {"scan.\u00e9lan.\u00f1-\u00df", anon, "Scan\u00c9lan\u00d1-\u00df"},
      // Outside ASCII too, only letters and digits keep the next letter as it is.
      {"scan.a\u00b7b", anon, "ScanA\u00b7B"},  // middle dot, punctuation
      {"scan.x\u00a0y", anon, "ScanX\u00a0Y"},  // no-break space
      {"scan.k\u20acm", anon, "ScanK\u20acM"},  // euro sign, a symbol
      {"scan.\u6f22a", anon, "Scan\u6f22a"},    // a letter without case
      {"scan.\u0661a", anon, "Scan\u0661a"},    // a decimal digit
      {"scan.\u24d0", anon, "Scan\u24d0"},      // a symbol with a case mapping
      {"scan.a\xff"
       "b",
       anon,
       "ScanA\xff"
       "B"},  // a byte of invalid UTF-8
      {"", kindAnon, "Kind; }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns + " / " + c.type->text);
    EXPECT_EQ(sdk::orvendTypeName(c.ns, *c.type), c.want);
  }
}

TEST(SimpleTypes, AreExactlyTheEightNames) {
  // Written out again instead of derived from the constant, so that adding or dropping a name
  // breaks this test. Such a change moves fields between being paths and being walked.
  const std::set<std::string, std::less<>> want = {"int",      "float", "string", "bool",
                                                   "[]string", "[]int", "[]bool", "[]float"};
  EXPECT_EQ(sdk::simpleTypes, want);
}

TEST(IsArrayType, ListsAndFixedListsOnly) {
  Types b;
  EXPECT_TRUE(sdk::isArrayType(*b.list(b.str())));
  EXPECT_TRUE(sdk::isArrayType(*b.array(2, b.str())));
  // A pointer to a list does not count, which is why the walk refuses such a field instead of
  // treating it as a list.
  EXPECT_FALSE(sdk::isArrayType(*b.ptr(b.list(b.str()))));
  EXPECT_FALSE(sdk::isArrayType(*b.map(b.str())));
  EXPECT_FALSE(sdk::isArrayType(*b.str()));
  EXPECT_FALSE(sdk::isArrayType(*b.record("state.X")));
}

TEST(NewAdapterModel, CommandIsTheProgramsLastPathElement) {
  // Both separators and the drive prefix are handled the same way on any platform, so the Windows
  // paths need no condition. "C:corvane-waiter.exe" has a drive but no separator and is covered by
  // the prefix step alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scanner", "scanner"},
      {"/usr/local/bin/scanner", "scanner"},
      {"./bin/scanner", "scanner"},
      {"C:\\tools\\corvane-waiter.exe", "corvane-waiter.exe"},
      {"C:corvane-waiter.exe", "corvane-waiter.exe"},
      {"D:/x/y/run.exe", "run.exe"},
      {"/opt/scanner/", "scanner"},
  };
  for (const auto& [arg0, want] : cases) {
    SCOPED_TRACE(arg0);
    // Set anew in each round and undone at its end. The extra arguments show that argument zero
    // alone feeds the command.
    ArgsGuard args({arg0, "--model", "state.json"});
    const sdk::AdapterModel m = sdk::NewAdapterModel();
    EXPECT_EQ(m.Config.Command, Strings{want});
    EXPECT_EQ(m.Stage, "STAGE_PLACE_HOLDER");
    EXPECT_TRUE(m.Name.empty());
    EXPECT_TRUE(m.Type.empty());
    EXPECT_TRUE(m.Types.empty());
    EXPECT_TRUE(m.Model.empty());
    // Absent rather than empty: the difference is visible in the printed model, where an absent
    // list becomes null.
    EXPECT_FALSE(m.Config.In.has_value());
    EXPECT_FALSE(m.Config.Out.has_value());
  }
}

TEST(GetValidStateTag, ParsesTypeAndSensitiveFlag) {
  // When wantError is not empty, the other two expectations are not looked at.
  struct Case {
    std::string tag;
    std::string wantType;
    bool wantSensitive;
    std::string wantError;
  };
  const std::string syntax =
      R"(error: the correct syntax should be 'state:"stateType[,sensitive]"' or 'state:"sensitive"')";
  // "in," splits into "in" and an empty piece, so it is refused for its second piece rather than
  // read as plain "in". ",," has three pieces and gives the syntax error. ",sensitive" and
  // "sensitive" mean the same: no type, but sensitive.
  const std::vector<Case> cases = {
      {"", "", false, ""},
      {"in", "in", false, ""},
      {"out", "out", false, ""},
      {"inout", "inout", false, ""},  // validated by addFieldToModel, not here
      {"sensitive", "", true, ""},
      {"out,sensitive", "out", true, ""},
      {",sensitive", "", true, ""},
      {"in,secret", "", false,
       "parse resource 'a.b' state tag error: invalid sensitive tag 'secret', it can only be "
       "'sensitive'"},
      {"in,", "", false,
       "parse resource 'a.b' state tag error: invalid sensitive tag '', it can only be "
       "'sensitive'"},
      {"in,sensitive,x", "", false, "parse resource 'a.b' state tag 'in,sensitive,x' " + syntax},
      {",,", "", false, "parse resource 'a.b' state tag ',,' " + syntax},
  };
  Types b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The resource name "a.b" is used for messages only; neither the field's own names nor its
    // type affect the result.
    const auto got = sdk::getValidStateTag("a.b", FieldInfo{"B", "b", c.tag, b.str()});
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Type, c.wantType);
      EXPECT_EQ(got->Sensitive, c.wantSensitive);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantError);
    }
  }
}

TEST(GetValidJSONTag, NameUpToCommaAndSkipsWithOrWithoutWarning) {
  Types b;
  // Appears as "ScanData" in the warning, since the package is cut off.
  const TypeInfo* parent = b.record("state.ScanData");
  struct Case {
    std::string tag;
    std::string want;
    Strings warnings;
  };
  // "-" is a deliberate skip and stays silent, also with options behind it. An empty name before
  // the comma counts as a missing tag and is warned about, whatever options follow.
  const std::vector<Case> cases = {
      {"target", "target", {}},
      {"target,omitempty", "target", {}},
      {"-", "", {}},
      {"-,omitempty", "", {}},
      {"", "", {"Field Target in ScanData do not have JSON tag"}},
      {",omitempty", "", {"Field Target in ScanData do not have JSON tag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // A new capture per case keeps the warnings of one case out of the next.
    glog::ScopedCapture capture;
    EXPECT_EQ(sdk::getValidJSONTag(FieldInfo{"Target", c.tag, "in", b.str()}, *parent), c.want);
    EXPECT_EQ(capture.Messages(glog::kWarning), c.warnings);
    EXPECT_EQ(capture.Entries().size(), c.warnings.size());
  }
}

TEST(ParseDescription, FindsTheFunctionAndChecksItsShape) {
  // Both messages name the parent without its package, and the method as the field's name followed
  // by "Desc".
  const std::string notFound =
      "cant find description method for Target, please define a method 'TargetDesc() string' "
      "in ScanData";
  const std::string wrong =
      "wrong signature of ScanData.TargetDesc, should be 'TargetDesc() string'";
  struct Case {
    std::string name;
    std::vector<DescriptionFn> fns;
    std::string want;       // the description, when found
    std::string wantError;  // or the error
  };
  // A function is matched by its complete name, so one called "Target" does not serve the field
  // Target. A result type must read exactly "string"; a named text type is refused. The last case
  // shows that the search does not fall back to the pointer's function once an ill-shaped one of
  // the record has been chosen.
  const std::vector<Case> cases = {
      {"value receiver", {desc("TargetDesc", "value")}, "value", ""},
      {"pointer receiver", {desc("TargetDesc", "pointer", true)}, "pointer", ""},
      {"value before pointer, whatever the order",
       {desc("TargetDesc", "pointer", true), desc("TargetDesc", "value")},
       "value",
       ""},
      {"empty text", {desc("TargetDesc", "")}, "", ""},
      {"none", {}, "", notFound},
      {"only for another field", {desc("TokenDesc", "x"), desc("Target", "x")}, "", notFound},
      {"takes an argument", {badDesc("TargetDesc", 1, {"string"})}, "", wrong},
      {"two results", {badDesc("TargetDesc", 0, {"string", "error"})}, "", wrong},
      {"no result", {badDesc("TargetDesc", 0, {})}, "", wrong},
      {"named text type", {badDesc("TargetDesc", 0, {"state.Text"})}, "", wrong},
      {"ill-shaped value one hides pointer one",
       {desc("TargetDesc", "pointer", true), badDesc("TargetDesc", 1, {"string"})},
       "",
       wrong},
  };
  Types b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TypeInfo* parent = b.record("state.ScanData", {}, c.fns);
    const auto got =
        sdk::parseDescription("scan.target", *parent, FieldInfo{"Target", "target", "in", b.str()});
    if (c.wantError.empty()) {
      // An empty description that was found is a success with empty text, different from one that
      // is missing.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantError);
    }
  }
}

// Every rule that ends the generation, with its message, and the warnings
// logged before it.
TEST(ParseStructTagsFromState, RulesThatFail) {
  struct Case {
    std::string name;
    // Takes the builder from the loop below, so that the nodes live as long as the run and no case
    // shares nodes with another.
    std::function<const TypeInfo*(Types&)> state;
    std::string error;
    Strings warnings = {};
  };
  const std::string syntax =
      R"(error: the correct syntax should be 'state:"stateType[,sensitive]"' or 'state:"sensitive"')";
  const std::vector<Case> cases = {
      {"state is text", [](Types& b) { return b.str(); },
       "The state string should be a pointer to a struct"},
      {"state is a pointer to text", [](Types& b) { return b.ptr(b.str()); },
       "The state string should be a pointer to a struct"},
      {"state is a list of records", [](Types& b) { return b.list(b.record("state.Root")); },
       "The state []Root should be a pointer to a struct"},
      {"first-level text",
       [](Types& b) {
         // The "in" tag does not help: the root refuses simple fields by their type before any
         // state tag is read.
         return b.record("state.Root", {{"Mode", "mode", "in", b.str()}});
       },
       "cannot have first level resources: Mode"},
      {"first-level pointer to text after a skipped one",
       [](Types& b) {
         // The first field is text as well and would be refused, but "adapters" is skipped before
         // the type is looked at. "*string" counts as simple because the pointer is dropped from
         // its name.
         return b.record("state.Root", {{"Adapters", "adapters", "", b.str()},
                                        {"Name", "name,omitempty", "", b.ptr(b.str())}});
       },
       "cannot have first level resources: Name"},
      {"first-level untagged list",
       [](Types& b) {
         return b.record("state.Root", {{"Items", "items", "", b.list(b.record("state.Finding"))}});
       },
       "parse items of type []Finding error: array custom type must have state tag"},
      {"untagged list of records under an untagged record",
       [](Types& b) {
         return b.scanRoot(
             {{"Findings", "findings", "", b.list(b.ptr(b.record("state.Finding")))}});
       },
       "parse scan.findings of type []Finding error: array custom type must have state tag"},
      {"untagged fixed-length list",
       [](Types& b) {
         // The message says "Finding" without brackets, as the length in "[3]" is cut away
         // together with the package.
         return b.scanRoot({{"Top", "top", "", b.array(3, b.record("state.Finding"))}});
       },
       "parse scan.top of type Finding error: array custom type must have state tag"},
      {"untagged list inside a tagged record",
       [](Types& b) {
         // The warning for Items comes first, logged while the fields of ResultData are described.
         // The tagged field Result is added after that loop, hence the second warning. The list
         // was merely queued, so its error follows in a later task.
         const TypeInfo* result = b.record(
             "state.ResultData", {{"Items", "items", "", b.list(b.record("state.Finding"))}});
         return b.scanRoot({{"Result", "result", "out", result}});
       },
       "parse scan.result.items of type []Finding error: array custom type must have state tag",
       {"cant find description method for Items, please define a method 'ItemsDesc() string' in "
        "ResultData",
        "cant find description method for Result, please define a method 'ResultDesc() string' in "
        "ScanData"}},
      {"map of records tagged in",
       [](Types& b) {
         // The message shows JobData, the value type, because the tag is checked after the map and
         // its pointer have been unwrapped.
         return b.scanRoot({{"Jobs", "jobs", "in", b.map(b.ptr(b.record("state.JobData")))}});
       },
       "parse scan.jobs of type JobData error: map field cannot have state tag"},
      {"map of text",
       [](Types& b) {
         return b.scanRoot({{"Labels", "labels", "", b.map(b.str())}});
       },
       "parse scan.labels of type string error: map value must be a struct"},
      {"map of lists of records",
       [](Types& b) {
         return b.scanRoot({{"Groups", "groups", "", b.map(b.list(b.record("state.Finding")))}});
       },
       "parse scan.groups of type []Finding error: map value must be a struct"},
      {"untagged simple field",
       [](Types& b) {
         return b.scanRoot({{"Target", "target", "", b.str()}});
       },
       "add resource 'scan.target' to model error: should have state tag"},
      {"sensitive alone on an input",
       [](Types& b) {
         // A tag is present, but it gives no direction. The parsed type is empty, which is
         // reported like a missing tag.
         return b.scanRoot({{"Target", "target", "sensitive", b.str()}});
       },
       "add resource 'scan.target' to model error: should have state tag"},
      {"tagged record without state type",
       [](Types& b) {
         // The tag is not empty, so the record is treated as tagged and described. The failure
         // comes at the end, when its own path is added, which is why the message shows
         // "scan.result.*".
         return b.scanRoot({{"Result", "result", ",sensitive", b.record("state.ResultData")}});
       },
       "add resource 'scan.result.*' to model error: should have state tag",
       {}},
      {"invalid sensitive piece",
       [](Types& b) {
         return b.scanRoot({{"Target", "target", "in,secret", b.str()}});
       },
       "parse resource 'scan.target' state tag error: invalid sensitive tag 'secret', it can only "
       "be 'sensitive'"},
      {"three pieces",
       [](Types& b) {
         return b.scanRoot({{"Target", "target", "in,sensitive,x", b.str()}});
       },
       "parse resource 'scan.target' state tag 'in,sensitive,x' " + syntax},
      {"invalid state type",
       [](Types& b) {
         return b.scanRoot({{"Target", "target", "inout", b.str()}});
       },
       "parse state type of resource 'scan.target' error: invalid state type 'inout', available "
       "types are 'in' or 'out'"},
      {"invalid state type on a tagged list",
       [](Types& b) {
         // The record is described first and the bad type is noticed when the path is added. A
         // list has no ".*" in its path.
         return b.scanRoot({{"Findings", "findings", "both", b.list(b.record("state.Finding"))}});
       },
       "parse state type of resource 'scan.findings' error: invalid state type 'both', available "
       "types are 'in' or 'out'"},
      {"bad state tag in a described record",
       [](Types& b) {
         // Fields of a described record get no path, yet their tags are still parsed for the
         // sensitive flag, so a malformed second piece ends the walk.
         const TypeInfo* result =
             b.record("state.ResultData", {{"Summary", "summary", "out,secret", b.str()}});
         return b.scanRoot({{"Result", "result", "out", result}});
       },
       "parse resource 'scan.result.summary' state tag error: invalid sensitive tag 'secret', it "
       "can only be 'sensitive'"},
      {"breadth first: the shallower error wins",
       [](Types& b) {
         // The task for "first" merely queues "first.deep" behind "second". So "second.z" is
         // reached before "first.deep.y", although both lack a tag.
         const TypeInfo* deep = b.record("state.Deep", {{"Y", "y", "", b.str()}});
         const TypeInfo* first = b.record("state.First", {{"Deep", "deep", "", deep}});
         const TypeInfo* second = b.record("state.Second", {{"Z", "z", "", b.str()}});
         return b.record("state.Root",
                         {{"First", "first", "", first}, {"Second", "second", "", second}});
       },
       "add resource 'second.z' to model error: should have state tag"},
      {"warnings before the error",
       [](Types& b) {
         // The fields are handled in order: NoName is skipped with a warning, Target is added with
         // a warning about its description, and Token fails on its tag before its description is
         // looked for. Hence two warnings.
         return b.scanRoot({{"NoName", "", "in", b.str()},
                            {"Target", "target", "in", b.str()},
                            {"Token", "token", "", b.str()}});
       },
       "add resource 'scan.token' to model error: should have state tag",
       {"Field NoName in ScanData do not have JSON tag",
        "cant find description method for Target, please define a method 'TargetDesc() string' "
        "in ScanData"}},
      // Record types that contain themselves would be walked forever.
      {"record containing itself through a pointer",
       [](Types& b) {
         TypeInfo* root = b.record("state.Root");
         // The root is in the ancestry from the start, so the first task "self" already notes the
         // repetition. Its field Self has the same key as that task and is left out, the queue
         // runs empty, and the noted repetition is returned.
         root->fields = {{"Self", "self", "", b.ptr(root)}};
         return root;
       },
       "parse self of type state.Root error: type contains itself"},
      {"record containing itself through a tagged list",
       [](Types& b) {
         TypeInfo* node =
             b.record("state.Node", {}, {desc("NameDesc", "n"), desc("ChildrenDesc", "c")});
         // The list "tree.children" meets Node again and notes the repetition. Its own children
         // are queued once more, because with OnlyParseType set they have a different key. One
         // level further down that key is known and the walk stops.
         node->fields = {{"Name", "name", "out", b.str()},
                         {"Children", "children", "out", b.list(node)}};
         return b.record("state.Root", {{"Tree", "tree", "", node}});
       },
       "parse tree.children of type state.Node error: type contains itself"},
      {"record containing itself through a map",
       [](Types& b) {
         TypeInfo* node = b.record("state.Node", {}, {desc("NameDesc", "n")});
         // The path in the message is the map field itself, "tree.kids", without the ".*" that its
         // values get.
         node->fields = {{"Name", "name", "out", b.str()},
                         {"Kids", "kids", "", b.map(b.ptr(node))}};
         return b.record("state.Root", {{"Tree", "tree", "", node}});
       },
       "parse tree.kids of type state.Node error: type contains itself"},
      {"records containing each other",
       [](Types& b) {
         TypeInfo* a = b.record("state.A");
         // The two records need each other's address, so one is created without fields and
         // completed afterwards. The walk goes from A to B and notes the repetition on coming back
         // to A at "a.b.a".
         TypeInfo* c = b.record("state.B", {{"A", "a", "", a}});
         a->fields = {{"B", "b", "", b.ptr(c)}};
         return b.record("state.Root", {{"A", "a", "", a}});
       },
       "parse a.b.a of type state.A error: type contains itself"},
      // A record met again in another role is walked once more, so a rule
      // it breaks there is reported rather than the repetition.
      {"record described and then walked as a container",
       [](Types& b) {
         TypeInfo* node =
             b.record("state.Node", {}, {desc("NameDesc", "n"), desc("NextDesc", "x")});
         // At "tree" the record is tagged, so Name is described and needs no tag. At "tree.next"
         // the same record is an untagged container, where Name would become a path and fails for
         // want of a tag. The repetition noted in that same task is not reported.
         node->fields = {{"Name", "name", "", b.str()}, {"Next", "next", "", b.ptr(node)}};
         return b.record("state.Root", {{"Tree", "tree", "out", node}}, {desc("TreeDesc", "t")});
       },
       "add resource 'tree.next.name' to model error: should have state tag"},
      {"a later error in another branch wins over a repetition",
       [](Types& b) {
         // The tasks run as "a", "b", "a.self", "b.c". The repetition is noted at "a.self", but
         // "b.c" is still queued and its untagged field breaks a rule. That error is returned at
         // once, while the repetition would be returned only after the queue has run empty.
         TypeInfo* loop = b.record("state.Loop", {}, {desc("XDesc", "x")});
         loop->fields = {{"Self", "self", "", b.ptr(loop)}, {"X", "x", "in", b.str()}};
         const TypeInfo* bad = b.record("state.Bad", {{"Y", "y", "", b.str()}});
         const TypeInfo* mid = b.record("state.Mid", {{"C", "c", "", bad}});
         return b.record("state.Root", {{"A", "a", "", loop}, {"B", "b", "", mid}});
       },
       "add resource 'b.c.y' to model error: should have state tag"},
      {"record referring to itself through many fields",
       [](Types& b) {
         TypeInfo* node = b.record("state.Node");
         // Guards against growth: unchecked, every level would have sixteen times as many tasks as
         // the one before. The task "tree" queues sixteen, "tree.f0" notes the repetition, and
         // from then on known keys are left out, so the remaining fifteen add nothing.
         for (int i = 0; i < 16; ++i) {
           const std::string n = std::to_string(i);
           node->fields.push_back({"F" + n, "f" + n, "", b.ptr(node)});
         }
         return b.record("state.Root", {{"Tree", "tree", "", node}});
       },
       "parse tree.f0 of type state.Node error: type contains itself"},
      // Walked types that are not records after the list, pointer and map steps.
      {"floating-point field",
       [](Types& b) {
         // "float64" is not the simple name "float", so the field goes into the walk despite its
         // tag and is refused there.
         return b.scanRoot({{"Ratio", "ratio", "out", b.basic("float64")}});
       },
       "parse scan.ratio of type float64 error: custom type must be a struct, a list of structs or "
       "a map of structs"},
      {"64-bit integer at the first level",
       [](Types& b) {
         // Gets past the check for simple fields at the first level for the same reason, so the
         // message differs from that for text.
         return b.record("state.Root", {{"Count", "count", "", b.basic("int64")}});
       },
       "parse count of type int64 error: custom type must be a struct, a list of structs or a map "
       "of structs"},
      {"tagged list of floats",
       [](Types& b) {
         return b.scanRoot({{"Ratios", "ratios", "in", b.list(b.basic("float64"))}});
       },
       "parse scan.ratios of type []float64 error: custom type must be a struct, a list of structs "
       "or a map of structs"},
      {"pointer to a list",
       [](Types& b) {
         // The message prints the type as declared, "*[]state.Finding", not the shortened name,
         // because the text of the field's own type is used.
         return b.scanRoot(
             {{"Findings", "findings", "out", b.ptr(b.list(b.record("state.Finding")))}});
       },
       "parse scan.findings of type *[]state.Finding error: custom type must be a struct, a list "
       "of "
       "structs or a map of structs"},
      {"tagged list of lists",
       [](Types& b) {
         // One pair of brackets is removed and put back, leaving "[][]string", which is not a
         // simple name. The walk takes off one list layer and finds another list instead of a
         // record.
         return b.scanRoot({{"Matrix", "matrix", "in", b.list(b.list(b.str()))}});
       },
       "parse scan.matrix of type [][]string error: custom type must be a struct, a list of "
       "structs or a map of structs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the nodes outlive the run on the next line.
    Types b;
    const Outcome out = generate(*c.state(b));
    EXPECT_EQ(errorText(out.error), c.error);
    EXPECT_EQ(out.warnings, c.warnings);
    // Holds if nothing was logged besides the expected warnings, at whatever level.
    EXPECT_EQ(out.entries, c.warnings.size());
  }
}

TEST(ParseStructTagsFromState, SkippedFieldsAndNoPathsLeaveInAndOutAbsent) {
  ArgsGuard args({"/build/model_test"});
  Types b;
  // Target has no state tag, so walking this record would fail. A run without error therefore
  // proves that neither Hidden nor Unnamed was followed.
  const TypeInfo* scan = b.record("state.ScanData", {{"Target", "target", "", b.str()}});
  // The skip goes by the part of the JSON name before the comma, so "stages,omitempty" is
  // recognised as well. Without it, Stages would be refused as simple text at the first level.
  const TypeInfo* root =
      b.record("state.Root", {{"Adapters", "adapters", "", b.list(b.basic("json.RawMessage"))},
                              {"Stages", "stages,omitempty", "", b.str()},
                              {"Hidden", "-", "", scan},
                              {"Unnamed", ",omitempty", "", scan}});
  const Outcome out = generate(*root);
  EXPECT_EQ(errorText(out.error), "<none>");
  EXPECT_EQ(out.warnings, Strings{"Field Unnamed in Root do not have JSON tag"});
  EXPECT_FALSE(out.model.Config.In.has_value());
  EXPECT_FALSE(out.model.Config.Out.has_value());
  EXPECT_TRUE(out.model.Types.empty());
  EXPECT_TRUE(out.model.Model.empty());

  // Written as null, not as empty lists.
  const auto text = json::Marshal(out.model.Config);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  // The command comes from the arguments set at the top of the test; without that guard it would
  // depend on how the test binary was started.
  EXPECT_EQ(*text, R"({"command":["model_test"],"in":null,"out":null})");
  // As printed: the empty maps as empty objects.
  const auto printed = json::MarshalIndent(out.model);
  ASSERT_TRUE(printed.has_value()) << printed.error().Text();
  EXPECT_EQ(*printed, R"({
  "name": "",
  "type": "",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "model_test"
    ],
    "in": null,
    "out": null
  },
  "types": {},
  "model": {}
})");
}

TEST(ParseStructTagsFromState, WalksLevelByLevelInDeclarationOrder) {
  Types b;
  const TypeInfo* sub = b.record("state.Sub", {{"Y", "y", "in", b.str()}});
  const TypeInfo* a = b.record("state.A", {{"Sub", "sub", "", sub}, {"X", "x", "in", b.str()}});
  const TypeInfo* bb = b.record("state.B", {{"Z", "z", "out", b.str()}, {"W", "w", "in", b.str()}});
  // The tasks run as "a", "b", "a.sub". While "a" is processed its record Sub is queued and "a.x"
  // is added, although Sub is declared before it. So "a.sub.y" comes last, behind the paths of
  // "b".
  const TypeInfo* root = b.record("state.Root", {{"A", "a", "", a}, {"B", "b", "", bb}});
  const Outcome out = generate(*root);
  ASSERT_EQ(errorText(out.error), "<none>");
  EXPECT_EQ(out.model.Config.In, (Strings{"a.x", "b.w", "a.sub.y"}));
  EXPECT_EQ(out.model.Config.Out, (Strings{"b.z"}));
  EXPECT_EQ(out.model.Model.size(), 4u);
  // No description functions are given, so the description is empty and the field is kept all the
  // same.
  EXPECT_EQ(out.model.Model.at("a.sub.y"), (sdk::CustomField{"", "string", false}));
}

TEST(ParseStructTagsFromState, SharedRecordTypesAreWalkedAtEveryPlace) {
  Types b;
  const TypeInfo* leaf = b.record("state.Leaf", {{"Z", "z", "in", b.str()}});
  const TypeInfo* mid = b.record("state.Mid", {{"P", "p", "", b.ptr(leaf)}});
  // Both places lead to the same field P and therefore to the same key. Duplicate keys are dropped
  // only after a repetition has been noted; dropping them earlier would lose "b.p.z".
  const TypeInfo* root = b.record("state.Root", {{"A", "a", "", mid}, {"B", "b", "", mid}});
  const Outcome out = generate(*root);
  ASSERT_EQ(errorText(out.error), "<none>");
  EXPECT_EQ(out.model.Config.In, (Strings{"a.p.z", "b.p.z"}));
  EXPECT_EQ(out.model.Model.size(), 2u);
}

TEST(ParseStructTagsFromState, TaggedRecordsAndListsBecomeOnePath) {
  Types b;
  const TypeInfo* tag = b.record("state.Tag", {{"Label", "label", "out", b.str()}},
                                 {desc("LabelDesc", "label text")});
  // Id is tagged "in", yet "scan.findings.id" must not show up among the inputs, since below a
  // list nothing but Types is filled. Tags is an untagged list, which is accepted for the same
  // reason.
  const TypeInfo* finding =
      b.record("state.Finding",
               {{"Id", "id", "in", b.str()}, {"Tags", "tags", "", b.list(tag)}},  // untagged list
               {desc("IdDesc", "id text"), desc("TagsDesc", "tags text")});
  const TypeInfo* detail =
      b.record("state.Detail", {{"Note", "note", "in", b.str()}}, {desc("NoteDesc", "note text")});
  const TypeInfo* result = b.record(
      "state.ResultData", {{"Passed", "passed", "", b.str()}, {"Detail", "detail", "", detail}},
      {desc("PassedDesc", "passed text"), desc("DetailDesc", "detail text")});
  // The record Empty has one field, and that is skipped by its "-", so an empty Types entry is
  // expected for it.
  const TypeInfo* root =
      b.scanRoot({{"Findings", "findings", "in,sensitive", b.list(b.ptr(finding))},
                  {"Result", "result", "out,sensitive", b.ptr(result)},
                  {"Empty", "empty", "out", b.record("state.Empty", {{"X", "-", "", b.str()}})}},
                 {desc("FindingsDesc", "findings text"), desc("ResultDesc", "result text"),
                  desc("EmptyDesc", "empty text")});
  const Outcome out = generate(*root);
  ASSERT_EQ(errorText(out.error), "<none>");
  EXPECT_EQ(out.warnings, Strings{});

  // A tagged list is P everywhere, a tagged record P.* in the lists and P in
  // Model; a non-simple field inside a tagged record is walked as a container
  // of its own (detail.note), while everything under a list only adds Types.
  EXPECT_EQ(out.model.Config.In, (Strings{"scan.findings", "scan.result.detail.note"}));
  EXPECT_EQ(out.model.Config.Out, (Strings{"scan.result.*", "scan.empty.*"}));
  // The sensitive flag comes from the tag on the list or record itself and is not handed down to
  // "scan.result.detail.note".
  const std::map<std::string, sdk::CustomField> wantModel = {
      {"scan.findings", {"findings text", "[]Finding", true}},
      {"scan.result", {"result text", "ResultData", true}},
      {"scan.empty", {"empty text", "Empty", false}},
      {"scan.result.detail.note", {"note text", "string", false}},
  };
  EXPECT_EQ(out.model.Model, wantModel);
  // Detail is named as the type of a field but has no entry of its own, because an untagged record
  // below a tagged one is walked for its paths and not described.
  const std::map<std::string, std::map<std::string, sdk::CustomField>> wantTypes = {
      {"Finding", {{"id", {"id text", "string", false}}, {"tags", {"tags text", "[]Tag", false}}}},
      {"Tag", {{"label", {"label text", "string", false}}}},
      {"ResultData",
       {{"passed", {"passed text", "string", false}},
        {"detail", {"detail text", "Detail", false}}}},
      {"Empty", {}},
  };
  EXPECT_EQ(out.model.Types, wantTypes);
}

TEST(ParseStructTagsFromState, AnonymousRecordsAreNamedAfterTheirPlace) {
  Types b;
  // Described under the path "scan.result", or "scan.result.*" when its own path is added. The
  // trailing ".*" is dropped when the name is made, so both give "ScanResult" and the type matches
  // the key in Types.
  const TypeInfo* result = b.anonymous({{"Passed", "passed", "", b.basic("bool")}});
  const TypeInfo* item = b.anonymous({{"Id", "id", "", b.str()}});
  const TypeInfo* job = b.anonymous({{"Status", "status", "out", b.str()}});
  const TypeInfo* root = b.scanRoot({{"Result", "result", "out", result},
                                     {"Items", "items", "in", b.list(item)},
                                     {"Jobs", "jobs", "", b.map(job)}});
  const Outcome out = generate(*root);
  ASSERT_EQ(errorText(out.error), "<none>");
  EXPECT_EQ(out.model.Config.In, (Strings{"scan.items"}));
  EXPECT_EQ(out.model.Config.Out, (Strings{"scan.result.*", "scan.jobs.*.status"}));
  EXPECT_EQ(out.model.Model.at("scan.result").Type, "ScanResult");
  EXPECT_EQ(out.model.Model.at("scan.items").Type, "[]ScanItems");
  EXPECT_EQ(out.model.Model.at("scan.jobs.*.status").Type, "string");
  // The anonymous job record is an untagged map value. It supplies the path "scan.jobs.*.status"
  // but no Types entry, which leaves two.
  EXPECT_EQ(out.model.Types.size(), 2u);
  EXPECT_TRUE(out.model.Types.contains("ScanResult"));
  EXPECT_TRUE(out.model.Types.contains("ScanItems"));
}

TEST(ParseStructTagsFromState, SameNameInTwoPackagesSharesOneTypesEntry) {
  Types b;
  const TypeInfo* first = b.record("alpha.Item", {{"A", "a", "", b.str()}}, {desc("ADesc", "a")});
  const TypeInfo* second = b.record("beta.Item", {{"B", "b", "", b.str()}}, {desc("BDesc", "b")});
  const TypeInfo* root =
      b.scanRoot({{"First", "first", "out", first}, {"Second", "second", "in", second}},
                 {desc("FirstDesc", "1"), desc("SecondDesc", "2")});
  const Outcome out = generate(*root);
  ASSERT_EQ(errorText(out.error), "<none>");
  ASSERT_EQ(out.model.Types.size(), 1u);
  // "second" is queued after "first", so the fields of beta.Item replace those of alpha.Item
  // instead of being merged with them.
  EXPECT_EQ(out.model.Types.at("Item"),
            (std::map<std::string, sdk::CustomField>{{"b", {"b", "string", false}}}));
}

TEST(ParseStructTagsFromState, DescriptionProblemsAreWarningsOnly) {
  Types b;
  // Target has a function of the wrong shape and Token has none. Both paths are still added with
  // an empty description, and the sensitive flag of Token is kept.
  const TypeInfo* root = b.scanRoot(
      {{"Target", "target", "in", b.str()}, {"Token", "token", "out,sensitive", b.str()}},
      {badDesc("TargetDesc", 0, {"string", "error"})});
  const Outcome out = generate(*root);
  ASSERT_EQ(errorText(out.error), "<none>");
  EXPECT_EQ(out.warnings,
            (Strings{"wrong signature of ScanData.TargetDesc, should be 'TargetDesc() string'",
                     "cant find description method for Token, please define a method "
                     "'TokenDesc() string' in ScanData"}));
  EXPECT_EQ(out.model.Model.at("scan.target"), (sdk::CustomField{"", "string", false}));
  EXPECT_EQ(out.model.Model.at("scan.token"), (sdk::CustomField{"", "string", true}));
}

TEST(ParseStructTagsFromState, DescriptorDescriptionFunctionsOfEveryShape) {
  const Outcome out = generate(json::TypeOf<shapes::Outer>());
  ASSERT_EQ(errorText(out.error), "<none>");
  // The warnings follow the declaration order of the fields. Name and Level cause none, since a
  // function of the right shape was found for both.
  EXPECT_EQ(out.warnings,
            (Strings{"wrong signature of Inner.TargetDesc, should be 'TargetDesc() string'",
                     "wrong signature of Inner.TokenDesc, should be 'TokenDesc() string'",
                     "wrong signature of Inner.ModeDesc, should be 'ModeDesc() string'"}));
  EXPECT_EQ(out.model.Model.at("inner.target").Description, "");
  EXPECT_EQ(out.model.Model.at("inner.name").Description, "value: default name");
  EXPECT_EQ(out.model.Model.at("inner.level").Description, "pointer only: default name");
}

TEST(ParseStructTagsFromState, WorkedExamplePrintsItsModel) {
  ArgsGuard args({"/opt/tools/scanner", "--model"});
  // A record and a pointer to it must give the same model, because one pointer is taken off the
  // root before the walk.
  for (const TypeInfo* state :
       {&json::TypeOf<scanner::Root>(), &json::TypeOf<std::shared_ptr<scanner::Root>>()}) {
    SCOPED_TRACE(state->text);
    glog::ScopedCapture capture;
    sdk::AdapterModel model = sdk::NewAdapterModel();
    // Set by hand because the generator leaves Name and Type alone; it fills the lists in Config,
    // Types and Model.
    model.Name = "Example Scanner";
    model.Type = "ConfiguredExecutable";
    ASSERT_EQ(errorText(sdk::parseStructTagsFromState(model, *state)), "<none>");
    // Compares everything captured, while the count below makes sure that the one line was logged
    // as a warning.
    EXPECT_EQ(capture.Lines(),
              Strings{"cant find description method for Summary, please define a method "
                      "'SummaryDesc() string' in ResultData"});
    EXPECT_EQ(capture.Messages(glog::kWarning).size(), 1u);

    const auto text = json::MarshalIndent(model);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    // The lists "in" and "out" keep the order in which the walk found the paths, whereas "types"
    // and "model" are maps and print sorted by key. The record is "scan.result.*" in the list but
    // "scan.result" as a key, and "isSensitive" is left out where it is false.
    EXPECT_EQ(*text, R"({
  "name": "Example Scanner",
  "type": "ConfiguredExecutable",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "scanner"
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
        "description": "One of \u003clow\u003e, \u003chigh\u003e \u0026 more",
        "type": "string"
      }
    },
    "ResultData": {
      "passed": {
        "description": "True when no finding is severe",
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
      "description": "State of the job, at first queued",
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
})");
  }
}

TEST(ParseStructTagsFromState, EmptyDescribedRecordPrintsAsEmptyObject) {
  Types b;
  // X is skipped by its "-", so the record is described without any fields. Its entry must still
  // be there, printed as an empty object and not as null.
  const TypeInfo* root = b.scanRoot(
      {{"Result", "result", "out", b.record("state.ResultData", {{"X", "-", "", b.str()}})}},
      {desc("ResultDesc", "r")});
  const Outcome out = generate(*root);
  ASSERT_EQ(errorText(out.error), "<none>");
  const auto text = json::Marshal(out.model.Types);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, R"({"ResultData":{}})");
}

// The shape of the waiter's state record: no description functions, and an
// untagged simple field (serverUrl) in an untagged record.
TEST(ParseStructTagsFromState, WaiterLikeRecordFailsAtServerUrlWithoutWarnings) {
  const Outcome out = generate(json::TypeOf<sdktest::State>());
  EXPECT_EQ(errorText(out.error),
            "add resource 'corvane.serverUrl' to model error: should have state tag");
  // Counts entries of any level, so the failure must come before a description is looked up or a
  // name is found missing.
  EXPECT_EQ(out.entries, 0u);
  // corvane.assessment and corvane.test were queued, nothing was added.
  EXPECT_FALSE(out.model.Config.In.has_value());
  EXPECT_FALSE(out.model.Config.Out.has_value());
  EXPECT_TRUE(out.model.Model.empty());
}

TEST(ParseStructTagsFromState, DescriptorTypesMatchTheWalkedShapes) {
  // The printed texts the walk relies on come from the JSON descriptors.
  const TypeInfo& scan = json::TypeOf<scanner::ScanData>();
  // Checked with ASSERT because the lines below index into the list.
  ASSERT_EQ(scan.fields.size(), 5u);
  // The shared pointer prints as a star. The walk depends on such texts, since type names are cut
  // out of them, so the descriptors and the hand-built types above must agree in form.
  EXPECT_EQ(scan.fields[4].type->text, "map[string]*state.JobData");
  EXPECT_EQ(sdk::orvendTypeName("", *scan.fields[3].type), "[]Finding");
  // A 64-bit integer keeps its own name and is therefore not simple, while a plain int is.
  EXPECT_EQ(sdk::orvendTypeName("", json::TypeOf<std::int64_t>()), "int64");
  EXPECT_EQ(sdk::orvendTypeName("", json::TypeOf<int>()), "int");
}

}  // namespace
