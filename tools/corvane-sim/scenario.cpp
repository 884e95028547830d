#include "tools/corvane-sim/scenario.h"

#include <microhttpd.h>

#include <cmath>
#include <initializer_list>
#include <limits>

#include "goutils/gofmt/gofmt.h"
#include "goutils/json/json.h"

namespace corvane_sim {

namespace errors = goutils::errors;
namespace json = goutils::json;
using goutils::gofmt::Quote;

namespace {

constexpr std::int64_t kMaxDelayMs = 600000;
constexpr std::int64_t kMaxRetryAfterSeconds = 1'000'000'000;

// Walks a parsed scenario file; every error names the path of the faulty value.
class Parser {
 public:
  explicit Parser(std::string_view source) : source_(source) {}

  // Returns at the first fault and so never hands out a half-filled set. An empty "tests" object
  // is accepted; without a fallback, Find then returns null for every id.
  errors::Result<ScenarioSet> Parse(const json::Value& root) {
    ScenarioSet set;
    const auto* obj = std::get_if<json::Object>(&root.v);
    if (!obj) return Fail("", "the file must hold a JSON object");
    if (auto st = OnlyMembers(*obj, "", {"token", "tests"})) return errors::Fail(*st);

    // A null token counts as absent. An empty string does not: ValidateToken refuses it.
    if (auto it = obj->find("token"); it != obj->end() && !it->second.IsNull()) {
      const auto* tok = std::get_if<std::string>(&it->second.v);
      if (!tok) return Fail("token", "must be a string");
      if (auto st = ValidateToken(*tok)) return Fail("token", st->Text());
      set.token = *tok;
    }

    auto tests_it = obj->find("tests");
    if (tests_it == obj->end()) return Fail("", "missing member \"tests\"");
    const auto* tests = std::get_if<json::Object>(&tests_it->second.v);
    if (!tests) return Fail("tests", "must be an object from test id to a list of steps");
    for (const auto& [id, steps] : *tests) {
      // The path grows on the way down: ParseScenario appends the step's index and the getters
      // append the member, which gives places such as tests["101"][1].polls.
      const std::string path = "tests[" + Quote(id) + "]";
      auto scenario = ParseScenario(steps, path);
      if (!scenario) return errors::Fail(scenario.error());
      // The id "*" becomes the fallback for ids without an entry of their own and is not stored
      // among the tests.
      if (id == "*") {
        set.fallback = std::move(*scenario);
      } else {
        set.tests.emplace(id, std::move(*scenario));
      }
    }
    return set;
  }

 private:
  // An empty path stands for the file as a whole and leaves out the "at" part.
  errors::Error Error(std::string_view path, std::string_view what) const {
    std::string text = "scenario file " + Quote(source_) + ": ";
    if (!path.empty()) text += "at " + std::string(path) + ": ";
    text += what;
    return errors::New(std::move(text));
  }
  // For functions that return a Result. Those that return a Status use Error directly, where an
  // empty Status means success, so "if (st)" is the failure branch.
  std::unexpected<errors::Error> Fail(std::string_view path, std::string_view what) const {
    return errors::Fail(Error(path, what));
  }

  // Refuses unknown keys so that a misspelt member such as "poll" is reported instead of silently
  // leaving the default in force.
  errors::Status OnlyMembers(const json::Object& obj, std::string_view path,
                             std::initializer_list<std::string_view> allowed) const {
    for (const auto& [key, value] : obj) {
      bool ok = false;
      for (auto a : allowed) ok = ok || key == a;
      if (!ok) return Error(path, "unknown member " + Quote(key));
    }
    return std::nullopt;
  }

  errors::Result<Scenario> ParseScenario(const json::Value& v, const std::string& path) const {
    const auto* list = std::get_if<json::Array>(&v.v);
    if (!list) return Fail(path, "must be a list of steps");
    // StepForPoll falls back on the last step, so a scenario without steps must not get past this
    // point.
    if (list->empty()) return Fail(path, "needs at least one step");
    Scenario scenario;
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto step = ParseStep((*list)[i], path + "[" + std::to_string(i) + "]");
      if (!step) return errors::Fail(step.error());
      scenario.steps.push_back(std::move(*step));
    }
    return scenario;
  }

