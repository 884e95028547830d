// TypeOf: printed texts, kinds, fields, anonymous records, self-containing
// records and description functions of every shape.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "goutils/json/json.h"
#include "goutils/json/test_records.h"

namespace goutils::json {
namespace {

// Checks the type descriptions that TypeOf derives from C++ types and from the descriptors built
// by the JsonRecord functions. Local records supply the cases the shared ones lack: a state tag,
// an empty type name, and description functions of differing shapes. Tests compare addresses as
// well as texts, because a type must resolve to one TypeInfo however it is reached. Sizes are
// asserted before fields or descriptions are indexed, so a missing entry ends the test instead of
// reading past the vector.
struct Job {
  std::string Status;
};
// The printed name is the string given here, not the C++ name, which is why the expected texts
// below say state.JobData for Job.
const Record<Job>& JsonRecord(const Job*) {
  static const auto r = Record<Job>("state.JobData").Field("Status", &Job::Status, "status", "out");
  return r;
}

// Composite texts are a prefix followed by the element's text: a vector of shared_ptr<Job> gives
// "[]", then "*", then "state.JobData". Swapping the nesting swaps the prefixes, giving
// "*[]state.JobData".
TEST(TypeOf, PrintedTextsAndKinds) {
  struct TextCase {
    const TypeInfo* info;
    std::string text;
    Kind kind;
  };
  // Holding addresses in the table works because a TypeInfo is never freed. Both int64_t and long
  // long must print "int64", even where they are distinct C++ types, and int32_t prints "int"
  // rather than a sized name.
  const std::vector<TextCase> cases = {
      {&TypeOf<std::string>(), "string", Kind::kOther},
      {&TypeOf<bool>(), "bool", Kind::kOther},
      {&TypeOf<int>(), "int", Kind::kOther},
      {&TypeOf<std::int64_t>(), "int64", Kind::kOther},
      {&TypeOf<long long>(), "int64", Kind::kOther},
      {&TypeOf<std::int32_t>(), "int", Kind::kOther},
      {&TypeOf<std::int16_t>(), "int16", Kind::kOther},
      {&TypeOf<unsigned>(), "uint", Kind::kOther},
      {&TypeOf<std::uint64_t>(), "uint64", Kind::kOther},
      {&TypeOf<std::uint8_t>(), "uint8", Kind::kOther},
      {&TypeOf<double>(), "float64", Kind::kOther},
      {&TypeOf<float>(), "float32", Kind::kOther},
      {&TypeOf<Value>(), "interface {}", Kind::kOther},
      {&TypeOf<RawMessage>(), "json.RawMessage", Kind::kList},
      {&TypeOf<std::vector<std::string>>(), "[]string", Kind::kList},
      {&TypeOf<std::array<Job, 3>>(), "[3]state.JobData", Kind::kArray},
      {&TypeOf<std::shared_ptr<Job>>(), "*state.JobData", Kind::kPointer},
      {&TypeOf<std::unique_ptr<std::string>>(), "*string", Kind::kPointer},
      {&TypeOf<std::vector<std::shared_ptr<Job>>>(), "[]*state.JobData", Kind::kList},
      {&TypeOf<std::shared_ptr<std::vector<Job>>>(), "*[]state.JobData", Kind::kPointer},
      {&TypeOf<std::map<std::string, std::shared_ptr<Job>>>(), "map[string]*state.JobData", Kind::kMap},
      {&TypeOf<std::map<std::string, std::map<std::string, int>>>(), "map[string]map[string]int",
       Kind::kMap},
      {&TypeOf<std::optional<std::vector<std::string>>>(), "[]string", Kind::kList},
      {&TypeOf<Job>(), "state.JobData", Kind::kRecord},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info->text, c.text);
    // The expected text is streamed so that a kind mismatch names its row.
    EXPECT_EQ(c.info->kind, c.kind) << c.text;
  }
  // One TypeInfo per type; optional is the same as its value type.
  EXPECT_EQ(&TypeOf<std::optional<std::string>>(), &TypeOf<std::string>());
  EXPECT_EQ(&TypeOf<const Job>(), &TypeOf<Job>());
  // Following elem once from the map reaches the pointer type, and following it again reaches the
  // record.
  const TypeInfo& m = TypeOf<std::map<std::string, std::shared_ptr<Job>>>();
  EXPECT_EQ(m.key, &TypeOf<std::string>());
  EXPECT_EQ(m.elem, &TypeOf<std::shared_ptr<Job>>());
  EXPECT_EQ(m.elem->elem, &TypeOf<Job>());
  EXPECT_EQ(TypeOf<RawMessage>().elem, &TypeOf<std::uint8_t>());
}

// Tags are kept as raw text: "-" stays in the list as a field with that tag, and an untagged field
// has an empty string. Neither is dropped from the description.
TEST(TypeOf, RecordFieldsInDeclarationOrder) {
  const TypeInfo& t = TypeOf<jt::All>();
  ASSERT_EQ(t.fields.size(), 18u);
  EXPECT_EQ(t.fields[0].name, "Str");
  EXPECT_EQ(t.fields[0].json_tag, "str");
  EXPECT_EQ(t.fields[13].name, "Shared");
  EXPECT_EQ(t.fields[13].type->text, "map[string]*main.Inner");
  EXPECT_EQ(t.fields[16].json_tag, "-");
  EXPECT_EQ(t.fields[17].json_tag, "");
  EXPECT_FALSE(t.anonymous);
  const TypeInfo& job = TypeOf<Job>();
  EXPECT_EQ(job.fields[0].state_tag, "out");
}

// Equal addresses prove that the cycle closes on the same TypeInfo; matching texts alone would
// also accept a second copy of the record's description.
TEST(TypeOf, SelfContainingRecordsPointBackToThemselves) {
  const TypeInfo& t = TypeOf<jt::Tree>();
  ASSERT_EQ(t.fields.size(), 4u);
  EXPECT_EQ(t.fields[1].type->text, "*main.Tree");
  EXPECT_EQ(t.fields[1].type->elem, &t);
  EXPECT_EQ(t.fields[2].type->text, "[]main.Tree");
  EXPECT_EQ(t.fields[2].type->elem, &t);
  EXPECT_EQ(t.fields[3].type->text, "map[string]*main.Tree");
  // The map needs two steps, since its values are pointers: map to *main.Tree, then to main.Tree.
  EXPECT_EQ(t.fields[3].type->elem->elem, &t);
}

struct Anon {
  std::string Target;
  int Count = 0;
  std::string Plain;
};
const Record<Anon>& JsonRecord(const Anon*) {
  // The empty name is what makes the record anonymous, so its text has to be spelled out from the
  // fields.
  static const auto r = Record<Anon>("")
                            .Field("Target", &Anon::Target, "target", "in")
                            .Field("Count", &Anon::Count, "count,omitempty", "")
                            .Field("Plain", &Anon::Plain, "", "");
  return r;
}
struct Empty {};
const Record<Empty>& JsonRecord(const Empty*) {
  static const auto r = Record<Empty>("");
  return r;
}

TEST(TypeOf, AnonymousRecordsPrintTheirFields) {
  const TypeInfo& t = TypeOf<Anon>();
  EXPECT_TRUE(t.anonymous);
  // Each tag appears only when set: Target shows json and state, Count shows json alone, and Plain
  // has no quoted part. The quotes inside a tag are escaped because the whole tag is itself
  // printed as a quoted string.
  EXPECT_EQ(t.text,
            R"(struct { Target string "json:\"target\" state:\"in\""; Count int "json:\"count,omitempty\""; Plain string })");
  // Eleven characters cover "[]struct { ", enough to show that the list prefix precedes the
  // spelled-out record.
  EXPECT_EQ(TypeOf<std::vector<Anon>>().text.substr(0, 11), "[]struct { ");
  EXPECT_EQ(TypeOf<Empty>().text, "struct {}");
  // Binding works as for named records.
  Anon a;
  // The returned status holds an error when there is one, so false means success. The untagged
  // field is bound under its program name, "Plain".
  ASSERT_FALSE(Unmarshal(R"({"target":"t","count":2,"Plain":"p"})", a));
  EXPECT_EQ(Marshal(a).value(), R"({"target":"t","count":2,"Plain":"p"})");
}

