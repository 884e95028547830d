// Each behaviour of the hostile server checked byte for byte with a raw
// socket client; the compressed bodies are decoded by libcurl, the client
// they are made for.
#include "tools/hostile-server/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using hostile::Behaviour;
using hostile::Kind;

// A blocking TCP client of 127.0.0.1 with reads bounded in time.
class RawClient {
 public:
  // Connects before returning, so a constructed client can send at once. A failure throws, which
  // fails the test at that point instead of at a later read.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Resetting the descriptor to -1 makes a second call harmless, so the destructor can follow an
  // explicit Close without closing a number the process may have reused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
      // send may take only part of the data, so the loop goes on from `at`. MSG_NOSIGNAL turns a
      // write to a closed connection into an error return; without it SIGPIPE would end the whole
      // test process.
      const ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      at += static_cast<std::size_t>(n);
    }
  }

  // `extra` must consist of complete header lines, each with its own CRLF, because the blank line
  // that ends the head is appended straight after it.
  void Get(const std::string& target, const std::string& extra = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  }

  // Reads until `n` bytes in all were read, the server closed, or `timeout`.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    // The result is shorter than `n` after a timeout or a close; Closed() tells the two apart.
    std::string out;
    ReadInto(out, n, timeout);
    return out;
  }

  // Reads what arrives within `d` (at most `limit` bytes).
  std::string ReadFor(std::chrono::milliseconds d, std::size_t limit = 1 << 20) {
    // Returns early only on a close or once `limit` bytes are in, so a check that nothing arrives
    // costs the full `d`.
    return Read(limit, d);
  }

  // Reads until the server closes; false on timeout or when more than `limit` arrive.
  bool ReadToClose(std::string& out, std::size_t limit, std::chrono::milliseconds timeout = 20s) {
    // Asking for one byte beyond the limit separates a body that just fits from one that is too
    // long: with exactly `limit` bytes the loop reads on and meets the close, with `limit + 1` it
    // stops and the size test fails.
    ReadInto(out, limit + 1, timeout);
    return closed_ && out.size() <= limit;
  }

  // The close is noticed only by a read that reaches it, so call a read method first; a fresh
  // client reports false whatever the server has done.
  bool Closed() const { return closed_; }

 private:
  void ReadInto(std::string& out, std::size_t n, std::chrono::milliseconds timeout) {
    // A fixed deadline, not a timeout per read: a server that trickles bytes can't extend the
    // wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (out.size() < n && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      // Zero means the time ran out and a negative result may be an interrupting signal; both go
      // back to the loop head, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Capped at what is still wanted, so bytes of a following answer stay in the socket for the
      // next call. Reading several answers in turn from one connection depends on this.
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // Zero is an orderly close, a negative value an error such as a reset; both count as closed,
      // and the bytes already appended are kept.
      if (got <= 0) {
        closed_ = true;
        return;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
  }

  int fd_ = -1;
  bool closed_ = false;
};

