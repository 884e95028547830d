// The test-state query: the request it describes and how it shapes errors
// (on a fake client), and real answers of the simulator on 127.0.0.1.
#include "adapter-sdk/apiclient/transport.h"
#include "adapters/corvane-waiter/services/test_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <future>
#include <vector>

#include "adapter-sdk/apiclient/http.h"
#include "goutils/async/task.h"
#include "goutils/text/text.h"
#include "tools/corvane-sim/sim_process.h"

namespace services {
namespace {

namespace errors = goutils::errors;

// Runs one query to its end on a loop of the process's transport.
errors::Result<TestResponse> Fetch(const TestManager& service, const std::string& testId) {
  // The loop belongs to the transport, not to the temporary list that EventLoops returns, so the
  // reference stays usable after this statement.
  goutils::async::Executor& loop = *apiclient::http::EventLoops(1).front();
  std::promise<errors::Result<TestResponse>> out;
  // The coroutine reaches out, service, testId and loop through this closure, so the closure has
  // to be a named local that lives until the answer is in; a temporary would be gone at the first
  // suspension.
  auto body = [&]() -> goutils::async::Task<void> {
    out.set_value(co_await service.GetTestState(testId, loop));
  };
  goutils::async::Spawn(loop, body());
  // Blocks the calling thread until the coroutine has set the value, which keeps the captured
  // locals and testId alive for the whole query. Called from the loop's own thread it would wait
  // for work that this very thread has to do.
  return out.get_future().get();
}

// The query through the production client of a run on `serverUrl`.
errors::Result<TestResponse> Query(const std::string& testId, const std::string& serverUrl,
                                   const std::string& accessToken) {
  // The temporary manager lives to the end of the full expression, and Fetch returns only once the
  // answer is there, so no request outlives its client.
  return Fetch(*NewTestManager(serverUrl, accessToken), testId);
}

// A client whose DoReqAsync records the description it was given and answers as told.
// Records what it is asked to prepare, and each call as the meta it stands
// for: the prepared meta with the call's query parameters.
struct FakeClient : apiclient::APIClientImpl {
  // Mutable, like the two fields below, because the client interface is const throughout. Each
  // Prepare adds one entry, so the size tells how often the request was built.
  mutable std::vector<apiclient::RequestMeta> prepared;
  mutable std::vector<apiclient::RequestMeta> seen;
  // Sticky: starts true, and one call resumed off its executor turns it false for the rest of the
  // test.
  mutable bool ranOnTheExecutor = true;
  // Must be set before the first query, since calling an empty std::function throws. It gets the
  // result target first and the error target second, and may decode into either before it returns.
  std::function<apiclient::DoReqResult(apiclient::Target, apiclient::Target)> answer;
  apiclient::DoReqResult DoReq(const apiclient::RequestMeta&, apiclient::Target,
                               apiclient::Target) const override {
    // ADD_FAILURE marks the test failed without leaving the function, so an error is still
    // returned and the caller can finish normally.
    ADD_FAILURE() << "the waiter's query never blocks a thread";
    return {nullptr, errors::New("synchronous DoReq")};
  }
  goutils::async::Task<apiclient::DoReqResult> DoReqAsync(
      const apiclient::RequestMeta&, apiclient::Target, apiclient::Target,
      goutils::async::Executor&) const override {
    ADD_FAILURE() << "the waiter's query is prepared once";
    co_return apiclient::DoReqResult{nullptr, errors::New("DoReqAsync")};
  }
  errors::Result<std::shared_ptr<const apiclient::PreparedRequest>> Prepare(
      const apiclient::RequestMeta& meta) const override {
    // The whole meta is kept here, because the prepared request returned below carries only the
    // description and DoPreparedAsync needs the rest to rebuild the call.
    prepared.push_back(meta);
    return std::make_shared<const apiclient::PreparedRequest>(
        apiclient::PreparedRequest{meta.Description, {}});
  }
  goutils::async::Task<apiclient::DoReqResult> DoPreparedAsync(
      const apiclient::PreparedRequest&, std::span<const apiclient::QueryParam> query,
      apiclient::Target result, apiclient::Target error,
      goutils::async::Executor& on) const override {
    // A copy, so that the id of one call does not stay in the meta of the next. Prepare must have
    // run before, as back() on an empty vector is undefined; with several prepared requests the
    // latest would be used for all.
    apiclient::RequestMeta meta = prepared.back();
    // Assigning into the map means that a key given twice keeps its last value. Key and value are
    // copied into strings, so the record stays valid after the caller's query parameters are gone.
    for (const auto& q : query)
      meta.QueryParams[std::string(q.Key)] = apiclient::AnyValue(std::string(q.Value));
    seen.push_back(std::move(meta));
    if (!on.RunningHere()) ranOnTheExecutor = false;
    co_return answer(std::move(result), std::move(error));
  }
};

// Gives each test its own recording client, since GoogleTest builds a new fixture object per test.
// The service shares ownership of that client, so a test can read what was recorded while the
// service is still in use.
class FakeClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestManager> Service(std::string_view token = "tok") {
    return NewTestManagerOn(std::shared_ptr<const apiclient::APIClientImpl>(client_), token);
  }
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

// Covers both directions of one call: the answer decoded into the result target comes back as
// Items, and the recorded meta shows what would have been sent.
TEST_F(FakeClientTest, DescribesTheTestManagerRequest) {
  client_->answer = [](apiclient::Target result, apiclient::Target) -> apiclient::DoReqResult {
    // DecodeJSONPrefix returns an optional error, so false means that the text was decoded.
    EXPECT_FALSE(
        result.DecodeJSONPrefix(R"({"_items":[{"id":"7","state":{"name":"RUNNING"}}]})", nullptr));
    return {nullptr, std::nullopt};
  };
  const auto service = Service();
  auto got = Fetch(*service, "a b&c");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].State.Name, "RUNNING");
  EXPECT_TRUE(client_->ranOnTheExecutor);

