// The built corvane-waiter as a process against a hostile server on
// 127.0.0.1: redirects that would carry the credentials elsewhere, answers
// that never end, endless and compressed bodies, oversized headers and
// server texts holding terminal controls. Each case checks the exit code,
// the error line, the written-back state file and, where a body could grow
// without end, the child's peak memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/sdk/testdata/process.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/text_match.h"
#include "tools/hostile-server/server.h"

namespace {

using namespace std::chrono_literals;
using hostile::Behaviour;
using hostile::Kind;
using Strings = std::vector<std::string>;

// Each test scripts a server's answers by test id, writes a state file that points at that server,
// and runs the waiter on it as a child process. The verdict comes from outside the child: its exit
// code, its output, the requests the servers recorded and the state file it wrote back. Answers
// must be registered before the run, and the state file read before the next one is written, since
// every state file of a fixture has the same path.
constexpr const char* kToken = "hostile-e2e-token-9c2d";
constexpr const char* kTestsPath = "/api/test-manager/tests";
constexpr const char* kMediaType = "application/vnd.tm.tests-1+json";
// Cookie is listed because the redirect tests also set a cookie on the redirecting answer.
constexpr const char* kCredentialHeaders[] = {"Authorization", "Api-Token", "Cookie",
                                              "Proxy-Authorization"};
// 102400 KiB, or 100 MiB: well above the 4 MiB answer limit, yet far below the bodies of about 1
// and 2 GiB that the server is set up with, so a waiter that buffered a whole body would exceed
// it.
constexpr long kBodyLimitRssKiB = 100 * 1024;

// A final line end adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines.
Strings SplitLines(const std::string& text) {
  Strings lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Behaviour Completed(const std::string& id) {
  return Behaviour::Answer(200, "OK", {{"Content-Type", kMediaType}},
                           R"({"_items":[{"id":")" + id + R"(","state":{"name":"COMPLETED"}}]})");
}

// The prefix of every error line of one test.
std::string ErrorPrefix(const std::string& id) {
  // The type appears in capitals here although WriteState uses the key "sast".
  return "error while waiting for test with assessment type \"SAST\" and id \"" + id + "\": ";
}

// The lines of `out` that hold the error of test `id`.
Strings ErrorLines(const std::string& out, const std::string& id) {
  Strings found;
  for (const auto& line : SplitLines(out)) {
    // The prefix may stand anywhere in the line, because the console form puts a time stamp and
    // the adapter's name before it.
    if (line.find(ErrorPrefix(id)) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Whether the state file records test `id` as completed.
bool MarkedCompleted(const std::string& file, const std::string& id) {
  // This relies on the layout of the written-back file, one member per line with "completed" right
  // after "id". The closing quote in the key keeps "ok" from matching a longer id that starts the
  // same way.
  const std::string key = "\"id\": \"" + id + "\",";
  const std::size_t at = file.find(key);
  if (at == std::string::npos) return false;
  const std::size_t line = file.find('\n', at);
  // In the one-line file WriteState makes, no line end follows the id, so line is npos and line +
  // 1 wraps to 0. The comparison then starts at the opening brace and fails, so an untouched file
  // counts as not completed.
  const std::size_t next = file.find_first_not_of(' ', line + 1);
  return file.compare(next, 17, "\"completed\": true") == 0;
}

// Whether the request carries none of the credential headers.
bool NoCredentials(const hostile::Request& r) {
  // Presence alone counts, so a credential header with an empty value fails the check too.
  return std::none_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                      [&](const char* name) { return r.Has(name); });
}

// The framework builds a new fixture for every test, so the directory, the server and its recorded
// requests are shared only among the cases within one test.
class HostileE2E : public ::testing::Test {
 protected:
  // Writes a state file with the SAST tests `ids` (each its own key) on
  // `url`, and returns its path.
  std::string WriteState(const Strings& ids, const std::string& url,
                         const std::string& token = kToken) {
    // The ids, the URL and the token go into the JSON unescaped, so they must not hold quotes or
    // backslashes. No "completed" member is written, so one found later came from the waiter.
    std::string tests;
    for (const auto& id : ids) {
      if (!tests.empty()) tests += ",";
      tests +=
          "\"" + id + "\": {\"id\": \"" + id + "\", \"artifacts\": {\"uploadSuccessful\": true}}";
    }
    return dir_.Write("state.json",
                      R"({"data": {"corvane": {"test": {"sast": {"pollTime": 1, "tests": {)" +
                          tests + R"(}}}, "serverUrl": ")" + url + R"(", "accessToken": ")" +
                          token + R"("}}})");
  }