  errors::Result<Step> ParseStep(const json::Value& v, const std::string& path) const {
    const auto* obj = std::get_if<json::Object>(&v.v);
    if (!obj) return Fail(path, "a step must be an object");
    Step step;

    std::string kind = "state";
    if (auto st = GetString(*obj, path, "kind", kind)) return errors::Fail(*st);
    if (auto st =
            GetInt(*obj, path, "polls", 1, std::numeric_limits<std::int64_t>::max(), step.polls)) {
      return errors::Fail(*st);
    }
    if (auto st = GetInt(*obj, path, "delayMs", 0, kMaxDelayMs, step.delay_ms)) {
      return errors::Fail(*st);
    }

    errors::Status st;
    if (kind == "state") {
      step.kind = StepKind::kState;
      st = OnlyMembers(*obj, path,
                       {"kind", "polls", "delayMs", "state", "message", "progress", "error",
                        "manualInterventionRequired", "operations"});
      if (!st && !obj->contains("state")) st = Error(path, "missing member \"state\"");
      if (!st) st = GetString(*obj, path, "state", step.state);
      if (!st) st = GetString(*obj, path, "message", step.message);
      if (!st) {
        st = GetInt(*obj, path, "progress", std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), step.progress);
      }
      if (!st) st = GetBool(*obj, path, "error", step.error);
      if (!st) st = GetBool(*obj, path, "manualInterventionRequired", step.manual_intervention);
      if (!st) st = GetArrayJson(*obj, path, "operations", step.operations_json);
    } else if (kind == "items") {
      step.kind = StepKind::kItems;
      st = OnlyMembers(*obj, path, {"kind", "polls", "delayMs", "items"});
      if (!st && !obj->contains("items")) st = Error(path, "missing member \"items\"");
      if (!st) st = GetArrayJson(*obj, path, "items", step.items_json);
    } else if (kind == "empty" || kind == "noItems" || kind == "noContent") {
      step.kind = kind == "empty"     ? StepKind::kEmpty
                  : kind == "noItems" ? StepKind::kNoItems
                                      : StepKind::kNoContent;
      st = OnlyMembers(*obj, path, {"kind", "polls", "delayMs"});
    } else if (kind == "problem") {
      step.kind = StepKind::kProblem;
      std::int64_t status = 500;
      st = OnlyMembers(*obj, path,
                       {"kind", "polls", "delayMs", "status", "title", "detail", "retryAfter"});
      if (!st) st = GetInt(*obj, path, "status", 400, 599, status);
      step.status = static_cast<int>(status);
      step.title = std::string(ReasonPhrase(step.status));
      if (!st) st = GetString(*obj, path, "title", step.title);
      if (!st) st = GetString(*obj, path, "detail", step.detail);
      if (!st) st = GetRetryAfter(*obj, path, step.retry_after);
    } else if (kind == "raw") {
      step.kind = StepKind::kRaw;
      std::int64_t status = 200;
      st = OnlyMembers(*obj, path, {"kind", "polls", "delayMs", "status", "contentType", "body"});
      if (!st) st = GetInt(*obj, path, "status", 200, 599, status);
      step.status = static_cast<int>(status);
      step.content_type = "text/plain; charset=utf-8";
      if (!st) {
        if (auto it = obj->find("contentType"); it != obj->end()) {
          if (it->second.IsNull()) {
            step.content_type.reset();
          } else if (const auto* s = std::get_if<std::string>(&it->second.v)) {
            if (auto bad = HeaderValueFault(*s)) {
              st = Error(path + ".contentType", *bad);
            } else {
              step.content_type = *s;
            }
          } else {
            st = Error(path + ".contentType", "must be a string, or null for no Content-Type");
          }
        }
      }
      if (!st) st = GetString(*obj, path, "body", step.body);
    } else if (kind == "reset") {
      step.kind = StepKind::kReset;
      st = OnlyMembers(*obj, path, {"kind", "polls", "delayMs"});
    } else {
      st = Error(path + ".kind",
                 "unknown kind " + Quote(kind) +
                     " (want state, items, empty, noItems, noContent, problem, raw or reset)");
    }
    if (st) return errors::Fail(*st);
    return step;
  }

