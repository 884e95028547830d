// The test-state query: the request it describes and how it shapes errors
// (on a fake client), and real answers of the simulator on 127.0.0.1.
#include "adapters/corvane-waiter/services/test_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/corvane-sim/sim_process.h"

namespace services {
namespace {

namespace errors = goutils::errors;

// A client whose DoReq records the description it was given and answers as told.
struct FakeClient : apiclient::APIClientImpl {
  mutable std::optional<apiclient::RequestMeta> seen;
  std::function<apiclient::DoReqResult(apiclient::Target, apiclient::Target)> answer;
  apiclient::DoReqResult DoReq(const apiclient::RequestMeta& meta, apiclient::Target result,
                               apiclient::Target error) const override {
    seen = meta;
    return answer(std::move(result), std::move(error));
  }
};

class FakeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedNew_ = newAPIClient;
    savedBind_ = bindDoReq;
    newAPIClient = [this](std::string_view service, std::string_view base,
                          const std::vector<apiclient::Option>& options)
        -> errors::Result<std::shared_ptr<apiclient::APIClientImpl>> {
      service_ = std::string(service);
      base_ = std::string(base);
      options_ = options.size();
      if (ctorError_) return errors::Fail(errors::New(*ctorError_));
      return client_;
    };
    bindDoReq = [this](std::shared_ptr<const apiclient::APIClientImpl> c) {
      ++binds_;
      return savedBind_(std::move(c));
    };
  }
  void TearDown() override {
    newAPIClient = savedNew_;
    bindDoReq = savedBind_;
  }

  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::optional<std::string> ctorError_;
  std::string service_, base_;
  std::size_t options_ = 99;
  int binds_ = 0;
  NewAPIClientFn savedNew_;
  BindDoReqFn savedBind_;
};

TEST_F(FakeClientTest, DescribesTheTestManagerRequest) {
  client_->answer = [](apiclient::Target result, apiclient::Target) -> apiclient::DoReqResult {
    EXPECT_FALSE(result.DecodeJSONPrefix(R"({"_items":[{"id":"7","state":{"name":"RUNNING"}}]})", nullptr));
    return {nullptr, std::nullopt};
  };
  auto got = GetTestState("a b&c", "https://corvane.example/base/", "tok");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].State.Name, "RUNNING");

  EXPECT_EQ(service_, "test manager service");
  EXPECT_EQ(base_, "https://corvane.example/base/");
  EXPECT_EQ(options_, 0u);
  EXPECT_EQ(binds_, 1);
  ASSERT_TRUE(client_->seen.has_value());
  const apiclient::RequestMeta& m = *client_->seen;
  EXPECT_EQ(m.Description, "test manager service");
  EXPECT_EQ(m.Method, "GET");
  EXPECT_EQ(m.Path, "/api/test-manager/tests");
  EXPECT_EQ(m.Headers, (std::map<std::string, std::string>{{"API-Token", "tok"}, {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(m.MediaType, "application/vnd.tm.tests-1+json");
  EXPECT_EQ(m.AcceptContentTypes, std::vector<std::string>{"application/vnd.tm.tests-1+json"});
  ASSERT_EQ(m.QueryParams.size(), 1u);
  ASSERT_TRUE(m.QueryParams.contains("id"));
  const std::string* id = m.QueryParams.at("id").As<std::string>();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, "a b&c");
  EXPECT_FALSE(m.BodyContent.HasValue());
  EXPECT_FALSE(m.DisableEncoding);
}

TEST_F(FakeClientTest, AnEmptyTokenStillSendsBothHeaders) {
  client_->answer = [](apiclient::Target, apiclient::Target) -> apiclient::DoReqResult {
    return {nullptr, std::nullopt};
  };
  auto got = GetTestState("", "http://h", "");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Items.empty());
  EXPECT_EQ(client_->seen->Headers,
            (std::map<std::string, std::string>{{"API-Token", ""}, {"Authorization", "Bearer "}}));
  EXPECT_EQ(*client_->seen->QueryParams.at("id").As<std::string>(), "");
}

TEST_F(FakeClientTest, ErrorsFoldTheServiceDetailOrKeepTheRequestError) {
  struct Case {
    const char* name;
    std::string errorBody;  // decoded into the error record; empty: none
    std::string want;
  };
  const std::vector<Case> cases = {
      {"detail", R"({"title":"Not Found","status":404,"detail":"no such test"})",
       "error while fetching test state: request failed: root cause: no such test"},
      {"empty detail", R"({"title":"Oops","detail":""})",
       "error while fetching test state: request failed: root cause"},
      {"no body", "", "error while fetching test state: request failed: root cause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->answer = [&](apiclient::Target, apiclient::Target error) -> apiclient::DoReqResult {
      if (!c.errorBody.empty()) {
        EXPECT_FALSE(error.DecodeJSONPrefix(c.errorBody, nullptr));
      }
      return {nullptr, errors::Wrap("request failed", errors::New("root cause"))};
    };
    auto got = GetTestState("1", "http://h", "t");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    if (c.errorBody.find("no such test") != std::string::npos) {
      // The innermost cause is the detail; the request error survives only as text.
      auto mid = got.error().Cause();
      ASSERT_TRUE(mid.has_value());
      auto inner = mid->Cause();
      ASSERT_TRUE(inner.has_value());
      EXPECT_EQ(inner->Text(), "no such test");
      EXPECT_FALSE(inner->Cause().has_value());
    } else {
      // Without a detail the request error itself is the cause.
      auto cause = got.error().Cause();
      ASSERT_TRUE(cause.has_value());
      EXPECT_EQ(cause->Text(), "request failed: root cause");
    }
  }
}

TEST_F(FakeClientTest, AFailedConstructorSendsNothing) {
  ctorError_ = "Provided base URL :x is not valid: missing protocol scheme";
  auto got = GetTestState("1", ":x", "t");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "error while creating http client: Provided base URL :x is not valid: missing protocol scheme");
  EXPECT_EQ(binds_, 0);
  EXPECT_FALSE(client_->seen.has_value());
}

