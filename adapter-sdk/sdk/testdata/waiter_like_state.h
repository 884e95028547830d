// A state record shaped like a waiting adapter's: maps of shared records,
// omitted-when-empty members, record members that are always written, and
// state tags. Used by the runtime's tests and by the test adapter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "goutils/json/json.h"

namespace sdktest {

// Plain nested structs hold the state, and one JsonRecord overload per struct describes how its
// members map to JSON keys. The overload is picked by the pointer's type alone; the pointer is
// unnamed and never read, so a null one will do. Each description is a function-local static,
// built on the first call and then returned by reference for the rest of the process. A new member
// needs both a struct field and a Field entry in the matching overload.
struct artifactInfo {
  bool UploadSuccessful = false;
};
struct testsInfo {
  std::string Id;
  bool Completed = false;
  artifactInfo Artifacts;
};
struct testData {
  // Entries are shared pointers, so copying a State copies the pointers and both copies then see
  // the same records. An entry can also hold null, so test the pointer before using it, as the
  // test adapter does.
  std::map<std::string, std::shared_ptr<testsInfo>> Tests;
  std::int64_t PollTime = 0;
};
struct assessmentData {
  std::string Mode;
};
struct corvaneData {
  assessmentData Assessment;
  std::map<std::string, std::shared_ptr<testData>> Test;
  std::string ServerURL;
  std::string AccessToken;
};
struct sourceData {
  bool UploadSuccessful = false;
};
struct projectData {
  sourceData Source;
};
struct State {
  corvaneData Corvane;
  projectData Project;
};

namespace json = goutils::json;

// The flag has no omitempty, so false is written out rather than left away.
inline const json::Record<artifactInfo>& JsonRecord(const artifactInfo*) {
  static const auto r =
      json::Record<artifactInfo>("main.artifactInfo")
          .Field("UploadSuccessful", &artifactInfo::UploadSuccessful, "uploadSuccessful", "");
  return r;
}
// Id and Completed are the two members with a state tag, "in" and "out"; the others pass an empty
// one. Completed also lacks omitempty, so an unfinished test shows an explicit false.
inline const json::Record<testsInfo>& JsonRecord(const testsInfo*) {
  static const auto r = json::Record<testsInfo>("main.testsInfo")
                            .Field("Id", &testsInfo::Id, "id,omitempty", "in")
                            .Field("Completed", &testsInfo::Completed, "completed", "out")
                            .Field("Artifacts", &testsInfo::Artifacts, "artifacts,omitempty", "");
  return r;
}
// A PollTime of 0 counts as empty and is left out.
inline const json::Record<testData>& JsonRecord(const testData*) {
  static const auto r = json::Record<testData>("main.testData")
                            .Field("Tests", &testData::Tests, "tests,omitempty", "")
                            .Field("PollTime", &testData::PollTime, "pollTime,omitempty", "");
  return r;
}
inline const json::Record<assessmentData>& JsonRecord(const assessmentData*) {
  static const auto r = json::Record<assessmentData>("main.assessmentData")
                            .Field("Mode", &assessmentData::Mode, "mode,omitempty", "");
  return r;
}
// The key is spelled serverUrl although the member is ServerURL.
inline const json::Record<corvaneData>& JsonRecord(const corvaneData*) {
  static const auto r =
      json::Record<corvaneData>("main.corvaneData")
          .Field("Assessment", &corvaneData::Assessment, "assessment,omitempty", "")
          .Field("Test", &corvaneData::Test, "test,omitempty", "")
          .Field("ServerURL", &corvaneData::ServerURL, "serverUrl,omitempty", "")
          .Field("AccessToken", &corvaneData::AccessToken, "accessToken,omitempty", "");
  return r;
}
inline const json::Record<sourceData>& JsonRecord(const sourceData*) {
  static const auto r =
      json::Record<sourceData>("main.sourceData")
          .Field("UploadSuccessful", &sourceData::UploadSuccessful, "uploadSuccessful", "");
  return r;
}
inline const json::Record<projectData>& JsonRecord(const projectData*) {
  static const auto r = json::Record<projectData>("main.projectData")
                            .Field("Source", &projectData::Source, "source,omitempty", "");
  return r;
}
inline const json::Record<State>& JsonRecord(const State*) {
  static const auto r = json::Record<State>("main.State")
                            .Field("Corvane", &State::Corvane, "corvane,omitempty", "")
                            .Field("Project", &State::Project, "project,omitempty", "");
  return r;
}

}  // namespace sdktest
