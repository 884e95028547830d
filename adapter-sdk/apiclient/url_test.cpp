#include "adapter-sdk/apiclient/url.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/media_type.h"

namespace apiclient {
namespace {

TEST(URLParse, RoundTripsAndSplitsComponents) {
  struct Case {
    std::string in;
    std::string scheme, host, path, query, fragment, out;
  };
  const Case cases[] = {
      {"http://h.example:8080/a/b?x=1#f", "http", "h.example:8080", "/a/b", "x=1", "f",
       "http://h.example:8080/a/b?x=1#f"},
      {"HTTPS://H/", "https", "H", "/", "", "", "https://H/"},
      {"", "", "", "", "", "", ""},
      {"word", "", "", "word", "", "", "word"},
      {"/api/test-manager/tests", "", "", "/api/test-manager/tests", "", "",
       "/api/test-manager/tests"},
      {"http://h/a%20b/c%2Fd", "http", "h", "/a b/c/d", "", "", "http://h/a%20b/c%2Fd"},
      {"http://h/a b", "http", "h", "/a b", "", "", "http://h/a%20b"},
      {"http://[::1]:9/x", "http", "[::1]:9", "/x", "", "", "http://[::1]:9/x"},
      {"mailto:a@b", "mailto", "", "", "", "", "mailto:a@b"},
      {"http://h/x?", "http", "h", "/x", "", "", "http://h/x?"},
      // A zone's non-ASCII bytes are written escaped, and read back from that.
      {"http://[fe80::1%25\xc3\xa9]/", "http", "[fe80::1%\xc3\xa9]", "/", "", "",
       "http://[fe80::1%25%C3%A9]/"},
      {"http://[fe80::1%25%C3%A9]/", "http", "[fe80::1%\xc3\xa9]", "/", "", "",
       "http://[fe80::1%25%C3%A9]/"},
  };
  for (const auto& c : cases) {
    auto u = url::Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    // What a URL writes parses again to the same URL.
    auto again = url::Parse(u->String());
    ASSERT_TRUE(again.has_value()) << u->String() << ": " << again.error().Text();
    EXPECT_EQ(again->String(), u->String()) << c.in;
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
}

TEST(URLParse, RejectsWhatIsNotURLSyntax) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
      {std::string("http://h/\0x", 11),
       R"(parse "http://h/\x00x": invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      // A zone may not escape an ASCII byte it could not hold as it is.
      {"http://[fe80::1%25%7B]/", R"(parse "http://[fe80::1%25%7B]/": invalid URL escape "%7B")"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      // A password never appears in an error text.
      {"http://user:s3cret@h/%zz", R"(parse "http://user:***@h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = url::Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(URLParse, KeepsUserinfoAndRedactsPassword) {
  auto u = url::Parse("http://us%40er:p%3Aw@h/x");
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username, "us@er");
  EXPECT_EQ(u->User->Password, "p:w");
  EXPECT_EQ(u->String(), "http://us%40er:p%3Aw@h/x");
  EXPECT_EQ(u->Redacted(), "http://us%40er:***@h/x");
}

TEST(URLMaskPassword, MasksOnlyPasswords) {
  EXPECT_EQ(url::MaskPassword("http://u:pw@h/x"), "http://u:***@h/x");
  EXPECT_EQ(url::MaskPassword("http://u:p@w@h/x?q=@"), "http://u:***@h/x?q=@");
  EXPECT_EQ(url::MaskPassword("http://u@h/x"), "http://u@h/x");
  EXPECT_EQ(url::MaskPassword("http://h/a:b@c"), "http://h/a:b@c");
  EXPECT_EQ(url::MaskPassword("plain text"), "plain text");
  // A password holding an unescaped '/', '?' or '#' still ends at an '@'.
  EXPECT_EQ(url::MaskPassword("https://admin:s3/cr@h/x"), "https://admin:***@h/x");
  EXPECT_EQ(url::MaskPassword("https://admin:s3?cr@h/x"), "https://admin:***@h/x");
  EXPECT_EQ(url::MaskPassword("https://admin:s3#cr@h/x"), "https://admin:***@h/x");
}

TEST(URLMaskPassword, MalformedFormsAreMaskedWhetherOrNotTheyParse) {
  struct Case {
    std::string in, masked;
  };
  const Case cases[] = {
      {"http:/user:pw1234@host/x", "http:/user:***@host/x"},          // one slash missing
      {"http//user:pw1234@host/x", "http//user:***@host/x"},          // the colon missing
      {"http:user:pw1234@host", "http:user:***@host"},                // no slashes
      {"http:\\\\user:pw1234@host\\x", "http:\\\\user:***@host\\x"},  // backslashes
      {"http:\\user:pw1234@host", "http:\\user:***@host"},
      {"http:///user:pw1234@host", "http:///user:***@host"},  // one slash too many
      {"//user:pw1234@host/x", "//user:***@host/x"},          // no scheme
      {"user:pw1234@host", "user:***@host"},                  // no scheme, no slashes
      {"HTTPS://user:pw1234@host", "HTTPS://user:***@host"},
      {"http://user:pw@12@34@host/x@y", "http://user:***@host/x@y"},  // '@' in the password
      {"http:/user:pw%401234@host", "http:/user:***@host"},           // percent escapes
      {"http:/user:pw%zz1234@host", "http:/user:***@host"},           // a bad escape
      {"http://us er:pw 1234@host", "http://us er:***@host"},         // spaces
      {"http:/user:pw/1234@host", "http:/user:***@host"},             // '/' in the password
      {"http://user@host:8080/x", "http://user@host:8080/x"},         // no password
      {"http:/host/a@b", "http:/host/a@b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url::MaskPassword(c.in), c.masked) << c.in;
    // Whatever the parser makes of it, neither its error nor the URL written
    // back for display shows the password or a piece of it.
    auto u = url::Parse(c.in);
    const std::string shown = u ? u->Redacted() : u.error().Text();
    for (const char* piece : {"pw", "1234"}) {
      EXPECT_EQ(shown.find(piece), std::string::npos) << c.in << " -> " << shown;
    }
  }
}

TEST(URLParse, RedactedMasksAPasswordTheParserTookForThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http:/user:pw@host/x", "http:/user:***@host/x"},   // parsed as a path
      {"http:user:pw@host", "http:user:***@host"},         // parsed as opaque text
      {"http://user:12/pw@host", "http://user:***@host"},  // parsed as host user:12
      {"http//user:pw@host/x", "http//user:***@host/x"},   // parsed as a relative path
      // Joined with a request path, wherever it ends up in a URL without a host.
      {"/a/http/user:pw/x@host:1/b/user:p@w@host:1/c",
       "/a/http/user:***@host:1/b/user:***@host:1/c"},
      {"http://u:pw@h/x", "http://u:***@h/x"},
      {"http://h/a:b@c", "http://h/a:b@c"},  // with a host, the path is the path
      {"http://h/x", "http://h/x"},
  };
  for (const auto& [in, redacted] : cases) {
    auto u = url::Parse(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(u->Redacted(), redacted) << in;
    EXPECT_EQ(u->String(), in) << "only the display form is masked";
  }
}

TEST(URLParse, ErrorsNeverShowAPassword) {
  // Passwords the parser cannot take apart: neither the quoted URL nor the
  // cause may show any part of them.
  const std::string cases[] = {
      "https://admin:s3cr/et@h/x",   "https://admin:s3cr?et@h/x", "https://admin:s3cr#et@h/x",
      "https://admin:s3cr%zzet@h/x", "https://admin:s3cr et@h/x", "http://admin:s3cr\"et@h/",
  };
  for (const auto& raw : cases) {
    auto u = url::Parse(raw);
    ASSERT_FALSE(u.has_value()) << raw;
    const std::string text = u.error().Text();
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("et@"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("parse \"https://admin:***@", 0) == 0 ||
                  text.rfind("parse \"http://admin:***@", 0) == 0,
              true)
        << text;
  }
  // The cause still names what is wrong when no password is involved.
  auto port = url::Parse("http://u:pw@h:bad/");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().Text(), R"(parse "http://u:***@h:bad/": invalid port ":bad" after host)");
}

TEST(URLResolve, FollowsRFC3986Examples) {
  auto base = url::Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://x/y/../z", "https://x/z"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = url::Parse(ref);
    ASSERT_TRUE(r.has_value()) << ref;
    EXPECT_EQ(base->ResolveReference(*r).String(), want) << ref;
  }
}

TEST(URLPath, CleanAndJoin) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},           {"/", "/"},           {"a//b", "a/b"},
      {"/a/./b/", "/a/b"}, {"/a/../../b", "/b"}, {"a/../../b", "../b"},
      {"./", "."},         {"/..", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(url::CleanPath(in), want) << in;
  EXPECT_EQ(url::JoinPath({"", ""}), "");
  EXPECT_EQ(url::JoinPath({"", "/x/"}), "/x");
  EXPECT_EQ(url::JoinPath({"/prefix/", "/api"}), "/prefix/api");
  EXPECT_EQ(url::JoinPath({"/", ""}), "/");
  EXPECT_EQ(url::JoinPath({"a", "b"}), "a/b");
}

TEST(URLQuery, ParseEncodeAndEscape) {
  EXPECT_EQ(url::EncodeValues(url::ParseQuery("b=2&a=1&a=3")), "a=1&a=3&b=2");
  // Pairs that cannot be read are dropped.
  EXPECT_EQ(url::EncodeValues(url::ParseQuery("a=%zz&b=1&x;y=2&&c")), "b=1&c=");
  const url::Values v = url::ParseQuery("a+b=c+d%26");
  ASSERT_EQ(v.count("a b"), 1u);
  EXPECT_EQ(v.at("a b"), std::vector<std::string>{"c d&"});
  EXPECT_EQ(url::QueryEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(url::QueryEscape("-_.~AZaz09"), "-_.~AZaz09");
  EXPECT_EQ(url::QueryEscape("\xc3\xa9/?=+"), "%C3%A9%2F%3F%3D%2B");
  EXPECT_EQ(url::EncodeValues({}), "");
}

TEST(MediaTypeParse, AcceptsAndRejects) {
  struct Case {
    std::string in;
    std::string type;  // empty: error expected
    std::string error;
  };
  const Case cases[] = {
      {"application/json", "application/json", ""},
      {"APPLICATION/JSON; charset=UTF-8", "application/json", ""},
      {" text/html ;", "text/html", ""},
      {"text/plain; a=\"x;y\"; b=1", "text/plain", ""},
      {"token", "token", ""},
      {"", "", "mime: no media type"},
      {"/json", "", "mime: no media type"},
      {"application/", "", "mime: expected token after slash"},
      {"application json", "", "mime: expected slash after first token"},
      {"a/b c", "", "mime: unexpected content after media subtype"},
      {"a/b; x", "", "mime: invalid media parameter"},
      {"a/b; x=\"open", "", "mime: invalid media parameter"},
      {"a/b; x=1; X=2", "", "mime: duplicate parameter name"},
      // A name may not occur twice, not even with the same value.
      {"a/b; x=1; x=1", "", "mime: duplicate parameter name"},
      {"a/b; x=1; X=\"1\"", "", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.in);
    if (c.type.empty()) {
      ASSERT_FALSE(mt.has_value()) << c.in;
      EXPECT_EQ(mt.error().Text(), c.error) << c.in;
    } else {
      ASSERT_TRUE(mt.has_value()) << c.in << ": " << mt.error().Text();
      EXPECT_EQ(mt->type, c.type);
    }
  }
}

TEST(HeaderKey, CanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"api-token", "Api-Token"},
      {"API-Token", "Api-Token"},
      {"content-TYPE", "Content-Type"},
      {"x y", "x y"},
      {"a_b", "A_b"},
      {"bad\nname", "bad\nname"},
      // Every separator, control and non-ASCII byte leaves the key as it is.
      {"a:b", "a:b"},
      {"a\"b", "a\"b"},
      {"a(b", "a(b"},
      {"a}b", "a}b"},
      {"a\\b", "a\\b"},
      {"a\x7f" "b", "a\x7f" "b"},
      {"a\xc3\xa9", "a\xc3\xa9"},
      {"a\tb", "a\tb"},
      // The other visible characters are token characters.
      {"x!#$%&'*+.^`|~y", "X!#$%&'*+.^`|~y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalHeaderKey(in), want);
  http::Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("Accept", "c");
  EXPECT_EQ(h.Get("accept"), "c");
}

TEST(Header, FieldsStayOrderedByNameWithTheirValues) {
  http::Header h;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"x-trace", "1"}, {"accept", "a"}, {"Content-Type", "t"}, {"ACCEPT", "b"}, {"b", ""}}) {
    h.Add(key, value);
  }
  using Fields = std::vector<http::Header::Field>;
  EXPECT_EQ(
      h.All(),
      (Fields{{"Accept", {"a", "b"}}, {"B", {""}}, {"Content-Type", {"t"}}, {"X-Trace", {"1"}}}));
  EXPECT_TRUE(h.Has("b"));
  EXPECT_EQ(h.Get("B"), "");
  EXPECT_FALSE(h.Has("Accept-Encoding"));
  EXPECT_EQ(h.Get("Accept-Encoding"), "");
  EXPECT_TRUE(h.Values("Zzz").empty());