  ASSERT_EQ(client_->seen.size(), 1u);
  const apiclient::RequestMeta& m = client_->seen[0];
  EXPECT_EQ(m.Description, "test manager service");
  EXPECT_EQ(m.Method, "GET");
  EXPECT_EQ(m.Path, "/api/test-manager/tests");
  // Comparing the whole map also catches a header too many. The token goes out twice, once plain
  // and once behind the Bearer scheme.
  EXPECT_EQ(m.Headers, (std::map<std::string, std::string>{{"API-Token", "tok"},
                                                           {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(m.MediaType, "application/vnd.tm.tests-1+json");
  EXPECT_EQ(m.AcceptContentTypes, std::vector<std::string>{"application/vnd.tm.tests-1+json"});
  ASSERT_EQ(m.QueryParams.size(), 1u);
  ASSERT_TRUE(m.QueryParams.contains("id"));
  const std::string* id = m.QueryParams.at("id").As<std::string>();
  ASSERT_NE(id, nullptr);
  // The id is still raw at this level; escaping is left to the client and is checked on the wire
  // further down.
  EXPECT_EQ(*id, "a b&c");
  EXPECT_FALSE(m.BodyContent.HasValue());
  EXPECT_FALSE(m.DisableEncoding);
}

TEST_F(FakeClientTest, OneClientServesEveryCallWithItsOwnId) {
  client_->answer = [](apiclient::Target, apiclient::Target) -> apiclient::DoReqResult {
    return {nullptr, std::nullopt};
  };
  const auto service = Service();
  // Each id becomes a temporary string that lives until Fetch returns, which meets the rule that
  // testId outlives the task. The repeated "1" shows that an answer is not reused: three queries
  // make three calls.
  for (const char* id : {"1", "2", "1"}) EXPECT_TRUE(Fetch(*service, id).has_value());
  ASSERT_EQ(client_->seen.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& m : client_->seen) {
    ids.push_back(*m.QueryParams.at("id").As<std::string>());
    EXPECT_EQ(m.Headers, client_->seen[0].Headers);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "1"}));
  ASSERT_EQ(client_->prepared.size(), 1u) << "the request is built once for every call";
  // The shared request must hold no id; each call adds its own as a query parameter. An id stored
  // here would be the same for all tests being polled.
  EXPECT_TRUE(client_->prepared[0].QueryParams.empty());
}

// An empty token is not treated as a missing one: the headers are still built, leaving "Bearer "
// with its trailing space. An empty id is passed on in the same way.
TEST_F(FakeClientTest, AnEmptyTokenStillSendsBothHeaders) {
  client_->answer = [](apiclient::Target, apiclient::Target) -> apiclient::DoReqResult {
    return {nullptr, std::nullopt};
  };
  auto got = Fetch(*Service(""), "");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Items.empty());
  ASSERT_EQ(client_->seen.size(), 1u);
  EXPECT_EQ(client_->seen[0].Headers,
            (std::map<std::string, std::string>{{"API-Token", ""}, {"Authorization", "Bearer "}}));
  EXPECT_EQ(*client_->seen[0].QueryParams.at("id").As<std::string>(), "");
}

// The final text is the prefix, then the request error, then the service's detail if there is one.
// The cases differ in what the fake puts into the error target before it fails with the same
// wrapped request error.
TEST_F(FakeClientTest, ErrorsFoldTheServiceDetailOrKeepTheRequestError) {
  struct Case {
    const char* name;
    std::string errorBody;  // decoded into the error record; empty: none
    std::string want;
    std::string detail;  // the innermost cause; empty: the request error is the cause
  };
  // In these raw literals a backslash sequence in errorBody is a JSON escape that the decoder
  // turns into a real control character, while in want and detail it is the visible text expected
  // after escaping. The JSON escape for ESC, for example, must come out as the four characters
  // \x1b.
  const std::vector<Case> cases = {
      {"detail", R"({"title":"Not Found","status":404,"detail":"no such test"})",
       "error while fetching test state: request failed: root cause: no such test", "no such test"},
      // The service's text cannot forge a second log line or drive the terminal.
      {"detail with controls", R"({"detail":"gone\nERROR: forged\u001b[2J\u0085"})",
       R"(error while fetching test state: request failed: root cause: gone\nERROR: forged\x1b[2J\u0085)",
       R"(gone\nERROR: forged\x1b[2J\u0085)"},
      {"empty detail", R"({"title":"Oops","detail":""})",
       "error while fetching test state: request failed: root cause", ""},
      {"no body", "", "error while fetching test state: request failed: root cause", ""},
  };
  const auto service = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case by reference, which is enough because Fetch finishes within this iteration
    // and the next one replaces the function.
    client_->answer = [&](apiclient::Target, apiclient::Target error) -> apiclient::DoReqResult {
      if (!c.errorBody.empty()) {
        EXPECT_FALSE(error.DecodeJSONPrefix(c.errorBody, nullptr));
      }
      // Its text is "request failed: root cause", and its status kind comes from the inner error.
      // Both have to survive the wrapping done by GetTestState.
      return {nullptr, errors::Wrap("request failed",
                                    errors::Error("root cause", errors::ErrorKind::kStatus))};
    };
    auto got = Fetch(*service, "1");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().Kind(), errors::ErrorKind::kStatus) << "the request error's kind is kept";
    // With a detail the chain has three links: the fetching error, the request error's text, and
    // the detail, which itself has no cause. A caller that walks to the innermost error therefore
    // finds the service's own words.
    if (!c.detail.empty()) {
      // The innermost cause is the detail; the request error survives only as text.
      auto mid = got.error().Cause();
      ASSERT_TRUE(mid.has_value());
      auto inner = mid->Cause();
      ASSERT_TRUE(inner.has_value());
      EXPECT_EQ(inner->Text(), c.detail);
      EXPECT_FALSE(inner->Cause().has_value());
    } else {
      // Without a detail the request error itself is the cause.
      auto cause = got.error().Cause();
      ASSERT_TRUE(cause.has_value());
      EXPECT_EQ(cause->Text(), "request failed: root cause");
    }
  }
}

