/*
 * Drives the request pipeline end to end against local servers: TestServer answers through
 * handlers and records what arrived, RawServer returns HTTP text spelled out by the test. A
 * typical test registers handlers, starts the server, builds a client on its base URL, makes a
 * call and compares both the outcome and the recorded requests. The async tests run the call on a
 * loop of their own transport, mostly on a virtual clock, so that waits can be compared exactly.
 * Scripted policies steer the retries and note what the pipeline tells them, and log lines are
 * read back through a scoped capture.
 */
#include "adapter-sdk/apiclient/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "adapter-sdk/apiclient/outage_tolerance.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/transport.h"
#include "goutils/log/capture.h"

namespace apiclient {
namespace {

namespace json = goutils::json;
namespace log = goutils::log;
using testing::RawServer;
using testing::TestServer;

// Serves as result target and as error target, so a test can tell which of the two an answer was
// decoded into.
struct Problem {
  std::string Title;
  std::int64_t Status = 0;
  std::string Detail;
};

// The parameter only selects the overload for the type and is not read. The record is built on
// first use and lives until the program ends, so the returned reference stays valid.
const json::Record<Problem>& JsonRecord(const Problem*) {
  static const auto r = json::Record<Problem>("apiclient.Problem")
                            .Field("Title", &Problem::Title, "title,omitempty", "")
                            .Field("Status", &Problem::Status, "status,omitempty", "")
                            .Field("Detail", &Problem::Detail, "detail,omitempty", "");
  return r;
}

// The request body of these tests: Payload{"same"} goes out as {"text":"same"} followed by a line
// feed, and the body checks compare exactly those bytes.
struct Payload {
  std::string Text;
};

const json::Record<Payload>& JsonRecord(const Payload*) {
  static const auto r =
      json::Record<Payload>("apiclient.Payload").Field("Text", &Payload::Text, "text", "");
  return r;
}

// A failed New is recorded as a test failure and gives null, so a caller that goes on would use a
// null client. The service name "svc" shows up in the status errors and retry lines expected
// below.
std::shared_ptr<APIClientImpl> MakeClient(const std::string& base,
                                          std::vector<Option> options = {}) {
  auto client = New("svc", base, options);
  EXPECT_TRUE(client.has_value()) << client.error().Text();
  return client ? *client : nullptr;
}

// The description "call" is the prefix of the pipeline's own error texts that the tests compare.
RequestMeta Meta(std::string path) {
  RequestMeta m;
  m.Description = "call";
  m.Method = "GET";
  m.Path = std::move(path);
  return m;
}

std::string ErrText(const DoReqResult& r) { return r.Err ? r.Err->Text() : "<none>"; }

// One call with all the usual parts set: base path, headers, media type, Accept and a query value
// that needs escaping.
TEST(DoReq, SendsTheTestStateQuery) {
  TestServer server;
  server.Handle(
      "GET", "/prefix/api/test-manager/tests", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"detail":"ok","status":7})", "application/vnd.tm.tests-1+json");
      });
  server.Start();
  // The base ends in a slash and the path begins with one; the target checked below has a single
  // slash between them.
  auto client = MakeClient(server.BaseURL() + "/prefix/");
  RequestMeta meta = Meta("/api/test-manager/tests");
  meta.Headers = {{"Authorization", "Bearer tok"}, {"API-Token", "tok"}};
  meta.MediaType = "application/vnd.tm.tests-1+json";
  meta.AcceptContentTypes = {"application/vnd.tm.tests-1+json"};
  meta.QueryParams = {{"id", "a b&c"}};
  Problem result;
  // Goes through BindDoReq, so the bound function is covered along with DoReq itself.
  auto r = BindDoReq(client)(meta, &result, nullptr);
  ASSERT_FALSE(r.Err) << ErrText(r);
  ASSERT_NE(r.Resp, nullptr);
  EXPECT_EQ(r.Resp->StatusCode, 200);
  EXPECT_EQ(result.Detail, "ok");
  EXPECT_EQ(result.Status, 7);

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // In the query a space becomes '+' and '&' becomes %26, so the value "a b&c" cannot be taken for
  // two parameters.
  EXPECT_EQ(seen[0].target, "/prefix/api/test-manager/tests?id=a+b%26c");
  // HeaderNames shows the spelling on the wire: the meta's "API-Token" arrives as "Api-Token".
  EXPECT_EQ(seen[0].HeaderNames("api-token"), std::vector<std::string>{"Api-Token"});
  EXPECT_EQ(seen[0].Header("Api-Token"), std::vector<std::string>{"tok"});
  EXPECT_EQ(seen[0].Header("Authorization"), std::vector<std::string>{"Bearer tok"});
  // Content-Type goes out although the request has no body.
  EXPECT_EQ(seen[0].Header("Content-Type"),
            std::vector<std::string>{"application/vnd.tm.tests-1+json"});
  EXPECT_EQ(seen[0].Header("Accept"), std::vector<std::string>{"application/vnd.tm.tests-1+json"});
  EXPECT_TRUE(seen[0].body.empty());
  // With no body there must be no sign of one, neither bytes nor a chunked encoding.
  EXPECT_TRUE(seen[0].Header("Transfer-Encoding").empty());
}

// The budget of values comes from the client's limits; the default holds
// for a client without them, and an answer over it fails as a decoding error.
TEST(DoReq, DecodesWithinTheClientsBudgetOfValues) {
  TestServer server;
  server.Handle("GET", "/four", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1,2,3,4]", "application/json");
  });
  // Inside the outer object stand three values, the array, the 1 and the empty object, which just
  // fits a budget of 3.
  server.Handle("GET", "/three", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"a":[1,{}]})", "application/json");
  });
  server.Start();
  RequestLimits limits;
  limits.max_response_values = 3;
  // Two clients on one server differ only in their limits, so the opposite outcomes for "/four"
  // come from the budget.
  auto tight = MakeClient(server.BaseURL(), {WithLimits(limits)});
  auto fallback = MakeClient(server.BaseURL());
  json::Value v;
  auto r = tight->DoReq(Meta("/four"), &v, nullptr);
  EXPECT_EQ(ErrText(r),
            "call: error decoding data for response: json: the text holds more than 3 values");
  r = tight->DoReq(Meta("/three"), &v, nullptr);
  ASSERT_FALSE(r.Err) << ErrText(r);
  EXPECT_EQ(v, json::Value(json::Object{
                   {"a", json::Value(json::Array{json::Value(1), json::Value(json::Object{})})}}));
  r = fallback->DoReq(Meta("/four"), &v, nullptr);
  ASSERT_FALSE(r.Err) << ErrText(r);
  EXPECT_EQ(std::get<json::Array>(v.v).size(), 4u);
}

