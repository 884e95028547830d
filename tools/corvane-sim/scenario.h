// Scenarios of the Test Manager simulator: what each test id answers, poll by poll.
//
// A scenario is a list of steps; each step answers a number of polls in a row
// and the last step repeats forever. The file format is described in README.md.
// Everything here is immutable after parsing and safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goutils/errors/errors.h"

namespace corvane_sim {

inline constexpr std::string_view kTestsMediaType = "application/vnd.tm.tests-1+json";
inline constexpr std::string_view kProblemMediaType = "application/problem+json";

enum class StepKind {
  kState,      // one item with the given state
  kItems,      // the given `_items` list, written as it stands in the file
  kEmpty,      // an empty `_items` list
  kNoItems,    // a JSON body without `_items`
  kNoContent,  // 204 without a body
  kProblem,    // an HTTP error status with a problem-details body
  kRaw,        // any status, media type and body text
  kReset,      // no answer: the connection is reset
};

struct Step {
  StepKind kind = StepKind::kState;
  std::int64_t polls = 1;     // how many polls in a row this step answers
  std::int64_t delay_ms = 0;  // time to wait before answering

  // kState
  std::string state;
  std::string message;
  std::int64_t progress = 0;
  bool error = false;
  bool manual_intervention = false;
  std::string operations_json = "[]";  // compact JSON array

  // kItems: compact JSON array
  std::string items_json = "[]";

  // kProblem, kRaw
  int status = 200;
  std::string title;
  std::string detail;
  std::optional<std::string> content_type;  // kRaw: nullopt = no Content-Type header
  std::string body;
  std::optional<std::string> retry_after;  // kProblem: the Retry-After header's value
};

struct Scenario {
  std::vector<Step> steps;  // never empty

  // The step that answers poll number `poll` (1 for the first poll of the id).
  const Step& StepForPoll(std::int64_t poll) const;
};

struct ScenarioSet {
  std::optional<std::string> token;  // required access token; nullopt = no check
  std::map<std::string, Scenario> tests;
  std::optional<Scenario> fallback;  // the "*" entry

  // The scenario of `id`: its own entry, else the "*" entry, else nullptr.
  const Scenario* Find(const std::string& id) const;
};

// Parses a scenario file. `source` names the file in error texts, which also
// name the place of the fault (for example: tests["101"][2].polls).
goutils::errors::Result<ScenarioSet> ParseScenarios(std::string_view text, std::string_view source);

// The built-in scenario file used when none is given.
std::string_view DefaultScenarios();

// Checks that `token` can travel in an HTTP header and is not empty.
goutils::errors::Status ValidateToken(std::string_view token);

// One HTTP answer.
struct Answer {
  int status = 200;
  std::optional<std::string> content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
  bool reset = false;  // no answer at all: the connection is reset instead
};

// The answer of `step` for the test `id`.
Answer BuildAnswer(const Step& step, std::string_view id);

// A problem-details answer with `status`, its reason phrase as title, and `detail`.
Answer ProblemAnswer(int status, std::string_view detail);

// The standard reason phrase of an HTTP status ("Not Found"), or "Unknown".
std::string_view ReasonPhrase(int status);

}  // namespace corvane_sim