  // Control characters include CR and LF, which would end the header line early; tabs are refused
  // too. Reading the bytes as unsigned lets those from 0x80 up through, where a signed char would
  // compare as below 0x20.
  static std::optional<std::string> HeaderValueFault(std::string_view s) {
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) return "must not hold control characters";
    }
    return std::nullopt;
  }

  // A whole number of seconds, or a text sent as it is (an HTTP date).
  errors::Status GetRetryAfter(const json::Object& obj, const std::string& path,
                               std::optional<std::string>& out) const {
    auto it = obj.find("retryAfter");
    if (it == obj.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&it->second.v)) {
      if (text->empty()) return Error(path + ".retryAfter", "must not be empty");
      if (auto bad = HeaderValueFault(*text)) return Error(path + ".retryAfter", *bad);
      out = *text;
      return std::nullopt;
    }
    std::int64_t seconds = 0;
    if (std::get_if<double>(&it->second.v) == nullptr) {
      return Error(path + ".retryAfter", "must be a whole number of seconds or a text");
    }
    if (auto st = GetInt(obj, path, "retryAfter", 0, kMaxRetryAfterSeconds, seconds)) return st;
    out = std::to_string(seconds);
    return std::nullopt;
  }

  // An absent key is a success that leaves the output as it was. An explicit null is not: it has
  // the wrong type and gives an error.
  errors::Status GetString(const json::Object& obj, const std::string& path, const char* key,
                           std::string& out) const {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    const auto* s = std::get_if<std::string>(&it->second.v);
    if (!s) return Error(path + "." + key, "must be a string");
    out = *s;
    return std::nullopt;
  }

  // Follows GetString's rule for absent keys. There is no conversion, so 1 or "true" is refused.
  errors::Status GetBool(const json::Object& obj, const std::string& path, const char* key,
                         bool& out) const {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    const auto* b = std::get_if<bool>(&it->second.v);
    if (!b) return Error(path + "." + key, "must be true or false");
    out = *b;
    return std::nullopt;
  }

  // JSON numbers arrive as doubles, so 3.0 is accepted as 3 while 2.5 is refused. Both limits are
  // inclusive, and an absent key leaves the output unchanged.
  errors::Status GetInt(const json::Object& obj, const std::string& path, const char* key,
                        std::int64_t min, std::int64_t max, std::int64_t& out) const {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    const auto* d = std::get_if<double>(&it->second.v);
    // Doubles hold integers exactly up to 2^53; larger values are refused.
    constexpr double kExact = 9007199254740992.0;
    // The pointer test must come first because the rest dereferences it. The 2^53 bound also
    // protects the cast below: the largest int64 rounds up to 2^63 as a double, so the comparison
    // with max alone would let 2^63 through, which does not fit.
    if (!d || std::trunc(*d) != *d || std::fabs(*d) > kExact || *d < static_cast<double>(min) ||
        *d > static_cast<double>(max)) {
      // Words the message after the limits in use: "of at least 1" for polls, "from 0 to 600000"
      // for delayMs, and no range for progress.
      std::string want = "must be a whole number";
      if (min != std::numeric_limits<std::int64_t>::min()) {
        want += max == std::numeric_limits<std::int64_t>::max()
                    ? " of at least " + std::to_string(min)
                    : " from " + std::to_string(min) + " to " + std::to_string(max);
      }
      return Error(path + "." + key, want);
    }
    out = static_cast<std::int64_t>(*d);
    return std::nullopt;
  }

  // Checks that the value is a list but not what its elements are. BuildAnswer inserts the stored
  // text without quoting, so it has to be one complete JSON value.
  errors::Status GetArrayJson(const json::Object& obj, const std::string& path, const char* key,
                              std::string& out) const {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (!std::holds_alternative<json::Array>(it->second.v)) {
      return Error(path + "." + key, "must be a list");
    }
    auto text = json::Marshal(it->second);
    if (!text) return Error(path + "." + key, text.error().Text());
    out = std::move(*text);
    return std::nullopt;
  }

  std::string source_;
};

// Where a JSON syntax error lies, as "line L, column C" (1-based, in bytes).
std::string SyntaxErrorPlace(std::string_view text) {
  // Validate sets this to the offset of the fault. It must not exceed the text's length, since the
  // loop below reads each byte before it.
  std::size_t at = 0;
  (void)json::Validate(text, at);
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Writes the quoted key and the colon. Commas between members are left to the caller.
void AppendMember(std::string& out, std::string_view key) {
  json::AppendQuoted(out, key);
  out += ':';
}

}  // namespace

// Polls count from 1. With steps lasting 2 and 3 polls, poll 2 gets the first step; for poll 3 the
// remainder is 3 - 2 = 1, which falls in the second. The result refers into this scenario and must
// not outlive it.
const Step& Scenario::StepForPoll(std::int64_t poll) const {
  std::int64_t seen = 0;
  for (const Step& s : steps) {
    // Compare without overflow: the poll falls in this step when poll - seen <= polls.
    if (poll - seen <= s.polls) return s;
    // Reached only when more polls remain than this step covers, so the sum stays below the poll
    // number and cannot overflow.
    seen += s.polls;
  }
  // Once the steps are used up, the last one repeats for good.
  return steps.back();
}

// An entry for the exact id wins over the fallback. Null means that neither exists. The pointer
// refers into the set, which must outlive its use.
const Scenario* ScenarioSet::Find(const std::string& id) const {
  if (auto it = tests.find(id); it != tests.end()) return &it->second;
  if (fallback) return &*fallback;
  return nullptr;
}

// Applies to tokens from the scenario file and from the token file alike. Bytes 0x21 to 0x7e pass,
// so "a b" fails at the blank. The messages do not repeat the token.
errors::Status ValidateToken(std::string_view token) {
  if (token.empty()) return errors::New("the access token is empty");
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) {
      return errors::New(
          "the access token may hold only visible ASCII characters (no blanks or control "
          "characters)");
    }
  }
  return std::nullopt;
}

