/*
 * Runs the simulator's HTTP server on the loopback address with a libmicrohttpd thread pool. Each
 * request gets a RequestCtx when its request line arrives; OnAccess lets Handle choose an Answer,
 * Queue sends it, and OnCompleted logs the request and frees the context. A delayed answer is
 * parked in the context while its connection is suspended, and one timer thread resumes it when
 * due. Counters are atomics and poll records sit in locked shards, since pool threads work at the
 * same time. Start must succeed before anything else, and Shutdown runs once, in a fixed order.
 */
#include "tools/corvane-sim/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "goutils/gofmt/gofmt.h"
#include "goutils/json/json.h"
#include "goutils/platform/platform.h"
#include "goutils/text/text.h"

namespace corvane_sim {

namespace errors = goutils::errors;
namespace json = goutils::json;
namespace platform = goutils::platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTestsPath = "/api/test-manager/tests";
constexpr std::string_view kStatsPath = "/_sim/stats";
constexpr std::string_view kRequestsPath = "/_sim/requests";
// An upper wish only: the kernel may cut the backlog to its own limit.
constexpr unsigned kListenBacklog = 16384;
constexpr unsigned kIdleTimeoutSeconds = 300;
// Per-connection buffer for the request head and the answer's headers: room
// for a token of several KiB, which arrives twice (about 17 MB per 1,000
// connections).
constexpr std::size_t kConnectionMemory = 16 * 1024;
// Polls of different ids mostly take different locks, so pool threads rarely wait for each other.
constexpr std::size_t kShards = 64;

// Per-request state, made when the request line arrives and freed when the
// request is complete.
struct RequestCtx {
  // Taken at the request line, so the logged duration includes reading the request and any delay.
  Clock::time_point start = Clock::now();
  std::string uri;     // the request target as received
  std::string method;  // set once the headers are in
  // Tells the library's first OnAccess call for a request, which comes with the headers only, from
  // the later ones.
  bool headers_done = false;
  // Set by Handle for paths under /_sim/, so that reading the statistics does not change the
  // status counts.
  bool introspection = false;
  std::optional<Answer> pending;  // the answer held back by a delay
  int status = 0;                 // the status queued, 0 when none yet
};

// The count and the list grow together under the shard's lock, so polls equals times_ms.size()
// whenever the lock is free.
struct IdRecord {
  std::int64_t polls = 0;
  std::vector<std::int64_t> times_ms;
};

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, IdRecord> ids;
};

// Equal texts in time that depends only on the expected text's length.
bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  // The length check has to seed the result: "abcd" against "abc" matches in all three compared
  // bytes and differs only in size. A short text is padded with zeros so the loop still runs over
  // the whole expected text.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// Request text for a log line: bytes outside printable ASCII become %XX.
std::string LogSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A blank is encoded too, because blanks separate the fields of a log line. A newline, byte
    // 10, becomes %0A and so cannot start a false line.
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Tells a missing key from an empty one: without "id" in the query the result is nullopt, while
// "?id" and "?id=" give an empty text.
std::optional<std::string> QueryValue(MHD_Connection* c, const char* key) {
  const char* value = nullptr;
  std::size_t size = 0;
  if (MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, key, std::strlen(key), &value,
                                    &size) != MHD_YES) {
    return std::nullopt;
  }
  return value ? std::string(value, size) : std::string();
}

// The view points into memory of the connection and must not be kept beyond the request. Unlike
// QueryValue, a header without a value counts as missing.
std::optional<std::string_view> HeaderValue(MHD_Connection* c, std::string_view name) {
  const char* value = nullptr;
  std::size_t size = 0;
  if (MHD_lookup_connection_value_n(c, MHD_HEADER_KIND, name.data(), name.size(), &value, &size) !=
          MHD_YES ||
      value == nullptr) {
    return std::nullopt;
  }
  return std::string_view(value, size);
}

}  // namespace

