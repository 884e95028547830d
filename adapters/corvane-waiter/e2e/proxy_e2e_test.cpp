// The built corvane-waiter through real proxies named by the environment:
// tinyproxy (Basic authentication, CONNECT), stunnel before it as an HTTPS
// proxy, and a proxy that is down. The proxy's password never reaches the
// output.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "adapters/corvane-waiter/e2e/fronts_fixture.h"

namespace {

using namespace waiter_e2e;

// Where a run succeeds, the checks expect 3 * 2 = 6 polls, because FinalOnPoll(kPolls) lets a test
// end at its second poll. A plain HTTP run through the proxy must also add 6 requests to the
// proxy's log, so changing either number moves both checks together.
constexpr int kTests = 3, kPolls = 2;
constexpr const char* kUser = "user";
constexpr const char* kPassword = "secret";

// `url` (http://127.0.0.1:PORT or https://...) with the user and password.
std::string WithCredentials(const std::string& url) {
  const std::size_t at = url.find("://") + 3;
  return url.substr(0, at) + kUser + ":" + kPassword + "@" + url.substr(at);
}

// Both streams are searched line by line, so a failure prints the offending line and not the whole
// output. The search is for a substring, which also catches the password inside a longer word.
void ExpectNoPassword(const Outcome& r) {
  for (const auto& text : {r.out, r.err}) {
    for (const auto& line : SplitLines(text)) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }
}

class ProxyE2E : public FrontsE2E {
 protected:
  // `https` sets the scheme of the simulator and leaves the proxy as it is. An ASSERT that fails
  // in here returns from this helper alone, which is why the tests call it inside
  // ASSERT_NO_FATAL_FAILURE; without that they would go on and dereference a null proxy_.
  void StartSimAndProxy(bool https) {
    corvane_sim::SimOptions o;
    o.scenarios = FinalOnPoll(kPolls);
    o.token_file = kToken;
    o.https = https;
    auto sim = corvane_sim::SimProcess::Start(o);
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim);
    proxy_ = Started(test_fronts::ForwardProxy::Start({kUser, kPassword}));
    ASSERT_TRUE(proxy_);
  }
  std::string ProxyUrl() const { return WithCredentials(proxy_->Url()); }

  // Null until StartSimAndProxy has run, so ProxyUrl() must not be called before it.
  std::unique_ptr<test_fronts::ForwardProxy> proxy_;
};

// Which variable names the proxy decides whether the polls go through it.
struct PlainCase {
  const char* name;
  std::map<std::string, std::string> env;  // "@PROXY@" stands for the proxy's URL
  // True expects 6 new requests in the proxy's log, false expects 0. The simulator must count 6
  // polls either way, so a run that bypasses the proxy still has to complete.
  bool through_proxy;
};

TEST_F(ProxyE2E, PlainHttpThroughTheProxyTheEnvironmentNames) {
  // In the third case the https_proxy names another address than the real proxy. The simulator
  // speaks plain HTTP here, so a waiter that picked that variable would miss the proxy and fail
  // the count.
  const PlainCase cases[] = {
      {"http_proxy", {{"http_proxy", "@PROXY@"}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", "@PROXY@"}}, true},
      {"all_proxy beside an https_proxy",
       {{"all_proxy", "@PROXY@"}, {"https_proxy", "http://127.0.0.1:9"}},
       true},
      {"no_proxy lists the host",
       {{"http_proxy", "@PROXY@"}, {"no_proxy", "localhost,127.0.0.1"}},
       false},
      // A CGI script's environment holds HTTP_PROXY from a request header.
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "@PROXY@"}}, false},
  };
  ASSERT_NO_FATAL_FAILURE(StartSimAndProxy(false));
  // The simulator and the proxy live through all the cases and their counts keep growing, so each
  // case compares against the values taken before its run.
  std::int64_t polls_before = 0;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    // The proxy's URL is known only after it has started, so the table holds a placeholder that is
    // filled in on a copy of the case's environment.
    for (auto& [name, value] : env) ReplaceAll(value, "@PROXY@", ProxyUrl());
    const std::size_t proxied_before = proxy_->Requests().size();
    // The runs use the id prefixes "r0-", "r1-" and so on, which tie a request in the proxy's log
    // to the run that sent it.
    const std::string prefix = "r" + std::to_string(run++) + "-";
    const std::string path = WriteTests(kTests, 1, sim_->BaseUrl(), prefix);
    Outcome r = RunWaiter({path}, 60s, Route(env));
    ExpectAllCompleted(r, path, kTests);
    ExpectNoPassword(r);
    const auto requests = proxy_->Requests();
    const std::size_t proxied = requests.size() - proxied_before;
    EXPECT_EQ(AllPolls() - polls_before, kTests * kPolls);
    polls_before = AllPolls();
    if (!c.through_proxy) {
      EXPECT_EQ(proxied, 0u) << proxy_->Log();
      continue;
    }
    EXPECT_EQ(proxied, static_cast<std::size_t>(kTests * kPolls)) << proxy_->Log();
    // Starting at proxied_before skips the requests of earlier cases. A plain HTTP request to a
    // proxy names the full URL in its request line, so the simulator's base URL must follow "GET
    // ". The match stops at the id prefix because the tests may poll in any order.
    for (std::size_t i = proxied_before; i < requests.size(); ++i) {
      EXPECT_TRUE(requests[i].starts_with("GET " + sim_->BaseUrl() +
                                          "/api/test-manager/tests?id=" + prefix))
          << requests[i];
    }
  }
}

