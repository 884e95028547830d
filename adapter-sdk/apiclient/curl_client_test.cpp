#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/transport.h"
#include "adapter-sdk/apiclient/trust_store.h"

namespace apiclient {
namespace {

namespace json = goutils::json;
using testing::RawServer;
using testing::ScopedEnv;
using testing::TestCA;
using testing::TestServer;

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The base URL of a port on which nothing listens.
std::string ClosedPortURL() {
  RawServer closed([](const std::string&) { return std::string(); });
  return closed.BaseURL();
}

goutils::errors::Result<std::shared_ptr<http::Response>> Get(const std::string& url,
                                                             const http::Header& header = {}) {
  auto req = http::NewRequest("GET", url);
  if (!req) return goutils::errors::Fail(req.error());
  req->Header = header;
  return http::NewCurlClient()->Do(*req);
}

std::string Body(const http::Response& r) { return std::string(r.UnreadBody()); }

// Runs `each` requests on each of `threads` threads at once, a new client for
// every request; returns how many failed.
int RequestFromThreads(const std::string& baseUrl, const RequestMeta& meta, int threads, int each) {
  std::atomic<int> failures{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        auto client = New("svc", baseUrl);
        json::Value v;
        if (!client || (*client)->DoReq(meta, &v, nullptr).Err) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : running) th.join();
  return failures.load();
}

// Requests of one client in turn, each with lines close to the last ones:
// each sends its own lines.
TEST(Transport, EachRequestOfOneClientSendsItsOwnHeaderLines) {
  TestServer server;
  server.Handle("GET", "/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Start();
  const auto client = http::NewCurlClient();
  struct Case {
    std::vector<std::pair<std::string, std::string>> sent;
  };
  const std::vector<Case> cases = {
      {{{"X-A", "1"}, {"X-B", "2"}}},
      {{{"X-A", "1"}, {"X-B", "2"}}},                  // the same lines again
      {{{"X-A", "1"}}},                                // a prefix of the last ones
      {{{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}},    // the last ones and more
      {{{"X-A", "12"}, {"X-B", "2"}, {"X-C", "3"}}},   // one value longer
      {{{"X-A", "2"}, {"X-B", "2"}, {"X-C", "3"}}},    // one value changed
      {{{"X-A", "2 2"}, {"X-B", "2"}, {"X-C", "3"}}},  // a longer value, same start
      {{{"X-A", "2"}, {"X-B", "2"}, {"X-C", "3"}, {"Accept", "a/b"}}},  // a default replaced
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto req = http::NewRequest("GET", server.BaseURL() + "/h");
    ASSERT_TRUE(req.has_value());
    for (const auto& [name, value] : cases[i].sent) req->Header.Add(name, value);
    auto r = client->Do(*req);
    ASSERT_TRUE(r.has_value()) << "case " << i << ": " << r.error().Text();
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), i + 1);
    for (const char* name : {"X-A", "X-B", "X-C", "Accept"}) {
      std::vector<std::string> want;
      for (const auto& [n, v] : cases[i].sent) {
        if (n == name) want.push_back(v);
      }
      EXPECT_EQ(seen[i].Header(name), want) << "case " << i << ", header " << name;
    }
  }

}

TEST(Transport, UnpacksCompressedAnswers) {
  const std::string json_body = R"({"a":"compressed body, compressed body, compressed body"})";
  const std::string packed = Gzip(json_body);
  RawServer server([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed;
  }, false);
  auto r = Get(server.BaseURL() + "/z");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Body(**r), json_body);
  EXPECT_EQ((*r)->ContentLength, -1);  // the declared length was the packed one
  EXPECT_TRUE((*r)->Uncompressed);
  EXPECT_FALSE((*r)->Header.Has("Content-Encoding"));
  EXPECT_NE(server.Heads()[0].find("Accept-Encoding:"), std::string::npos);

