// A whole state-like document read and written back: members no record
// declares disappear, record members are always written, omitempty members
// go when empty, shared records in maps stay shared, raw entries are laid out.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "goutils/json/json.h"

namespace goutils::json {
namespace {

// These records form a tree under Root, with maps of shared pointers, optional maps and raw values
// along the way. Each JsonRecord overload binds one struct's members to JSON keys, and Unmarshal
// and Marshal find it by the struct's type. The tests read text into a Root, in one case change
// it, and compare the written text byte for byte, so the order of Field calls and every omitempty
// tag show in the expected strings.
struct Artifact {
  bool UploadSuccessful = false;
};
struct TestInfo {
  std::string Id;
  bool Completed = false;
  Artifact Artifacts;
};
// Both members are omitempty, so a set with no tests and a poll time of 0 is written as {}, as
// "sca" shows below.
struct TestSet {
  std::map<std::string, std::shared_ptr<TestInfo>> Tests;
  std::int64_t PollTime = 0;
};
// Without a mode this is written as {}, and the member holding it is still written: omitempty does
// not drop records.
struct Assessment {
  std::string Mode;
};
struct Service {
  Assessment Assess;
  std::map<std::string, std::shared_ptr<TestSet>> Test;
  std::string ServerURL;
  std::string AccessToken;
};
struct Source {
  bool UploadSuccessful = false;
};
struct Project {
  Source Src;
};
struct Data {
  Service Corvane;
  Project Proj;
};
// Has the same members as TypeField but different tags: here empty or false members are left out,
// there all three are written.
struct SchemaEntry {
  std::string Description, Type;
  bool IsSensitive = false;
};
struct TypeField {
  std::string Description, Type;
  bool IsSensitive = false;
};
// D tells absent data (null) from data that is present but empty. The optional in Types does the
// same for map entries: "n": null stays null instead of turning into {}.
struct Root {
  std::shared_ptr<Data> D;
  std::map<std::string, std::shared_ptr<SchemaEntry>> Schema;
  std::map<std::string, std::optional<std::map<std::string, TypeField>>> Types;
  std::vector<RawMessage> Adapters;
  std::vector<std::string> Stages;
};

// The pointer parameter only selects the overload and is not read. The static is built on the
// first call, and later calls return the same object.
const Record<Artifact>& JsonRecord(const Artifact*) {
  static const auto r = Record<Artifact>("main.artifactInfo")
                            .Field("UploadSuccessful", &Artifact::UploadSuccessful, "uploadSuccessful", "");
  return r;
}
// The omitempty on "artifacts" has no effect, since a record is always written: t2, read without
// artifacts, still gets them with uploadSuccessful false.
const Record<TestInfo>& JsonRecord(const TestInfo*) {
  static const auto r = Record<TestInfo>("main.testsInfo")
                            .Field("Id", &TestInfo::Id, "id,omitempty", "in")
                            .Field("Completed", &TestInfo::Completed, "completed", "out")
                            .Field("Artifacts", &TestInfo::Artifacts, "artifacts,omitempty", "");
  return r;
}
const Record<TestSet>& JsonRecord(const TestSet*) {
  static const auto r = Record<TestSet>("main.testData")
                            .Field("Tests", &TestSet::Tests, "tests,omitempty", "")
                            .Field("PollTime", &TestSet::PollTime, "pollTime,omitempty", "");
  return r;
}
const Record<Assessment>& JsonRecord(const Assessment*) {
  static const auto r =
      Record<Assessment>("main.assessmentData").Field("Mode", &Assessment::Mode, "mode,omitempty", "");
  return r;
}
// The JSON key comes from the tag, so it need not match the C++ member: Assess is read and written
// as "assessment".
const Record<Service>& JsonRecord(const Service*) {
  static const auto r = Record<Service>("main.corvaneData")
                            .Field("Assessment", &Service::Assess, "assessment,omitempty", "")
                            .Field("Test", &Service::Test, "test,omitempty", "")
                            .Field("ServerURL", &Service::ServerURL, "serverUrl,omitempty", "")
                            .Field("AccessToken", &Service::AccessToken, "accessToken,omitempty", "");
  return r;
}
const Record<Source>& JsonRecord(const Source*) {
  static const auto r = Record<Source>("main.sourceData")
                            .Field("UploadSuccessful", &Source::UploadSuccessful, "uploadSuccessful", "");
  return r;
}
const Record<Project>& JsonRecord(const Project*) {
  static const auto r =
      Record<Project>("main.projectData").Field("Source", &Project::Src, "source,omitempty", "");
  return r;
}
const Record<Data>& JsonRecord(const Data*) {
  static const auto r = Record<Data>("main.State")
                            .Field("Corvane", &Data::Corvane, "corvane,omitempty", "")
                            .Field("Project", &Data::Proj, "project,omitempty", "");
  return r;
}
const Record<SchemaEntry>& JsonRecord(const SchemaEntry*) {
  static const auto r = Record<SchemaEntry>("sdk.Schema")
                            .Field("Description", &SchemaEntry::Description, "description,omitempty", "")
                            .Field("Type", &SchemaEntry::Type, "type,omitempty", "")
                            .Field("IsSensitive", &SchemaEntry::IsSensitive, "isSensitive,omitempty", "");
  return r;
}
const Record<TypeField>& JsonRecord(const TypeField*) {
  static const auto r = Record<TypeField>("sdk.Field")
                            .Field("Description", &TypeField::Description, "description", "")
                            .Field("Type", &TypeField::Type, "type", "")
                            .Field("IsSensitive", &TypeField::IsSensitive, "isSensitive", "");
  return r;
}
// Binding errors begin with the part of this name after the dot, "stateFile", followed by the path
// of JSON keys.
const Record<Root>& JsonRecord(const Root*) {
  static const auto r = Record<Root>("sdk.stateFile")
                            .Field("Data", &Root::D, "data,omitempty", "")
                            .Field("Schema", &Root::Schema, "schema,omitempty", "")
                            .Field("Types", &Root::Types, "types,omitempty", "")
                            .Field("Adapters", &Root::Adapters, "adapters,omitempty", "")
                            .Field("Stages", &Root::Stages, "stages,omitempty", "");
  return r;
}

// The input has unknown members at three levels ("unknown", "orvend" and "extra"), empty values, a
// null map entry and oddly spaced raw text, so that one comparison covers all of these rules.
TEST(Document, ReadChangedAndWrittenBack) {
  const std::string in = R"({
    "data": {
      "orvend": {"log": {"newlog": true}},
      "corvane": {
        "test": {"sast": {"tests": {"t1": {"id": "a1", "completed": false,
                                           "artifacts": {"uploadSuccessful": true}},
                                    "t2": {"id": "a2", "extra": [1, {"x": null}]}},
                          "pollTime": 5},
                 "sca": {"tests": {}, "pollTime": 0}},
        "serverUrl": "",
        "accessToken": "tok"
      }
    },
    "schema": {"s1": {"description": "", "type": "string", "isSensitive": true}, "s2": {}},
    "types": {"t": {"m": {"type": "string"}}, "n": null},
    "adapters": [{ "name": "b", "after": [ ] }],
    "stages": ["SCAN", "other"],
    "unknown": {"dropped": true}
  })";
  Root root;
  ASSERT_FALSE(Unmarshal(in, root).has_value());
  ASSERT_TRUE(root.D);