  static sdktest::ProcessResult Run(const std::string& binary, const Strings& args,
                                    const std::map<std::string, std::string>& env = {}) {
    Strings argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // A child killed at this limit ends with exit code -1, so the exit code checks also catch a
    // hang.
    return sdktest::RunProcess(argv, env, "", std::chrono::seconds(90));
  }

  sdktest::TempDir dir_;
  hostile::Server server_;
};

// A redirect to another origin must not carry the credentials there; one
// within the origin keeps them.
TEST_F(HostileE2E, RedirectsDropCredentialsWhenTheOriginChanges) {
  // A second server on the same host differs from server_ only in its port, which is enough to
  // make it another origin.
  hostile::Server other;
  other.ForId("final", Completed("final"));
  server_.ForId("final", Completed("final"));
  struct Case {
    std::string id, name;
    int status;
    std::string location;
    hostile::Server* target;
    bool keeps_credentials;
  };
  // The target sees the id "final" and answers for it, while the state file holds the id of the
  // case. The case's own test must still end up completed.
  const std::string query = std::string(kTestsPath) + "?id=final";
  // The host cases reach the same listener under the name localhost, so only the host name
  // changes. The last case gives a location without scheme or host, which stays within the origin.
  const Case cases[] = {
      {"port302", "302 to another port", 302, other.BaseUrl() + query, &other, false},
      {"port307", "307 to another port", 307, other.BaseUrl() + query, &other, false},
      {"host302", "302 to another host name", 302, server_.LocalhostUrl() + query, &server_, false},
      {"host307", "307 to another host name", 307, server_.LocalhostUrl() + query, &server_, false},
      {"same302", "302 within the origin", 302, query, &server_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& id = c.id;
    // A cookie set on the redirect would follow to another port of the same host.
    Behaviour redirect = Behaviour::Redirect(c.status, c.location);
    redirect.headers.emplace_back("Set-Cookie", "session=secret-cookie; Path=/");
    server_.ForId(id, redirect);
    // The servers keep their requests across the cases, so only those after this count belong to
    // the current run. In port307, for instance, the other server already holds the "final"
    // request of port302.
    const std::size_t before = c.target->Requests().size();
    const std::string path = WriteState({id}, server_.BaseUrl());
    const auto r = Run(CORVANE_WAITER_BINARY, {path});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(MarkedCompleted(sdktest::ReadAll(path), id)) << r.out;

    const auto first = server_.Requests();
    ASSERT_FALSE(first.empty());
    // The first request must carry the token; otherwise its absence after the redirect would prove
    // nothing.
    const auto asked =
        std::find_if(first.begin(), first.end(), [&](const auto& q) { return q.id == id; });
    ASSERT_NE(asked, first.end());
    EXPECT_EQ(asked->Header("Authorization"), Strings{std::string("Bearer ") + kToken});
    EXPECT_EQ(asked->Header("Api-Token"), Strings{kToken});

    const auto seen = c.target->Requests();
    std::vector<hostile::Request> finals;
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (seen[i].id == "final") finals.push_back(seen[i]);
    }
    // This has to be an ASSERT, as front() below needs an element.
    ASSERT_EQ(finals.size(), 1u) << "the redirect is followed once";
    const hostile::Request& f = finals.front();
    if (c.keeps_credentials) {
      EXPECT_EQ(f.Header("Authorization"), Strings{std::string("Bearer ") + kToken});
      EXPECT_EQ(f.Header("Api-Token"), Strings{kToken});
    } else {
      for (const char* name : kCredentialHeaders) {
        EXPECT_FALSE(f.Has(name)) << name << " reached " << f.line;
      }
      // Both names lead to the same server, so the Host header is what shows that the request
      // really went to the other name.
      if (c.target == &server_) {
        EXPECT_EQ(f.Header("Host"), Strings{"localhost:" + std::to_string(server_.Port())});
      }
    }
  }
}