  // Through the pipeline, the unpacked body is decoded.
  auto client = New("svc", server.BaseURL());
  ASSERT_TRUE(client.has_value());
  json::Value v;
  RequestMeta meta;
  meta.Description = "gz";
  meta.Path = "/z";
  auto res = (*client)->DoReq(meta, &v, nullptr);
  ASSERT_FALSE(res.Err) << res.Err->Text();
  EXPECT_EQ(v, json::Value(json::Object{{"a", json::Value("compressed body, compressed body, compressed body")}}));
}

// A declared length of zero stays visible with any encoding: there is
// nothing to unpack, and the pipeline leaves such an answer undecoded.
TEST(Transport, DeclaredLengthZeroIsKeptWhateverTheEncoding) {
  RawServer server(
      [](const std::string&) {
        return std::string(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: "
            "gzip\r\nContent-Length: 0\r\n\r\n");
      },
      false);
  auto r = Get(server.BaseURL() + "/zero");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->ContentLength, 0);
  EXPECT_FALSE((*r)->Uncompressed);
  EXPECT_EQ((*r)->Header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Body(**r), "");

  auto client = New("svc", server.BaseURL());
  ASSERT_TRUE(client.has_value());
  json::Value v("untouched");
  RequestMeta meta;
  meta.Description = "zero";
  meta.Path = "/zero";
  auto res = (*client)->DoReq(meta, &v, nullptr);
  EXPECT_FALSE(res.Err) << res.Err->Text();
  EXPECT_EQ(v, json::Value("untouched"));
}

TEST(Transport, CallerAskingForAnEncodingGetsTheRawBody) {
  const std::string packed = Gzip("raw");
  RawServer server([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
           "\r\n\r\n" + packed;
  }, false);
  http::Header h;
  h.Set("Accept-Encoding", "gzip");
  auto r = Get(server.BaseURL() + "/z", h);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Body(**r), packed);
  EXPECT_EQ((*r)->ContentLength, static_cast<std::int64_t>(packed.size()));
  EXPECT_EQ((*r)->Header.Get("Content-Encoding"), "gzip");
}

TEST(Transport, FollowsRedirectsUpToTen) {
  TestServer server;
  server.Handle("GET", "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  server.Handle("GET", "/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  server.Handle("GET", R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1), 307);
  });
  server.Start();
  auto r = Get(server.BaseURL() + "/old");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->StatusCode, 200);
  EXPECT_EQ(Body(**r), "arrived");
  EXPECT_EQ((*r)->URL.Path, "/new");
  EXPECT_EQ(server.RequestCount(), 2u);

  auto loop = Get(server.BaseURL() + "/loop/0");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(),
            "Get \"" + server.BaseURL() + "/loop/0\": stopped after 10 redirects");
  EXPECT_EQ(server.RequestCount(), 2u + 11u);  // the first request and ten redirects
}