// Covers the four ways a query can come about: merged with the path's own, left out because no
// parameter counts, sent as written, and a bare '?' removed.
TEST(DoReq, MergesAndSortsTheQuery) {
  TestServer server;
  server.Handle("GET", "/x",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  auto client = MakeClient(server.BaseURL());

  RequestMeta merged = Meta("/x?b=2&c=3&bad=%zz");
  // Of these, only a, z, b and v take effect. The number, the record, the empty list and the JSON
  // array are skipped without an error, while the JSON string "t" counts as a text.
  merged.QueryParams = {{"a", "1"},
                        {"z", std::vector<std::string>{"p", "q"}},
                        {"b", "0"},
                        {"n", 5},
                        {"r", Payload{"skipped"}},
                        {"e", std::vector<std::string>{}},
                        {"l", json::Value(json::Array{json::Value("not a list of texts")})},
                        {"v", json::Value("t")}};
  auto r = client->DoReq(merged, nullptr, nullptr);
  ASSERT_FALSE(r.Err) << ErrText(r);

  RequestMeta skipped = Meta("/x");
  // Parameters are present here but none is a text, so the query is rebuilt from nothing and stays
  // empty.
  skipped.QueryParams = {{"n", 1.5}, {"e", std::vector<std::string>{}}};
  ASSERT_FALSE(client->DoReq(skipped, nullptr, nullptr).Err);

  RequestMeta untouched = Meta("/x?keep=a%20b;x");
  ASSERT_FALSE(client->DoReq(untouched, nullptr, nullptr).Err);

  // A bare '?' on the path is an empty query: rebuilt, it leaves no '?' behind.
  RequestMeta bare = Meta("/x?");
  bare.QueryParams = {{"n", 1}};
  ASSERT_FALSE(client->DoReq(bare, nullptr, nullptr).Err);

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  // The keys are sorted; b keeps the path's 2 before the meta's 0, z keeps its list order, and the
  // path's bad=%zz is gone because it cannot be decoded.
  EXPECT_EQ(seen[0].target, "/x?a=1&b=2&b=0&c=3&v=t&z=p&z=q");
  EXPECT_EQ(seen[1].target, "/x");
  EXPECT_EQ(seen[2].target, "/x?keep=a%20b;x");  // no QueryParams: the query is sent as written
  EXPECT_EQ(seen[3].target, "/x");
}

// A loop of a transport of the test's own.
struct OwnLoop {
  // With kReal the waits take real time; kVirtual gives the loop a clock on which a test can check
  // waits to the exact second.
  explicit OwnLoop(http::Transport::Time time = http::Transport::Time::kReal)
      : transport(time), loop(*transport.Loops(1).front()) {}
  // Stops the loop as a stop of the process stops the transport's.
  void Stop() { transport.CancelAll(); }
  // Must stay declared before `loop`: members are initialised in the order of declaration, and
  // `loop` refers to a loop of this transport.
  http::Transport transport;
  goutils::async::Executor& loop;
};

// Runs the task `make` gives on `loop` and waits for its outcome.
DoReqResult RunOn(goutils::async::Executor& loop,
                  const std::function<goutils::async::Task<DoReqResult>()>& make) {
  // Blocks the calling thread, so it must not be called on the loop's own thread, which would then
  // never run the task.
  std::promise<DoReqResult> out;
  // The lambda has to stay a named local: a coroutine lambda reads its captures from the closure
  // object, not from its own frame, and this one lives until the value has arrived.
  auto run = [&]() -> goutils::async::Task<void> { out.set_value(co_await make()); };
  goutils::async::Spawn(loop, run());
  return out.get_future().get();
}

// DoPreparedAsync on `loop`.
DoReqResult SendPrepared(const APIClientImpl& client, const PreparedRequest& prepared,
                         std::span<const QueryParam> query, goutils::async::Executor& loop) {
  // Both targets are absent, so a call that is answered needs a 204; another status would give the
  // error about the missing result argument.
  return RunOn(loop,
               [&] { return client.DoPreparedAsync(prepared, query, nullptr, nullptr, loop); });
}

// A prepared request with a call's query parameters sends what DoReq sends
// for the meta with all of them.
TEST(DoPrepared, SendsWhatDoReqSendsForTheWholeMeta) {
  // Every row is sent twice, once prepared and once by DoReq, and both must match the expected
  // target and each other's headers.
  TestServer server;
  server.Handle("GET", "/x",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  auto client = MakeClient(server.BaseURL());
  struct Case {
    std::string path;
    std::map<std::string, AnyValue> prepared;               // QueryParams when prepared
    std::vector<std::pair<std::string, std::string>> call;  // the call's own
    std::map<std::string, AnyValue> whole;                  // both, for DoReq
    std::string target;
  };
  // In the third row c=3 is already in the prepared URL and the call adds c=4 and a=1; sorting
  // gives a=1&c=3&c=4, the same as DoReq with the list {"3", "4"}. The last two rows have no call
  // parameters: one query stays as written, the other loses its bare '?'.
  const std::vector<Case> cases = {
      {"/x", {}, {{"id", "a b&c"}}, {{"id", "a b&c"}}, "/x?id=a+b%26c"},
      {"/x?b=2", {}, {{"b", "0"}, {"a", "1"}}, {{"a", "1"}, {"b", "0"}}, "/x?a=1&b=2&b=0"},
      {"/x",
       {{"c", "3"}},
       {{"c", "4"}, {"a", "1"}},
       {{"a", "1"}, {"c", std::vector<std::string>{"3", "4"}}},
       "/x?a=1&c=3&c=4"},
      {"/x",
       {},
       {{"z", "p"}, {"a", "1"}, {"z", "q"}},
       {{"a", "1"}, {"z", std::vector<std::string>{"p", "q"}}},
       "/x?a=1&z=p&z=q"},
      {"/x?keep=a%20b;x", {}, {}, {}, "/x?keep=a%20b;x"},
      {"/x?", {{"n", 1}}, {}, {{"n", 1}}, "/x"},
  };
  for (const Case& c : cases) {
    RequestMeta meta = Meta(c.path);
    meta.Headers = {{"api-token", "t"}};
    meta.AcceptContentTypes = {"application/json"};
    meta.QueryParams = c.prepared;
    auto prepared = client->Prepare(meta);
    ASSERT_TRUE(prepared.has_value()) << c.path << ": " << prepared.error().Text();
    // The views point into the strings of `c.call`, which outlive the call.
    std::vector<QueryParam> query;
    for (const auto& [k, v] : c.call) query.push_back({k, v});
    OwnLoop own;
    const DoReqResult got = SendPrepared(*client, **prepared, query, own.loop);
    ASSERT_FALSE(got.Err) << c.path << ": " << ErrText(got);

    RequestMeta whole = Meta(c.path);
    whole.Headers = meta.Headers;
    whole.AcceptContentTypes = meta.AcceptContentTypes;
    whole.QueryParams = c.whole;
    ASSERT_FALSE(client->DoReq(whole, nullptr, nullptr).Err) << c.path;

    const auto seen = server.Requests();
    ASSERT_GE(seen.size(), 2u);
    // The server keeps the requests of all rows, so this row's pair is the last two: the prepared
    // one first, then DoReq's.
    const auto& by_prepared = seen[seen.size() - 2];
    const auto& by_doreq = seen.back();
    EXPECT_EQ(by_prepared.target, c.target) << c.path;
    EXPECT_EQ(by_doreq.target, c.target) << c.path;
    // What the server adds about the connection differs from call to call.
    const auto sent = [](std::multimap<std::string, std::string> headers) {
      // Drops names with an underscore, such as REMOTE_ADDR, which cpp-httplib puts among the
      // headers; the client sends none of that form here.
      std::erase_if(headers, [](const auto& h) { return h.first.find('_') != std::string::npos; });
      return headers;
    };
    EXPECT_EQ(sent(by_prepared.headers), sent(by_doreq.headers)) << c.path;
  }
}

// Prepared requests sent in turn, and a copy of one given another header:
// each sends its own header lines.
TEST(DoPrepared, PreparedRequestsSentInTurnEachSendTheirOwnHeaders) {
  TestServer server;
  server.Handle("GET", "/x",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  auto client = MakeClient(server.BaseURL());
  std::vector<std::shared_ptr<const PreparedRequest>> prepared;
  for (int i = 0; i < 6; ++i) {
    RequestMeta meta = Meta("/x");
    meta.Headers = {{"X-N", std::to_string(i)}};
    auto p = client->Prepare(meta);
    ASSERT_TRUE(p.has_value());
    prepared.push_back(*p);
  }
  // The copy is changed after Prepare has already worked out its header lines, so it must not send
  // the old lines of the request it was copied from.
  PreparedRequest changed = *prepared[0];
  changed.Request.Header.Set("X-N", "changed");

  std::vector<const PreparedRequest*> order;
  // Six prepared requests and the changed copy, sent in two rounds, make 14 requests. In the
  // second round each one follows a request with other headers, so lines kept from the one before
  // would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : prepared) order.push_back(p.get());
    order.push_back(&changed);
  }
  OwnLoop own;
  for (const PreparedRequest* p : order) {
    const DoReqResult got = SendPrepared(*client, *p, {}, own.loop);
    ASSERT_FALSE(got.Err) << ErrText(got);
  }
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto want = order[i]->Request.Header.Get("X-N");
    const auto [first, last] = seen[i].headers.equal_range("X-N");
    // Exactly one X-N may arrive: two would mean that old and new header lines were both sent.
    ASSERT_EQ(std::distance(first, last), 1) << "request " << i;
    EXPECT_EQ(first->second, want) << "request " << i;
  }
}

TEST(DoPrepared, PreparingGivesDoReqsErrorsAndRefusesABody) {
  // No server is needed, because both cases fail while the request is being built, before any
  // connection.
  auto client = MakeClient("http://127.0.0.1:1/base");
  // "%zz" is no valid percent escape, so parsing the path fails in buildRequest, which Prepare and
  // DoReq share.
  RequestMeta bad = Meta("%zz");
  auto prepared = client->Prepare(bad);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().Text(), ErrText(client->DoReq(bad, nullptr, nullptr)));

  RequestMeta with_body = Meta("/x");
  with_body.MediaType = "application/json";
  // Any body is refused, even one that DoReq could encode for this media type.
  with_body.BodyContent = AnyValue(std::string("text"));
  prepared = client->Prepare(with_body);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().Text(), "call: a request with a body cannot be prepared");
}

