// The waiter's state record: the `data` member of the state file.
//
// Maps hold their records through shared pointers, so every copy of a State
// sees and changes the same testData and testsInfo objects. During a run the
// maps are only read; each watcher writes `Completed` of its own test record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "goutils/json/json.h"

namespace corvane_waiter {

// The flag is tagged without omitempty, so a test record that is written back shows
// "uploadSuccessful": false even when the input had no artifacts member.
struct artifactInfo {
  bool UploadSuccessful = false;
};

struct testsInfo {
  // An empty id ends the watch as failed before the first poll.
  std::string Id;
  // Set to true by pollOnce when the service reports the state "completed", in any letter case; no
  // other outcome changes it.
  bool Completed = false;
  artifactInfo Artifacts;
};

struct testData {
  // Keyed by test key, not by test id. A JSON null stays in the map as a null pointer, so check a
  // value before using it; planWatches reports such entries as problems.
  std::map<std::string, std::shared_ptr<testsInfo>> Tests;
  std::int64_t PollTime = 0;  // seconds between polls; 10 when not above zero
};

struct assessmentData {
  // Compared with "SOURCE_UPLOAD" ignoring case. On a match the upload check reads Project.Source;
  // otherwise it reads the Artifacts of the single test.
  std::string Mode;
};

struct corvaneData {
  assessmentData Assessment;
  // Values can be null. waitForTests replaces this map with one keyed in lower case, so "SAST" and
  // "sast" end up as one entry.
  std::map<std::string, std::shared_ptr<testData>> Test;  // by assessment type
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

// The pointer parameter is unnamed and never read; its type alone selects the overload. The static
// is built on the first call and shared by later ones.
inline const goutils::json::Record<artifactInfo>& JsonRecord(const artifactInfo*) {
  static const auto r = goutils::json::Record<artifactInfo>("main.artifactInfo")
                            .Field("UploadSuccessful", &artifactInfo::UploadSuccessful,
                                   "uploadSuccessful", "");
  return r;
}

inline const goutils::json::Record<testsInfo>& JsonRecord(const testsInfo*) {
  static const auto r = goutils::json::Record<testsInfo>("main.testsInfo")
                            .Field("Id", &testsInfo::Id, "id,omitempty", "in")
                            .Field("Completed", &testsInfo::Completed, "completed", "out")
                            .Field("Artifacts", &testsInfo::Artifacts, "artifacts,omitempty", "");
  return r;
}

// With omitempty a PollTime of 0 and an empty Tests map are left out, while a negative PollTime
// such as -3 is written back unchanged.
inline const goutils::json::Record<testData>& JsonRecord(const testData*) {
  static const auto r = goutils::json::Record<testData>("main.testData")
                            .Field("Tests", &testData::Tests, "tests,omitempty", "")
                            .Field("PollTime", &testData::PollTime, "pollTime,omitempty", "");
  return r;
}

inline const goutils::json::Record<assessmentData>& JsonRecord(const assessmentData*) {
  static const auto r = goutils::json::Record<assessmentData>("main.assessmentData")
                            .Field("Mode", &assessmentData::Mode, "mode,omitempty", "");
  return r;
}

// The order of the Field calls is the order of the output and of the type description, so Test is
// field 1 and ServerURL field 2.
inline const goutils::json::Record<corvaneData>& JsonRecord(const corvaneData*) {
  static const auto r =
      goutils::json::Record<corvaneData>("main.corvaneData")
          .Field("Assessment", &corvaneData::Assessment, "assessment,omitempty", "")
          .Field("Test", &corvaneData::Test, "test,omitempty", "")
          .Field("ServerURL", &corvaneData::ServerURL, "serverUrl,omitempty", "")
          .Field("AccessToken", &corvaneData::AccessToken, "accessToken,omitempty", "");
  return r;
}

inline const goutils::json::Record<sourceData>& JsonRecord(const sourceData*) {
  static const auto r = goutils::json::Record<sourceData>("main.sourceData")
                            .Field("UploadSuccessful", &sourceData::UploadSuccessful,
                                   "uploadSuccessful", "");
  return r;
}

inline const goutils::json::Record<projectData>& JsonRecord(const projectData*) {
  static const auto r = goutils::json::Record<projectData>("main.projectData")
                            .Field("Source", &projectData::Source, "source,omitempty", "");
  return r;
}

// Members of the input that have no Field here are dropped when the state is written back.
inline const goutils::json::Record<State>& JsonRecord(const State*) {
  static const auto r = goutils::json::Record<State>("main.State")
                            .Field("Corvane", &State::Corvane, "corvane,omitempty", "")
                            .Field("Project", &State::Project, "project,omitempty", "");
  return r;
}

}  // namespace corvane_waiter