TEST(Transport, ReportsFailuresInTheTransportShape) {
  const std::string closed = ClosedPortURL();
  const std::string port = closed.substr(closed.rfind(':') + 1);
  auto refused = Get(closed + "/api");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "Get \"" + closed + "/api\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  struct Case {
    std::string method, url, error;
  };
  const Case cases[] = {
      {"GET", "ftp://h/x", R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {"post", "/relative", R"(Post "/relative": unsupported protocol scheme "")"},
      {"DELETE", "http:///nohost", R"(Delete "http:///nohost": no Host in request URL)"},
      // A raw query is kept as written; a blank in it cannot go on the wire.
      {"GET", "http://127.0.0.1:" + port + "/x?a b", "Get \"http://127.0.0.1:" + port + "/x?a b\": invalid character in URL"},
      {"PUT", "http://user:hunter2@127.0.0.1:" + port + "/x",
       "Put \"http://user:***@127.0.0.1:" + port + "/x\": dial tcp 127.0.0.1:" + port +
           ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    auto req = http::NewRequest(c.method, c.url);
    ASSERT_TRUE(req.has_value()) << c.url;
    auto r = http::NewCurlClient()->Do(*req);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// A request body whose stream fails part way.
class FailingBody : public readCloserSeeker {
 public:
  goutils::errors::Result<std::size_t> Read(std::span<char> buffer) override {
    if (sent_) return goutils::errors::Fail(goutils::errors::New("read body.bin: input/output error"));
    sent_ = true;
    buffer[0] = 'x';
    return std::size_t{1};
  }

 private:
  bool sent_ = false;
};

TEST(Transport, BodyReadErrorsStopTheRequest) {
  RawServer server([](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  auto req = http::NewRequest("POST", server.BaseURL() + "/up");
  ASSERT_TRUE(req.has_value());
  req->BodyStream = std::make_shared<FailingBody>();
  auto r = http::NewCurlClient()->Do(*req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Post \"" + server.BaseURL() + "/up\": read body.bin: input/output error");
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(Transport, ConnectionCutInTheAnswer) {
  RawServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
  });
  auto r = Get(server.BaseURL() + "/cut");
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "Get \"" + server.BaseURL() + "/cut\": ";
  EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();
  EXPECT_GT(r.error().Text().size(), prefix.size());

  RawServer silent([](const std::string&) { return std::string(); });
  auto empty = Get(silent.BaseURL() + "/none");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text().rfind("Get \"" + silent.BaseURL() + "/none\": ", 0), 0u);
}

TEST(Transport, RefusesHeadersThatCouldSplitTheRequest) {
  RawServer server([](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  struct Case {
    std::string name, value, error;
  };
  const Case cases[] = {
      {"X-Bad", "a\r\nInjected: 1", R"(invalid header field value for "X-Bad")"},
      {"X-Bad", "a\nb", R"(invalid header field value for "X-Bad")"},
      {"X-Bad", std::string("a\0b", 3), R"(invalid header field value for "X-Bad")"},
      {"X-Bad\r\nInjected", "v", R"(invalid header field name "X-Bad\r\nInjected")"},
      {std::string("X\0Y", 3), "v", R"(invalid header field name "X\x00Y")"},
      {"Bad Name", "v", R"(invalid header field name "Bad Name")"},
      {"", "v", R"(invalid header field name "")"},
  };
  for (const auto& c : cases) {
    auto client = New("svc", server.BaseURL());
    ASSERT_TRUE(client.has_value());
    RequestMeta meta;
    meta.Description = "hdr";
    meta.Path = "/x";
    meta.Headers = {{c.name, c.value}};
    auto r = (*client)->DoReq(meta, nullptr, nullptr);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), "Get \"" + server.BaseURL() + "/x\": " + c.error);
  }
  EXPECT_EQ(server.Accepted(), 0);  // nothing reached the wire
  // A tab is a valid part of a value.
  http::Header ok;
  ok.Set("X-Tab", "a\tb");
  EXPECT_TRUE(Get(server.BaseURL() + "/x", ok).has_value());
}

TEST(Transport, MasksPasswordsInEveryErrorText) {
  RawServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  });
  const std::string base = server.BaseURL();
  const std::string with_user = "http://admin:hunter2@" + base.substr(7);
  auto client = New("svc", with_user);
  ASSERT_TRUE(client.has_value());
  RequestMeta meta;
  meta.Description = "pw";
  meta.Path = "/x";
  meta.Headers = {{"X-Bad", "\n"}};
  auto refused = (*client)->DoReq(meta, nullptr, nullptr);
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_EQ(refused.Err->Text().find("hunter2"), std::string::npos) << refused.Err->Text();
  EXPECT_NE(refused.Err->Text().find("admin:***@"), std::string::npos) << refused.Err->Text();

  meta.Headers.clear();
  auto cut = (*client)->DoReq(meta, nullptr, nullptr);
  ASSERT_TRUE(cut.Err.has_value());
  EXPECT_EQ(cut.Err->Text().find("hunter2"), std::string::npos) << cut.Err->Text();
  // The credentials still go to the server.
  ASSERT_FALSE(server.Heads().empty());
  EXPECT_NE(server.Heads()[0].find("Authorization: Basic "), std::string::npos);
}

TEST(Transport, VerifiesTLSPeers) {
  auto ca = TestCA::Make();
  TestServer server(ca->cert_file, ca->key_file);
  server.Handle("GET", "/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"tls":true})", "application/json");
  });
  server.Start();
  const std::string url = server.BaseURL() + "/secure";
  {
    // Unknown to the system trust store.
    ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem");
    auto r = Get(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("Get \"" + url + "\": ", 0), 0u) << r.error().Text();
  }
  auto system_store = Get(url);
  ASSERT_FALSE(system_store.has_value());
  EXPECT_NE(system_store.error().Text().find("certificate"), std::string::npos) << system_store.error().Text();
  {
    ScopedEnv file("SSL_CERT_FILE", ca->ca_file);
    auto r = Get(url);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Body(**r), R"({"tls":true})");
    // The certificate does not name this host: refused although the CA is trusted.
    auto wrong_host = Get("https://localhost:" + std::to_string(server.port()) + "/secure");
    ASSERT_FALSE(wrong_host.has_value());
    EXPECT_NE(wrong_host.error().Text().find("localhost"), std::string::npos) << wrong_host.error().Text();
  }
  {
    // A folder of hashed CA files works as well.
    const std::string hashed = ca->dir + "/hashed";
    ASSERT_EQ(std::system(("mkdir -p '" + hashed + "' && cp '" + ca->ca_file + "' '" + hashed +
                           "/' && openssl rehash '" + hashed + "' 2>/dev/null")
                              .c_str()),
              0);
    ScopedEnv dir("SSL_CERT_DIR", hashed);
    auto r = Get(url);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
}