// A header field that could split the request is refused at send time as
// DoReq refuses it, whether the meta carried it when prepared or a copy of a
// prepared request was given it afterwards; nothing reaches the server.
TEST(DoPrepared, RefusesFieldsThatCouldSplitTheRequestLikeDoReq) {
  // Compares the refusal with DoReq's for both ways a bad value can get into a prepared request.
  TestServer server;
  server.Handle("GET", "/x",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  auto client = MakeClient(server.BaseURL());
  OwnLoop own;
  // The first round puts the bad value into the meta, the second sets it on a copy once the header
  // lines have been prepared.
  for (const bool afterwards : {false, true}) {
    SCOPED_TRACE(afterwards ? "set on a copy" : "in the meta");
    RequestMeta meta = Meta("/x");
    if (!afterwards) meta.Headers = {{"X-Bad", "a\r\nInjected: 1"}};
    auto prepared = client->Prepare(meta);
    // Prepare accepts the value; the refusal comes when the request is sent.
    ASSERT_TRUE(prepared.has_value());
    PreparedRequest sent = **prepared;
    if (afterwards) sent.Request.Header.Set("X-Bad", "a\r\nInjected: 1");
    // DoReq gets the bad value in both rounds, so its error text is the one to compare with.
    meta.Headers = {{"X-Bad", "a\r\nInjected: 1"}};
    const DoReqResult got = SendPrepared(*client, sent, {}, own.loop);
    ASSERT_TRUE(got.Err.has_value());
    EXPECT_EQ(ErrText(got), ErrText(client->DoReq(meta, nullptr, nullptr)));
    EXPECT_NE(ErrText(got).find(R"(invalid header field value for "X-Bad")"), std::string::npos);
  }
  // Holds for the prepared calls and the DoReq calls alike: they failed before a request was
  // received.
  EXPECT_TRUE(server.Requests().empty());
}

// Calls of different shapes on one client: every call sends its own method,
// path, query, headers and body.
TEST(DoReq, CallsOfDifferentShapesOnOneClientEachSendTheirOwnRequest) {
  TestServer server;
  // One handler per method takes every path, so a wrong path shows up in the recorded target and
  // not as a 404.
  for (const char* method : {"GET", "POST"}) {
    server.Handle(method, "/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
  }
  server.Start();
  auto client = MakeClient(server.BaseURL());
  ASSERT_TRUE(client);
  struct Case {
    std::string method, path, id, header, media, body, target;
  };
  // Neighbouring rows differ in few parts, so that anything kept from the previous call would
  // appear in the next one. The fifth row sends a Content-Type without a body, and the last one
  // goes back to the first shape after calls with bodies.
  const std::vector<Case> cases = {
      {"GET", "/a", "1", "x", "", "", "/a?id=1"},
      {"GET", "/a", "2", "x", "", "", "/a?id=2"},                  // the same shape, another id
      {"GET", "/b", "2", "x", "", "", "/b?id=2"},                  // another path
      {"GET", "/b", "3", "y", "", "", "/b?id=3"},                  // another header value
      {"GET", "/b", "3", "y", "application/json", "", "/b?id=3"},  // a media type
      {"POST", "/b", "4", "y", "application/json", "hello", "/b?id=4"},  // a body
      {"POST", "/b", "5", "y", "application/json", "again", "/b?id=5"},  // another body
      {"GET", "/a?k=v", "6", "x", "", "", "/a?id=6&k=v"},  // a query of the path's own
      {"GET", "/a", "7", "x", "", "", "/a?id=7"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    RequestMeta meta = Meta(c.path);
    meta.Method = c.method;
    meta.Headers = {{"X-Shape", c.header}};
    meta.MediaType = c.media;
    meta.QueryParams = {{"id", AnyValue(c.id)}};
    // An empty body text leaves BodyContent without a value, which means no body at all and not an
    // empty one.
    if (!c.body.empty()) meta.BodyContent = Payload{c.body};
    json::Value v;
    const DoReqResult r = client->DoReq(meta, &v, nullptr);
    ASSERT_FALSE(r.Err) << "case " << i << ": " << ErrText(r);
    const auto seen = server.Requests();
    // One more request per row: no call may be dropped or sent twice.
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].method, c.method) << "case " << i;
    EXPECT_EQ(seen[i].target, c.target) << "case " << i;
    EXPECT_EQ(seen[i].Header("X-Shape"), std::vector<std::string>{c.header}) << "case " << i;
    EXPECT_EQ(seen[i].Header("Content-Type"),
              c.media.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.media})
        << "case " << i;
    // The expected text is the JSON form of Payload with the line feed the encoder adds: "hello"
    // becomes {"text":"hello"} and a line feed.
    EXPECT_EQ(seen[i].body, c.body.empty() ? "" : R"({"text":")" + c.body + "\"}\n")
        << "case " << i;
  }
}

