// The built corvane-waiter as a process against the simulator on 127.0.0.1:
// exit code, standard output, standard error and the written-back state file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/text_match.h"
#include "adapters/corvane-waiter/e2e/waiter_fixture.h"

namespace {

using namespace waiter_e2e;

TEST_F(WaiterE2E, WorkedExampleWritesTheStateBackByteForByte) {
  StartSim(WorkedExample::kScenarios);
  const std::string path = WriteState(WorkedExample::kState);
  Outcome r = RunWaiter({"--stage", "wait", path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The two tests are watched side by side, so their lines may interleave in any order; sorting
  // both sides compares the content without fixing that order.
  EXPECT_EQ(Sorted(SplitLines(r.out)), Sorted(WorkedExample::kLines));
  EXPECT_EQ(sdktest::ReadAll(path), Expected(WorkedExample::kWritten));
  EXPECT_EQ(Polls("101"), 1);
  EXPECT_EQ(Polls("102"), 1);
}

// No simulator is started, since without tests there is nothing to poll. The state is still
// written back, with the empty assessment and the project's upload flag filled in and the null or
// empty test entry gone.
TEST_F(WaiterE2E, NoTestsIsAnErrorLineAndExitCodeZero) {
  for (const char* data : {R"({"data": {}})", R"({"data": {"corvane": {"test": null}}})",
                           R"({"data": {"corvane": {"test": {}}}, "stages": ["a"]})"}) {
    SCOPED_TRACE(data);
    const std::string path = WriteState(data);
    Outcome r = RunWaiter({path});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "did not find any test, exiting now...\n");
    EXPECT_EQ(r.err, "");
    // Only the third input has a "stages" array. It stands outside "data" and must survive the
    // rewrite, so its text is added to the expected file for that input alone.
    const std::string stages = std::string(data).find("stages") != std::string::npos
                                   ? ",\n  \"stages\": [\n    \"a\"\n  ]"
                                   : "";
    EXPECT_EQ(sdktest::ReadAll(path), R"({
  "data": {
    "corvane": {
      "assessment": {}
    },
    "project": {
      "source": {
        "uploadSuccessful": false
      }
    }
  })" + stages + "\n}\n");
  }
}

TEST_F(WaiterE2E, SastAndScaSideBySideWithLabelsAndLowerCasedKeys) {
  // The final state is spelt "Completed" here and "completed" elsewhere; both must end the test,
  // so the comparison may not depend on case.
  StartSim(R"({"tests": {"*": [{"state": "RUNNING"}, {"state": "Completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {
        "SAST": {"pollTime": 1, "tests": {"Main": {"id": "s1", "artifacts": {"uploadSuccessful": true}}}},
        "Sca": {"pollTime": 1, "tests": {"web": {"id": "c1", "artifacts": {"uploadSuccessful": true}},
                                         "API": {"id": "c2", "artifacts": {"uploadSuccessful": true}}}}
      },
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  Strings expected;
  // An SCA label carries the test's key in brackets, in its original case, while the SAST label
  // has no key. The four lines expected for a test cover its start, its wait time, the first poll
  // (RUNNING) and its completion at the second.
  for (auto [label, id] :
       {std::pair{"SAST", "s1"}, std::pair{"SCA(web)", "c1"}, std::pair{"SCA(API)", "c2"}}) {
    const std::string l = label, i = id;
    expected.push_back("Waiting for test with assessment type \"" + l + "\" and id \"" + i + "\"");
    expected.push_back("The wait time for test with assessment type \"" + l + "\" and id \"" + i +
                       "\" is configured to be 1 seconds");
    expected.push_back("Polling Test Manager: state of test with assessment type \"" + l +
                       "\" and id \"" + i + "\" is \"RUNNING\"");
    expected.push_back("test with assessment type \"" + l + "\" and id \"" + i +
                       "\" completed successfully");
  }
  EXPECT_EQ(Sorted(SplitLines(r.out)), Sorted(expected));
  const std::string file = sdktest::ReadAll(path);
  // The type keys "SAST" and "Sca" of the input must come back in lower case, and the old
  // spellings must be gone rather than stand beside the new ones.
  EXPECT_NE(file.find("\"sast\": {"), std::string::npos);
  EXPECT_NE(file.find("\"sca\": {"), std::string::npos);
  EXPECT_EQ(file.find("\"SAST\""), std::string::npos);
  EXPECT_EQ(file.find("\"Sca\""), std::string::npos);
  EXPECT_NE(file.find("\"API\": {"), std::string::npos) << "test keys keep their case";
}

TEST_F(WaiterE2E, TwoOfThreeFailAndEveryErrorIsLoggedAfterTheThirdEnded) {
  // Test "2" has no scenario because its failed upload must stop it before any poll. Test "3"
  // takes 1 QUEUED + 2 RUNNING + 1 completed = 4 polls, about 3 s at one poll a second, so it
  // outlasts "1", which is cancelled at its second poll.
  StartSim(R"({"tests": {
      "1": [{"state": "RUNNING"}, {"state": "CANCELLED"}],
      "3": [{"state": "QUEUED"}, {"state": "RUNNING", "polls": 2}, {"state": "completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"pollTime": 1, "tests": {
          "a": {"id": "1", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "2", "artifacts": {"uploadSuccessful": false}},
          "c": {"id": "3", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  const Strings lines = SplitLines(r.out);
  const std::string cancelled =
      R"(error while waiting for test with assessment type "SAST" and id "1": the test is cancelled)";
  const std::string gate =
      R"(error while waiting for test with assessment type "SAST" and id "2": the artifact uploaded was found unsuccessful)";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), cancelled), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), gate), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"(test with assessment type "SAST" and id "3" completed successfully)")
      << "the errors come as they arrive; the process ends only after the slow test";
  EXPECT_EQ(Polls("2"), 0);
  EXPECT_EQ(Polls("3"), 4);
  const std::string file = sdktest::ReadAll(path);
  // The match spans two lines of the written file, so it ties the completed flag to the right id;
  // a search for the flag alone could match another test. The failed test "1" must be saved with
  // false.
  EXPECT_NE(file.find(R"("id": "3",
              "completed": true)"),
            std::string::npos);
  EXPECT_NE(file.find(R"("id": "1",
              "completed": false)"),
            std::string::npos);
}

TEST_F(WaiterE2E, FailedRequestsCarryTheServiceDetailAndClientErrors) {
  // The ids are named after the answers they get. No pollTime is set below, which costs no waiting
  // because these tests end at their first answer.
  StartSim(R"({"tests": {
      "404": [{"kind": "problem", "status": 404, "detail": "no test with this id"}],
      "500": [{"kind": "problem", "status": 500, "detail": ""}],
      "empty": [{"kind": "empty"}]}})");
  // Record "d" and the type "sca" are null. They must give error lines of their own without
  // stopping the three valid tests beside them.
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {
          "a": {"id": "404", "artifacts": {"uploadSuccessful": true}},
          "b": {"id": "500", "artifacts": {"uploadSuccessful": true}},
          "c": {"id": "empty", "artifacts": {"uploadSuccessful": true}},
          "d": null}}, "sca": null},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  Strings errors;
  for (const auto& l : SplitLines(r.out)) {
    // Lines that report progress are left out, so the comparison below covers the errors alone,
    // yet still fails on one too many.
    if (l.starts_with("error")) errors.push_back(l);
  }
  // The 404 answer has a detail, which follows the status after a colon. The 500 answer has an
  // empty one, so its line must end at the service's name with no colon left hanging. Sorting is
  // needed because the answers may arrive in any order.
  EXPECT_EQ(
      Sorted(errors),
      Sorted(
          {R"(error while waiting for test with assessment type "SAST" and id "404": error while fetching test state: test manager service: received unexpected response status code '404 Not Found' from test manager service: no test with this id)",
           R"(error while waiting for test with assessment type "SAST" and id "500": error while fetching test state: test manager service: received unexpected response status code '500 Internal Server Error' from test manager service)",
           R"(error while waiting for test with assessment type "SAST" and id "empty": received empty test items)",
           R"(error while waiting for tests with assessment type "SAST": the test record "d" is null)",
           R"(error while waiting for tests with assessment type "SCA": the test data is null)"}));
  const std::string file = sdktest::ReadAll(path);
  EXPECT_NE(file.find("\"d\": null"), std::string::npos) << "a null record is kept";
  EXPECT_NE(file.find("\"sca\": null"), std::string::npos) << "a null type is kept";
}

