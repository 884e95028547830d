/*
 * These tests pin down what scenario files may hold and what each step kind answers. Scenario text
 * goes through ParseScenarios into a ScenarioSet, whose steps are then checked directly, picked by
 * Find and StepForPoll, or turned into an Answer by BuildAnswer. Bad input is checked by a part of
 * the error text, so the wording and the place named in it are part of the contract. Nothing here
 * opens a socket, and the cases share no state.
 */
#include "tools/corvane-sim/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goutils/json/json.h"

namespace corvane_sim {
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
// void. On a parse failure the caller gets an empty set, so a later tests.at() throws and the test
// still fails.
ScenarioSet MustParse(std::string_view text) {
  auto set = ParseScenarios(text, "t.json");
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().Text());
  return set ? std::move(*set) : ScenarioSet{};
}

// One list holds every kind, so the indexes below follow the order in the text: 0 is the state
// step, 1 to 4 are items, empty, noItems and noContent, 5 is the first problem, 6 and 7 are raw, 8
// is reset, and 9 and 10 are problems with retryAfter.
TEST(ScenarioParse, ReadsEveryStepKindAndMember) {
  const ScenarioSet set = MustParse(R"({
    "token": "tok-1",
    "tests": {
      "a": [
        {"state": "RUNNING", "progress": 40, "message": "m", "error": true,
         "manualInterventionRequired": true, "operations": [{"x": 1}], "polls": 3, "delayMs": 25},
        {"kind": "items", "items": [{"id": "a"}, 2]},
        {"kind": "empty"}, {"kind": "noItems"}, {"kind": "noContent"},
        {"kind": "problem", "status": 502, "detail": "d"},
        {"kind": "raw", "status": 201, "contentType": "text/html", "body": "<b>"},
        {"kind": "raw", "contentType": null},
        {"kind": "reset", "polls": 2, "delayMs": 5},
        {"kind": "problem", "status": 503, "retryAfter": 2},
        {"kind": "problem", "status": 429, "retryAfter": "Fri, 06 Nov 2026 08:49:37 GMT"}
      ],
      "*": [{"state": "done"}]
    }
  })");
  ASSERT_EQ(set.token, "tok-1");
  ASSERT_TRUE(set.fallback.has_value());
  EXPECT_EQ(set.fallback->steps.at(0).state, "done");
  const auto& steps = set.tests.at("a").steps;
  // Fatal on purpose: the lines below index up to steps[10], which would be undefined behaviour on
  // a shorter vector.
  ASSERT_EQ(steps.size(), 11u);

  const Step& s = steps[0];
  EXPECT_EQ(s.kind, StepKind::kState);
  EXPECT_EQ(s.state, "RUNNING");
  EXPECT_EQ(s.progress, 40);
  EXPECT_EQ(s.message, "m");
  EXPECT_TRUE(s.error);
  EXPECT_TRUE(s.manual_intervention);
  // The blank after the colon in the input is gone: the list is stored as compact JSON, not as the
  // original text.
  EXPECT_EQ(s.operations_json, R"([{"x":1}])");
  EXPECT_EQ(s.polls, 3);
  EXPECT_EQ(s.delay_ms, 25);

  EXPECT_EQ(steps[1].kind, StepKind::kItems);
  // The elements are not checked for being objects: the bare 2 is kept next to the object.
  EXPECT_EQ(steps[1].items_json, R"([{"id":"a"},2])");
  EXPECT_EQ(steps[2].kind, StepKind::kEmpty);
  EXPECT_EQ(steps[3].kind, StepKind::kNoItems);
  EXPECT_EQ(steps[4].kind, StepKind::kNoContent);
  EXPECT_EQ(steps[5].kind, StepKind::kProblem);
  EXPECT_EQ(steps[5].status, 502);
  EXPECT_EQ(steps[5].title, "Bad Gateway");  // the reason phrase by default
  EXPECT_EQ(steps[6].kind, StepKind::kRaw);
  EXPECT_EQ(steps[6].status, 201);
  EXPECT_EQ(steps[6].content_type, "text/html");
  EXPECT_EQ(steps[6].body, "<b>");
  // Step 7 gives no status, so a raw step falls back to 200; its explicit null means no
  // Content-Type.
  EXPECT_EQ(steps[7].status, 200);
  EXPECT_FALSE(steps[7].content_type.has_value());
  EXPECT_FALSE(steps[5].retry_after.has_value());
  EXPECT_EQ(steps[8].kind, StepKind::kReset);
  EXPECT_EQ(steps[8].polls, 2);
  EXPECT_EQ(steps[8].delay_ms, 5);
  // A JSON number becomes header text, so 2 is stored as "2", while a text such as the date below
  // is kept as it stands.
  EXPECT_EQ(steps[9].retry_after, "2");
  EXPECT_EQ(steps[10].retry_after, "Fri, 06 Nov 2026 08:49:37 GMT");
}