// ---------------------------------------------------------------------------
// Against the simulator.

constexpr const char* kToken = "svc-token-81";

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corvane_sim::SimOptions opts;
    opts.scenarios = R"({"tests": {
        "run": [{"state": "RUNNING", "message": "scanning", "progress": 40,
                 "operations": [{"name": "scan", "steps": [1, [2, {"deep": null}]]}, "x", 3.5]}],
        "two": [{"kind": "items", "items": [{"id": "two", "state": {"name": "completed"}},
                                              {"id": "other", "state": {"name": "cancelled"}}]}],
        "gone": [{"kind": "problem", "status": 404, "detail": "no test with this id"}],
        "bare": [{"kind": "problem", "status": 503, "detail": ""}],
        "html": [{"kind": "raw", "status": 502, "contentType": "text/html", "body": "<p>bad gateway</p>"}],
        "none": [{"kind": "noContent"}],
        "noitems": [{"kind": "noItems"}],
        "empty": [{"kind": "empty"}],
        "notype": [{"kind": "raw", "status": 200, "contentType": null, "body": "{}"}],
        "a b&c": [{"state": "completed"}]}})";
    opts.token_file = kToken;
    auto sim = corvane_sim::SimProcess::Start(opts);
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static corvane_sim::SimProcess* sim_;
};
corvane_sim::SimProcess* SimTest::sim_ = nullptr;

TEST_F(SimTest, DecodesTheAnswer) {
  auto got = GetTestState("run", sim_->BaseUrl(), kToken);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 1u);
  const TestData& d = got->Items[0];
  EXPECT_EQ(d.Id, "run");
  EXPECT_EQ(d.State.Name, "RUNNING");
  EXPECT_EQ(d.State.Message, "scanning");
  EXPECT_EQ(d.State.Progress, 40);
  EXPECT_FALSE(d.State.Error);
  EXPECT_FALSE(d.State.ManualInterventionRequired);
  ASSERT_EQ(d.State.Operations.size(), 3u);
  EXPECT_EQ(d.State.Operations[1], goutils::json::Value("x"));
  EXPECT_EQ(d.State.Operations[2], goutils::json::Value(3.5));

  auto two = GetTestState("two", sim_->BaseUrl(), kToken);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->Items.size(), 2u);
  EXPECT_EQ(two->Items[1].State.Name, "cancelled");
}

TEST_F(SimTest, AnswersWithoutItemsSucceed) {
  for (const char* id : {"none", "noitems", "empty"}) {
    SCOPED_TRACE(id);
    auto got = GetTestState(id, sim_->BaseUrl(), kToken);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->Items.empty());
  }
}

TEST_F(SimTest, FailedAnswersGiveTheirExactError) {
  struct Case {
    const char* id;
    std::string want;
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
      {"gone",
       "error while fetching test state: test manager service: received unexpected response status code "
       "'404 Not Found' from test manager service: no test with this id",
       false},
      {"bare",
       "error while fetching test state: test manager service: received unexpected response status code "
       "'503 Service Unavailable' from test manager service",
       false},
      {"html",
       "error while fetching test state: test manager service: received unexpected response status code "
       "'502 Bad Gateway' from test manager service",
       false},
      {"notype", "error while fetching test state: test manager service: error parsing Content-Type header in response: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = GetTestState(c.id, sim_->BaseUrl(), kToken);
    ASSERT_FALSE(got.has_value());
    if (c.prefixOnly) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST_F(SimTest, TheTestIdIsEscapedAndTheTokenChecked) {
  auto got = GetTestState("a b&c", sim_->BaseUrl(), kToken);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto stats = sim_->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->requests_by_id["a b&c"], 1);

  auto wrong = GetTestState("run", sim_->BaseUrl(), "not-the-token");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Text().starts_with("error while fetching test state: test manager service: "
                                               "received unexpected response status code '401"))
      << wrong.error().Text();
}

TEST_F(SimTest, AnUnparsableUrlSendsNoRequest) {
  auto before = sim_->Stats();
  ASSERT_TRUE(before.has_value());
  auto got = GetTestState("run", "http://127.0.0.1:%zz/", kToken);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with(
      "error while creating http client: Provided base URL http://127.0.0.1:%zz/ is not valid: "))
      << got.error().Text();
  auto after = sim_->Stats();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->requests, before->requests);
}

}  // namespace
}  // namespace services