TEST_F(WaiterE2E, AnUnparsableServiceUrlFailsBeforeAnyRequest) {
  // The simulator would complete any test, and the state file does not point to it. It runs so
  // that its statistics can show that no request for id "1" arrived.
  StartSim(R"({"tests": {"*": [{"state": "completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {"a": {"id": "1", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "http://127.0.0.1:%zz/", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  // The text stops after "is not valid: " so the parser's own reason is not pinned down. The
  // search below puts a newline in front, which requires the error to begin a line and to follow
  // at least one other line.
  const std::string prefix =
      R"(error while waiting for test with assessment type "SAST" and id "1": error while creating http client: Provided base URL http://127.0.0.1:%zz/ is not valid: )";
  EXPECT_NE(r.out.find("\n" + prefix), std::string::npos) << r.out;
  auto stats = sim_->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->requests_by_id.count("1"), 0u);
}

TEST_F(WaiterE2E, PollTimeOneSpacesThePollsOneSecondApart) {
  // Three RUNNING polls and one completed make 4 requests, and so 3 gaps to measure.
  StartSim(R"({"tests": {"77": [{"state": "RUNNING", "polls": 3}, {"state": "completed"}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sca": {"pollTime": 1, "tests": {"w": {"id": "77", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  EXPECT_EQ(r.code, 0);
  auto times = sim_->RequestTimes("77");
  ASSERT_TRUE(times.has_value());
  ASSERT_EQ(times->size(), 4u);
  for (std::size_t i = 1; i < times->size(); ++i) {
    const std::int64_t gap = (*times)[i] - (*times)[i - 1];
    // The times are in milliseconds. The lower bound leaves 10 ms of slack under the 1000 ms
    // interval, and the upper one leaves room for a slow machine while staying well below the
    // default.
    EXPECT_GE(gap, 990) << "poll " << i;
    EXPECT_LT(gap, 5000) << "poll " << i << ": the default of 10 s would show here";
  }
}

TEST_F(WaiterE2E, InterruptionSavesWhatCompletedAndExitsOne) {
  // The run is prepared before the waiter starts because the waiter needs its state path. This
  // test stops the waiter with SIGTERM and the next one with SIGINT, so both signals are covered.
  InterruptedRun run = StartInterruptedRun();
  Waiter w({run.path});
  run.ExpectInterruptedAndSaved(w, SIGTERM);
}

TEST_F(WaiterE2E, InterruptionAbandonsARequestUnderWay) {
  HangingRun run = StartHangingRun();
  Waiter w({run.path});
  run.ExpectRequestAbandoned(w, SIGINT);
}

// SIGTERM while thousands of tests poll: the waiter ends within a second,
// every completion so far is saved, and the exit code is 1.
TEST_F(WaiterE2E, InterruptionWithThousandsOfTestsPollingStopsAtOnce) {
  // One counter numbers both groups: d-0 to d-999 complete, s-1000 to s-2999 keep running. The
  // first slow test is therefore s-1000, the id looked up in the saved file at the end.
  constexpr int kDone = 1000, kSlow = 2000;
  // The "*" entry has RUNNING as its one state, so the slow tests cannot complete however long the
  // run lasts. The braces left open here are closed by the "}}" passed to StartSim.
  std::string scenarios = R"({"tests": {"*": [{"state": "RUNNING"}])";
  for (int i = 0; i < kDone; ++i)
    scenarios += ",\"d-" + std::to_string(i) + "\": [{\"state\": \"completed\"}]";
  StartSim(scenarios + "}}");
  std::string tests;
  for (int i = 0; i < kDone + kSlow; ++i) {
    const std::string id = (i < kDone ? "d-" : "s-") + std::to_string(i);
    if (i) tests += ",";
    tests +=
        "\"" + id + "\": {\"id\": \"" + id + "\", \"artifacts\": {\"uploadSuccessful\": true}}";
  }
  const std::string path =
      WriteState(R"({"data": {"corvane": {"test": {"sast": {"pollTime": 1, "tests": {)" + tests +
                 R"(}}}, "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Waiter w({path});
  // Counts again from the output captured so far on each call, so the loop below sees new
  // completions as they come.
  const auto completions = [&] { return Count(w.Out(), "completed successfully"); };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (completions() < static_cast<std::size_t>(kDone) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends at its deadline, so the count is checked again. It cannot pass 1000, since
  // the slow tests do not complete.
  ASSERT_EQ(completions(), static_cast<std::size_t>(kDone));
  // Every slow test has been polled, and they go on polling.
  ASSERT_TRUE(w.WaitForOutput("state of test with assessment type \"SAST\" and id \"s-" +
                              std::to_string(kDone + kSlow - 1) + "\" is \"RUNNING\""));
  // Taken just before the signal, so the measured second also covers saving the state and leaving
  // the process. The 20 s given to Wait merely bounds a hang; the real limit is the 1 s check
  // after it.
  const auto signalled = std::chrono::steady_clock::now();
  w.Signal(SIGTERM);
  EXPECT_EQ(w.Wait(20s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s) << "every watcher stops at once";
  EXPECT_EQ(w.Err(), "");
  const Strings lines = SplitLines(w.Out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "the wait for tests was interrupted");
  // Tests cut off by the signal are not failures of their own: with 2000 still polling, the output
  // must hold no error line, just the one closing message.
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("error")) << l;
  // Lines go out in batches, yet each test's lines come in their order.
  std::map<std::string, std::vector<int>> order;  // id: the kinds of its lines, in turn
  for (const auto& l : lines) {
    // The searched text is 8 characters long, so `from` is the first character of the id, and the
    // id runs up to the next quote: and id "s-1000" gives s-1000. Lines without an id, such as the
    // closing message, are skipped.
    const std::size_t at = l.find("and id \"");
    if (at == std::string::npos) continue;
    const std::size_t from = at + 8;
    const std::string id = l.substr(from, l.find('"', from) - from);
    // The kinds are numbered in the order a test must log them: 0 start, 1 wait time, 2 a polled
    // state, 3 the rest, here the completion. The quote in the pattern for kind 2 matters, since
    // the wait time line also contains " is ".
    order[id].push_back(l.starts_with("Waiting")                ? 0
                        : l.starts_with("The wait time")        ? 1
                        : l.find(" is \"") != std::string::npos ? 2
                                                                : 3);
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kDone + kSlow));
  for (const auto& [id, kinds] : order) {
    // Equal neighbours count as sorted, so a slow test may repeat its state, as in 0, 1, 2, 2, 2,
    // and a completed one gives 0, 1, 3. A batch written out of turn, such as 0, 2, 1, fails.
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end())) << id;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 0), 1) << id;
  }
  const std::string file = sdktest::ReadAll(path);
  EXPECT_EQ(Count(file, "\"completed\": true"), static_cast<std::size_t>(kDone))
      << "the completions so far are saved";
  EXPECT_NE(file.find("\"id\": \"s-1000\",\n              \"completed\": false"),
            std::string::npos);
}

// The answer is decoded on an event loop's thread: one nested as deep as the
// JSON reader allows still completes the test.
TEST_F(WaiterE2E, AnAnswerNestedAsDeepAsTheReaderAllowsIsDecoded) {
  // Event loop threads may have smaller stacks than the main thread, and a decoder that recurses
  // for each level would need thousands of frames here. The value must stay under the reader's
  // limit, or the answer would be refused instead of decoded.
  constexpr int kNested =
      9'990;  // within the reader's depth of 10,000, with the five levels around
  // As a JSON string inside the scenario: its quotes escaped.
  const std::string body =
      R"({\"_items\":[{\"id\":\"deep\",\"state\":{\"name\":\"completed\",\"operations\":)" +
      std::string(kNested, '[') + std::string(kNested, ']') + "}}]}";
  // The body becomes a string value inside the scenario's JSON, which is why its quotes were
  // escaped above. The raw kind sends it as it stands, so status and content type have to be given
  // too.
  StartSim(
      R"({"tests": {"deep": [{"kind": "raw", "status": 200, "contentType": "application/vnd.tm.tests-1+json", "body": ")" +
      body + R"("}]}})");
  const std::string path = WriteState(R"({"data": {"corvane": {
      "test": {"sast": {"tests": {"a": {"id": "deep", "artifacts": {"uploadSuccessful": true}}}}},
      "serverUrl": "@URL@", "accessToken": "@TOKEN@"}}})");
  Outcome r = RunWaiter({path});
  // A stack overflow would end the process by a signal, so the exit code, together with the
  // completion line, shows that the deep answer was read to its end.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(R"(test with assessment type "SAST" and id "deep" completed successfully)"),
            std::string::npos)
      << r.out;
}