TEST_F(ProxyE2E, AWrongProxyPasswordFailsEveryTestWithoutShowingIt) {
  ASSERT_NO_FATAL_FAILURE(StartSimAndProxy(false));
  const std::string path = WriteTests(1, 1, sim_->BaseUrl());
  std::string url = proxy_->Url();
  // The wrong password is "not-the-secret", which contains the real one, so ExpectNoPassword finds
  // a leak of either.
  url.insert(url.find("://") + 3, std::string(kUser) + ":not-the-" + kPassword + "@");
  Outcome r = RunWaiter({path}, 60s, Route({{"http_proxy", url}}));
  EXPECT_EQ(r.code, 1);
  ExpectNoPassword(r);
  EXPECT_EQ(
      Count(r.out, R"(error while waiting for test with assessment type "SAST" and id "t-0")"), 1u)
      << r.out;
  EXPECT_EQ(AllPolls(), 0) << "the proxy let nothing through";
}

// HTTPS to the simulator through a tunnel of the plain proxy (CONNECT),
// named by each of the variables that apply to https.
TEST_F(ProxyE2E, HttpsThroughTheProxyByConnect) {
  ASSERT_NO_FATAL_FAILURE(StartSimAndProxy(true));
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    const std::size_t before = proxy_->Requests().size();
    const std::int64_t polls_before = AllPolls();
    // The variable's name serves as the id prefix, as in "https_proxy-", so the three runs do not
    // share test ids.
    const std::string path = WriteTests(kTests, 1, sim_->BaseUrl(), std::string(variable) + "-");
    // The TLS session inside the tunnel ends at the simulator, so the waiter has to trust the
    // simulator's CA even though it connects to the proxy.
    Outcome r =
        RunWaiter({path}, 60s, Route({{variable, ProxyUrl()}, {"SSL_CERT_FILE", sim_->CaFile()}}));
    ExpectAllCompleted(r, path, kTests);
    ExpectNoPassword(r);
    EXPECT_EQ(AllPolls() - polls_before, kTests * kPolls);
    const auto requests = proxy_->Requests();
    // The number of tunnels is not fixed, since one connection may carry several polls; at least
    // one new one is enough.
    ASSERT_GT(requests.size(), before) << proxy_->Log();
    for (std::size_t i = before; i < requests.size(); ++i) {
      // The whole line is compared: the proxy learns the host and port, while the path and the
      // test ids stay inside the tunnel.
      EXPECT_EQ(requests[i], "CONNECT 127.0.0.1:" + std::to_string(sim_->Port()) + " HTTP/1.1");
    }
  }
}

// An HTTPS proxy (stunnel before tinyproxy) whose certificate is checked
// with the same trust settings as the server's.
struct TrustCase {
  const char* name;
  bool proxy_ca_trusted;
  bool in_folder;  // both CAs in SSL_CERT_DIR, else in the one file SSL_CERT_FILE
};