// Checks how names that differ only in case come together, and how Headers combine with MediaType
// and AcceptContentTypes.
TEST(DoReq, AddsHeadersInCanonicalForm) {
  TestServer server;
  server.Handle("GET", "/h",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  auto client = MakeClient(server.BaseURL());
  RequestMeta meta = Meta("/h");
  meta.MediaType = "application/json";
  meta.AcceptContentTypes = {"application/json", "application/problem+json"};
  // "x-dup" and "X-DUP" are two keys of the map but one header name, so both values must arrive
  // under X-Dup.
  meta.Headers = {{"api-token", "t"},
                  {"x-dup", "1"},
                  {"X-DUP", "2"},
                  {"accept", "text/plain"},
                  {"Content-Type", "text/csv"}};
  auto r = client->DoReq(meta, nullptr, nullptr);
  ASSERT_FALSE(r.Err) << ErrText(r);
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].HeaderNames("api-token"), std::vector<std::string>{"Api-Token"});
  auto dup = seen[0].Header("X-Dup");
  // Sorted first, so the check does not depend on the order in which the map gives its keys.
  std::sort(dup.begin(), dup.end());
  EXPECT_EQ(dup, (std::vector<std::string>{"1", "2"}));
  // The values of AcceptContentTypes go first, and the "accept" entry of Headers is added behind
  // them.
  EXPECT_EQ(
      seen[0].Header("Accept"),
      (std::vector<std::string>{"application/json", "application/problem+json", "text/plain"}));
  // The entry in Headers does not replace the media type: two Content-Type values go out.
  EXPECT_EQ(seen[0].Header("Content-Type"),
            (std::vector<std::string>{"application/json", "text/csv"}));
}

