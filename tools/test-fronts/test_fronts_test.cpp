// The test fronts against the simulator, driven by libcurl and raw sockets:
// what each front logs and counts is what a client did.
#include "tools/test-fronts/test_fronts.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/corvane-sim/sim_process.h"
#include "tools/test-fronts/few_places_server.h"

namespace {

using namespace std::chrono_literals;
using test_fronts::FrontOptions;
using Clock = std::chrono::steady_clock;

std::unique_ptr<corvane_sim::SimProcess> StartSim(bool https = false) {
  corvane_sim::SimOptions o;
  o.scenarios = R"({"tests": {"*": [{"state": "completed"}]}})";
  o.https = https;
  auto sim = corvane_sim::SimProcess::Start(o);
  if (!sim) ADD_FAILURE() << sim.error().Text();
  return sim ? std::move(*sim) : nullptr;
}

template <typename T>
std::unique_ptr<T> Must(goutils::errors::Result<std::unique_ptr<T>> r) {
  if (!r) ADD_FAILURE() << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One libcurl handle; its connections are reused between Get calls.
struct Client {
  CURL* h = curl_easy_init();
  ~Client() { curl_easy_cleanup(h); }
  std::string ca, proxy, proxy_ca;

  // The status of GET `url`, or 0 with `error` set.
  long Get(const std::string& url, std::string* error = nullptr) {
    char message[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.empty() ? nullptr : ca.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "": no proxy, not even the environment's
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, proxy_ca.empty() ? nullptr : proxy_ca.c_str());
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (error) *error = message[0] ? message : curl_easy_strerror(rc);
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

struct ProtocolCase {
  const char* name;
  FrontOptions::Protocol protocol;
  const char* logged;  // the protocol the access log shows
};

TEST(Http2Front, LogsEveryRequestWithItsConnectionAndProtocol) {
  const ProtocolCase cases[] = {
      {"tls", FrontOptions::Protocol::kTls, "HTTP/2"},
      {"tls-http1", FrontOptions::Protocol::kTlsHttp1, "HTTP/1.1"},
      {"plain", FrontOptions::Protocol::kPlain, "HTTP/1.1"},
  };
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontOptions o;
    o.protocol = c.protocol;
    auto front = Must(test_fronts::Http2Front::Start(sim->Port(), o));
    ASSERT_TRUE(front);
    EXPECT_EQ(front->BaseUrl().starts_with("https://"),
              c.protocol != FrontOptions::Protocol::kPlain);
    {
      Client one;
      one.ca = front->CaFile();
      EXPECT_EQ(one.Get(front->BaseUrl() + "/_sim/stats"), 200);
      EXPECT_EQ(one.Get(front->BaseUrl() + "/_sim/stats?again"), 200);
    }
    Client other;
    other.ca = front->CaFile();
    EXPECT_EQ(other.Get(front->BaseUrl() + "/missing"), 404);
    const auto requests = front->Requests();
    ASSERT_EQ(requests.size(), 3u) << front->Log();
    EXPECT_EQ(test_fronts::Http2Front::Connections(requests), 2u) << "one reused, one new";
    for (const auto& r : requests) {
      EXPECT_EQ(r.protocol, c.logged);
      EXPECT_EQ(r.remote_addr, "127.0.0.1");
      EXPECT_EQ(r.method, "GET");
    }
    EXPECT_EQ(requests[1].path, "/_sim/stats?again");
    EXPECT_EQ(requests[2].status, 404);
  }
}

TEST(Http2Front, ItsCertificateIsTrustedOnlyThroughTheRunsCa) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto front = Must(test_fronts::Http2Front::Start(sim->Port()));
  ASSERT_TRUE(front);
  auto other = Must(test_fronts::TempFolder::Make("corvane-front-test-"));
  ASSERT_TRUE(other);
  auto stranger = test_fronts::MakeCertificates(other->Path(), "stranger");
  ASSERT_TRUE(stranger.has_value()) << stranger.error().Text();
  Client c;
  c.ca = stranger->ca_file;
  std::string error;
  EXPECT_EQ(c.Get(front->BaseUrl() + "/_sim/stats", &error), 0);
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  Client localhost;
  localhost.ca = front->CaFile();
  EXPECT_EQ(localhost.Get("https://localhost:" + std::to_string(front->Port()) + "/_sim/stats"),
            200)
      << "the certificate names localhost too";
}

TEST(Http2Front, AnIdleConnectionIsClosedAfterTheTimeOut) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  for (auto protocol : {FrontOptions::Protocol::kTlsHttp1, FrontOptions::Protocol::kTls}) {
    FrontOptions o;
    o.protocol = protocol;
    o.idle_timeout = 300ms;
    auto front = Must(test_fronts::Http2Front::Start(sim->Port(), o));
    ASSERT_TRUE(front);
    Client c;
    c.ca = front->CaFile();
    EXPECT_EQ(c.Get(front->BaseUrl() + "/_sim/stats"), 200);
    EXPECT_EQ(c.Get(front->BaseUrl() + "/_sim/stats"), 200);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(c.Get(front->BaseUrl() + "/_sim/stats"), 200);
    EXPECT_EQ(front->Connections(), 2u) << "the first connection served two, then was closed";
  }
}

TEST(Http2Front, RestartKeepsThePortAndCertificate) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto front = Must(test_fronts::Http2Front::Start(sim->Port()));
  ASSERT_TRUE(front);
  const pid_t first = front->Pid();
  Client c;
  c.ca = front->CaFile();
  EXPECT_EQ(c.Get(front->BaseUrl() + "/_sim/stats"), 200);
  ASSERT_EQ(front->Restart(), std::nullopt);
  EXPECT_NE(front->Pid(), first);
  EXPECT_EQ(kill(first, 0), -1) << "the old process is gone";
  Client after;
  after.ca = front->CaFile();
  EXPECT_EQ(after.Get(front->BaseUrl() + "/_sim/stats"), 200);
  const auto requests = front->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].generation, 0);
  EXPECT_EQ(requests[1].generation, 1);
  EXPECT_EQ(front->Connections(), 2u);
}