// Lives on the heap behind Server's pointer, because the library callbacks and the timer thread
// hold its plain address. It must outlive both, which Shutdown ensures by joining the timer thread
// and stopping the daemon.
struct Server::Impl {
  ServerConfig cfg;
  MHD_Daemon* daemon = nullptr;
  std::uint16_t port = 0;
  unsigned connection_limit = 0;
  // Zero point of the recorded poll times; a steady clock, so changes to the system time do not
  // shift them.
  const Clock::time_point t0 = Clock::now();

  // Counts requests outside /_sim/, including those refused with 401, 404 or 405.
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> max_open{0};
  // Indexed by status code, 0 to 599; Queue checks the range before it counts.
  std::array<std::atomic<std::int64_t>, 600> statuses{};
  std::array<Shard, kShards> shards;

  // Requests between their request line and their completion; the drain waits
  // on flight_cv, which is signalled only while stopping.
  std::atomic<std::int64_t> in_flight{0};
  std::mutex flight_mu;
  std::condition_variable flight_cv;

  // Delayed answers: suspended connections by the time they are due.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::multimap<Clock::time_point, MHD_Connection*> timers;
  // Written while holding timer_mu, so ResumeLater and TimerLoop agree on who resumes a
  // connection. Other readers load it without the lock.
  std::atomic<bool> stopping{false};
  std::thread timer_thread;

  std::mutex shutdown_mu;
  bool shut_down = false;
  std::atomic<bool> started{false};

  // ---- MHD callbacks ----

  static void* OnUri(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<Impl*>(cls);
    auto* ctx = new RequestCtx;
    ctx->uri = uri ? uri : "";
    // Paired with the decrement in OnCompleted; a context made without this count would let the
    // drain end too early.
    self->in_flight.fetch_add(1);
    return ctx;
  }

  static void OnCompleted(void* cls, MHD_Connection*, void** con_cls,
                          MHD_RequestTerminationCode toe) {
    auto* self = static_cast<Impl*>(cls);
    auto* ctx = static_cast<RequestCtx*>(*con_cls);
    if (!ctx) return;
    *con_cls = nullptr;
    if (!self->cfg.quiet) self->LogRequest(*ctx, toe);
    delete ctx;
    // The drop to zero comes before the test of stopping, while Shutdown sets stopping before it
    // looks at the count. So either this thread sees stopping and signals, or Shutdown already
    // finds zero. Taking the lock keeps the signal from falling between the waiter's check and its
    // sleep.
    if (self->in_flight.fetch_sub(1) == 1 && self->stopping.load()) {
      std::lock_guard lock(self->flight_mu);
      self->flight_cv.notify_all();
    }
  }

  static void OnConnection(void* cls, MHD_Connection*, void**,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      self->accepted.fetch_add(1, std::memory_order_relaxed);
      const std::int64_t now = self->open.fetch_add(1, std::memory_order_relaxed) + 1;
      std::int64_t seen = self->max_open.load(std::memory_order_relaxed);
      // A failed exchange reloads seen. If now is 5 and seen was 3, but another thread has just
      // stored 7, the loop ends and the higher mark stays.
      while (now > seen &&
             !self->max_open.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
      }
    } else {
      self->open.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // The library's own messages: always while starting (they explain a failed
  // start), afterwards only when not quiet (they report clients that went away).
  static void OnMhdLog(void* cls, const char* fmt, va_list ap) {
    auto* self = static_cast<Impl*>(cls);
    // The cut at 512 bytes below affects only very long messages; a missing line end is added.
    if (self->cfg.quiet && self->started.load()) return;
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string line = "corvane-sim: ";
    line += buf;
    if (line.empty() || line.back() != '\n') line += '\n';
    (void)platform::WriteAll(platform::kStderr, line);
  }

  // Called several times per request: once for the headers, once per piece of body, then with size
  // 0 when the body is over. A delayed request gets one more call after it is resumed. Returning
  // MHD_YES without queueing asks for the next call.
  static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char*, std::size_t* upload_size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* ctx = static_cast<RequestCtx*>(*con_cls);
    if (!ctx) {  // not reached: the URI callback always makes one
      ctx = static_cast<RequestCtx*>(OnUri(cls, url, c));
      *con_cls = ctx;
    }
    if (!ctx->headers_done) {
      ctx->headers_done = true;
      ctx->method = method ? method : "";
      return MHD_YES;
    }
    if (*upload_size != 0) {  // a request body is read and dropped
      *upload_size = 0;
      return MHD_YES;
    }
    // Must come before Handle: running that again after a delay would count the same poll twice
    // and might move on to the next step.
    if (ctx->pending) {  // resumed after a delay
      Answer a = std::move(*ctx->pending);
      ctx->pending.reset();
      return self->Queue(c, *ctx, a);
    }
    std::int64_t delay_ms = 0;
    Answer a = self->Handle(c, *ctx, url ? url : "", delay_ms);
    // While stopping, the delay is skipped and the answer goes out at once, so a long delay does
    // not hold up the drain.
    if (delay_ms > 0 && !self->stopping.load()) {
      // The order matters. The answer is stored before the connection can be resumed, and the
      // connection is suspended before the timer thread learns of it; otherwise a short delay
      // could resume a connection that is not suspended yet.
      ctx->pending = std::move(a);
      MHD_suspend_connection(c);
      self->ResumeLater(c, Clock::now() + std::chrono::milliseconds(delay_ms));
      return MHD_YES;
    }
    return self->Queue(c, *ctx, a);
  }