TEST_F(ProxyE2E, AnHttpsProxyIsTrustedThroughTheServersCaSettings) {
  // The simulator's CA is trusted in all three cases, so the failure of the last one comes from
  // the proxy's certificate and not from the server's.
  const TrustCase cases[] = {
      {"one file with both CAs", true, false},
      {"one folder with both CAs", true, true},
      {"the proxy's CA not trusted", false, false},
  };
  ASSERT_NO_FATAL_FAILURE(StartSimAndProxy(true));
  auto tls = Started(test_fronts::HttpsProxy::Start(proxy_->Port()));
  ASSERT_TRUE(tls);
  auto openssl = test_fronts::FindProgram("openssl", "openssl");
  ASSERT_TRUE(openssl.has_value()) << openssl.error().Text();
  const std::string sim_ca = sdktest::ReadAll(sim_->CaFile());
  const std::string proxy_ca = sdktest::ReadAll(tls->CaFile());
  // PEM certificates can be joined end to end, so one file can serve as the trust store for both
  // CAs.
  const std::string bundle = dir_.Write("both-cas.pem", sim_ca + proxy_ca);
  const std::string sim_only = dir_.Write("server-ca.pem", sim_ca);
  std::filesystem::create_directory(dir_.Path("cas"));
  dir_.Write("cas/server-ca.pem", sim_ca);
  dir_.Write("cas/proxy-ca.pem", proxy_ca);
  // OpenSSL finds a folder's certificates by the hashes of their subjects.
  ASSERT_EQ(test_fronts::RunToEnd({*openssl, "rehash", dir_.Path("cas")}, dir_.Path("rehash.log")),
            std::nullopt);

  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "r" + std::to_string(run++) + "-";
    const std::size_t before = proxy_->Requests().size();
    const std::int64_t polls_before = AllPolls();
    std::map<std::string, std::string> env = {{"https_proxy", WithCredentials(tls->Url())}};
    // The folder holds both CAs, so proxy_ca_trusted has no effect on this branch; a case with an
    // untrusted proxy CA must use the file form.
    if (c.in_folder) {
      env["SSL_CERT_DIR"] = dir_.Path("cas");
    } else {
      env["SSL_CERT_FILE"] = c.proxy_ca_trusted ? bundle : sim_only;
    }
    const std::string path = WriteTests(kTests, 1, sim_->BaseUrl(), prefix);
    Outcome r = RunWaiter({path}, 60s, Route(env));
    ExpectNoPassword(r);
    if (c.proxy_ca_trusted) {
      ExpectAllCompleted(r, path, kTests);
      EXPECT_EQ(AllPolls() - polls_before, kTests * kPolls);
      EXPECT_GT(proxy_->Requests().size(), before) << "the tunnels went through the proxy";
      continue;
    }
    EXPECT_EQ(r.code, 1);
    // The failure belongs to the tests one by one: r2-'s three ids must each have exactly one
    // error line.
    for (int i = 0; i < kTests; ++i) {
      EXPECT_EQ(
          Count(r.out, "error while waiting for test with assessment type \"SAST\" and id \"" +
                           Id(i, prefix) + "\": "),
          1u)
          << r.out;
    }
    EXPECT_EQ(Count(r.out, "completed successfully"), 0u);
    EXPECT_EQ(proxy_->Requests().size(), before)
        << "nothing was sent past a proxy whose certificate failed";
    EXPECT_EQ(AllPolls(), polls_before);
  }
}

// A proxy that is down: the error names the proxy as what could not be
// reached, in every log form, without its password.
TEST_F(ProxyE2E, AProxyThatIsDownIsNamedInTheError) {
  ASSERT_NO_FATAL_FAILURE(StartSimAndProxy(true));
  // Nothing is started on this port, so a connection to it is refused, which is the error text
  // expected below.
  auto port = test_fronts::FreePort();
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  const std::string down = WithCredentials("http://127.0.0.1:" + std::to_string(*port));
  const std::string expected = "proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(*port) +
                               ": connect: connection refused";
  struct Case {
    const char* name;
    bool https;
    std::map<std::string, std::string> env;
  };
  // The fixture's simulator speaks HTTPS, so the http_proxy case needs a second one that speaks
  // plain HTTP.
  corvane_sim::SimOptions plain_options;
  plain_options.scenarios = FinalOnPoll(1);
  plain_options.token_file = kToken;
  auto plain = corvane_sim::SimProcess::Start(plain_options);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  const Case cases[] = {
      {"http through http_proxy", false, {{"http_proxy", down}}},
      {"https through https_proxy",
       true,
       {{"https_proxy", down}, {"SSL_CERT_FILE", sim_->CaFile()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.https ? sim_->BaseUrl() : (*plain)->BaseUrl();
    for (const Strings& options : {Strings{}, Strings{"--new-log", "--json-log", "--debug"}}) {
      SCOPED_TRACE(options.empty() ? "plain messages" : "JSON lines with debug");
      const std::string path = WriteTests(1, 1, url);
      Strings args = options;
      args.push_back(path);
      Outcome r = RunWaiter(args, 60s, Route(c.env));
      EXPECT_EQ(r.code, 1);
      ExpectNoPassword(r);
      // The error line of the test: a plain message, or a JSON line at level error.
      const std::string error_of_test =
          options.empty()
              ? R"(error while waiting for test with assessment type "SAST" and id "t-0": )"
              : R"(error while waiting for test with assessment type \"SAST\" and id \"t-0\": )";
      // A line counts when it is the test's error line and also names the proxy. With --debug the
      // same cause could appear in lines of other levels, so the JSON form also requires level
      // error. Its pattern keeps the backslashes because quotes inside a JSON string are escaped.
      std::size_t named = 0;
      for (const auto& line : SplitLines(r.out)) {
        const bool error_line = options.empty() ? line.starts_with(error_of_test)
                                                : line.starts_with(R"({"level":"error")") &&
                                                      line.find(error_of_test) != std::string::npos;
        if (error_line && line.find(expected) != std::string::npos) ++named;
      }
      EXPECT_EQ(named, 1u) << "wanted one error line of t-0 holding: " << expected << "\n" << r.out;
    }
  }
  EXPECT_EQ(AllPolls(), 0);
}

}  // namespace