// Each row breaks one rule. Rows that start with "at tests" also fix the path syntax: the id in
// quotes, the step index from 0, then the member.
TEST(ScenarioParse, BadFilesNameThePlaceOfTheFault) {
  struct Case {
    const char* text;
    const char* want;  // a part of the error text
  };
  const Case cases[] = {
      {"", "scenario file \"t.json\": at line 1, column 1: unexpected end of JSON input"},
      {"{\"tests\":\n {\"a\": [}",
       "scenario file \"t.json\": at line 2, column 9: invalid character"},
      {"{\"tests\": {}", "at line 1, column 13: unexpected end of JSON input"},
      {"{\"tests\": {}} x", "at line 1, column 15: invalid character 'x' after top-level value"},
      {"[]", "the file must hold a JSON object"},
      {"{}", "missing member \"tests\""},
      {R"({"tests": {}, "extra": 1})", "unknown member \"extra\""},
      {R"({"tests": []})", "at tests: must be an object"},
      {R"({"tests": {"a": {}}})", "at tests[\"a\"]: must be a list of steps"},
      {R"({"tests": {"a": []}})", "at tests[\"a\"]: needs at least one step"},
      {R"({"tests": {"a": [1]}})", "at tests[\"a\"][0]: a step must be an object"},
      {R"({"tests": {"a": [{"state": "X"}, {"stat": "Y"}]}})",
       "at tests[\"a\"][1]: unknown member \"stat\""},
      {R"({"tests": {"a": [{"progress": 1}]}})", "at tests[\"a\"][0]: missing member \"state\""},
      {R"({"tests": {"a": [{"state": 5}]}})", "at tests[\"a\"][0].state: must be a string"},
      {R"({"tests": {"a": [{"state": "X", "polls": 0}]}})",
       "at tests[\"a\"][0].polls: must be a whole number of at least 1"},
      {R"({"tests": {"a": [{"state": "X", "polls": 1.5}]}})", "at tests[\"a\"][0].polls"},
      {R"({"tests": {"a": [{"state": "X", "delayMs": -1}]}})",
       "at tests[\"a\"][0].delayMs: must be a whole number from 0 to 600000"},
      {R"({"tests": {"a": [{"state": "X", "error": "yes"}]}})",
       "at tests[\"a\"][0].error: must be true or false"},
      {R"({"tests": {"a": [{"state": "X", "operations": {}}]}})",
       "at tests[\"a\"][0].operations: must be a list"},
      {R"({"tests": {"a": [{"kind": "teapot"}]}})",
       "at tests[\"a\"][0].kind: unknown kind \"teapot\""},
      {R"({"tests": {"a": [{"kind": "items"}]}})", "missing member \"items\""},
      {R"({"tests": {"a": [{"kind": "empty", "state": "X"}]}})", "unknown member \"state\""},
      {R"({"tests": {"a": [{"kind": "problem", "status": 200}]}})",
       "at tests[\"a\"][0].status: must be a whole number from 400 to 599"},
      {R"({"tests": {"a": [{"kind": "raw", "status": 99}]}})", "from 200 to 599"},
      {R"({"tests": {"a": [{"kind": "raw", "contentType": "a\nb"}]}})",
       "at tests[\"a\"][0].contentType: must not hold control characters"},
      {R"({"tests": {"a": [{"kind": "reset", "status": 500}]}})", "unknown member \"status\""},
      {R"({"tests": {"a": [{"kind": "raw", "retryAfter": 1}]}})", "unknown member \"retryAfter\""},
      {R"({"tests": {"a": [{"kind": "problem", "retryAfter": -1}]}})",
       "at tests[\"a\"][0].retryAfter: must be a whole number from 0 to 1000000000"},
      {R"({"tests": {"a": [{"kind": "problem", "retryAfter": 1.5}]}})",
       "at tests[\"a\"][0].retryAfter: must be a whole number"},
      {R"({"tests": {"a": [{"kind": "problem", "retryAfter": true}]}})",
       "at tests[\"a\"][0].retryAfter: must be a whole number of seconds or a text"},
      {R"({"tests": {"a": [{"kind": "problem", "retryAfter": ""}]}})",
       "at tests[\"a\"][0].retryAfter: must not be empty"},
      {R"({"tests": {"a": [{"kind": "problem", "retryAfter": "1\r\nX: y"}]}})",
       "at tests[\"a\"][0].retryAfter: must not hold control characters"},
      {R"({"token": "", "tests": {}})", "at token: the access token is empty"},
      {R"({"token": "a b", "tests": {}})", "at token: the access token may hold only visible"},
      {R"({"token": 7, "tests": {}})", "at token: must be a string"},
  };
  for (const Case& c : cases) {
    auto set = ParseScenarios(c.text, "t.json");
    // Stops at the first row that parses by mistake, because the next line reads error(), which
    // needs a failed result.
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_NE(set.error().Text().find(c.want), std::string::npos)
        << c.text << "\n  got: " << set.error().Text();
  }
}