  // ---- request handling ----

  MHD_Result Queue(MHD_Connection* c, RequestCtx& ctx, const Answer& a) {
    // A reset leaves ctx.status at 0, so it is logged as "-" and is missing from the status
    // counts.
    if (a.reset) return Reset(c);
    // The library must copy the body, because the Answer is a local of OnAccess and is gone before
    // the bytes are sent.
    MHD_Response* r = MHD_create_response_from_buffer(
        a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (a.content_type) MHD_add_response_header(r, "Content-Type", a.content_type->c_str());
    for (const auto& [name, value] : a.headers) {
      MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    const MHD_Result res = MHD_queue_response(c, static_cast<unsigned>(a.status), r);
    // Drops only this function's reference; a queued response keeps its own until it is sent.
    MHD_destroy_response(r);
    ctx.status = a.status;
    if (!ctx.introspection && a.status >= 0 && a.status < static_cast<int>(statuses.size())) {
      statuses[static_cast<std::size_t>(a.status)].fetch_add(1, std::memory_order_relaxed);
    }
    return res;
  }

  // Ends the connection without an answer: returning MHD_NO makes the
  // library close it (the client reads the end of the stream before any
  // answer), and with no lingering the close is abortive (a reset follows).
  static MHD_Result Reset(MHD_Connection* c) {
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      // Lingering switched on with a time of 0 makes the close discard unsent data and send a
      // reset instead of a normal end.
      const linger abrupt{1, 0};
      (void)setsockopt(info->connect_fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    }
    return MHD_NO;
  }

  static Answer MethodNotAllowed() {
    Answer a = ProblemAnswer(405, "only GET is supported");
    a.headers.emplace_back("Allow", "GET");
    return a;
  }

  // Checks go from path to method, token and id, and the first failure answers. A poll is counted
  // only after all of them, so a refused request does not use up a step. The delay is set only for
  // scenario answers; errors go out at once.
  Answer Handle(MHD_Connection* c, RequestCtx& ctx, std::string_view path, std::int64_t& delay_ms) {
    const bool is_get = ctx.method == "GET";
    if (path.starts_with("/_sim/")) {
      // Set before the path is checked, so unknown paths under /_sim/ stay out of the counts as
      // well. These paths need no token.
      ctx.introspection = true;
      if (path != kStatsPath && path != kRequestsPath) {
        return ProblemAnswer(404, "no such path " + goutils::gofmt::Quote(path));
      }
      if (!is_get) return MethodNotAllowed();
      if (path == kStatsPath) return StatsAnswer();
      auto id = QueryValue(c, "id");
      if (!id) return ProblemAnswer(400, "missing query parameter \"id\"");
      return TimesAnswer(*id);
    }

    requests.fetch_add(1, std::memory_order_relaxed);
    if (path != kTestsPath) {
      return ProblemAnswer(404, "no such path " + goutils::gofmt::Quote(path));
    }
    if (!is_get) return MethodNotAllowed();
    if (cfg.scenarios.token && !Authorized(c, *cfg.scenarios.token)) {
      Answer a = ProblemAnswer(
          401,
          "the request needs the headers Authorization: Bearer <token> and Api-Token: "
          "<token> with the configured access token");
      a.headers.emplace_back("WWW-Authenticate", "Bearer");
      return a;
    }
    auto id = QueryValue(c, "id");
    if (!id) return ProblemAnswer(400, "missing query parameter \"id\"");
    // Recorded before the scenario lookup, so ids that end in 404 show up in the statistics too.
    const std::int64_t poll = RecordPoll(*id);
    const Scenario* scenario = cfg.scenarios.Find(*id);
    if (!scenario) {
      return ProblemAnswer(404, "test with id " + goutils::gofmt::Quote(*id) + " was not found");
    }
    const Step& step = scenario->StepForPoll(poll);
    delay_ms = step.delay_ms;
    return BuildAnswer(step, *id);
  }

  // Both headers must carry the token. For "bearer   tok" the scheme matches without regard to
  // case, the blanks are dropped and "tok" is compared. "Bearertok" has no blank after the scheme,
  // so the compared text stays empty and cannot match a non-empty token.
  static bool Authorized(MHD_Connection* c, const std::string& token) {
    auto auth = HeaderValue(c, "Authorization");
    auto api = HeaderValue(c, "Api-Token");
    if (!auth || !api) return false;
    // The scheme is case-insensitive; blanks separate it from the token.
    constexpr std::string_view kScheme = "Bearer";
    std::string_view given;
    if (auth->size() > kScheme.size() &&
        goutils::text::EqualFoldASCII(auth->substr(0, kScheme.size()), kScheme) &&
        (*auth)[kScheme.size()] == ' ') {
      given = auth->substr(kScheme.size());
      while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
    }
    // Both comparisons run before they are combined; joining the calls with && would skip the
    // second one and show in the timing which header was wrong.
    const bool bearer_ok = ConstantTimeEqual(given, token);
    const bool api_ok = ConstantTimeEqual(*api, token);
    return bearer_ok && api_ok;
  }

  Shard& ShardOf(const std::string& id) { return shards[std::hash<std::string>{}(id) % kShards]; }

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  }

  // Returns the number of this poll, from 1. Counting under the lock gives two polls of the same
  // id at the same moment different numbers, so each takes its own place in the scenario.
  std::int64_t RecordPoll(const std::string& id) {
    const std::int64_t now = NowMs();
    Shard& s = ShardOf(id);
    std::lock_guard lock(s.mu);
    IdRecord& r = s.ids[id];
    r.times_ms.push_back(now);
    return ++r.polls;
  }

  // Locks one shard at a time, so under load the numbers may come from slightly different moments.
  // The sorted map gives the ids a steady order in the output.
  Answer StatsAnswer() {
    std::map<std::string, std::int64_t> by_id;
    for (Shard& s : shards) {
      std::lock_guard lock(s.mu);
      for (const auto& [id, r] : s.ids) by_id.emplace(id, r.polls);
    }
    Answer a;
    a.content_type = "application/json";
    std::string& b = a.body;
    b = "{\"requests\":" + std::to_string(requests.load());
    b += ",\"connectionsAccepted\":" + std::to_string(accepted.load());
    b += ",\"connectionsOpen\":" + std::to_string(open.load());
    b += ",\"connectionsMaxOpen\":" + std::to_string(max_open.load());
    b += ",\"statuses\":{";
    bool first = true;
    for (std::size_t code = 0; code < statuses.size(); ++code) {
      const std::int64_t n = statuses[code].load();
      // Only statuses that occurred are listed, so two 200s and one 404 give {"200":2,"404":1}.
      if (n == 0) continue;
      if (!first) b += ',';
      first = false;
      b += '"' + std::to_string(code) + "\":" + std::to_string(n);
    }
    b += "},\"requestsById\":{";
    first = true;
    for (const auto& [id, n] : by_id) {
      if (!first) b += ',';
      first = false;
      json::AppendQuoted(b, id);
      b += ':' + std::to_string(n);
    }
    b += "}}";
    return a;
  }

  Answer TimesAnswer(const std::string& id) {
    std::vector<std::int64_t> times;
    {
      Shard& s = ShardOf(id);
      std::lock_guard lock(s.mu);
      // Looks up with find, since operator[] would create a record for an id that was never
      // polled. Such an id gets an empty list. The times are copied so that the text is built
      // without holding the lock.
      if (auto it = s.ids.find(id); it != s.ids.end()) times = it->second.times_ms;
    }
    Answer a;
    a.content_type = "application/json";
    std::string& b = a.body;
    b = "{\"id\":";
    json::AppendQuoted(b, id);
    b += ",\"times\":[";
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (i) b += ',';
      b += std::to_string(times[i]);
    }
    b += "]}";
    return a;
  }