TEST(DoReq, SendsEmptyAndTrailingBlankValues) {
  // A raw server keeps the head as it was sent, where a parsing server would already have
  // separated names and values and trimmed blanks.
  RawServer server(
      [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  auto client = MakeClient(server.BaseURL());
  RequestMeta meta = Meta("/h");
  meta.Headers = {{"X-Empty", ""}, {"Authorization", "Bearer "}};
  auto r = client->DoReq(meta, nullptr, nullptr);
  ASSERT_FALSE(r.Err) << ErrText(r);
  const auto heads = server.Heads();
  ASSERT_EQ(heads.size(), 1u);
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends in "X-Empty" would not pass.
  EXPECT_NE(heads[0].find("\r\nX-Empty:"), std::string::npos) << heads[0];
  // The match ends at "Bearer", so it holds whether or not the blank behind it is sent.
  EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer"), std::string::npos) << heads[0];
  // A match at position 0 means the head starts with this request line; HTTP/1.1 is part of the
  // check.
  EXPECT_EQ(heads[0].rfind("GET /h HTTP/1.1\r\n", 0), 0u) << heads[0];
}

// Accept, Content-Type and Expect are headers libcurl can add by itself; here none of them may go
// out unless the meta names it. User-Agent is the exception and must be present.
TEST(DoReq, SendsNoHeadersOfItsOwnChoosing) {
  TestServer server;
  server.Handle("GET", "/plain",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Handle("POST", "/plain",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  auto client = MakeClient(server.BaseURL());
  ASSERT_FALSE(client->DoReq(Meta("/plain"), nullptr, nullptr).Err);
  RequestMeta post = Meta("/plain");
  post.Method = "POST";
  ASSERT_FALSE(client->DoReq(post, nullptr, nullptr).Err);
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.Header("Accept").empty()) << s.method;
    EXPECT_TRUE(s.Header("Content-Type").empty()) << s.method;
    EXPECT_TRUE(s.Header("Expect").empty()) << s.method;
    EXPECT_FALSE(s.Header("User-Agent").empty()) << s.method;
  }
  // A POST without a body states a length of 0, so the server need not wait for one.
  EXPECT_EQ(seen[1].Header("Content-Length"), std::vector<std::string>{"0"});
}

// One request per way of giving a body: JSON, form, raw stream and none, each with a different
// method.
TEST(DoReq, EncodesBodies) {
  TestServer server;
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    server.Handle(m, "/body",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  }
  server.Start();
  auto client = MakeClient(server.BaseURL());

  RequestMeta js = Meta("/body");
  js.Method = "POST";
  js.MediaType = "application/json";
  js.BodyContent = Payload{"a<b"};
  ASSERT_FALSE(client->DoReq(js, nullptr, nullptr).Err);

  RequestMeta form = Meta("/body");
  form.Method = "PUT";
  form.MediaType = "application/x-www-form-urlencoded";
  // The form encoder writes its fields in key order and a space as '+', so the body is a=x+y&b=2.
  form.BodyContent = std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}};
  ASSERT_FALSE(client->DoReq(form, nullptr, nullptr).Err);

  RequestMeta raw = Meta("/body");
  raw.Method = "PATCH";
  raw.MediaType = "application/octet-stream";  // no encoder needed: sent unchanged
  raw.DisableEncoding = true;
  // The length 5 is given because the data begins with a zero byte, at which a plain C string
  // would end.
  raw.BodyContent = AnyValue::Stream(std::make_shared<BytesReader>(std::string("\x00\x01raw", 5)));
  ASSERT_FALSE(client->DoReq(raw, nullptr, nullptr).Err);

  RequestMeta del = Meta("/body");
  del.Method = "DELETE";
  ASSERT_FALSE(client->DoReq(del, nullptr, nullptr).Err);

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"text\":\"a\\u003cb\"}\n");
  // An encoded body goes out chunked, so there must be no Content-Length next to it.
  EXPECT_EQ(seen[0].Header("Transfer-Encoding"), std::vector<std::string>{"chunked"});
  EXPECT_TRUE(seen[0].Header("Content-Length").empty());
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "a=x+y&b=2");
  EXPECT_EQ(seen[1].Header("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].body, std::string("\x00\x01raw", 5));
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_TRUE(seen[3].body.empty());
}

// The first two rows fail in the encoder lookup or in the encoder, the third in buildRequest,
// because DisableEncoding asks for a stream and gets a string.
TEST(DoReq, RefusesBodiesItCannotEncode) {
  RawServer server(
      [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  auto client = MakeClient(server.BaseURL());
  struct Case {
    std::string media;
    AnyValue body;
    bool disable;
    std::string error;
  };
  const Case cases[] = {
      {"text/csv", std::string("a,b"), false,
       "call: error encoding data for request: Encoder not found for media type text/csv"},
      {"application/x-www-form-urlencoded",
       std::map<std::string, std::vector<std::string>>{{"a", {"1"}}}, false,
       "call: error encoding data for request: Error encoding data for request: serviceapi: "
       "xWwwFormUrlEncode: "
       "value to encode must be map from string to string"},
      {"application/json", std::string("not a stream"), true,
       "call: the body content must be a byte stream when encoding is disabled"},
  };
  for (const auto& c : cases) {
    RequestMeta meta = Meta("/x");
    meta.Method = "POST";
    meta.MediaType = c.media;
    meta.BodyContent = c.body;
    meta.DisableEncoding = c.disable;
    auto r = client->DoReq(meta, nullptr, nullptr);
    // Nothing was sent, so there can be no response to return with the error.
    EXPECT_EQ(r.Resp, nullptr);
    EXPECT_EQ(ErrText(r), c.error);
  }
  EXPECT_EQ(server.Accepted(), 0);  // nothing was sent
}

// One row of the answer decision table, served by a raw server.
struct AnswerCase {
  std::string name;
  std::string response;  // the raw HTTP answer
  bool with_result = true;
  std::string error;         // "<none>" for no error
  std::string result_text;   // the result Problem's Detail after the call
  std::string error_detail;  // the error Problem's Detail after the call
  std::string warning;       // the one warning line, or empty for none
  std::string unread;        // the body left unread, when checked
  bool check_unread = false;
};

// The length is counted from the body, so an empty body declares 0, which the pipeline takes as
// nothing to decode.
std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Walks through the outcomes exchange can choose, including rows where two conditions hold at once
// and their order decides.
TEST(DoReq, InterpretsTheAnswer) {
  const std::string problem = R"({"detail":"went wrong","title":"T"})";
  const std::string parse_err =
      "call: error parsing Content-Type header in response: mime: no media type";
  const std::string status500 =
      "call: received unexpected response status code '500 Internal Server Error' from svc";
  // Some rows only make sense as pairs: length 0 with a JSON type is a success, while length 0
  // without a Content-Type is an error, because the header is parsed first. A missing result
  // target wins over a 500, yet does no harm with a 204.
  const AnswerCase cases[] = {
      {"204 without a result target", "HTTP/1.1 204 No Content\r\n\r\n", false, "<none>", "", "",
       "", "", false},
      {"no result target wins over the status",
       Answer("500 Internal Server Error", "Content-Type: application/problem+json\r\n", problem),
       false, "call: the result argument must be a pointer to an interface", "", "", "", "", false},
      {"200 without Content-Type", Answer("200 OK", "", R"({"detail":"x"})"), true, parse_err, "",
       "", "", "", false},
      {"200 without Content-Type, length 0", Answer("200 OK", "", ""), true, parse_err, "", "", "",
       "", false},
      {"200 with a malformed Content-Type",
       Answer("200 OK", "Content-Type: application/json; x\r\n", "{}"), true,
       "call: error parsing Content-Type header in response: mime: invalid media parameter", "", "",
       "", "", false},
      {"500 without Content-Type", Answer("500 Internal Server Error", "", problem), true,
       status500, "", "", "", "", false},
      {"200 zip is not decoded",
       Answer("200 OK", "Content-Type: application/zip\r\n", "PK\x03\x04"), true, "<none>", "", "",
       "", "PK\x03\x04", true},
      {"200 octet-stream is not decoded",
       Answer("200 OK", "Content-Type: Application/Octet-Stream\r\n", "{\"detail\":\"x\"}"), true,
       "<none>", "", "", "", "{\"detail\":\"x\"}", true},
      {"500 zip is not decoded",
       Answer("500 Internal Server Error", "Content-Type: application/zip\r\n", problem), true,
       status500, "", "", "", problem, true},
      {"200 with declared length 0", Answer("200 OK", "Content-Type: application/json\r\n", ""),
       true, "<none>", "", "", "", "", false},
      {"200 upper-case type with charset",
       Answer("200 OK", "Content-Type: APPLICATION/JSON; charset=utf-8\r\n", problem), true,
       "<none>", "went wrong", "", "", "", false},
      {"200 chunked body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\n{\"deta\r\nc\r\nil\":\"chunk\"}\r\n0\r\n\r\n",
       true, "<none>", "chunk", "", "", "", false},
      {"200 value followed by more data",
       Answer("200 OK", "Content-Type: application/json\r\n", R"({"detail":"a"}{"x")"), true,
       "<none>", "a", "", "", R"({"x")", true},
      {"200 malformed JSON", Answer("200 OK", "Content-Type: application/json\r\n", "{\"detail\":"),
       true, "call: error decoding data for response: unexpected end of JSON input", "", "", "", "",
       false},
      {"200 without a decoder", Answer("200 OK", "Content-Type: application/xml\r\n", "<a/>"), true,
       "call: error decoding data for response: Decoder not found for response content type "
       "application/xml",
       "", "", "", "<a/>", true},
      {"200 text into a record", Answer("200 OK", "Content-Type: text/plain\r\n", "hi"), true,
       "call: error decoding data for response: The result argument must be a pointer to an "
       "interface",
       "", "", "", "", false},
      {"500 with a problem body",
       Answer("500 Internal Server Error", "Content-Type: application/problem+json\r\n", problem),
       true, status500, "", "went wrong", "", "", false},
      {"404 status text",
       Answer("404 Not Found", "Content-Type: application/problem+json\r\n", problem), true,
       "call: received unexpected response status code '404 Not Found' from svc", "", "went wrong",
       "", "", false},
      {"a reason phrase with terminal controls is escaped",
       Answer("404 Not\x1b[2J Found\x07\x9b", "Content-Type: application/problem+json\r\n",
              problem),
       true,
       "call: received unexpected response status code '404 Not\\x1b[2J Found\\a\\x9b' from svc",
       "", "went wrong", "", "", false},
      {"502 html into a record",
       Answer("502 Bad Gateway", "Content-Type: text/html\r\n", "<p>down</p>"), true,
       "call: received unexpected response status code '502 Bad Gateway' from svc", "", "",
       "The result argument must be a pointer to an interface", "", false},
      {"500 without a decoder",
       Answer("500 Internal Server Error", "Content-Type: application/xml\r\n", "<a/>"), true,
       status500, "", "", "Decoder not found for response content type application/xml", "", false},
      {"500 with a broken problem body",
       Answer("500 Internal Server Error", "Content-Type: application/problem+json\r\n", "{"), true,
       status500, "", "", "unexpected end of JSON input", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a server and client of its own, so nothing left on a connection can reach the
    // next row.
    RawServer server([&](const std::string&) { return c.response; });
    auto client = MakeClient(server.BaseURL());
    log::ScopedCapture capture;
    // Both targets start as "untouched", so a target that was never written differs from one that
    // was decoded into.
    Problem result{"", 0, "untouched"};
    Problem error{"", 0, "untouched"};
    // Without a result target the error target is still given, which shows that it does not stand
    // in for the missing one.
    auto r = c.with_result ? client->DoReq(Meta("/x"), &result, &error)
                           : client->DoReq(Meta("/x"), nullptr, &error);
    ASSERT_NE(r.Resp, nullptr);
    EXPECT_EQ(ErrText(r), c.error);
    // An empty expectation means the target must still hold its start value.
    EXPECT_EQ(result.Detail, c.result_text.empty() ? "untouched" : c.result_text);
    EXPECT_EQ(error.Detail, c.error_detail.empty() ? "untouched" : c.error_detail);
    const auto warnings = capture.Messages(log::kWarning);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // Exactly one warning is allowed, the decoding problem of an answer whose status is already
      // the error.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    // The client has its default policy, which never retries, so neither of the two retry lines
    // may appear.
    EXPECT_TRUE(capture.Messages(log::kInfo).empty());
    if (c.check_unread) {
      // Types that are not decoded leave the whole body to the caller. The JSON decoder stops
      // after the first value: of {"detail":"a"}{"x" the part {"x" is left.
      EXPECT_EQ(r.Resp->UnreadBody(), c.unread);
    }
  }
}

// The targets here are a plain string and a JSON value, not a record.
TEST(DoReq, DecodesTextAndAnyValueTargets) {
  TestServer server;
  server.Handle("GET", "/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("line one\n", "text/plain; charset=utf-8");
  });
  server.Handle("GET", "/json", [](const httplib::Request&, httplib::Response& res) {
    // A vendor type ending in +json is decoded as JSON.
    res.set_content(R"({"a":[1,"b",null]})", "application/vnd.api+json");
  });
  server.Start();
  auto client = MakeClient(server.BaseURL());
  std::string text;
  auto r1 = client->DoReq(Meta("/text"), &text, nullptr);
  ASSERT_FALSE(r1.Err) << ErrText(r1);
  EXPECT_EQ(text, "line one\n");
  json::Value any;
  auto r2 = client->DoReq(Meta("/json"), &any, nullptr);
  ASSERT_FALSE(r2.Err) << ErrText(r2);
  json::Value want;
  // The expected value is parsed from the same text, so it is compared as a structure and not as
  // text.
  ASSERT_EQ(json::Unmarshal(R"({"a":[1,"b",null]})", want), std::nullopt);
  EXPECT_EQ(any, want);
  EXPECT_TRUE(std::holds_alternative<json::Object>(any.v));
}

// Asks for `retries` more attempts with `delay`, recording what it is given.
class RecordingPolicy : public RetryStrategy {
 public:
  // Overrides Retry although the pipeline calls RetryFailing; it counts on the base class passing
  // that call on to Retry.
  RecordingPolicy(int retries, Duration delay) : retries_(retries), delay_(delay) {}
  RetryDecision Retry(Duration& cell, int attempt, const std::shared_ptr<http::Response>& resp,
                      const goutils::errors::Status& err) override {
    attempts.push_back(attempt);
    // The cell holds the delay the pipeline kept from the previous decision, 0 on the first
    // attempt.
    cells.push_back(cell);
    had_response.push_back(resp != nullptr);
    had_error.push_back(err.has_value());
    // Attempts count from 0: with 2 retries the answers for 0 and 1 are yes and for 2 no, which
    // makes three sends.
    return {attempt < retries_, delay_};
  }
  RetryDecision ShouldRetry(int) override { return {false, Duration{0}}; }

  std::vector<int> attempts;
  std::vector<Duration> cells;
  std::vector<bool> had_response;
  std::vector<bool> had_error;

 private:
  int retries_;
  Duration delay_;
};

// Follows a request that fails each time through two retries, and checks the policy's view, the
// log, the waiting time and the bytes sent.
TEST(DoReq, RetriesWhileThePolicyAsks) {
  TestServer server;
  server.Handle("POST", "/retry", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"detail":"busy"})", "application/problem+json");
  });
  server.Start();
  auto policy = std::make_shared<RecordingPolicy>(2, std::chrono::milliseconds(50));
  // A plain lambda is an option as well and sets the member directly.
  auto client = MakeClient(server.BaseURL(), {[&](APIClient& c) { c.RetryPolicy = policy; }});
  RequestMeta meta = Meta("/retry");
  meta.Method = "POST";
  meta.MediaType = "application/json";
  meta.BodyContent = Payload{"same"};
  log::ScopedCapture capture;
  Problem result, error;
  const auto start = std::chrono::steady_clock::now();
  auto r = client->DoReq(meta, &result, &error);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(ErrText(r),
            "call: received unexpected response status code '503 Service Unavailable' from svc");
  EXPECT_EQ(error.Detail, "busy");
  EXPECT_EQ(policy->attempts, (std::vector<int>{0, 1, 2}));
  // The first cell is 0; after that the policy gets back the 50 ms it asked for, once per retry.
  EXPECT_EQ(policy->cells, (std::vector<Duration>{Duration{0}, std::chrono::milliseconds(50),
                                                  std::chrono::milliseconds(50)}));
  EXPECT_EQ(policy->had_response, (std::vector<bool>{true, true, true}));
  // Two lines per retry and none for the last attempt, since the loop ends before the log lines
  // once the policy says no.
  EXPECT_EQ(
      capture.Messages(log::kInfo),
      (std::vector<std::string>{"Request to svc service failed", "Retrying request in 50ms",
                                "Request to svc service failed", "Retrying request in 50ms"}));
  // Two waits of 50 ms make 100 ms the least possible time; there is no upper limit, so a slow
  // machine does not fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.body, "{\"text\":\"same\"}\n");  // rewound every time
}