errors::Result<ScenarioSet> ParseScenarios(std::string_view text, std::string_view source) {
  json::Value root;
  if (auto st = json::Unmarshal(text, root)) {
    // Syntax faults are reported by line and column, because there is no tree yet to give a path.
    // The text is scanned again for the place only after a failure.
    return errors::Fail(
        errors::Wrap("scenario file " + Quote(source) + ": at " + SyntaxErrorPlace(text), *st));
  }
  return Parser(source).Parse(root);
}

std::string_view ReasonPhrase(int status) {
  const char* r = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  // The library may return null for a code, and a string_view must not be built from a null
  // pointer.
  return r ? std::string_view(r) : std::string_view("Unknown");
}

// Goes through BuildAnswer so that errors raised outside a scenario have the same body as a
// "problem" step. The id can stay empty because that kind does not use it.
Answer ProblemAnswer(int status, std::string_view detail) {
  Step s;
  s.kind = StepKind::kProblem;
  s.status = status;
  s.title = std::string(ReasonPhrase(status));
  s.detail = std::string(detail);
  return BuildAnswer(s, "");
}

Answer BuildAnswer(const Step& step, std::string_view id) {
  Answer a;
  switch (step.kind) {
    case StepKind::kState: {
      a.content_type = std::string(kTestsMediaType);
      std::string& b = a.body;
      b.reserve(160 + id.size() + step.state.size() + step.message.size());
      b += "{\"_items\":[{";
      AppendMember(b, "id");
      json::AppendQuoted(b, id);
      b += ",\"state\":{";
      AppendMember(b, "name");
      json::AppendQuoted(b, step.state);
      b += ',';
      AppendMember(b, "message");
      json::AppendQuoted(b, step.message);
      b += ",\"progress\":" + std::to_string(step.progress);
      b += step.error ? ",\"error\":true" : ",\"error\":false";
      b += step.manual_intervention ? ",\"manualInterventionRequired\":true"
                                    : ",\"manualInterventionRequired\":false";
      b += ",\"operations\":" + step.operations_json + "}}]}";
      break;
    }
    case StepKind::kItems:
      a.content_type = std::string(kTestsMediaType);
      a.body = "{\"_items\":" + step.items_json + "}";
      break;
    case StepKind::kEmpty:
      a.content_type = std::string(kTestsMediaType);
      a.body = "{\"_items\":[]}";
      break;
    case StepKind::kNoItems:
      a.content_type = std::string(kTestsMediaType);
      a.body = "{}";
      break;
    case StepKind::kNoContent:
      a.status = 204;
      break;
    case StepKind::kProblem: {
      a.status = step.status;
      a.content_type = std::string(kProblemMediaType);
      std::string& b = a.body;
      b = "{";
      AppendMember(b, "title");
      json::AppendQuoted(b, step.title);
      b += ",\"status\":" + std::to_string(step.status) + ",";
      AppendMember(b, "detail");
      json::AppendQuoted(b, step.detail);
      b += "}";
      if (step.retry_after) a.headers.emplace_back("Retry-After", *step.retry_after);
      break;
    }
    case StepKind::kReset:
      a.status = 0;
      a.reset = true;
      break;
    case StepKind::kRaw:
      a.status = step.status;
      a.content_type = step.content_type;
      a.body = step.body;
      break;
  }
  return a;
}

// The --print-defaults option prints this same text, so its output can be saved, edited and passed
// back with --scenarios. It has no "*" entry, so Find returns null for other ids. The view refers
// to static storage and stays valid.
std::string_view DefaultScenarios() {
  static constexpr std::string_view kText = R"({
  "tests": {
    "101": [
      {"state": "PENDING"},
      {"state": "RUNNING", "progress": 30, "polls": 2},
      {"state": "RUNNING", "progress": 80},
      {"state": "COMPLETED", "progress": 100}
    ],
    "102": [
      {"state": "QUEUED"},
      {"state": "RUNNING", "progress": 50},
      {"state": "completed", "progress": 100}
    ],
    "201": [
      {"state": "RUNNING", "progress": 20},
      {"state": "CANCELLED", "message": "cancelled by a user"}
    ],
    "202": [
      {"state": "Not Run", "message": "the test was never started"}
    ],
    "203": [
      {"state": "RUNNING", "progress": 10},
      {"state": "FAILED", "error": true, "message": "the analysis engine stopped"}
    ],
    "204": [
      {"state": "RUNNING", "progress": 60},
      {"state": "WAITING_FOR_APPROVAL", "manualInterventionRequired": true,
       "message": "a reviewer must approve the results"}
    ],
    "301": [
      {"kind": "empty"}
    ],
    "302": [
      {"kind": "problem", "status": 503, "detail": "the test manager is down for maintenance"}
    ]
  }
}
)";
  return kText;
}

}  // namespace corvane_sim