// Going from https to http is held to a stricter rule than the other origin changes: the redirect
// is refused outright instead of being followed without credentials.
TEST_F(HostileE2E, RedirectFromHttpsToHttpIsRefusedBeforeTheTokenLeaves) {
  // Declared before the server, so that it outlives the server's threads.
  const std::string location = server_.BaseUrl() + kTestsPath + "?id=final";
  const auto ca = apiclient::testing::TestCA::Make();
  apiclient::testing::TestServer tls(ca->cert_file, ca->key_file);
  tls.Handle("GET", kTestsPath, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  });
  tls.Start();
  // The plain server would answer with a completed test, so a waiter that followed the redirect
  // would exit with 0 and mark the test.
  server_.ForId("final", Completed("final"));
  const std::string path = WriteState({"down"}, tls.BaseURL());
  // The variable makes the child trust the test's own CA. Without it the TLS handshake would fail
  // and the redirect would never be seen, which the request count below rules out.
  const auto r = Run(CORVANE_WAITER_BINARY, {path}, {{"SSL_CERT_FILE", ca->ca_file}});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(tls.RequestCount(), 1u) << "the https side was asked: " << r.out;
  const Strings errors = ErrorLines(r.out, "down");
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_NE(errors[0].find("redirect from https to http refused"), std::string::npos) << errors[0];
  // The loop passes when no request arrived. Any that did must hold the token under no header name
  // at all, not just the known ones.
  for (const auto& q : server_.Requests()) {
    EXPECT_TRUE(NoCredentials(q)) << q.line;
    for (const auto& [name, value] : q.headers)
      EXPECT_EQ(value.find(kToken), std::string::npos) << name;
  }
  EXPECT_FALSE(MarkedCompleted(sdktest::ReadAll(path), "down"));
}

