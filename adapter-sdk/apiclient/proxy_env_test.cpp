// The choice of a request's proxy from the environment.
#include "adapter-sdk/apiclient/proxy_env.h"

#include <gtest/gtest.h>

#include <string>

namespace apiclient::http {
namespace {

TEST(NoProxy, MatchesNamesAddressesAndRanges) {
  struct Case {
    const char* host;
    const char* list;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "*", true},
      {"example.com", "", false},
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"example.com.", "example.com", true},
      {"example.com", "example.com.", true},
      {"nonexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"a.test", "b.test, a.test", true},
      {"a.test", "b.test a.test", true},
      {"a.test", ",,a.test,,", true},
      {"a.test", "b.test,c.test", false},
      {"a.test", "*.test", false},  // only "*" alone lists every host
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"128.0.0.1", "127.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/8,192.168.0.0/16", true},
      {"127.0.0.1", "localhost", false},  // names and addresses are not resolved
      {"127.0.0.1", "127.0.0", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"[::1]", "::2", false},
      {"[2001:db8::5]", "2001:db8::/32", true},
      {"[2001:db9::5]", "2001:db8::/32", false},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", true},
      {"[::1", "::1", false},  // unclosed bracket
      {"", "*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.host, c.list), c.match) << c.host << " in \"" << c.list << "\"";
  }
}

TEST(ProxyEnvironment, ChoosesTheSchemesOwnThenAllProxy) {
  ProxyEnvironment env;
  env.http_proxy = "http://plain:3128";
  env.https_proxy = "http://tunnel:3128";
  env.all_proxy = "http://any:3128";
  env.no_proxy = "direct.test,10.0.0.0/8";
  EXPECT_EQ(env.ProxyFor("http", "api.test"), "http://plain:3128");
  EXPECT_EQ(env.ProxyFor("https", "api.test"), "http://tunnel:3128");
  EXPECT_EQ(env.ProxyFor("https", "x.direct.test"), "");
  EXPECT_EQ(env.ProxyFor("http", "10.2.3.4"), "");

  env.https_proxy.reset();
  EXPECT_EQ(env.ProxyFor("https", "api.test"), "http://any:3128");
  // Set to nothing, the scheme's own variable still wins: no proxy.
  env.http_proxy = "";
  EXPECT_EQ(env.ProxyFor("http", "api.test"), "");
  env.all_proxy.clear();
  EXPECT_EQ(env.ProxyFor("https", "api.test"), "");
}

// Sets an environment variable for one scope, or removes it (null).
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxyEnvironment, ReadsTheVariablesAsLibcurlDoes) {
  ScopedVar a("http_proxy", nullptr), b("HTTP_PROXY", "http://upper:1"), c("https_proxy", nullptr),
      d("HTTPS_PROXY", "http://upper-tls:2"), e("all_proxy", nullptr), f("ALL_PROXY", nullptr),
      g("no_proxy", nullptr), h("NO_PROXY", "skip.test");
  const ProxyEnvironment env = ProxyEnvironment::FromProcess();
  // HTTP_PROXY is never read: a CGI program gets it from a request header.
  EXPECT_FALSE(env.http_proxy.has_value());
  EXPECT_EQ(env.https_proxy, "http://upper-tls:2");
  EXPECT_EQ(env.ProxyFor("http", "api.test"), "");
  EXPECT_EQ(env.ProxyFor("https", "api.test"), "http://upper-tls:2");
  EXPECT_EQ(env.ProxyFor("https", "skip.test"), "");

  ScopedVar lower("https_proxy", "http://lower:3"), none("no_proxy", "");
  const ProxyEnvironment lower_env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(lower_env.ProxyFor("https", "skip.test"), "http://lower:3");
}

}  // namespace
}  // namespace apiclient::http