  void LogRequest(const RequestCtx& ctx, MHD_RequestTerminationCode toe) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - ctx.start).count();
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.3fms", ms);
    std::string line = UtcNow();
    line += ' ';
    // The method is still empty when the connection ended before the headers were complete.
    line += ctx.method.empty() ? "-" : LogSafe(ctx.method);
    line += ' ';
    line += LogSafe(ctx.uri);
    line += ' ';
    line += ctx.status ? std::to_string(ctx.status) : "-";
    line += ' ';
    line += dur;
    if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) line += " (connection closed early)";
    line += '\n';
    (void)platform::WriteAll(platform::kStderr, line);
  }

  // ---- delayed answers ----

  void ResumeLater(MHD_Connection* c, Clock::time_point due) {
    {
      std::lock_guard lock(timer_mu);
      // Tested under the lock: either the entry is in before the timer thread empties the list for
      // the last time, or stopping is seen here and the connection is resumed directly. Without
      // that a connection could stay suspended for good.
      if (!stopping.load()) {
        timers.emplace(due, c);
        // Needed even when the thread already waits for a later entry, since the new one may be
        // due first.
        timer_cv.notify_one();
        return;
      }
    }
    MHD_resume_connection(c);
  }

  // Looks at the state afresh after every wake-up, so spurious wake-ups do no harm. The map is
  // sorted by due time, so only its first entry matters: waiting for 500 ms when an entry for 100
  // ms arrives, the loop wakes and waits for the new one.
  void TimerLoop() {
    std::unique_lock lock(timer_mu);
    for (;;) {
      if (stopping.load()) {
        // Resumes everything early; the parked answers then go out without the rest of their
        // delay.
        for (const auto& [due, c] : timers) MHD_resume_connection(c);
        timers.clear();
        return;
      }
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto first = timers.begin();
      if (first->first <= Clock::now()) {
        MHD_Connection* c = first->second;
        timers.erase(first);
        MHD_resume_connection(c);
        continue;
      }
      // The wait may read the due time by reference while the lock is released. That holds because
      // inserting into a multimap leaves other entries in place and only this thread erases them.
      timer_cv.wait_until(lock, first->first);
    }
  }

  // A second caller waits on the mutex until the first has finished, then returns at once.
  void Shutdown(std::chrono::milliseconds drain) {
    std::lock_guard guard(shutdown_mu);
    if (shut_down) return;
    shut_down = true;
    // New connections stop here, while existing ones are still served. The library hands over the
    // listening socket, which is closed at the end, once no library thread can use it.
    const MHD_socket listen_fd = MHD_quiesce_daemon(daemon);
    {
      std::lock_guard lock(timer_mu);
      stopping.store(true);
    }
    timer_cv.notify_all();
    // After the join no connection is left suspended by the timer, which the library requires
    // before the daemon is stopped.
    if (timer_thread.joinable()) timer_thread.join();
    {
      std::unique_lock lock(flight_mu);
      // Waits for open requests, at most for the drain time; whatever is left then is cut off by
      // stopping the daemon.
      flight_cv.wait_for(lock, drain, [&] { return in_flight.load() == 0; });
    }
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    if (listen_fd != MHD_INVALID_SOCKET) ::close(listen_fd);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) Shutdown();
}