// An attempt without any answer is put to the policy too, with an error and no response.
TEST(DoReq, RetriesTransportErrors) {
  std::string base;
  {
    // The server lives only long enough to get a port; once it is gone, connecting to that port is
    // refused.
    RawServer closed([](const std::string&) { return std::string(); });
    base = closed.BaseURL();
  }  // the port is closed now
  auto policy = std::make_shared<RecordingPolicy>(1, Duration{0});
  auto client = MakeClient(base, {[&](APIClient& c) { c.RetryPolicy = policy; }});
  log::ScopedCapture capture;
  auto r = client->DoReq(Meta("/x"), nullptr, nullptr);
  EXPECT_EQ(r.Resp, nullptr);
  EXPECT_NE(ErrText(r).find("connection refused"), std::string::npos) << ErrText(r);
  EXPECT_EQ(policy->attempts, (std::vector<int>{0, 1}));
  EXPECT_EQ(policy->had_error, (std::vector<bool>{true, true}));
  EXPECT_EQ(policy->had_response, (std::vector<bool>{false, false}));
  // With a delay of 0 the pipeline skips the sleep but still writes both lines.
  EXPECT_EQ(capture.Messages(log::kInfo),
            (std::vector<std::string>{"Request to svc service failed", "Retrying request in 0s"}));
}

// A stream that can be read but neither closed nor rewound.
class OneWayReader : public readCloserSeeker {
 public:
  // Seekable, Seek and Close are not overridden, so the base class answers for them; the retry
  // test relies on its saying that the stream cannot seek.
  explicit OneWayReader(std::string data) : inner_(std::move(data)) {}
  goutils::errors::Result<std::size_t> Read(std::span<char> buffer) override {
    return inner_.Read(buffer);
  }

 private:
  BytesReader inner_;
};

// A rewindable stream whose Seek fails once it has been closed, like a file.
class ClosingFile : public readCloserSeeker {
 public:
  explicit ClosingFile(std::string data) : inner_(std::move(data)) {}
  goutils::errors::Result<std::size_t> Read(std::span<char> buffer) override {
    return inner_.Read(buffer);
  }
  // Only sets the flag: reading goes on as before, but every later Seek fails.
  goutils::errors::Status Close() override {
    closed_ = true;
    return std::nullopt;
  }
  goutils::errors::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (closed_)
      return goutils::errors::Fail(goutils::errors::New("seek body.bin: file already closed"));
    return inner_.Seek(offset, whence);
  }
  // Stays true after Close, so trySeekStart gets as far as Seek and returns its error, not the
  // text for streams that cannot seek.
  bool Seekable() const override { return true; }

 private:
  BytesReader inner_;
  bool closed_ = false;
};

