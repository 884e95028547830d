// The State record: what is read from `data`, what is written back, and the
// static description the model generator walks.
#include "adapters/corvane-waiter/state.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane_waiter {
namespace {

// A parse error marks the test as failed but does not end it: the caller still gets the State,
// with whatever was filled in before the error.
State read(const std::string& text) {
  State s;
  auto err = goutils::json::Unmarshal(text, s);
  EXPECT_FALSE(err.has_value()) << (err ? err->Text() : "");
  return s;
}

std::string write(const State& s) {
  auto text = goutils::json::MarshalIndent(s);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// The input mixes what must vanish (a pollTime of 0, an empty tests map, an empty serverUrl, the
// undeclared extra, orvend and other) with what must stay, such as the pollTime of -3.
TEST(StateTest, WrittenBackWithDefaultsAndWithoutEmptyOrUnknownMembers) {
  const State s = read(R"({
    "corvane": {
      "assessment": {"mode": "SOURCE_UPLOAD"},
      "test": {
        "sast": {"pollTime": 0, "tests": {"t1": {"id": "101"}}},
        "sca": {"tests": {}},
        "dast": {"pollTime": -3}
      },
      "serverUrl": "",
      "extra": [1, 2]
    },
    "project": {"source": {"uploadSuccessful": true}},
    "orvend": {"log": {"newlog": true}},
    "other": "x"
  })");
  // The comparison is exact text. Map keys come out sorted, so dast precedes sast although the
  // input lists it last, while record members keep their declared order.
  EXPECT_EQ(write(s), R"({
  "corvane": {
    "assessment": {
      "mode": "SOURCE_UPLOAD"
    },
    "test": {
      "dast": {
        "pollTime": -3
      },
      "sast": {
        "tests": {
          "t1": {
            "id": "101",
            "completed": false,
            "artifacts": {
              "uploadSuccessful": false
            }
          }
        }
      },
      "sca": {}
    }
  },
  "project": {
    "source": {
      "uploadSuccessful": true
    }
  }
})");
}

// The tag omitempty drops empty strings, zeros and empty maps but not records, so corvane,
// assessment, project and source appear even for a default State.
TEST(StateTest, EmptyStateStillWritesItsRecordMembers) {
  EXPECT_EQ(write(State{}), R"({
  "corvane": {
    "assessment": {}
  },
  "project": {
    "source": {
      "uploadSuccessful": false
    }
  }
})");
}

TEST(StateTest, KeysMatchIgnoringCaseAndNullRecordsStayNull) {
  const State s = read(R"({"Corvane": {"SERVERURL": "http://h", "accesstoken": "t",
      "test": {"sast": {"tests": {"a": null, "b": {"ID": "2", "Completed": true}}}, "sca": null}}})");
  EXPECT_EQ(s.Corvane.ServerURL, "http://h");
  EXPECT_EQ(s.Corvane.AccessToken, "t");
  // This must be an ASSERT, since at() on a missing key would throw. The next check then tells a
  // key with a null value from an absent key.
  ASSERT_TRUE(s.Corvane.Test.contains("sca"));
  EXPECT_EQ(s.Corvane.Test.at("sca"), nullptr);
  const auto& tests = s.Corvane.Test.at("sast")->Tests;
  EXPECT_EQ(tests.at("a"), nullptr);
  EXPECT_EQ(tests.at("b")->Id, "2");
  EXPECT_TRUE(tests.at("b")->Completed);
}

// The four inputs are a fraction for an integer, a string for a number, a string for a bool and an
// array for a map.
TEST(StateTest, WrongKindsAreRejected) {
  for (const char* text : {R"({"corvane": {"test": {"sast": {"pollTime": 1.5}}}})",
                           R"({"corvane": {"test": {"sast": {"pollTime": "30"}}}})",
                           R"({"corvane": {"test": {"sast": {"tests": {"t": {"completed": "yes"}}}}}})",
                           R"({"corvane": {"test": []}})"}) {
    SCOPED_TRACE(text);
    State s;
    EXPECT_TRUE(goutils::json::Unmarshal(text, s).has_value());
  }
}

TEST(StateTest, CopiesShareTheRecordsInTheMaps) {
  State s = read(R"({"corvane": {"test": {"sast": {"tests": {"t1": {"id": "1"}}}}}})");
  // Copying the State copies the maps but only the pointers in them. The change below passes
  // through two shared levels, testData and then testsInfo, and so shows up in the original.
  State copy = s;
  copy.Corvane.Test["sast"]->Tests["t1"]->Completed = true;
  EXPECT_TRUE(s.Corvane.Test["sast"]->Tests["t1"]->Completed);
}

TEST(StateTest, TypeDescriptionCarriesNamesTagsAndStateTags) {
  const goutils::json::TypeInfo& root = goutils::json::TypeOf<State>();
  EXPECT_EQ(root.text, "main.State");
  // The sizes are asserted before the indexing, as an index past the end would be undefined
  // behaviour rather than a failed check.
  ASSERT_EQ(root.fields.size(), 2u);
  EXPECT_EQ(root.fields[0].type->text, "main.corvaneData");
  EXPECT_EQ(root.fields[1].type->text, "main.projectData");

  const auto& corvane = root.fields[0].type->fields;
  ASSERT_EQ(corvane.size(), 4u);
  EXPECT_EQ(corvane[1].name, "Test");
  // A shared pointer in a map is described with a star, while a record held by value, like
  // Artifacts below, has none.
  EXPECT_EQ(corvane[1].type->text, "map[string]*main.testData");
  EXPECT_EQ(corvane[2].name, "ServerURL");
  EXPECT_EQ(corvane[2].json_tag, "serverUrl,omitempty");
  EXPECT_EQ(corvane[2].state_tag, "");

  const goutils::json::TypeInfo& tests = goutils::json::TypeOf<testsInfo>();
  EXPECT_EQ(tests.text, "main.testsInfo");
  ASSERT_EQ(tests.fields.size(), 3u);
  // The state tag is the last argument of Field, kept apart from the JSON tag; id carries "in" and
  // completed "out".
  EXPECT_EQ(tests.fields[0].state_tag, "in");
  EXPECT_EQ(tests.fields[1].state_tag, "out");
  EXPECT_EQ(tests.fields[2].state_tag, "");
  EXPECT_EQ(tests.fields[2].type->text, "main.artifactInfo");
  EXPECT_EQ(goutils::json::TypeOf<testData>().fields[1].type->text, "int64");
}

}  // namespace
}  // namespace corvane_waiter