// The default initialiser makes the evaluated text show that the functions ran on a
// default-initialised record, not on a zeroed or empty one.
struct Described {
  std::string Name = "default name";
};
// A pointer function is registered first on purpose for the ordering check: the description must
// move it behind the value ones. NameDesc is registered in both forms, and each keeps its own
// entry.
const Record<Described>& JsonRecord(const Described*) {
  static const auto r =
      Record<Described>("main.Described")
          .Field("Name", &Described::Name, "name", "in")
          .DescribePointer("NameDesc", [](Described* d) { return "pointer: " + d->Name; })
          .Describe("NameDesc", [](const Described& d) { return "value: " + d.Name; })
          .Describe("TakesArg", [](const Described&, int) { return std::string("x"); })
          .Describe("ReturnsInt", [](const Described&) { return 1; })
          .Describe("ReturnsNothing", [](const Described&) {})
          .Describe("ReturnsPair",
                    [](const Described&) { return std::pair<std::string, int>{"a", 1}; })
          .Describe("ReturnsTuple",
                    [](Described) { return std::tuple<std::string, bool, double>{"a", true, 1}; })
          .DescribePointer("ByRef", [](Described& d) { return d.Name + " by ref"; });
  return r;
}

TEST(TypeOf, DescriptionFunctionsOfEveryShape) {
  const TypeInfo& t = TypeOf<Described>();
  struct Shape {
    std::string name;
    bool on_pointer;
    int params;
    std::vector<std::string> results;
    std::string call;  // empty: not callable
  };
  // Within each group the registration order holds, so the pointer NameDesc precedes ByRef. Pair
  // and tuple results are flattened into one name per element, and a void result gives an empty
  // list.
  const std::vector<Shape> want = {
      // Value-receiver functions come first, then the pointer ones.
      {"NameDesc", false, 0, {"string"}, "value: default name"},
      {"TakesArg", false, 1, {"string"}, ""},
      {"ReturnsInt", false, 0, {"int"}, ""},
      {"ReturnsNothing", false, 0, {}, ""},
      {"ReturnsPair", false, 0, {"string", "int"}, ""},
      {"ReturnsTuple", false, 0, {"string", "bool", "float64"}, ""},
      {"NameDesc", true, 0, {"string"}, "pointer: default name"},
      {"ByRef", true, 0, {"string"}, "default name by ref"},
  };
  ASSERT_EQ(t.descriptions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const DescriptionFn& fn = t.descriptions[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(fn.name, want[i].name);
    EXPECT_EQ(fn.on_pointer, want[i].on_pointer);
    EXPECT_EQ(fn.parameter_count, want[i].params);
    EXPECT_EQ(fn.results, want[i].results);
    // Only functions with no extra parameter and a single string result may be callable. TakesArg
    // returns a string but needs an int, so its call must be empty.
    EXPECT_EQ(static_cast<bool>(fn.call), !want[i].call.empty());
    if (fn.call) {
      EXPECT_EQ(fn.call(), want[i].call);
    }
  }
}

struct WithFreeFunction {
  Job J;
};
// Passed by address below, to show that an ordinary function works where the other record uses
// lambdas; the description is named JDesc, independently of this function's name.
std::string DescribeJ(const WithFreeFunction& w) { return "job " + w.J.Status; }
const Record<WithFreeFunction>& JsonRecord(const WithFreeFunction*) {
  static const auto r = Record<WithFreeFunction>("main.WithFreeFunction")
                            .Field("J", &WithFreeFunction::J, "j", "")
                            .Describe("JDesc", &DescribeJ);
  return r;
}

TEST(TypeOf, PlainFunctionsDescribeToo) {
  const TypeInfo& t = TypeOf<WithFreeFunction>();
  ASSERT_EQ(t.descriptions.size(), 1u);
  ASSERT_TRUE(t.descriptions[0].call);
  // Status is empty in a default-initialised record, so only the prefix with its trailing space
  // remains.
  EXPECT_EQ(t.descriptions[0].call(), "job ");
  EXPECT_EQ(t.fields[0].type, &TypeOf<Job>());
}

}  // namespace
}  // namespace goutils::json