// Covers both ways a rewind can fail: the stream says it cannot seek, or the seek itself gives an
// error.
TEST(DoReq, RetryNeedsARewindableBody) {
  TestServer server;
  server.Handle("POST", "/up",
                [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.Start();
  struct Case {
    std::string name;
    std::shared_ptr<readCloserSeeker> body;
    std::string error;
  };
  const Case cases[] = {
      {"not seekable", std::make_shared<OneWayReader>("payload"),
       "Request body must be seekable in order for request to be retryable"},
      {"seek fails", std::make_shared<ClosingFile>("payload"),
       "seek body.bin: file already closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five retries would be allowed, so it is the failed rewind that ends the request after one
    // attempt, not the policy.
    auto policy = std::make_shared<RecordingPolicy>(5, std::chrono::milliseconds(1));
    auto client = MakeClient(server.BaseURL(), {[&](APIClient& cl) { cl.RetryPolicy = policy; }});
    RequestMeta meta = Meta("/up");
    meta.Method = "POST";
    meta.DisableEncoding = true;
    meta.BodyContent = AnyValue::Stream(c.body);
    log::ScopedCapture capture;
    auto r = client->DoReq(meta, nullptr, nullptr);
    // The server did answer with a 500, but the rewind error takes the place of that outcome,
    // response included.
    EXPECT_EQ(r.Resp, nullptr);
    EXPECT_EQ(ErrText(r), c.error);
    EXPECT_EQ(policy->attempts, std::vector<int>{0});
    // The lines are written before the wait and the rewind, so they appear although no second
    // request follows.
    EXPECT_EQ(capture.Messages(log::kInfo).size(), 2u);
  }
  // One request for each of the two rows.
  EXPECT_EQ(server.RequestCount(), 2u);
  const auto seen = server.Requests();
  // The first attempt still sent the whole stream; only sending it again is impossible.
  for (const auto& s : seen) EXPECT_EQ(s.body, "payload");
}

// The counterpart of the test above: a stream that can seek is read again from its start for the
// second attempt.
TEST(DoReq, SeekableStreamsAreResent) {
  TestServer server;
  server.Handle("POST", "/up",
                [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.Start();
  auto policy = std::make_shared<RecordingPolicy>(1, Duration{0});
  auto client = MakeClient(server.BaseURL(), {[&](APIClient& c) { c.RetryPolicy = policy; }});
  RequestMeta meta = Meta("/up");
  meta.Method = "POST";
  meta.DisableEncoding = true;
  meta.BodyContent = AnyValue::Stream(std::make_shared<BytesReader>("again"));
  log::ScopedCapture capture;
  Problem result;
  auto r = client->DoReq(meta, &result, nullptr);
  ASSERT_NE(r.Resp, nullptr);
  // With the retries used up, the last answer is returned together with its status.
  EXPECT_EQ(r.Resp->StatusCode, 500);
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "again");
  // Without the rewind the second body would be empty, as the first send had read the stream to
  // its end.
  EXPECT_EQ(seen[1].body, "again");
}

// An HTTP client that reports success without giving a response.
class NoResponseClient : public http::Client {
 public:
  // The Result holds a value, and that value is a null pointer. The pipeline therefore takes the
  // success branch and has to notice the missing response on its own.
  goutils::errors::Result<std::shared_ptr<http::Response>> Do(const http::Request&) override {
    return std::shared_ptr<http::Response>();
  }
};

TEST(DoReq, NoResponseIsNeverASuccess) {
  auto client =
      MakeClient("http://127.0.0.1:1",
                 {[](APIClient& c) { c.HTTPClient = std::make_shared<NoResponseClient>(); }});
  Problem result;
  auto r = client->DoReq(Meta("/x"), &result, nullptr);
  EXPECT_EQ(r.Resp, nullptr);
  // The text names method and URL like a transport error does, so it can be traced to its request.
  EXPECT_EQ(ErrText(r), R"(Get "http://127.0.0.1:1/x": no response)");
}

// Looks at both places where a URL from outside gets into an error text: the base URL in New and
// the path in DoReq.
TEST(New, EscapesControlCharactersOfTheBaseURLAndMasksItsPassword) {
  // A templated file's trailing line feed must not split the log line.
  auto client = New("svc", "http://u:secret@h/x\n\x1b[2J");
  ASSERT_FALSE(client.has_value());
  const std::string text = client.error().Text();
  // In a raw string \n and \x1b are written out as visible characters, which is the escaped form
  // the text must have.
  EXPECT_TRUE(text.starts_with(R"(Provided base URL http://u:***@h/x\n\x1b[2J is not valid: )"))
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  auto ok = New("svc", "http://127.0.0.1:1/");
  ASSERT_TRUE(ok.has_value());
  Problem result;
  // The path is refused when it is parsed, before any connection, so nothing has to listen on port
  // 1.
  auto r = (*ok)->DoReq(Meta("/a\r\nInjected: 1"), &result, nullptr);
  EXPECT_TRUE(ErrText(r).starts_with(R"(call: provided URL path /a\r\nInjected: 1 is not valid: )"))
      << ErrText(r);
}

// Options are plain functions on a client, so they can be tried on a bare APIClient without New.
TEST(WithRetryPolicy, SetsThePolicyAndNullKeepsNeverRetrying) {
  auto policy = std::make_shared<OutageTolerancePolicy>(std::chrono::seconds(5));
  APIClient client;
  WithRetryPolicy(policy)(client);
  EXPECT_EQ(client.RetryPolicy, policy);
  WithRetryPolicy(nullptr)(client);
  // The null came after a real policy, so this also shows that it replaces that policy and does
  // not leave it in place.
  EXPECT_NE(dynamic_cast<NeverRetryPolicy*>(client.RetryPolicy.get()), nullptr);
}

// Records how long the pipeline says the request has been failing.
class TimingPolicy : public RetryStrategy {
 public:
  // Asks for `retries` more attempts, always 5 s apart, so the expected failing times are easy to
  // work out.
  explicit TimingPolicy(int retries) : retries_(retries) {}
  RetryDecision Retry(Duration&, int, const std::shared_ptr<http::Response>&,
                      const goutils::errors::Status&) override {
    // RetryFailing is overridden below, so the base class cannot forward here; a call means the
    // pipeline took the wrong entry and left out the failing time.
    ADD_FAILURE() << "the pipeline calls RetryFailing";
    return {false, Duration{0}};
  }
  RetryDecision RetryFailing(Duration&, int attempt, const std::shared_ptr<http::Response>&,
                             const goutils::errors::Status&, Duration failing_for) override {
    failing.push_back(failing_for);
    return {attempt < retries_, std::chrono::seconds(5)};
  }
  RetryDecision ShouldRetry(int) override { return {false, Duration{0}}; }
  std::vector<Duration> failing;

 private:
  int retries_;
};

// Answers 503 with a problem body for the first `failures` requests, then 200.
void ServeOutage(TestServer& server, int failures, std::string retry_after = "") {
  // The handler outlives this function and captures by value, so the counter is held by a shared
  // pointer; it is atomic because handlers may run on several threads of the server.
  auto count = std::make_shared<std::atomic<int>>(0);
  server.Handle("GET", "/o", [=](const httplib::Request&, httplib::Response& res) {
    // fetch_add returns the count before this request: with 3 failures, requests 0, 1 and 2 get a
    // 503 and the fourth a 200.
    if (count->fetch_add(1) < failures) {
      res.status = 503;
      if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
      res.set_content(R"({"detail":"down"})", "application/problem+json");
      return;
    }
    res.set_content(R"({"detail":"back"})", "application/json");
  });
  // Starts the server as well, so the caller must not start it again.
  server.Start();
}

TEST(DoReqAsync, TellsThePolicyHowLongTheRequestHasBeenFailingOnTheExecutorsClock) {
  TestServer server;
  // Far more failures than the three attempts made, so the outage cannot end during the test.
  ServeOutage(server, 100);
  auto policy = std::make_shared<TimingPolicy>(2);
  auto client = MakeClient(server.BaseURL(), {WithRetryPolicy(policy)});
  // On the virtual clock the times can be compared exactly, with nothing added for the time the
  // server takes.
  OwnLoop own(http::Transport::Time::kVirtual);
  goutils::async::Executor& loop = own.loop;
  const RequestMeta meta = Meta("/o");
  Problem result, error;
  log::ScopedCapture capture;
  auto r = RunOn(loop, [&] { return client->DoReqAsync(meta, &result, &error, loop); });
  EXPECT_EQ(ErrText(r),
            "call: received unexpected response status code '503 Service Unavailable' from svc");
  // Virtual time: only the waits count, 5 s each, from the end of the first attempt.
  EXPECT_EQ(policy->failing, (std::vector<Duration>{Duration{0}, std::chrono::seconds(5),
                                                    std::chrono::seconds(10)}));
}

// Three failures fit well into a tolerance of one minute, so the caller sees only the success that
// follows them.
TEST(DoReqAsync, OutageToleranceCarriesARequestThroughAnOutage) {
  TestServer server;
  ServeOutage(server, 3);
  auto client = MakeClient(server.BaseURL(), {WithRetryPolicy(std::make_shared<OutageTolerancePolicy>(
                                                 std::chrono::minutes(1)))});
  OwnLoop own(http::Transport::Time::kVirtual);
  goutils::async::Executor& loop = own.loop;
  const RequestMeta meta = Meta("/o");
  Problem result, error;
  log::ScopedCapture capture;
  auto r = RunOn(loop, [&] { return client->DoReqAsync(meta, &result, &error, loop); });
  ASSERT_FALSE(r.Err) << ErrText(r);
  EXPECT_EQ(result.Detail, "back");
  // Three failed attempts and the one that got through.
  EXPECT_EQ(server.RequestCount(), 4u);
  // The retry's two lines, for each of the three failures, and nothing else.
  const auto lines = capture.Messages(log::kInfo);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "Request to svc service failed");
    // Only the beginning is compared, since the length of the wait is left to the policy.
    EXPECT_TRUE(lines[i + 1].starts_with("Retrying request in ")) << lines[i + 1];
  }
  EXPECT_TRUE(capture.Messages(log::kWarning).empty());
  EXPECT_TRUE(capture.Messages(log::kError).empty());
}

// The outage outlasts the tolerance of 10 s, so the policy gives up and the caller gets the last
// 503.
TEST(DoReqAsync, OutageToleranceUsedUpGivesTheLastAnswersError) {
  TestServer server;
  ServeOutage(server, 1000);
  auto client = MakeClient(server.BaseURL(), {WithRetryPolicy(std::make_shared<OutageTolerancePolicy>(
                                                 std::chrono::seconds(10)))});
  OwnLoop own(http::Transport::Time::kVirtual);
  goutils::async::Executor& loop = own.loop;
  const RequestMeta meta = Meta("/o");
  Problem result, error;
  log::ScopedCapture capture;
  const auto start = loop.Now();
  auto r = RunOn(loop, [&] { return client->DoReqAsync(meta, &result, &error, loop); });
  EXPECT_EQ(ErrText(r),
            "call: received unexpected response status code '503 Service Unavailable' from svc");
  EXPECT_EQ(r.Err->Kind(), goutils::errors::ErrorKind::kStatus);
  // The error target is filled from the last answer, as it is for a request without retries.
  EXPECT_EQ(error.Detail, "down");
  // Waits of about 1, 2 and 4 s, then the rest of the 10 s: five attempts,
  // the last one at the end of the tolerance.
  EXPECT_EQ(server.RequestCount(), 5u);
  // Exact although the single waits are not: the last one is cut to what is left of the 10 s,
  // after about 1, 2 and 4 s another 3 s.
  EXPECT_EQ(loop.Now() - start, std::chrono::seconds(10));
}

// A 401 says the server is working, so waiting would not help; even its Retry-After must not lead
// to a retry.
TEST(DoReqAsync, OutageToleranceDoesNotRetryAnAnswerThatIsNoOutage) {
  TestServer server;
  server.Handle("GET", "/d", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("Retry-After", "1");
    res.set_content(R"({"detail":"who are you"})", "application/problem+json");
  });
  server.Start();
  auto client = MakeClient(server.BaseURL(), {WithRetryPolicy(std::make_shared<OutageTolerancePolicy>(
                                                 std::chrono::minutes(1)))});
  OwnLoop own(http::Transport::Time::kVirtual);
  goutils::async::Executor& loop = own.loop;
  const RequestMeta meta = Meta("/d");
  Problem result, error;
  log::ScopedCapture capture;
  auto r = RunOn(loop, [&] { return client->DoReqAsync(meta, &result, &error, loop); });
  EXPECT_EQ(ErrText(r),
            "call: received unexpected response status code '401 Unauthorized' from svc");
  // One request and no retry lines, although the tolerance would have allowed a minute of
  // attempts.
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(capture.Messages(log::kInfo).empty());
}

TEST(DoReqAsync, AStopCutsTheBackOffShortAndEndsTheRequestAsStopped) {
  TestServer server;
  // The Retry-After of 60 s makes the first wait a minute long, which leaves ample time to stop
  // the loop in the middle of it.
  ServeOutage(server, 1000, "60");
  auto client = MakeClient(server.BaseURL(), {WithRetryPolicy(std::make_shared<OutageTolerancePolicy>(
                                                 std::chrono::hours(1)))});
  OwnLoop own;  // real time
  goutils::async::Executor& loop = own.loop;
  const RequestMeta meta = Meta("/o");
  Problem result, error;
  log::ScopedCapture capture;
  std::promise<DoReqResult> ended;
  // RunOn blocks, so it gets a thread of its own, and this thread stays free to stop the loop.
  std::thread runner([&] { ended.set_value(RunOn(loop, [&] {
                         return client->DoReqAsync(meta, &result, &error, loop);
                       })); });
  auto future = ended.get_future();
  // Polls for at most about 10 s until both retry lines are there. The second is written just
  // before the wait begins, so the stop hits the request in its back-off.
  for (int i = 0; i < 2000 && capture.Messages(log::kInfo).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(capture.Messages(log::kInfo),
            (std::vector<std::string>{"Request to svc service failed", "Retrying request in 1m0s"}));
  own.Stop();
  // Well before the minute the server asked for.
  const bool done = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The thread is joined before the assertion: a failed ASSERT returns from the test, and
  // destroying a thread that can still be joined ends the program.
  runner.join();
  ASSERT_TRUE(done);
  const DoReqResult r = future.get();
  ASSERT_TRUE(r.Err.has_value());
  // The caller gets a cancellation and not the 503 of the attempt before, so it can tell a stop
  // from a failing server.
  EXPECT_EQ(r.Err->Kind(), goutils::errors::ErrorKind::kCanceled);
  EXPECT_EQ(r.Err->Text(), "Get \"" + server.BaseURL() + "/o\": request canceled");
  // The stop must not bring the next attempt forward: only the first request was sent.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(BindDoReq, KeepsTheClientAlive) {
  TestServer server;
  server.Handle("GET", "/b", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"detail":"bound"})", "application/json");
  });
  server.Start();
  std::function<DoReqFn> fn;
  {
    // The block drops the test's own pointer to the client, so the call below works only because
    // the bound function holds another one.
    auto client = MakeClient(server.BaseURL());
    fn = BindDoReq(client);
  }
  Problem result;
  auto r = fn(Meta("/b"), &result, nullptr);
  ASSERT_FALSE(r.Err) << ErrText(r);
  EXPECT_EQ(result.Detail, "bound");
  // Binding a null client succeeds; the error comes with the call, and no request is sent.
  auto none = BindDoReq(nullptr)(Meta("/b"), &result, nullptr);
  EXPECT_EQ(none.Resp, nullptr);
  EXPECT_EQ(ErrText(none), "no API client to send the request with");
}

}  // namespace
}  // namespace apiclient
