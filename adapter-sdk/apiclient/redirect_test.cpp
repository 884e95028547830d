// Redirects as the client follows them: which headers go along, how the
// method and the body change, and which redirects are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/transport.h"
#include "tools/hostile-server/server.h"

namespace apiclient {
namespace {

using hostile::Behaviour;
using testing::ScopedEnv;
using testing::TestCA;
using testing::TestServer;

// The credentials a caller sets, one of them marked sensitive by the request
// itself, and a header that is no credential.
RequestMeta WithCredentials(const std::string& path) {
  RequestMeta meta;
  meta.Description = "creds";
  meta.Path = path;
  meta.Headers = {{"Authorization", "Bearer tok"}, {"API-Token", "tok"},
                  {"Cookie", "session=s"},         {"Proxy-Authorization", "Basic cHJveHk="},
                  {"X-Secret", "hidden"},          {"X-Plain", "visible"}};
  meta.SensitiveHeaders = {"x-secret"};
  return meta;
}

const std::vector<std::string> kCredentials = {"Authorization", "Api-Token", "Cookie",
                                               "Proxy-Authorization", "X-Secret"};

TEST(Redirect, CredentialsStayWithTheCallersOrigin) {
  hostile::Server a;
  hostile::Server b;
  const std::string a_port = std::to_string(a.Port());
  struct Case {
    std::string name;
    std::string location;  // from a's /start
    hostile::Server* target;
    std::string target_path;
    bool credentials;
  };
  a.ForPath("/back", Behaviour::Redirect(302, a.BaseUrl() + "/end"));
  b.ForPath("/hop", Behaviour::Redirect(307, a.BaseUrl() + "/end"));
  const Case cases[] = {
      {"relative path", "/end", &a, "/end", true},
      {"same origin, absolute, host in upper case", "HTTP://127.0.0.1:" + a_port + "/end", &a,
       "/end", true},
      {"same origin, two hops", "/back", &a, "/end", true},
      {"another port", b.BaseUrl() + "/end", &b, "/end", false},
      {"another host name for the same port", a.LocalhostUrl() + "/end", &a, "/end", false},
      {"away and back again", b.BaseUrl() + "/hop", &a, "/end", false},
  };
  // Each case as a call and as a prepared request, whose sends share the
  // header lines it was prepared with: a hop that leaves the origin sends
  // its own, without the credentials.
  for (const auto& c : cases) {
    for (const bool prepared : {false, true}) {
      SCOPED_TRACE(c.name + (prepared ? " (prepared)" : ""));
      a.ForPath("/start", Behaviour::Redirect(302, c.location));
      a.ForPath("/end", Behaviour::Answer(204, "No Content", {}, ""));
      b.ForPath("/end", Behaviour::Answer(204, "No Content", {}, ""));
      const std::size_t seen_before = c.target->Requests().size();
      auto client = New("svc", a.BaseUrl());
      ASSERT_TRUE(client.has_value());
      DoReqResult r;
      if (prepared) {
        auto p = (*client)->Prepare(WithCredentials("/start"));
        ASSERT_TRUE(p.has_value());
        r = http::Transport::OfProcess()->RunAndWait<DoReqResult>(
            [&](goutils::async::Executor& on) {
              return (*client)->DoPreparedAsync(**p, {}, nullptr, nullptr, on);
            });
      } else {
        r = (*client)->DoReq(WithCredentials("/start"), nullptr, nullptr);
      }
      ASSERT_FALSE(r.Err) << r.Err->Text();
      EXPECT_EQ(r.Resp->StatusCode, 204);
      EXPECT_EQ(r.Resp->URL.Path, c.target_path);
      const auto seen = c.target->Requests();
      ASSERT_GT(seen.size(), seen_before);
      const hostile::Request& last = seen.back();
      EXPECT_EQ(last.path, c.target_path);
      for (const auto& name : kCredentials) {
        EXPECT_EQ(last.Has(name), c.credentials) << name;
      }
      EXPECT_EQ(last.Header("X-Plain"), std::vector<std::string>{"visible"});
    }
  }
  // The first request always carries every credential.
  const auto sent = a.Requests();
  ASSERT_FALSE(sent.empty());
  for (const auto& name : kCredentials) EXPECT_TRUE(sent.front().Has(name)) << name;
}

TEST(Redirect, MethodsAndBodiesFollowTheStatus) {
  TestServer server;
  // HEAD requests reach the GET handlers.
  for (const char* m : {"GET", "POST", "PUT"}) {
    server.Handle(m, R"(/from/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("../to", std::stoi(req.matches[1]));  // relative to /from/
    });
    server.Handle(m, "/to",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  }
  server.Start();
  struct Case {
    std::string method;
    int status;
    std::string want_method;
    bool body_kept;
  };
  const Case cases[] = {
      {"POST", 301, "GET", false},  {"POST", 302, "GET", false}, {"PUT", 303, "GET", false},
      {"HEAD", 302, "HEAD", false}, {"POST", 307, "POST", true}, {"PUT", 308, "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    const std::size_t before = server.RequestCount();
    auto req = http::NewRequest(c.method, server.BaseURL() + "/from/" + std::to_string(c.status));
    ASSERT_TRUE(req.has_value());
    if (c.method != "HEAD") req->Body = std::make_shared<const std::string>("payload");
    auto r = http::NewCurlClient()->Do(*req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)->StatusCode, 204);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().path, "/to");
    EXPECT_EQ(seen.back().method, c.want_method);
    EXPECT_EQ(seen.back().body, c.body_kept ? "payload" : "");
  }
}

TEST(Redirect, RefusesWhatItCannotFollowSafely) {
  auto ca = TestCA::Make();
  ScopedEnv trust("SSL_CERT_FILE", ca->ca_file);
  hostile::Server plain;
  plain.Otherwise(Behaviour::Answer(204, "No Content", {}, ""));
  TestServer secure(ca->cert_file, ca->key_file);
  secure.Handle("GET", "/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.BaseUrl() + "/leak", 302);
  });
  secure.Handle("GET", "/ftp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  secure.Handle("GET", "/up",
                [&](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  secure.Start();

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {secure.BaseURL() + "/down", "Get \"" + secure.BaseURL() +
                                       "/down\": redirect from https to http refused (to \"" +
                                       plain.BaseUrl() + "/leak\")"},
      {secure.BaseURL() + "/ftp",
       "Get \"" + secure.BaseURL() +
           "/ftp\": redirect to \"ftp://127.0.0.1/file\" refused: unsupported protocol "
           "scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto client = New("svc", c.url);
    ASSERT_TRUE(client.has_value());
    auto r = (*client)->DoReq(WithCredentials(""), nullptr, nullptr);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), c.error);
    EXPECT_EQ(r.Resp, nullptr);
  }
  EXPECT_TRUE(plain.Requests().empty()) << "nothing reached the plain server";