  h.Set("content-type", "u");
  h.Del("b");
  h.Del("Not-There");
  h.Set("Aaa", "first");
  EXPECT_EQ(h.All(), (Fields{{"Aaa", {"first"}},
                             {"Accept", {"a", "b"}},
                             {"Content-Type", {"u"}},
                             {"X-Trace", {"1"}}}));
  h.Del("aaa");
  h.Del("accept");
  h.Del("content-type");
  h.Del("X-TRACE");
  EXPECT_TRUE(h.All().empty());
}

// The URL of the built request for a base URL and a Path.
std::string BuiltURL(const std::string& base, const std::string& path) {
  auto client = New("svc", base);
  EXPECT_TRUE(client.has_value());
  if (!client) return "<no client>";
  const auto* impl = dynamic_cast<const APIClient*>(client->get());
  RequestMeta meta;
  meta.Description = "call";
  meta.Path = path;
  auto req = impl->buildRequest(meta);
  if (!req) return "error: " + req.error().Text();
  return req->URL.String();
}

TEST(BuildRequest, JoinsBasePathAndResolves) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://h", "/api/test-manager/tests", "http://h/api/test-manager/tests"},
      {"http://h/prefix/", "/api/test-manager/tests", "http://h/prefix/api/test-manager/tests"},
      {"http://h/prefix", "api/x/", "http://h/prefix/api/x"},
      {"http://h/a/b", "../c", "http://h/a/c"},
      {"http://h/a", "/../../x", "http://h/x"},
      {"http://h", "", "http://h"},
      {"http://h/", "", "http://h/"},
      {"http://h/base", "/x?b=2#frag", "http://h/base/x?b=2#frag"},
      {"http://u:pw@h/base", "x", "http://u:pw@h/base/x"},
      {"http://h/a b", "/c d", "http://h/a%20b/c%20d"},
      {"http://h/x", "/y%2Fz", "http://h/x/y/z"},
      {"http://h", "/y%2Fz", "http://h/y%2Fz"},
      {"http://h/base?q=1", "/x", "http://h/base/x"},
      {"", "/api", "/api"},
  };
  for (const auto& [base, path, want] : cases)
    EXPECT_EQ(BuiltURL(base, path), want) << base << " + " << path;
}