TEST(ForwardProxy, BasicAuthIsRequiredAndEveryRequestIsLogged) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto proxy = Must(test_fronts::ForwardProxy::Start({"user", "secret"}));
  ASSERT_TRUE(proxy);
  const std::string url = sim->BaseUrl() + "/api/test-manager/tests?id=7";
  Client right;
  right.proxy = "http://user:secret@127.0.0.1:" + std::to_string(proxy->Port());
  EXPECT_EQ(right.Get(url), 200);
  Client wrong;
  wrong.proxy = "http://user:wrong@127.0.0.1:" + std::to_string(proxy->Port());
  const long refused = wrong.Get(url);
  EXPECT_TRUE(refused == 401 || refused == 407) << refused;
  const auto requests = proxy->Requests();
  ASSERT_EQ(requests.size(), 2u) << proxy->Log();
  EXPECT_EQ(requests[0], "GET " + url + " HTTP/1.1");
  auto stats = sim->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->requests_by_id["7"], 1) << "the refused request did not reach the simulator";
  EXPECT_EQ(proxy->Url(), "http://127.0.0.1:" + std::to_string(proxy->Port()));
}

TEST(HttpsProxy, TunnelsThroughTheForwardProxyWithItsOwnCa) {
  auto sim = StartSim(/*https=*/true);
  ASSERT_TRUE(sim);
  auto proxy = Must(test_fronts::ForwardProxy::Start());
  ASSERT_TRUE(proxy);
  auto tls = Must(test_fronts::HttpsProxy::Start(proxy->Port()));
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->Url(), "https://127.0.0.1:" + std::to_string(tls->Port()));
  Client c;
  c.ca = sim->CaFile();
  c.proxy = tls->Url();
  c.proxy_ca = tls->CaFile();
  std::string error;
  EXPECT_EQ(c.Get(sim->BaseUrl() + "/_sim/stats", &error), 200) << error << tls->Log();
  const auto requests = proxy->Requests();
  ASSERT_EQ(requests.size(), 1u) << proxy->Log();
  EXPECT_EQ(requests[0], "CONNECT 127.0.0.1:" + std::to_string(sim->Port()) + " HTTP/1.1");
  Client untrusting;
  untrusting.ca = sim->CaFile();
  untrusting.proxy = tls->Url();
  untrusting.proxy_ca = sim->CaFile();
  EXPECT_EQ(untrusting.Get(sim->BaseUrl() + "/_sim/stats", &error), 0);
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