  // A copy of the data shares the records held in the maps.
  Data copy = *root.D;
  // Copying the map copies its shared pointers, not the records behind them, so this also sets t1
  // under root, and the expected text has "completed": true although the input says false. Were
  // the records copied as well, root would still write false.
  copy.Corvane.Test.at("sast")->Tests.at("t1")->Completed = true;
  // Replaces the list held by root itself, so "SCAN" is gone from the output.
  root.Stages = {"other"};

  // Members follow the order of the Field calls and map keys their byte order, so "n" comes before
  // "t" although the input has them the other way round. The empty serverUrl and the empty
  // description of s1 are left out, while "m" gains the description and isSensitive it lacked.
  const std::string want = R"({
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
            },
            "t2": {
              "id": "a2",
              "completed": false,
              "artifacts": {
                "uploadSuccessful": false
              }
            }
          },
          "pollTime": 5
        },
        "sca": {}
      },
      "accessToken": "tok"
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
    },
    "s2": {}
  },
  "types": {
    "n": null,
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
    "other"
  ]
})";
  auto out = MarshalIndent(root);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, want);

  // Written back and read again, the document is unchanged.
  Root again;
  ASSERT_FALSE(Unmarshal(*out, again).has_value());
  // Comparing text rather than records needs no operator== on the structs and also shows that
  // writing has settled: a second pass changes nothing.
  EXPECT_EQ(MarshalIndent(again).value(), want);
}

TEST(Document, EmptyRootIsAnEmptyObject) {
  Root root;
  EXPECT_EQ(MarshalIndent(root).value(), "{}");
  // An empty object is enough to make D non-null. From there the nested records appear with their
  // defaults, while the empty test map, serverUrl and accessToken stay out.
  ASSERT_FALSE(Unmarshal(R"({"data":{}})", root).has_value());
  EXPECT_EQ(Marshal(root).value(),
            R"({"data":{"corvane":{"assessment":{}},"project":{"source":{"uploadSuccessful":false}}}})");
}

// The text is valid JSON, so it passes the syntax check and fails only in binding, where pollTime
// wants an integer and gets the string "5".
TEST(Document, AWrongKindDeepInsideNamesItsPath) {
  Root root;
  auto err = Unmarshal(R"({"data":{"corvane":{"test":{"sast":{"pollTime":"5"}}}},"stages":["a"]})", root);
  ASSERT_TRUE(err.has_value());
  // The path includes the map key "sast" as well as the member keys, so it points to the entry at
  // fault.
  EXPECT_EQ(err->Text(),
            "json: cannot unmarshal string into record field stateFile.data.corvane.test.sast.pollTime "
            "of type int64");
  // "stages" comes after the bad member in the text; finding it filled shows that binding went on
  // past the error.
  EXPECT_EQ(root.Stages, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace goutils::json