// Answers that never end: the limits of the short-limits build (2 s without
// data, 8 s for the whole request) end each, and the test beside them
// completes in the same run.
TEST_F(HostileE2E, AnswersThatNeverEndHitTheTimeLimits) {
  const hostile::Headers json = {{"Content-Type", kMediaType}};
  // A blank every 500 ms stays well inside the 2 s limit for silence, so only the 8 s limit on the
  // whole request can end these answers. Blanks are also valid between JSON tokens, so the body
  // never becomes malformed.
  auto trickle = [&](Kind kind) {
    Behaviour b = Behaviour::Of(kind, json, "{\"_items\":[");
    b.fill = ' ';
    b.interval = 500ms;
    return b;
  };
  struct Case {
    std::string id;
    Behaviour behaviour;
    std::string error;
  };
  const Case cases[] = {
      {"never", Behaviour::Of(Kind::kNeverAnswer), "no answer from the server within 2s"},
      {"stall-headers", Behaviour::Of(Kind::kStallInHeaders, json),
       "the answer stalled: no data from the server for 2s"},
      {"stall-body", Behaviour::Of(Kind::kStallInBody, json, "{\"_items\":["),
       "the answer stalled: no data from the server for 2s"},
      {"trickle-headers", trickle(Kind::kTrickleHeaders),
       "no complete answer within the request limit of 8s"},
      {"trickle-body", trickle(Kind::kTrickleBody),
       "no complete answer within the request limit of 8s"},
  };
  Strings ids = {"ok"};
  server_.ForId("ok", Completed("ok"));
  for (const auto& c : cases) {
    server_.ForId(c.id, c.behaviour);
    ids.push_back(c.id);
  }
  // All six tests share one run, so a hanging answer that held up or aborted the others would show
  // as a missing error or as "ok" not completed.
  const std::string path = WriteState(ids, server_.BaseUrl());
  const auto r = Run(CORVANE_WAITER_SHORT_LIMITS_BINARY, {path});
  // The waiter's own limits must end the run, not the kill after 90 s.
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  // Errors are expected on standard output, which is where ErrorLines looks; standard error stays
  // empty.
  EXPECT_EQ(r.err, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Strings errors = ErrorLines(r.out, c.id);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
  const std::string file = sdktest::ReadAll(path);
  EXPECT_TRUE(MarkedCompleted(file, "ok")) << file;
  for (const auto& c : cases) EXPECT_FALSE(MarkedCompleted(file, c.id)) << c.id;
}

// Bodies that would grow without end stop at the answer limit, with the
// child's memory bounded; the other test of the run still completes.
TEST_F(HostileE2E, EndlessAndCompressedBodiesStopAtTheAnswerLimit) {
  const hostile::Headers json = {{"Content-Type", kMediaType}};
  // The text stops inside a JSON string, so whatever follows extends the id.
  const std::string opening = "{\"_items\":[{\"id\":\"";
  auto big = [&](Kind kind, std::uint64_t size) {
    Behaviour b = Behaviour::Of(kind, json, opening);
    b.size = size;
    return b;
  };
  struct Case {
    std::string id;
    Behaviour behaviour;
  };
  // The shifts need the 64-bit type: 2 << 30 is 2147483648, one more than a 32-bit int can hold.
  const Case cases[] = {
      {"endless", big(Kind::kEndlessBody, std::uint64_t{1} << 30)},
      {"chunked", big(Kind::kEndlessChunked, std::uint64_t{1} << 30)},
      {"declared", big(Kind::kDeclaredHuge, 1000000000)},
      {"gzip", big(Kind::kGzipBomb, std::uint64_t{2} << 30)},
      {"zstd", big(Kind::kZstdBomb, std::uint64_t{2} << 30)},
  };
  server_.ForId("ok", Completed("ok"));
  // Each case gets its own run because the peak memory is measured for a whole child; in a shared
  // run one body's peak would hide the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server_.ForId(c.id, c.behaviour);
    const std::string path = WriteState({"ok", c.id}, server_.BaseUrl());
    const auto r = Run(CORVANE_WAITER_BINARY, {path});
    EXPECT_EQ(r.exitCode, 1);
    const Strings errors = ErrorLines(r.out, c.id);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    // 4194304 bytes are 4 MiB. The compressed bodies must fail with the same message as the plain
    // ones.
    EXPECT_NE(errors[0].find("the answer is larger than the limit of 4194304 bytes"),
              std::string::npos)
        << errors[0];
    // The id in the key keeps the values apart, since a later property with the same key would
    // replace the earlier one.
    RecordProperty(c.id + "_max_rss_kib", std::to_string(r.maxRssKiB));
    EXPECT_LT(r.maxRssKiB, kBodyLimitRssKiB) << "peak memory of the waiter in KiB";
    const std::string file = sdktest::ReadAll(path);
    EXPECT_TRUE(MarkedCompleted(file, "ok")) << file;
    EXPECT_FALSE(MarkedCompleted(file, c.id));
  }
}

// A status line and a problem detail holding line ends and terminal
// controls: the log shows them escaped, in one line, in both text forms.
TEST_F(HostileE2E, ServerTextIsEscapedInTheLog) {
  // The reason phrase holds a real escape byte, while the raw strings hold JSON escapes that turn
  // into control characters only when the waiter parses the detail.
  server_.ForId(
      "esc", Behaviour::Answer(404, "Nope \x1b[2J", {{"Content-Type", "application/problem+json"}},
                               R"({"title":"x","status":404,"detail":"line one\nERROR: forged )"
                               R"(\u001b]0;title\u0001 \u001b[31mred\r\t\u007f\u009bend"})"));
  const std::string shown =
      "test manager service: received unexpected response status code '404 Nope \\x1b[2J'"
      " from test manager service: line one\\nERROR: forged \\x1b]0;title\\x01"
      " \\x1b[31mred\\r\\t\\x7f\\u009bend";
  for (const bool console : {false, true}) {
    SCOPED_TRACE(console ? "console lines" : "plain messages");
    const std::string path = WriteState({"esc"}, server_.BaseUrl());
    Strings args;
    if (console) args.push_back("--new-log");
    args.push_back(path);
    const auto r = Run(CORVANE_WAITER_BINARY, args);
    EXPECT_EQ(r.exitCode, 1);
    for (const std::string* stream : {&r.out, &r.err}) {
      // Taking the byte as unsigned matters: where char is signed, the bytes of UTF-8 text from
      // 0x80 up would be negative and count as below 0x20. Only the line end is allowed raw, not
      // even a tab.
      const auto raw = std::find_if(stream->begin(), stream->end(), [](unsigned char ch) {
        return ch != '\n' && (ch < 0x20 || ch == 0x7f);
      });
      EXPECT_EQ(raw, stream->end()) << "raw control byte at offset " << (raw - stream->begin());
      // U+009B is the two bytes C2 9B in UTF-8, both above 0x7f, so the byte check before this
      // cannot find it.
      EXPECT_EQ(stream->find("\xc2\x9b"), std::string::npos) << "raw C1 control";
    }
    const Strings lines = SplitLines(r.out);
    for (const auto& line : lines) {
      // Had the line end in the detail gone out raw, the text after it would start a line of its
      // own that looks like a genuine error.
      EXPECT_FALSE(line.starts_with("ERROR: forged")) << "a forged line";
      if (console) {
        // Every line needs the time stamp and the name, so a line split off from a server text
        // would fail here as well.
        EXPECT_TRUE(sdktest::Matches(line, "{time} [Corvane Waiter] {*}")) << line;
      }
    }
    const Strings errors = ErrorLines(r.out, "esc");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find(shown), std::string::npos) << errors[0];
  }
}