  // From http up to https is followed, as a change of origin.
  plain.ForPath("/upgrade", Behaviour::Redirect(301, secure.BaseURL() + "/up"));
  auto client = New("svc", plain.BaseUrl());
  ASSERT_TRUE(client.has_value());
  auto up = (*client)->DoReq(WithCredentials("/upgrade"), nullptr, nullptr);
  ASSERT_FALSE(up.Err) << up.Err->Text();
  EXPECT_EQ(up.Resp->StatusCode, 204);
  const auto seen = secure.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/up");
  for (const auto& name : kCredentials) EXPECT_TRUE(seen.back().Header(name).empty()) << name;

  // A Location that does not parse ends the request.
  plain.ForPath("/bad", Behaviour::Redirect(302, "http://[::1/x"));
  auto bad = http::NewRequest("GET", plain.BaseUrl() + "/bad");
  ASSERT_TRUE(bad.has_value());
  auto refused = http::NewCurlClient()->Do(*bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text().rfind(
                "Get \"" + plain.BaseUrl() +
                    "/bad\": failed to parse Location header \"http://[::1/x\": ",
                0),
            0u)
      << refused.error().Text();

  // Nor is a password in a Location that does not parse shown.
  plain.ForPath("/badpw", Behaviour::Redirect(302, "http://user:SeCrEt@127.0.0.1:1/x\x7f"));
  auto badpw = http::NewRequest("GET", plain.BaseUrl() + "/badpw");
  ASSERT_TRUE(badpw.has_value());
  auto masked = http::NewCurlClient()->Do(*badpw);
  ASSERT_FALSE(masked.has_value());
  EXPECT_NE(masked.error().Text().find("failed to parse Location header \"http://user:***@"),
            std::string::npos)
      << masked.error().Text();
  EXPECT_EQ(masked.error().Text().find("SeCrEt"), std::string::npos) << masked.error().Text();
}

TEST(Redirect, AnswersWithoutLocationAreReturned) {
  hostile::Server server;
  server.ForPath("/moved",
                 Behaviour::Answer(302, "Found", {{"Content-Type", "text/plain"}}, "no location"));
  auto req = http::NewRequest("GET", server.BaseUrl() + "/moved");
  ASSERT_TRUE(req.has_value());
  auto r = http::NewCurlClient()->Do(*req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->StatusCode, 302);
  EXPECT_EQ((*r)->Body, "no location");
}

TEST(SameOrigin, ComparesSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"http://h/x", "http://h/y?q", true},
      {"http://h/", "http://h:80/", true},
      {"https://h/", "https://h:443/", true},
      {"http://h:8080/", "http://h:08080/", true},
      {"HTTP://Host.Example/", "http://host.example/", true},
      {"http://[::1]:8080/", "http://[::1]:8080/z", true},
      {"http://user:pw@h/", "http://h/", true},
      {"http://h/", "https://h/", false},
      {"http://h:80/", "http://h:8080/", false},
      {"https://h/", "https://h:80/", false},
      {"http://h/", "http://h.example/", false},
      {"http://127.0.0.1/", "http://localhost/", false},
  };
  for (const auto& c : cases) {
    auto a = url::Parse(c.a);
    auto b = url::Parse(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(http::SameOrigin(*a, *b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(http::SameOrigin(*b, *a), c.same) << c.b << " " << c.a;
  }
}

TEST(IsCredentialHeader, KnowsTheUsualCredentials) {
  for (const char* name :
       {"Authorization", "authorization", "API-Token", "Cookie", "proxy-authorization"}) {
    EXPECT_TRUE(http::IsCredentialHeader(name)) << name;
  }
  for (const char* name : {"Accept", "X-Api-Token", "Set-Cookie", "Authorization-Info"}) {
    EXPECT_FALSE(http::IsCredentialHeader(name)) << name;
  }
}

}  // namespace
}  // namespace apiclient