// Guards the built-in text, which is parsed at run time and so could break without a compile
// error.
TEST(ScenarioParse, BuiltInDefaultsParseWithoutToken) {
  const ScenarioSet set = MustParse(DefaultScenarios());
  EXPECT_FALSE(set.token.has_value());
  // Without a "*" entry, Find gives nullptr for an id that the defaults do not list.
  EXPECT_FALSE(set.fallback.has_value());
  EXPECT_EQ(set.tests.at("101").steps.back().state, "COMPLETED");
}

// With 2, 1 and 3 polls, A answers polls 1 and 2, B answers 3, and C answers 4 to 6. Polls 7 and 8
// are past the end and still get C.
TEST(Scenario, StepForPollHoldsEachStepForItsPollsAndRepeatsTheLast) {
  Scenario sc;
  for (auto [name, polls] : {std::pair{"A", 2}, std::pair{"B", 1}, std::pair{"C", 3}}) {
    Step s;
    s.state = name;
    s.polls = polls;
    sc.steps.push_back(s);
  }
  const std::vector<std::string> want = {"A", "A", "B", "C", "C", "C", "C", "C"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sc.StepForPoll(static_cast<std::int64_t>(i + 1)).state, want[i]) << "poll " << i + 1;
  }
  // A poll number far beyond the sum of all steps must still land on the last step.
  EXPECT_EQ(sc.StepForPoll(std::int64_t{1} << 60).state, "C");

  Scenario huge;
  Step h;
  h.state = "H";
  // With this count on the first step, adding the next step's single poll to a running total would
  // overflow a signed 64-bit integer. The lookup must get by without such a sum, and the largest
  // poll number still belongs to the first step.
  h.polls = std::numeric_limits<std::int64_t>::max();
  huge.steps = {h, sc.steps[1]};
  EXPECT_EQ(huge.StepForPoll(std::numeric_limits<std::int64_t>::max()).state, "H");
}