TEST_F(FakeClientTest, AFailedConstructorGivesEveryCallItsErrorAndSendsNothing) {
  const auto service = NewTestManagerOn(
      errors::Fail(errors::New("Provided base URL :x is not valid: missing protocol scheme")), "t");
  // Asking twice shows that the constructor's error is kept and copied out for each call, not used
  // up by the first.
  for (const char* id : {"1", "2"}) {
    auto got = Fetch(*service, id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "error while creating http client: Provided base URL :x is not valid: missing "
              "protocol scheme");
  }
  EXPECT_TRUE(client_->seen.empty());
}

// Decodes the records directly, without a client, to pin down how the JSON keys map to fields and
// which shapes are refused.
TEST(ResponseRecordsTest, DecodeTheServiceKeys) {
  struct Case {
    const char* body;
    std::size_t items;
    std::string name;  // of the first item
    bool error, manual;
  };
  // Keys match in any letter case, and unknown keys are skipped. A null list element still counts
  // as an item with default fields, so the third body gives two items and an empty first name,
  // whereas a null list, or "items" without the underscore, gives none.
  const std::vector<Case> cases = {
      {R"({"_items":[{"id":"1","state":{"name":"Review","error":true,"manualInterventionRequired":true}}]})",
       1, "Review", true, true},
      {R"({"_ITEMS":[{"ID":"1","State":{"Name":"run","ERROR":false,"manualinterventionrequired":true}}]})",
       1, "run", false, true},
      {R"({"_items":[null,{"state":{"name":"x"}}],"page":2,"_links":{"self":"/x"}})", 2, "", false,
       false},
      {R"({"_items":[{"state":null}]})", 1, "", false, false},
      {R"({"_items":null})", 0, "", false, false},
      {R"({"items":[{"state":{"name":"x"}}]})", 0, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestResponse r;
    auto err = goutils::json::Unmarshal(c.body, r);
    ASSERT_FALSE(err.has_value()) << err->Text();
    ASSERT_EQ(r.Items.size(), c.items);
    // The checks below read the first item, which does not exist here.
    if (c.items == 0) continue;
    EXPECT_EQ(r.Items[0].State.Name, c.name);
    EXPECT_EQ(r.Items[0].State.Error, c.error);
    EXPECT_EQ(r.Items[0].State.ManualInterventionRequired, c.manual);
  }
  // Values of the wrong type are errors, not defaults: an object for the list, a fraction for the
  // integer progress, a string for a bool and a number for a string.
  for (const char* bad :
       {R"({"_items":{}})", R"({"_items":[{"state":{"progress":1.5}}]})",
        R"({"_items":[{"state":{"error":"true"}}]})", R"({"_items":[{"state":{"name":3}}]})"}) {
    SCOPED_TRACE(bad);
    TestResponse r;
    EXPECT_TRUE(goutils::json::Unmarshal(bad, r).has_value());
  }
  errorDetails d;
  ASSERT_FALSE(goutils::json::Unmarshal(
      R"({"type":"about:blank","title":"T","status":404,"Detail":"gone"})", d));
  EXPECT_EQ(d.Title, "T");
  EXPECT_EQ(d.Status, 404);
  EXPECT_EQ(d.Detail, "gone");
}

// ---------------------------------------------------------------------------
// On the wire: what the default client sends for the query.

// A one-thread HTTP server on 127.0.0.1 that records every request as it
// arrived (request line, headers and whatever body bytes followed) and answers
// each with `body` (by default one test item), closing the connection after
// the answer.
class RecordingServer {
 public:
  explicit RecordingServer(
      std::string body = R"({"_items":[{"id":"w","state":{"name":"RUNNING"}}]})")
      : body_(std::move(body)) {
    // The address is zero-initialised, so bind gets port 0 and the system picks a free one;
    // getsockname then writes the real port back into addr. The || chain keeps that order and
    // stops at the first failure.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the members that Serve uses are all constructed. A
    // client may connect from here on, even before the thread accepts, because the listen queue
    // holds the connection.
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingServer() {
    // The order matters: the flag lets Serve leave its loop, join waits for that, and only then is
    // the socket closed, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const {
    // Returns a copy under the lock, so a test can go through it while the server goes on
    // recording.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout is what makes the loop look at stop_ again when nobody connects; a
      // blocking accept would hang the destructor.
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      // The head, then a short grace for any body bytes sent after it.
      for (int idle = 0; idle < 10;) {
        pollfd q{c, POLLIN, 0};
        const bool headDone = got.find("\r\n\r\n") != std::string::npos;
        // Before the blank line, up to ten silent waits of 200 ms are allowed, about two seconds
        // in total, as idle is not reset by data. After it, the first 20 ms without data ends the
        // request.
        if (poll(&q, 1, headDone ? 20 : 200) <= 0) {
          if (headDone) break;
          ++idle;
          continue;
        }
        const ssize_t n = read(c, buf, sizeof buf);
        // The peer closed or the read failed; what has arrived so far is still recorded and
        // answered.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer is written, so a client that has its answer is sure to find
        // its request in Requests(). The inner scope releases the lock before the socket write.
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.tm.tests-1+json\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }

  // Set once before the thread starts and never changed, so Serve reads it without the lock;
  // requests_ is what mu_ guards.
  const std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// The header lines of a recorded request (without the request line), and
// what followed the blank line.
struct WireRequest {
  std::string requestLine;
  std::vector<std::string> headers;
  std::string body;
  // Returns the value of each matching header in the order sent, so a test can tell a missing
  // header, an empty one and a repeated one apart.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      // The length test comes first because it makes the index valid. The colon must follow the
      // name directly, so "Accept" does not match a line starting "Accept-Encoding:".
      if (h.size() > name.size() && h[name.size()] == ':' &&
          goutils::text::EqualFold(std::string_view(h).substr(0, name.size()), name)) {
        // Skips the colon, and the loop drops the spaces after it; trailing spaces stay. A line
        // that ends at the colon gives an empty value.
        std::string_view v = std::string_view(h).substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        out.emplace_back(v);
      }
    }
    return out;
  }
  // Matches like Values but returns the name with the letter case used on the wire, which the
  // case-blind comparison would hide.
  std::vector<std::string> NamesAsSent(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      if (h.size() > name.size() && h[name.size()] == ':' &&
          goutils::text::EqualFold(std::string_view(h).substr(0, name.size()), name)) {
        out.push_back(h.substr(0, name.size()));
      }
    }
    return out;
  }
};

WireRequest ParseWire(const std::string& raw) {
  WireRequest w;
  // Without a blank line this is npos: the head is then the whole text and the body is empty.
  const std::size_t end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, end);
  w.body = end == std::string::npos ? "" : raw.substr(end + 4);
  std::size_t at = 0;
  bool first = true;
  // For "GET / H\r\nA: 1", 13 characters long, the lines start at 0 and 9; the last one ends at
  // 13, and 13 + 2 passes the size and ends the loop. An empty head runs once and leaves an empty
  // request line.
  while (at <= head.size()) {
    std::size_t nl = head.find("\r\n", at);
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(at, nl - at);
    if (first) {
      w.requestLine = line;
      first = false;
    } else if (!line.empty()) {
      w.headers.push_back(line);
    }
    at = nl + 2;
  }
  return w;
}