TEST_F(HostileE2E, OversizedHeadersEndTheRequest) {
  {
    SCOPED_TRACE("a header line of the answer of 100 KiB");
    // The oversized header must cost only its own test; "ok" in the same run still has to
    // complete.
    server_.ForId("big", Behaviour::HugeHeaderLine(100 * 1024));
    server_.ForId("ok", Completed("ok"));
    const std::string path = WriteState({"big", "ok"}, server_.BaseUrl());
    const auto r = Run(CORVANE_WAITER_BINARY, {path});
    EXPECT_EQ(r.exitCode, 1);
    const Strings errors = ErrorLines(r.out, "big");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find("a header line of the answer is too large"), std::string::npos)
        << errors[0];
    EXPECT_TRUE(MarkedCompleted(sdktest::ReadAll(path), "ok"));
  }
  {
    SCOPED_TRACE("an access token of 2 MiB");
    server_.ForId("t", Completed("t"));
    // 2 << 20 is 2097152 characters. The token comes from the state file, so this time the request
    // is too large, not the answer.
    const std::string token(2 << 20, 'k');
    const std::string path = WriteState({"t"}, server_.BaseUrl(), token);
    const auto r = Run(CORVANE_WAITER_BINARY, {path});
    EXPECT_EQ(r.exitCode, 1);
    const Strings errors = ErrorLines(r.out, "t");
    // The output is cut to 2000 characters so that a failure does not print the whole token.
    ASSERT_EQ(errors.size(), 1u) << r.out.substr(0, 2000);
    EXPECT_NE(errors[0].find("the request headers are too large"), std::string::npos)
        << errors[0].substr(0, 2000);
    EXPECT_EQ(errors[0].find(token), std::string::npos) << "the token is not logged";
    const std::string file = sdktest::ReadAll(path);
    // A failed run still writes the state back, and the long token has to survive that uncut.
    EXPECT_NE(file.find("\"accessToken\": \"" + token + "\""), std::string::npos)
        << "the token is written back";
    EXPECT_FALSE(MarkedCompleted(file, "t"));
  }
}

// Zero bytes are not a valid gzip stream, yet the case expects the complaint about empty test
// items, not one about decompression.
TEST_F(HostileE2E, GzipWithDeclaredLengthZeroIsAnEmptyAnswer) {
  server_.ForId("zero", Behaviour::Answer(200, "OK",
                                          {{"Content-Type", kMediaType},
                                           {"Content-Encoding", "gzip"},
                                           {"Content-Length", "0"}},
                                          ""));
  const std::string path = WriteState({"zero"}, server_.BaseUrl());
  const auto r = Run(CORVANE_WAITER_BINARY, {path});
  EXPECT_EQ(r.exitCode, 1);
  // Comparing the whole list is stricter than the searches above: there must be exactly one error
  // line, with nothing before the prefix or after the message.
  EXPECT_EQ(ErrorLines(r.out, "zero"), Strings{ErrorPrefix("zero") + "received empty test items"})
      << r.out;
  EXPECT_FALSE(MarkedCompleted(sdktest::ReadAll(path), "zero"));
}

}  // namespace