// The first set has no "*" entry, so an unknown id gives nullptr; the second has one, and it must
// not hide the own entry of "a".
TEST(Scenario, FindPrefersOwnEntryThenFallback) {
  ScenarioSet set = MustParse(R"({"tests": {"a": [{"state": "OWN"}]}})");
  ASSERT_NE(set.Find("a"), nullptr);
  EXPECT_EQ(set.Find("b"), nullptr);
  set = MustParse(R"({"tests": {"a": [{"state": "OWN"}], "*": [{"state": "ANY"}]}})");
  EXPECT_EQ(set.Find("a")->steps[0].state, "OWN");
  EXPECT_EQ(set.Find("b")->steps[0].state, "ANY");
  // The empty id is treated like any other unlisted id and gets the "*" entry.
  EXPECT_EQ(set.Find("")->steps[0].state, "ANY");
}

TEST(BuildAnswer, EachKindGivesItsStatusMediaTypeAndBody) {
  // The steps are copied out with plain auto. A reference would dangle, since the parsed set is a
  // temporary that dies at the end of this statement.
  auto steps = MustParse(R"({"tests": {"a": [
      {"state": "RUN<&>", "progress": -3, "message": "m\"q", "error": true},
      {"kind": "items", "items": [{"id": "1"}, {"id": "2"}]},
      {"kind": "empty"}, {"kind": "noItems"}, {"kind": "noContent"},
      {"kind": "problem", "status": 503, "title": "T", "detail": "D"},
      {"kind": "raw", "status": 200, "contentType": "text/csv", "body": "a,b"},
      {"kind": "raw", "contentType": null},
      {"kind": "reset"},
      {"kind": "problem", "status": 503, "retryAfter": 7, "detail": "D"}
  ]}})")
                   .tests.at("a")
                   .steps;
  struct Want {
    int status;
    std::optional<std::string> type;
    std::string body;
  };
  const std::string tests = std::string(kTestsMediaType);
  // Row i belongs to step i above. The reset row expects status 0 and no body.
  const std::vector<Want> want = {
      {200, tests,
       R"({"_items":[{"id":"id\"1","state":{"name":"RUN\u003c\u0026\u003e","message":"m\"q",)"
       R"("progress":-3,"error":true,"manualInterventionRequired":false,"operations":[]}}]})"},
      {200, tests, R"({"_items":[{"id":"1"},{"id":"2"}]})"},
      {200, tests, R"({"_items":[]})"},
      {200, tests, "{}"},
      {204, std::nullopt, ""},
      {503, std::string(kProblemMediaType), R"({"title":"T","status":503,"detail":"D"})"},
      {200, "text/csv", "a,b"},
      {200, std::nullopt, ""},
      {0, std::nullopt, ""},
      {503, std::string(kProblemMediaType),
       R"({"title":"Service Unavailable","status":503,"detail":"D"})"},
  };
  ASSERT_EQ(steps.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The quote inside the id must come out escaped in the state answer. The items step ignores
    // this id and writes its own list.
    const Answer a = BuildAnswer(steps[i], "id\"1");
    EXPECT_EQ(a.status, want[i].status) << i;
    EXPECT_EQ(a.content_type, want[i].type) << i;
    EXPECT_EQ(a.body, want[i].body) << i;
    EXPECT_EQ(a.reset, steps[i].kind == StepKind::kReset) << i;
    const decltype(a.headers) retry_after = {{"Retry-After", "7"}};
    // Only the last step sets retryAfter, so every other row must have no further headers.
    EXPECT_EQ(a.headers, i == want.size() - 1 ? retry_after : decltype(a.headers){}) << i;
    goutils::json::Value v;
    // Leaves out the empty bodies and the CSV text, which are not meant to be JSON. Unmarshal
    // returns an error or nothing, so no value means the body parsed.
    if (!a.body.empty() && a.content_type != "text/csv") {
      EXPECT_FALSE(goutils::json::Unmarshal(a.body, v).has_value()) << "not JSON: " << a.body;
    }
  }
}

// The quotes in the detail must be escaped in the body, and the title comes from the status alone.
TEST(BuildAnswer, ProblemAnswerUsesReasonPhraseAsTitle) {
  const Answer a = ProblemAnswer(404, "test with id \"x\" was not found");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.content_type, std::string(kProblemMediaType));
  EXPECT_EQ(a.body,
            R"({"title":"Not Found","status":404,"detail":"test with id \"x\" was not found"})");
}

}  // namespace
}  // namespace corvane_sim