TEST(WireTest, TheQueryIsOneGetWithBothTokenHeadersBothMediaTypesAndAFormEncodedId) {
  RecordingServer server;
  // The id mixes characters with a meaning in a query string with a two-byte UTF-8 letter and a
  // literal plus. The base URL has a path of its own, which must stay in front of the API path.
  auto got = Query("a b&c=d/\xC3\xA9+", server.BaseUrl() + "/base", "tok-1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].State.Name, "RUNNING");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const WireRequest w = ParseWire(requests[0]);
  // Form encoding turns the space into a plus, so the literal plus has to become %2B to stay
  // distinct. The UTF-8 letter is escaped byte by byte as %C3%A9.
  EXPECT_EQ(w.requestLine, "GET /base/api/test-manager/tests?id=a+b%26c%3Dd%2F%C3%A9%2B HTTP/1.1");
  EXPECT_EQ(w.Values("Authorization"), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_EQ(w.Values("Api-Token"), std::vector<std::string>{"tok-1"});
  // The request is described with "API-Token", but the client sends the name in canonical case.
  EXPECT_EQ(w.NamesAsSent("Api-Token"), std::vector<std::string>{"Api-Token"});
  EXPECT_EQ(w.Values("Accept"), std::vector<std::string>{"application/vnd.tm.tests-1+json"});
  EXPECT_EQ(w.Values("Content-Type"), std::vector<std::string>{"application/vnd.tm.tests-1+json"});
  // No body: nothing after the head and no framing that announces one.
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(w.Values("Transfer-Encoding").empty());
  // Accepts both a missing Content-Length and one of zero, since either announces no body.
  for (const auto& v : w.Values("Content-Length")) EXPECT_EQ(v, "0");
}

// `head`, `n` copies of `element` separated by commas, `tail`.
std::string Repeated(std::string_view head, std::size_t n, std::string_view element,
                     std::string_view tail) {
  std::string out(head);
  for (std::size_t i = 0; i < n; ++i) {
    // The comma goes before each element but the first: three copies of {} give {},{},{} and zero
    // copies give just head and tail.
    if (i > 0) out += ',';
    out += element;
  }
  return out.append(tail);
}

// An answer within the client's 4 MiB that would build more values than the
// decoder allows fails as a whole instead of filling memory; one within the
// budget reads.
TEST(WireTest, AnAnswerOfTooManyValuesFailsAndASmallerOneReads) {
  // Left open inside the operations list; the tail used below closes the list, the state, the
  // item, the item list and the object, in that order.
  const std::string operations =
      R"({"_items":[{"id":"7","state":{"name":"COMPLETED","operations":[)";
  struct Case {
    std::string body;
    bool fits;
  };
  // 100,001 elements pass the limit of 100,000 on their own, while 99,000 leave room for the
  // values around them. At three bytes or fewer per element these bodies are about 300 KB, so it
  // is the count that fails and not the size. Objects, plain numbers and top-level items are each
  // tried.
  const Case cases[] = {
      {Repeated(operations, 99'000, "{}", "]}}]}"), true},
      {Repeated(operations, 100'001, "{}", "]}}]}"), false},
      {Repeated(operations, 100'001, "0", "]}}]}"), false},
      {Repeated(R"({"_items":[)", 100'001, "{}", "]}"), false},
  };
  for (const Case& c : cases) {
    // Only the last 20 characters, as the whole body would flood the failure message.
    SCOPED_TRACE(c.body.substr(c.body.size() - 20));
    RecordingServer server(c.body);
    auto got = Query("7", server.BaseUrl(), "tok");
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      ASSERT_EQ(got->Items.size(), 1u);
      EXPECT_EQ(got->Items[0].State.Operations.size(), 99'000u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find("error decoding data for response: json: the text holds "
                                        "more than 100000 values"),
                std::string::npos)
          << got.error().Text();
    }
  }
}

TEST(WireTest, AnEmptyTokenStillSendsBothTokenHeaders) {
  RecordingServer server;
  auto got = Query("1", server.BaseUrl(), "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const WireRequest w = ParseWire(requests[0]);
  ASSERT_EQ(w.Values("Authorization").size(), 1u) << requests[0];
  // Only the start is compared, because the space after the scheme name may not survive as
  // trailing white space on the wire.
  EXPECT_EQ(w.Values("Authorization")[0].rfind("Bearer", 0), 0u) << requests[0];
  EXPECT_EQ(w.Values("Api-Token"), std::vector<std::string>{""}) << requests[0];
}

TEST(WireTest, ATokenThatWouldSplitTheHeaderIsRefusedBeforeSending) {
  RecordingServer server;
  // The line break would end the header and make the rest of the token a header of its own. The
  // query has to fail, and its error must not repeat the token.
  auto got = Query("1", server.BaseUrl(), "tok\r\nX-Injected: 1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("error while fetching test state: "))
      << got.error().Text();
  EXPECT_EQ(got.error().Text().find("tok\r\n"), std::string::npos) << "the token is not shown";
  for (const auto& raw : server.Requests()) {
    EXPECT_EQ(raw.find("X-Injected"), std::string::npos) << raw;
  }
}

// ---------------------------------------------------------------------------
// Against the simulator.

constexpr const char* kToken = "svc-token-81";

// One simulator process serves the whole suite, so its request counts add up across tests. A test
// that counts has to use an id of its own or compare the figures before and after.
class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corvane_sim::SimOptions opts;
    // Each key is the id a test queries, and its entry describes the answer. The ids cover states,
    // problem answers, raw bodies with a wrong or missing media type, and answers without items.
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
        "notypezero": [{"kind": "raw", "status": 200, "contentType": null, "body": ""}],
        "zerolength": [{"kind": "raw", "status": 200, "contentType": "application/vnd.tm.tests-1+json",
                        "body": ""}],
        "detailhtml": [{"kind": "raw", "status": 404, "contentType": "text/html",
                        "body": "{\"detail\": \"hidden\"}"}],
        "a b&c": [{"state": "completed"}]}})";
    opts.token_file = kToken;
    auto sim = corvane_sim::SimProcess::Start(opts);
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    // Ownership passes to the static pointer, which lives until TearDownTestSuite deletes it. If
    // the start failed, the assertion above has already returned and the pointer is still null.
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
  auto got = Query("run", sim_->BaseUrl(), kToken);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 1u);
  const TestData& d = got->Items[0];
  EXPECT_EQ(d.Id, "run");
  EXPECT_EQ(d.State.Name, "RUNNING");
  EXPECT_EQ(d.State.Message, "scanning");
  EXPECT_EQ(d.State.Progress, 40);
  EXPECT_FALSE(d.State.Error);
  EXPECT_FALSE(d.State.ManualInterventionRequired);
  // Operations keep whatever JSON the service sent, so an object with nested lists, a string and a
  // number can stand side by side without a schema.
  ASSERT_EQ(d.State.Operations.size(), 3u);
  EXPECT_EQ(d.State.Operations[1], goutils::json::Value("x"));
  EXPECT_EQ(d.State.Operations[2], goutils::json::Value(3.5));

  auto two = Query("two", sim_->BaseUrl(), kToken);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->Items.size(), 2u);
  EXPECT_EQ(two->Items[1].State.Name, "cancelled");
}

TEST_F(SimTest, AnswersWithoutItemsSucceed) {
  // A success without items is not an error here, even when the body has zero bytes, provided that
  // it comes with a usable media type; the caller has to cope with an empty list.
  for (const char* id : {"none", "noitems", "empty", "zerolength"}) {
    SCOPED_TRACE(id);
    auto got = Query(id, sim_->BaseUrl(), kToken);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->Items.empty());
  }
}

TEST_F(SimTest, FailedAnswersGiveTheirExactError) {
  struct Case {
    const char* id;
    std::string want;
    // Set where the text ends in the media type parser's own message, so that only the part before
    // it is compared.
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
      {"gone",
       "error while fetching test state: test manager service: received unexpected response status "
       "code "
       "'404 Not Found' from test manager service: no test with this id",
       false},
      {"bare",
       "error while fetching test state: test manager service: received unexpected response status "
       "code "
       "'503 Service Unavailable' from test manager service",
       false},
      {"html",
       "error while fetching test state: test manager service: received unexpected response status "
       "code "
       "'502 Bad Gateway' from test manager service",
       false},
      {"notype",
       "error while fetching test state: test manager service: error parsing Content-Type header "
       "in response: ",
       true},
      {"notypezero",
       "error while fetching test state: test manager service: error parsing Content-Type header "
       "in response: ",
       true},
      // A detail in a body of a media type without a decoder is not read.
      {"detailhtml",
       "error while fetching test state: test manager service: received unexpected response status "
       "code "
       "'404 Not Found' from test manager service",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = Query(c.id, sim_->BaseUrl(), kToken);
    ASSERT_FALSE(got.has_value());
    if (c.prefixOnly) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST_F(SimTest, TheTestIdIsEscapedAndTheTokenChecked) {
  auto got = Query("a b&c", sim_->BaseUrl(), kToken);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto stats = sim_->Stats();
  ASSERT_TRUE(stats.has_value());
  // The count is stored under the decoded id, so a 1 shows that the escaping was undone to exactly
  // the original. No other test of this suite asks for this id; operator[] would give 0 if it had
  // never arrived.
  EXPECT_EQ(stats->requests_by_id["a b&c"], 1);

  auto wrong = Query("run", sim_->BaseUrl(), "not-the-token");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(
      wrong.error().Text().starts_with("error while fetching test state: test manager service: "
                                       "received unexpected response status code '401"))
      << wrong.error().Text();
}

// One client of a run serves many queries at once from coroutines on the
// transport's event loops, each answered for its own id.
TEST_F(SimTest, OneClientServesManyQueriesAtOnceOnTheEventLoops) {
  const auto service = NewTestManager(sim_->BaseUrl(), kToken);
  // The number of loops is read back from the result and not taken to be two; the modulo below
  // spreads the queries over however many there are.
  const auto loops = apiclient::http::EventLoops(2);
  ASSERT_FALSE(loops.empty());
  const std::vector<std::string> ids = {"run", "two", "gone", "none"};
  constexpr int kQueries = 400;
  std::mutex mu;
  std::condition_variable cv;
  int remaining = kQueries;
  std::vector<std::string> got(kQueries);
  std::atomic<int> offLoop{0};
  // The index and the loop are parameters, so each coroutine frame has its own. Everything else is
  // captured by reference and shared, which is why the test waits for the count to reach zero
  // before it reads the results.
  auto query = [&](int i, goutils::async::Executor& loop) -> goutils::async::Task<void> {
    auto r = co_await service->GetTestState(ids[i % ids.size()], loop);
    // Checked straight after the await, to see which thread resumed the coroutine.
    if (!loop.RunningHere()) ++offLoop;
    std::string text =
        r ? (r->Items.empty() ? "no items" : r->Items[0].State.Name) : r.error().Text();
    // Taken after the only await, so the mutex is never held across a suspension, which could
    // resume while other queries on the same loop block on it.
    std::lock_guard lock(mu);
    got[i] = std::move(text);
    // Notifying with the lock held keeps the waiting test from returning and destroying the
    // condition variable while notify_all is still running.
    if (--remaining == 0) cv.notify_all();
  };
  for (int i = 0; i < kQueries; ++i) {
    goutils::async::Executor& loop = *loops[i % loops.size()];
    goutils::async::Spawn(loop, query(i, loop));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return remaining == 0; }));
  EXPECT_EQ(offLoop.load(), 0);
  // In the same order as ids and of the same length, so both can be indexed by the same remainder:
  // query 6 asks for ids[2], "gone", and expects the 404 text.
  const std::vector<std::string> wants = {
      "RUNNING", "completed",
      "error while fetching test state: test manager service: received unexpected response status "
      "code "
      "'404 Not Found' from test manager service: no test with this id",
      "no items"};
  for (int i = 0; i < kQueries; ++i) {
    const std::string& want = wants[i % wants.size()];
    EXPECT_EQ(got[i], want) << i;
  }
}

TEST_F(SimTest, AnUnparsableUrlSendsNoRequest) {
  // The simulator has already counted the requests of other tests, so only the difference shows
  // that nothing was sent.
  auto before = sim_->Stats();
  ASSERT_TRUE(before.has_value());
  // The port part is not a valid number or escape, so parsing fails while the client is being
  // made, and the query returns that stored error.
  auto got = Query("run", "http://127.0.0.1:%zz/", kToken);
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