// The default has to match the filler a Behaviour uses when its `fill` is left unset, since the
// long body test compares against it without setting one.
std::string Fill(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(HostileServer, AnswersByIdThenPathThenTheDefaultAndRecordsEachConnection) {
  hostile::Server server;
  server.ForId("7", Behaviour::Answer(200, "Fine", {{"Content-Type", "text/plain"}}, "by id"));
  server.ForPath("/p", Behaviour::Answer(201, "Made", {}, "by path"));
  server.ForPath("/framed", Behaviour::Answer(200, "OK", {{"Content-Length", "3"}}, "abc"));
  {
    // The inner scope ends this client before the next one connects, and the order of connecting
    // decides which entry of Connections() each one becomes.
    RawClient c(server.Port());
    struct Case {
      std::string target, answer;
    };
    // The cases walk down the precedence: id 7 beats the path, also when escaped as %37; id 8 has
    // no behaviour and falls back to the path, then to the default. "/framed" brings its own
    // Content-Length, which must not be sent twice.
    const Case cases[] = {
        {"/p?id=7",
         "HTTP/1.1 200 Fine\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nby id"},
        {"/p?x=1&id=%37",
         "HTTP/1.1 200 Fine\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nby id"},
        {"/p?id=8", "HTTP/1.1 201 Made\r\nContent-Length: 7\r\n\r\nby path"},
        {"/framed", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
        {"/other?id=8", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& [target, answer] : cases) {
      SCOPED_TRACE(target);
      // The extra blanks around the second value are there for the trimming check on the recorded
      // headers below.
      c.Get(target, "Authorization: Bearer x\r\nApi-Token:  x \r\n");
      // Reads exactly the expected size, so a surplus byte would shift the next case's answer and
      // show up there; the silence check after the loop covers the last case.
      EXPECT_EQ(c.Read(answer.size()), answer) << "answered in turn on one kept-alive connection";
    }
    EXPECT_EQ(c.ReadFor(100ms), "") << "nothing beyond the declared bodies";
  }
  {
    RawClient second(server.Port());
    // Both requests go out in one send, with the second directly behind the four body bytes
    // "xyz!". A server that failed to skip the body would read a method of "xyz!GET".
    second.Send(
        "POST /body HTTP/1.1\r\nContent-Length: 4\r\n\r\nxyz!GET /after?id=a+b HTTP/1.1\r\n\r\n");
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(second.Read(2 * notFound.size()), notFound + notFound) << "a request body is skipped";
  }
  const auto conns = server.Connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].number, 1);
  ASSERT_EQ(conns[0].requests.size(), 5u);
  const hostile::Request& first = conns[0].requests[0];
  EXPECT_EQ(first.line, "GET /p?id=7 HTTP/1.1");
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/p?id=7");
  EXPECT_EQ(first.path, "/p");
  EXPECT_EQ(first.id, "7");
  EXPECT_EQ(first.Header("authorization"), std::vector<std::string>{"Bearer x"});
  EXPECT_EQ(first.Header("API-TOKEN"), std::vector<std::string>{"x"});
  EXPECT_FALSE(first.Has("Cookie"));
  EXPECT_EQ(conns[0].requests[1].id, "7") << "percent escapes decoded";
  // "/framed" has no query, and a missing id is recorded as no value, not as an empty string.
  EXPECT_EQ(conns[0].requests[3].id, std::nullopt);
  ASSERT_EQ(conns[1].requests.size(), 2u);
  EXPECT_EQ(conns[1].requests[0].method, "POST");
  // A plus sign in the query decodes to a space.
  EXPECT_EQ(conns[1].requests[1].id, "a b");
  EXPECT_EQ(server.Requests().size(), 7u);
}

TEST(HostileServer, RedirectAndHugeHeaderLineAreOrdinaryAnswers) {
  hostile::Server server;
  server.ForId("r302", Behaviour::Redirect(302, "http://localhost:1/next"));
  server.ForId("r307", Behaviour::Redirect(307, "/same"));
  server.ForId("big", Behaviour::HugeHeaderLine(100 * 1024));
  // The reason phrase holds a raw escape byte that must reach the client unchanged. The body is a
  // raw string, so its \n is a backslash and a letter, which makes the declared length 17.
  server.ForId("escape", Behaviour::Answer(404, "Not \x1b[2JFound",
                                           {{"Content-Type", "application/problem+json"}},
                                           R"({"detail":"a\nb"})"));
  const std::pair<std::string, std::string> cases[] = {
      {"r302",
       "HTTP/1.1 302 Found\r\nLocation: http://localhost:1/next\r\nContent-Length: 0\r\n\r\n"},
      {"r307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n"},
      {"big", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Filler: " +
                  Fill(100 * 1024, 'h') + "\r\nContent-Length: 2\r\n\r\n{}"},
      {"escape",
       "HTTP/1.1 404 Not \x1b[2JFound\r\nContent-Type: application/problem+json\r\nContent-Length: "
       "17\r\n\r\n"
       R"({"detail":"a\nb"})"},
  };
  for (const auto& [id, answer] : cases) {
    SCOPED_TRACE(id);
    RawClient c(server.Port());
    c.Get("/t?id=" + id);
    EXPECT_EQ(c.Read(answer.size()), answer);
    EXPECT_EQ(c.ReadFor(50ms), "");
  }
}

// Behaviours that send a fixed beginning and then nothing, keeping the
// connection open until the client goes.
TEST(HostileServer, StallsSendTheirBeginningAndThenHoldTheConnection) {
  hostile::Server server;
  const hostile::Headers type = {{"Content-Type", "application/json"}};
  struct Case {
    Kind kind;
    std::string sent;
  };
  // The body case declares 1035 bytes but sends only the 11 of its prefix, so a client that trusts
  // the length waits for 1024 more.
  const Case cases[] = {
      {Kind::kNeverAnswer, ""},
      {Kind::kStallInHeaders,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Stalled: par"},
      {Kind::kStallInBody,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1035\r\n\r\n"
       "{\"_items\":["},
  };
  for (const auto& [kind, sent] : cases) {
    SCOPED_TRACE(sent);
    // Registering the same id again replaces the behaviour of the previous round. The prefix is
    // given to all three kinds, but only the body stall sends it.
    server.ForId("s", Behaviour::Of(kind, type, "{\"_items\":["));
    RawClient c(server.Port());
    c.Get("/t?id=s");
    EXPECT_EQ(c.Read(sent.size()), sent);
    EXPECT_EQ(c.ReadFor(300ms), "") << "nothing after the stall";
    // Silence alone would also fit a closed connection; this shows the server is still holding it.
    // It relies on the read just before, which would have noticed a close.
    EXPECT_FALSE(c.Closed());
  }
  EXPECT_EQ(server.Requests().size(), 3u) << "each request is recorded before the answer stalls";
}

TEST(HostileServer, TricklesSendOneByteAtATimeForEver) {
  hostile::Server server;
  struct Case {
    Kind kind;
    std::string head;
    char fill;
  };
  const Case cases[] = {
      {Kind::kTrickleHeaders, "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-Trickle: ", 'x'},
      {Kind::kTrickleBody, "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\n[", ' '},
  };
  for (const auto& [kind, head, fill] : cases) {
    SCOPED_TRACE(head);
    // The "[" appears only in the body case; the header trickle never gets as far as a body.
    Behaviour b = Behaviour::Of(kind, {{"X-A", "1"}}, "[");
    b.fill = fill;
    b.interval = 100ms;
    server.ForId("t", b);
    RawClient c(server.Port());
    c.Get("/?id=t");
    EXPECT_EQ(c.Read(head.size()), head);
    // Ten intervals at the given pace bring about ten bytes; a server that
    // sent its filler at once would bring thousands.
    const std::string trickled = c.ReadFor(1s);
    // The lower bound leaves room for a slow machine while still proving that bytes keep coming.
    EXPECT_GE(trickled.size(), 3u);
    EXPECT_LE(trickled.size(), 12u);
    EXPECT_EQ(trickled, Fill(trickled.size(), fill));
    EXPECT_FALSE(c.Closed());
  }
}

// Parses a chunked body; false when the framing is wrong or a piece is cut.
bool Unchunk(std::string_view in, std::string& out, bool& last_chunk) {
  // Input that ends exactly between two chunks is accepted, with this flag telling whether the
  // zero chunk was seen: "3\r\nabc\r\n" yields "abc", returns true and leaves it false.
  last_chunk = false;
  while (!in.empty()) {
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    // Chunk sizes are hexadecimal, so "400" means 1024 bytes. A line that doesn't start with a
    // number makes stoul throw.
    const std::size_t size = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) {
      last_chunk = true;
      // Only the closing blank line may follow the zero chunk; trailers or further data count as
      // wrong framing.
      return in == "\r\n";
    }
    // The length test has to come first: substr throws when `size` lies beyond the end of the
    // view.
    if (in.size() < size + 2 || in.substr(size, 2) != "\r\n") return false;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
  return true;
}

TEST(HostileServer, LongBodiesCarryTheirPrefixAndFillUpToTheCap) {
  hostile::Server server;
  const std::uint64_t cap = (1 << 20) + 5;  // not a whole number of pieces
  for (Kind kind : {Kind::kEndlessBody, Kind::kEndlessChunked, Kind::kDeclaredHuge}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Behaviour b =
        Behaviour::Of(kind, {{"Content-Type", "application/json"}}, "{\"_items\":[{\"id\":\"");
    b.size = cap;
    server.ForId("long", b);
    RawClient c(server.Port());
    c.Get("/?id=long");
    std::string got;
    // The declared-length kind stays open after its last byte, so its read always runs into the
    // timeout; the short one keeps the test quick. The other two should end by closing. The 4 MiB
    // limit is well above the roughly 1 MiB expected.
    const bool closed = c.ReadToClose(got, 4 << 20, kind == Kind::kDeclaredHuge ? 300ms : 20s);
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = got.substr(0, end + 4);
    std::string body = got.substr(end + 4);
    switch (kind) {
      case Kind::kEndlessBody:
        EXPECT_TRUE(closed) << "close-delimited: the end of the data is the close";
        EXPECT_EQ(head,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
        // For the two endless kinds `size` counts the filler alone, and the prefix comes on top of
        // it.
        EXPECT_EQ(body, b.body + Fill(cap));
        break;
      case Kind::kEndlessChunked: {
        EXPECT_TRUE(closed);
        EXPECT_EQ(head,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n");
        std::string data;
        // Starts as true so that the check below depends on Unchunk having cleared it.
        bool last = true;
        EXPECT_TRUE(Unchunk(body, data, last));
        EXPECT_FALSE(last) << "never a last chunk";
        EXPECT_EQ(data, b.body + Fill(cap));
        break;
      }
      default:
        EXPECT_FALSE(closed) << "a declared length keeps the connection";
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(cap) + "\r\n\r\n");
        // Here `size` is the whole body, prefix included: 1048581 declared bytes less the 18 of
        // the prefix leave 1048563 of filler.
        EXPECT_EQ(body, b.body + Fill(cap - b.body.size()));
    }
  }
}

// Decodes with libcurl's transparent decompression and checks every byte.
struct Decoded {
  CURLcode code = CURLE_OK;
  std::uint64_t bytes = 0;
  std::string start;
  bool all_fill = true;
  // The Content-Length of the answer, that is the compressed size; libcurl reports -1 when none
  // was sent.
  curl_off_t wire_length = -1;
  char fill = 0;
  // Must be set before the transfer, like `fill`: the first `prefix` decoded bytes are kept in
  // `start`, the later ones only compared.
  std::size_t prefix = 0;
};

// libcurl calls this many times per body with pieces of varying size, so `bytes` carries the
// position from call to call. With a prefix of 18, bytes 0 to 17 are stored and byte 18 onwards
// must equal `fill`; tens of megabytes are checked without being held in memory.
std::size_t OnDecoded(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Decoded*>(user);
  const std::size_t len = size * n;
  for (std::size_t i = 0; i < len; ++i, ++d->bytes) {
    if (d->bytes < d->prefix) {
      d->start.push_back(data[i]);
    } else if (data[i] != d->fill) {
      d->all_fill = false;
    }
  }
  // Any other value would make libcurl abort the transfer, so a wrong byte is only noted in
  // `all_fill` and the whole body still gets counted.
  return len;
}

TEST(HostileServer, CompressionBombsDecodeToTheirPrefixAndFill) {
  hostile::Server server;
  const std::uint64_t big = (64ull << 20) + 12345;  // whole blocks and a remainder
  const std::string json = "{\"_items\":[{\"id\":\"";
  const std::string long_prefix(300 * 1024, 'p');  // more than one block of the window
  struct Case {
    Kind kind;
    std::string prefix;
    std::uint64_t count;
  };
  const Case cases[] = {
      {Kind::kGzipBomb, json, big},      {Kind::kZstdBomb, json, big},
      {Kind::kGzipBomb, long_prefix, 3}, {Kind::kZstdBomb, long_prefix, 3},
      {Kind::kGzipBomb, "", 0},          {Kind::kZstdBomb, "", 0},
  };
  for (const auto& [kind, prefix, count] : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " prefix " +
                 std::to_string(prefix.size()) + " count " + std::to_string(count));
    Behaviour b = Behaviour::Of(kind, {{"Content-Type", "application/json"}}, prefix);
    b.size = count;
    b.fill = 'q';
    server.ForId("bomb", b);
    Decoded d;
    d.fill = 'q';
    d.prefix = prefix.size();
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    // The temporary URL string dies at the end of this statement; libcurl keeps its own copy of
    // string options.
    curl_easy_setopt(curl, CURLOPT_URL, (server.BaseUrl() + "/?id=bomb").c_str());
    // This switches on decoding inside libcurl, so OnDecoded sees decoded bytes. The libcurl in
    // use must be built with both gzip and zstd support.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnDecoded);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    d.code = curl_easy_perform(curl);
    // Has to come before the cleanup, which frees the handle the value is read from.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &d.wire_length);
    curl_easy_cleanup(curl);
    EXPECT_EQ(d.code, CURLE_OK) << curl_easy_strerror(d.code);
    EXPECT_EQ(d.bytes, prefix.size() + count);
    EXPECT_EQ(d.start, prefix);
    EXPECT_TRUE(d.all_fill);
    EXPECT_GT(d.wire_length, 0);
    // Only the large cases can show the ratio: 67121209 filler bytes must arrive in fewer than
    // 134242 on the wire. The small ones are mostly prefix or framing.
    if (count == big) {
      EXPECT_LT(d.wire_length, static_cast<curl_off_t>(count / 500))
          << "a bomb is small on the wire";
    }
  }
}

TEST(HostileServer, StoppingNeverWaitsForStuckConnections) {
  // Held by pointer so that the destructor, the code under test, can be run on another thread at a
  // chosen moment.
  auto server = std::make_unique<hostile::Server>();
  server->ForId("never", Behaviour::Of(Kind::kNeverAnswer));
  server->ForId("stall", Behaviour::Of(Kind::kStallInBody, {}, "{"));
  server->ForId("trickle", Behaviour::Of(Kind::kTrickleBody));
  server->ForId("endless", Behaviour::Of(Kind::kEndlessBody));  // never read: its sends block
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* id : {"never", "stall", "trickle", "endless"}) {
    clients.push_back(std::make_unique<RawClient>(server->Port()));
    clients.back()->Get(std::string("/?id=") + id);
  }
  // Without this wait the stop could come before the requests are read, and the connections would
  // not yet be stuck in their answers.
  ASSERT_TRUE(server->WaitForRequests(4, 5s));
  clients.push_back(std::make_unique<RawClient>(server->Port()));  // sends nothing at all
  std::this_thread::sleep_for(200ms);  // the endless sender fills the socket buffers

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The destructor runs on its own thread so that a hang becomes a failed expectation instead of a
  // blocked test.
  std::thread stopper([&, s = std::move(server)]() mutable {
    s.reset();
    // Taken only after the destructor has returned: wait_for must get the mutex back even when it
    // times out, so holding it during a hanging stop would block the test as well.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate also covers a stop that finishes before this wait begins, when the notification
  // has already passed.
  const bool stopped = cv.wait_for(lock, 10s, [&] { return done; });
  lock.unlock();
  EXPECT_TRUE(stopped) << "the server did not stop";
  if (stopped) {
    stopper.join();
  } else {
    stopper.detach();
    return;
  }
  for (auto& c : clients) {
    // Data still buffered, above all from the endless sender, comes before the close and has to be
    // drained first, hence the large limit.
    c->ReadFor(2s, 64 << 20);
    EXPECT_TRUE(c->Closed()) << "every connection is closed by the stop";
  }
}

}  // namespace