TEST(BuildRequest, Errors) {
  EXPECT_EQ(
      BuiltURL("http://h", "/a%zz"),
      R"(error: call: provided URL path /a%zz is not valid: parse "/a%zz": invalid URL escape "%zz")");
  EXPECT_EQ(
      BuiltURL("http://h", ":x"),
      R"(error: call: provided URL path :x is not valid: parse ":x": missing protocol scheme)");

  auto client = New("svc", "http://h");
  ASSERT_TRUE(client.has_value());
  const auto* impl = dynamic_cast<const APIClient*>(client->get());
  RequestMeta meta;
  meta.Description = "call";
  meta.Method = "GE T";
  auto req = impl->buildRequest(meta);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().Text(), R"(invalid method "GE T")");

  meta.Method = "";
  auto get = impl->buildRequest(meta);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->Method, "GET");
}

TEST(NewClient, ParsesBaseURLAndAppliesOptions) {
  auto bad = New("svc", "http://u:topsecret@h/%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Text(),
      R"(Provided base URL http://u:***@h/%zz is not valid: parse "http://u:***@h/%zz": invalid URL escape "%zz")");
  EXPECT_EQ(bad.error().Text().find("topsecret"), std::string::npos);

  auto lead = New("svc", ":8080");
  ASSERT_FALSE(lead.has_value());
  EXPECT_EQ(lead.error().Text(),
            R"(Provided base URL :8080 is not valid: parse ":8080": missing protocol scheme)");

  std::vector<std::string> order;
  auto client = New("svc", "http://h/base",
                    {[&](APIClient& c) { order.push_back("first " + c.Service); }, nullptr,
                     [&](APIClient& c) {
                       order.push_back("second");
                       c.Service = "changed";
                     }});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"first svc", "second"}));
  const auto* impl = dynamic_cast<const APIClient*>(client->get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->Service, "changed");
  EXPECT_EQ(impl->BaseURL.Path, "/base");
  EXPECT_NE(dynamic_cast<NeverRetryPolicy*>(impl->RetryPolicy.get()), nullptr);
  EXPECT_NE(impl->HTTPClient, nullptr);
}

TEST(NeverRetry, AnswersNoWithZeroDelay) {
  NeverRetryPolicy p;
  Duration cell{5};
  const auto d = p.Retry(cell, 0, nullptr, goutils::errors::New("x"));
  EXPECT_FALSE(d.retry);
  EXPECT_EQ(d.delay.count(), 0);
  const auto s = p.ShouldRetry(3);
  EXPECT_FALSE(s.retry);
  EXPECT_EQ(s.delay.count(), 0);
}

}  // namespace
}  // namespace apiclient