TEST(Transport, TrustStoresAreSharedButAConnectionServesOnlyItsOwnTrust) {
  auto ca = TestCA::Make();
  auto other = TestCA::Make();
  TestServer server(ca->cert_file, ca->key_file);
  server.Handle("GET", "/t", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"t":1})", "application/json");
  });
  server.Start();
  const std::string url = server.BaseURL() + "/t";
  // A file that loads is shared; one that does not is left to libcurl, which
  // reports it in its own words.
  EXPECT_TRUE(http::SharesTrustStore({ca->ca_file, ""}));
  EXPECT_FALSE(http::SharesTrustStore({"/nonexistent/ca.pem", ""}));
  {
    ScopedEnv file("SSL_CERT_FILE", ca->ca_file);
    for (int i = 0; i < 3; ++i) {
      auto r = Get(url);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
  }
  EXPECT_EQ(server.ConnectionCount(), 1u);
  {
    // The kept connection was checked against the first CA: a client that
    // trusts only another one must not be served by it.
    ScopedEnv file("SSL_CERT_FILE", other->ca_file);
    auto r = Get(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  }
}

TEST(Transport, ReusesConnectionsAcrossClientsAndThreads) {
  TestServer server;
  server.server().set_keep_alive_timeout(2);
  server.server().set_keep_alive_max_count(100000);
  server.Handle("GET", "/r", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":1})", "application/json");
  });
  server.Start();
  RequestMeta meta;
  meta.Description = "reuse";
  meta.Path = "/r";
  // One client per call, one after another: one connection.
  for (int i = 0; i < 6; ++i) {
    auto client = New("svc", server.BaseURL());
    ASSERT_TRUE(client.has_value());
    json::Value v;
    auto r = BindDoReq(*client)(meta, &v, nullptr);
    ASSERT_FALSE(r.Err) << r.Err->Text();
  }
  EXPECT_EQ(server.ConnectionCount(), 1u);

  // Eight threads at once: no more connections than requests in flight.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  EXPECT_EQ(RequestFromThreads(server.BaseURL(), meta, kThreads, kEach), 0);
  EXPECT_EQ(server.RequestCount(), 6u + kThreads * kEach);
  EXPECT_LE(server.ConnectionCount(), 1u + kThreads);
}

TEST(Transport, BoundsTheTransfersToOneHostAndQueuesTheRest) {
  // Each answer takes a moment, so that requests pile up.
  RawServer server(
      [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n"
                           "{\"ok\":1}");
      },
      /*close_after=*/false);
  RequestMeta meta;
  meta.Description = "bounded";
  meta.Path = "/b";
  const int kThreads = static_cast<int>(http::MaxTransfersInFlight()) + 64;
  constexpr int kEach = 2;
  EXPECT_EQ(RequestFromThreads(server.BaseURL(), meta, kThreads, kEach), 0);
  EXPECT_EQ(server.Heads().size(), static_cast<std::size_t>(kThreads * kEach));
  // Requests beyond the bound waited for a free place instead of opening
  // connections of their own.
  const auto stats = http::GetTransportStats();
  EXPECT_LT(stats.peak_in_flight, kThreads);
  // And no more connections to this one HTTP/1.1 origin than it may take.
  EXPECT_LE(static_cast<std::size_t>(server.Accepted()), http::MaxHTTP1ConnectionsPerOrigin());
}

}  // namespace
}  // namespace apiclient