// The shim's getaddrinfo, called in this process through dlopen (the next
// getaddrinfo of the shim is then this process's own).
TEST(SlowLookup, SlowNamesWaitThenResolveAsLoopbackAndOthersPassThrough) {
  ASSERT_EQ(setenv(test_fronts::kSlowLookupSecondsVariable, "0.5", 1), 0);
  void* lib = dlopen(test_fronts::SlowLookupLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  auto lookup = reinterpret_cast<Fn>(dlsym(lib, "getaddrinfo"));
  ASSERT_NE(lookup, nullptr);
  const auto resolve = [&](const char* name, std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = lookup(name, "8080", &hints, &res);
    if (rc == 0) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      address = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
      freeaddrinfo(res);
    }
    return rc;
  };
  // Eight lookups at once take the delay once: none waits for another.
  std::vector<std::string> addresses(8);
  std::vector<int> codes(8, -1);
  const auto started = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back(
          [&, i] { codes[i] = resolve(i % 2 ? "TM.Slow.Test." : "tm.slow.test", addresses[i]); });
    }
  }
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 490ms);
  EXPECT_LT(took, 1400ms);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(addresses[i], "127.0.0.1:8080");
  }
  for (const char* fast : {"localhost", "127.0.0.1", "slow.test"}) {
    SCOPED_TRACE(fast);
    std::string address;
    const auto at = Clock::now();
    const int rc = resolve(fast, address);
    EXPECT_LT(Clock::now() - at, 400ms);
    if (std::string(fast) != "slow.test") {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(address, "127.0.0.1:8080");
    }
  }
  dlclose(lib);
  unsetenv(test_fronts::kSlowLookupSecondsVariable);
}

// A raw keep-alive connection to 127.0.0.1:`port` with one poll sent.
int ConnectAndAsk(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string req =
      "GET /api/test-manager/tests?id=7 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: "
      "gzip\r\n\r\n";
  EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  return fd;
}

bool Readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(within.count())) == 1;
}

TEST(FewPlacesServer, AConnectionBeyondThePlacesWaitsUntilOneCloses) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  test_fronts::FewPlacesServer::Options o;
  o.workers = 2;
  o.idle_timeout = 20s;
  auto server = Must(test_fronts::FewPlacesServer::Start(sim->Port(), o));
  ASSERT_TRUE(server);
  const int a = ConnectAndAsk(server->Port()), b = ConnectAndAsk(server->Port());
  for (int fd : {a, b}) {
    auto reply = corvane_sim::ReadHttpReply(fd);  // framed by its Content-Length
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("\"completed\""), std::string::npos) << reply->body;
    EXPECT_EQ(reply->Header("Content-Encoding"), "");
  }
  const int c = ConnectAndAsk(server->Port());
  EXPECT_FALSE(Readable(c, 500ms)) << "both places are taken";
  close(a);
  ASSERT_TRUE(Readable(c, 5s)) << "a place came free";
  auto reply = corvane_sim::ReadHttpReply(c);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  close(b);
  close(c);
  const auto stats = server->GetStats();
  EXPECT_EQ(stats.requests, 3);
  EXPECT_EQ(stats.most_served, 2);
  auto sim_stats = sim->Stats();
  ASSERT_TRUE(sim_stats.has_value());
  EXPECT_EQ(sim_stats->requests_by_id["7"], 3);
}

TEST(FewPlacesServer, AnIdleConnectionGivesUpItsPlace) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  test_fronts::FewPlacesServer::Options o;
  o.workers = 1;
  o.idle_timeout = 300ms;
  auto server = Must(test_fronts::FewPlacesServer::Start(sim->Port(), o));
  ASSERT_TRUE(server);
  const int a = ConnectAndAsk(server->Port());
  ASSERT_TRUE(corvane_sim::ReadHttpReply(a).has_value());
  const int b = ConnectAndAsk(server->Port());
  ASSERT_TRUE(Readable(b, 5s));
  EXPECT_TRUE(corvane_sim::ReadHttpReply(b).has_value());
  char byte;
  EXPECT_EQ(recv(a, &byte, 1, 0), 0) << "the idle connection was closed";
  close(a);
  close(b);
  EXPECT_GE(server->GetStats().idle_closes, 1);
}

TEST(Programs, AMissingProgramNamesItsPackageAndTheSetupScript) {
  auto found = test_fronts::FindProgram("corvane-no-such-program", "corvane-no-such-package");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            "corvane-no-such-program is not installed (package corvane-no-such-package): run "
            "scripts/setup as root");
}

}  // namespace