std::uint16_t Server::Port() const { return impl_->port; }
unsigned Server::ConnectionLimit() const { return impl_->connection_limit; }
bool Server::HasToken() const { return impl_->cfg.scenarios.token.has_value(); }
void Server::Shutdown(std::chrono::milliseconds drain) { impl_->Shutdown(drain); }

errors::Result<std::unique_ptr<Server>> Server::Start(ServerConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  unsigned threads = impl->cfg.threads;
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  // Every connection holds one descriptor; keep some for the pool's own
  // event descriptors, the listening socket and standard streams.
  const std::uint64_t files = goutils::platform::RaiseOpenFileLimit();
  const std::uint64_t reserve = 64 + 4ull * threads;
  // With 8 threads the reserve is 96, so 1024 files leave 928 connections. With only 100 files the
  // test fails and 16 is used; a plain unsigned subtraction could wrap round to a huge limit.
  const std::uint64_t limit = files > reserve + 16 ? files - reserve : 16;
  impl->connection_limit = static_cast<unsigned>(std::min<std::uint64_t>(limit, 1u << 20));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(impl->cfg.port);
  // Loopback only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  if (impl->cfg.tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    return errors::Fail(errors::New("HTTPS: this libmicrohttpd was built without TLS"));
  }
  // The TLS options, or none; the library reads the texts while starting.
  std::vector<MHD_OptionItem> tls_options;
  // Suspending must be allowed here, or the delayed answers would not work; the error log flag
  // enables the messages that OnMhdLog receives.
  unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (impl->cfg.tls) {
    flags |= MHD_USE_TLS;
    tls_options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl->cfg.tls->key_pem.data()});
    tls_options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl->cfg.tls->cert_pem.data()});
  }
  // The end mark is always added, so the array passed below is valid for plain HTTP as well, where
  // it is the only entry.
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});

  // Stays valid after the unique_ptr moves into the Server, because the object itself does not
  // move.
  Impl* self = impl.get();
  // poll(), not epoll: the library's edge-triggered epoll loop (0.9.75) can
  // miss a request under load, leaving its connection unread with every pool
  // thread idle (seen as whole batches of 128 events on two cores, about one
  // run in a hundred of the 3000-connection load test). poll() is level-
  // triggered, so a ready connection is seen on the next turn whatever came
  // before. One poll() per pool thread over its own connections.
  // One option and its values per line.
  // clang-format off
  impl->daemon = MHD_start_daemon(
      flags, impl->cfg.port, nullptr, nullptr, &Impl::OnAccess, self,
      MHD_OPTION_EXTERNAL_LOGGER, &Impl::OnMhdLog, self,  // first, so it gets every message
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr),
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, impl->connection_limit,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, kListenBacklog,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnUri, self,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, self,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, self,
      MHD_OPTION_ARRAY, tls_options.data(),
      MHD_OPTION_END);
  // clang-format on
  if (!impl->daemon) {
    // No timer thread exists yet, so dropping impl is all the cleaning up this path needs.
    return errors::Fail(
        errors::New("cannot listen on 127.0.0.1:" + std::to_string(impl->cfg.port)));
  }
  // With a configured port of 0 the system picks a free one, so the real port has to be asked for.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl->port = info ? info->port : impl->cfg.port;
  impl->started.store(true);
  // Requests may be served before this thread runs. A delay registered by then is not lost,
  // because the loop looks at the list before it first waits.
  impl->timer_thread = std::thread([self] { self->TimerLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace corvane_sim
