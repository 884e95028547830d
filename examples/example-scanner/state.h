// The example scanner's state record (the "data" member of its state file).
//
// Targets and tokens are inputs; the result, the findings and each job's
// status are outputs. Every field but Summary has a description function.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "goutils/json/json.h"

namespace state {

// A result nobody filled in reads as not passed with an empty summary.
struct ResultData {
  bool Passed = false;
  std::string Summary;
};

struct Finding {
  std::string Id;
  std::string Severity;
};

struct JobData {
  std::string Status;
};

// Copying a ScanData copies the pointers in Jobs, so both copies then share the same JobData
// objects.
struct ScanData {
  std::string Target;
  std::string Token;
  ResultData Result;
  std::vector<Finding> Findings;
  std::map<std::string, std::shared_ptr<JobData>> Jobs;
};

struct Root {
  ScanData Scan;
  // Elements stay raw JSON, so this record sets no structure for them.
  std::vector<goutils::json::RawMessage> Adapters;
};

// The pointer only selects the overload and is never read, so its value does not matter. The
// record is built on the first call, once even with several threads, and the returned reference
// stays valid until static objects are destroyed at exit.
inline const goutils::json::Record<ResultData>& JsonRecord(const ResultData*) {
  // A description is paired with its field by name: "Passed" goes with "PassedDesc". Renaming one
  // without the other leaves the field undescribed, which is the state Summary is in. The third
  // argument is the JSON key and the fourth holds the tags; "sensitive" becomes isSensitive in the
  // model.
  static const auto r = goutils::json::Record<ResultData>("state.ResultData")
                            .Field("Passed", &ResultData::Passed, "passed", "")
                            .Field("Summary", &ResultData::Summary, "summary", "sensitive")
                            .Describe("PassedDesc", [](const ResultData&) {
                              return std::string("Whether the scan passed");
                            });
  return r;
}

inline const goutils::json::Record<Finding>& JsonRecord(const Finding*) {
  // No direction tags here: findings count as outputs through the "out" tag on the Findings field
  // of ScanData.
  static const auto r =
      goutils::json::Record<Finding>("state.Finding")
          .Field("Id", &Finding::Id, "id", "")
          .Field("Severity", &Finding::Severity, "severity", "")
          .Describe("IdDesc",
                    [](const Finding&) { return std::string("Identifier of the finding"); })
          .Describe("SeverityDesc",
                    [](const Finding&) { return std::string("Severity of the finding"); });
  return r;
}

inline const goutils::json::Record<JobData>& JsonRecord(const JobData*) {
  // The tag sits on the status itself because Jobs has none, so the model lists scan.jobs.*.status
  // and not the map.
  static const auto r =
      goutils::json::Record<JobData>("state.JobData")
          .Field("Status", &JobData::Status, "status", "out")
          .Describe("StatusDesc", [](const JobData&) { return std::string("Status of the job"); });
  return r;
}

inline const goutils::json::Record<ScanData>& JsonRecord(const ScanData*) {
  // Tags combine with a comma: "in,sensitive" lists scan.token as an input and marks it sensitive.
  // Under "out", the struct Result is listed as scan.result.* while the vector Findings is listed
  // as plain scan.findings.
  static const auto r =
      goutils::json::Record<ScanData>("state.ScanData")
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
          .Describe("JobsDesc", [](const ScanData&) { return std::string("Scan jobs by id"); });
  return r;
}

inline const goutils::json::Record<Root>& JsonRecord(const Root*) {
  // The key "scan" begins every path in the model. Neither field has a direction tag, so neither
  // gets an entry of its own.
  static const auto r =
      goutils::json::Record<Root>("state.Root")
          .Field("Scan", &Root::Scan, "scan", "")
          .Field("Adapters", &Root::Adapters, "adapters", "")
          .Describe("ScanDesc", [](const Root&) { return std::string("The scan to run"); })
          .Describe("AdaptersDesc",
                    [](const Root&) { return std::string("Adapters that ran before"); });
  return r;
}

}  // namespace state