TEST_F(WaiterE2E, ModelOptionReportsTheUntaggedServerUrl) {
  // The message ends with its newline, so the comparisons below also prove that nothing else was
  // printed.
  const std::string message =
      "add resource 'corvane.serverUrl' to model error: should have state tag\n";
  {
    SCOPED_TRACE("no state file");
    Outcome r = RunWaiter({"--model"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, message);
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("state file that does not exist");
    // The path is passed but the file is not created. The model error must come out the same, with
    // no complaint about the missing file, and the run must not create it.
    Outcome r = RunWaiter({"--model", dir_.Path("missing.json")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, message);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing.json")));
  }
  {
    SCOPED_TRACE("host asks for console lines");
    // The newlog flag inside the state file, not an option, switches the output to lines with
    // time, name and level, so the waiter has to read the file even when asked for the model.
    const std::string state = R"({"data": {"orvend": {"log": {"newlog": true}}}})";
    const std::string path = WriteState(state);
    // The option is given with a single dash here and with two above; both spellings must work.
    Outcome r = RunWaiter({"-model", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sdktest::Matches(r.out, "{time} [Corvane Waiter] ERROR: " + message)) << r.out;
    EXPECT_EQ(sdktest::ReadAll(path), state) << "the model option never writes the state file";
  }
}

}  // namespace
