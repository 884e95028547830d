// The REST client's cost per request: N threads x M GET requests through
// DoReq, side by side with the same requests on a bare, reused libcurl easy
// handle per thread (the floor for this stack). The server is a small epoll
// HTTP/1.1 keep-alive responder in a child process, so its CPU is not counted.
//
// Prints, per thread count: client CPU µs per request for both, their ratio,
// requests per second, and the TCP connections the server accepted.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/transport.h"
#include "goutils/platform/platform.h"

namespace {

namespace json = goutils::json;

// The pipeline side counts a request as failed when `Items` comes back empty, so this text and the
// key named in ListRecord's description have to agree.
const char kBody[] = R"({"_items":[{"id":"t-1","state":{"name":"completed","progress":100}}]})";

struct StateRecord {
  std::string Name;
  std::int64_t Progress = 0;
};
// The unnamed pointer carries only a type, which picks the overload. The static is built on the
// first call and C++ makes other threads wait for that, so the 256-thread run shares one
// description.
const json::Record<StateRecord>& JsonRecord(const StateRecord*) {
  static const auto r = json::Record<StateRecord>("bench.StateRecord")
                            .Field("Name", &StateRecord::Name, "name,omitempty", "")
                            .Field("Progress", &StateRecord::Progress, "progress,omitempty", "");
  return r;
}
struct ItemRecord {
  std::string Id;
  StateRecord State;
};
const json::Record<ItemRecord>& JsonRecord(const ItemRecord*) {
  static const auto r = json::Record<ItemRecord>("bench.ItemRecord")
                            .Field("Id", &ItemRecord::Id, "id,omitempty", "")
                            .Field("State", &ItemRecord::State, "state,omitempty", "");
  return r;
}
struct ListRecord {
  std::vector<ItemRecord> Items;
};
const json::Record<ListRecord>& JsonRecord(const ListRecord*) {
  static const auto r =
      json::Record<ListRecord>("bench.ListRecord").Field("Items", &ListRecord::Items, "_items,omitempty", "");
  return r;
}

// The child: accepts keep-alive connections and answers every request head
// with the same small JSON body. Counts accepted connections in `accepted`.
[[noreturn]] void Serve(int listen_fd, std::atomic<long>* accepted) {
  // The loop below has no exit, so the kernel is asked to kill this process when its parent goes
  // away, even if main never gets to its own kill.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // `sizeof kBody - 1` leaves out the terminating NUL. The length must be exact: the connection
  // stays open, so the client finds the end of the body by it alone.
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  std::unordered_map<int, std::string> buffers;
  std::vector<epoll_event> events(1024);
  char chunk[16384];
  while (true) {
    // A failed wait returns -1; the loop over events then does nothing and the wait is tried
    // again.
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_fd) {
        // One event may stand for many waiting connections. The loop ends because the listening
        // socket is non-blocking, so accept4 fails once the queue is empty.
        while (true) {
          const int c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          accepted->fetch_add(1);
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          buffers[c];
        }
        continue;
      }
      // A request head split over several reads waits here, under its descriptor, until the rest
      // arrives with a later event.
      std::string& buf = buffers[fd];
      bool closed = false;
      while (true) {
        const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
        if (r > 0) {
          buf.append(chunk, static_cast<std::size_t>(r));
          continue;
        }
        // EAGAIN only means that nothing more has come yet. End of stream or another error marks
        // the connection closed, but heads already received are still answered before it is
        // dropped.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
      }
      std::string out;
      std::size_t pos;
      // The blank line ends a request, since the GETs sent here have no body. Two full heads and
      // half of a third in `buf` give two answers in `out`, and the half stays for the next event.
      while ((pos = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, pos + 4);
        out += response;
      }
      if (!out.empty()) {
        // Answers are small; a blocking send of the rest keeps this simple.
        std::size_t sent = 0;
        while (sent < out.size()) {
          const ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (w > 0) {
            sent += static_cast<std::size_t>(w);
          } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::this_thread::yield();
          } else {
            closed = true;
            break;
          }
        }
      }
      if (closed) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        // The kernel reuses descriptor numbers, so leftover bytes must go with their connection or
        // a later one would start with them. `buf` refers to this entry and must not be used after
        // the erase.
        buffers.erase(fd);
      }
    }
  }
}

double ProcessCPUSeconds() {
  // This clock adds up all threads of the calling process, so work done outside the measuring
  // threads counts too. The forked server is another process and stays out.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User-mode CPU seconds of this process (the rest of the CPU time is the kernel's).
double UserCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

// Measure and main fill this by position, so a field added or moved here must be matched in both.
struct Figures {
  double cpu_us_per_request = 0;
  double user_us_per_request = 0;
  double requests_per_second = 0;
  long connections = 0;
  long failures = 0;
};

// Runs `work(each)` on every thread and turns the differences in CPU time, wall time and accepted
// connections into figures. `work` returns its number of failed requests. The clocks are read
// before the threads start and after they are joined, so thread creation is part of the cost on
// both sides.
template <class Work>
Figures Measure(int threads, int each, std::atomic<long>* accepted, Work work) {
  const long accepted_before = accepted->load();
  std::atomic<long> failures{0};
  const double cpu0 = ProcessCPUSeconds();
  const double user0 = UserCPUSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The lambda holds references to this function's locals and to `work`, which all the threads
    // share; the joins below keep them alive long enough.
    pool.emplace_back([&] { failures.fetch_add(work(each)); });
  }
  for (auto& th : pool) th.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = ProcessCPUSeconds() - cpu0;
  const double user = UserCPUSeconds() - user0;
  const double total = static_cast<double>(threads) * each;
  // Seconds over requests, times 1e6, gives microseconds: 0.5 s of CPU for 20000 requests is 25 µs
  // each. The connection count is a difference because the server's counter runs on across
  // measurements.
  return Figures{cpu / total * 1e6, user / total * 1e6, total / wall, accepted->load() - accepted_before,
                 failures.load()};
}

constexpr const char* kUsage = "usage: apiclient_bench [REQUESTS [pipeline|bare]]\n";

constexpr const char* kHelp =
    "\n"
    "The REST client's cost per request: GET requests through DoReq (the pipeline)\n"
    "beside the same requests on a bare, reused libcurl easy handle per thread (the\n"
    "floor of this stack), from 1, 16 and 256 threads, against a keep-alive HTTP/1.1\n"
    "responder on loopback in a child process (its CPU is not counted).\n"
    "Prints per thread count: client CPU microseconds per request (the user-mode\n"
    "part in brackets) for both, their ratio, requests per second and the TCP\n"
    "connections the server accepted; then the transport's transfer count.\n"
    "  REQUESTS   requests per run, shared among the threads (default 20000)\n"
    "  pipeline   measure only DoReq (for profiling)\n"
    "  bare       measure only the bare libcurl handle (for profiling)\n";

[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "apiclient_bench: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  goutils::platform::PrepareProcess();  // descriptors 0-2, SIGPIPE and SIGXFSZ ignored
  // apiclient_bench [requests per run] [pipeline|bare]: the second argument
  // runs one side only (for profiling).
  const std::string first = argc > 1 ? argv[1] : "";
  // Tested before the argument count, so a request for help wins even with surplus arguments after
  // it.
  if (first == "--help" || first == "-h") {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  if (argc > 3) Usage(std::string("unexpected argument ") + argv[3]);
  // As the program does: libcurl set up first, one transport for the process.
  apiclient::http::CurlLibrary curl;
  // Locals are destroyed in reverse order, so the transport goes before the libcurl object
  // declared above it, and `process_transport`, which is built on it, goes first.
  apiclient::http::Transport transport;
  apiclient::http::ProcessTransport process_transport(transport);
  int total = 20000;
  if (argc > 1) {
    // A negative number such as -5 ends here as an unknown option; a lone "-" goes on to the
    // number check and fails there.
    if (first.size() > 1 && first[0] == '-') Usage("unknown option " + first);
    char* end = nullptr;
    const long v = std::strtol(argv[1], &end, 10);
    // Rejects text without digits, trailing characters ("12x") and values out of range. The upper
    // bound also keeps the cast to int exact, and strtol's result on overflow lies beyond it.
    if (end == argv[1] || *end != '\0' || v < 1 || v > 100000000) Usage("bad number of requests " + first);
    total = static_cast<int>(v);
  }
  const std::string only = argc > 2 ? argv[2] : "";
  if (argc > 2 && only != "pipeline" && only != "bare") Usage("the side to measure is pipeline or bare, not " + only);
  goutils::platform::RaiseOpenFileLimit();

  // Serve's accept loop relies on SOCK_NONBLOCK; with a blocking socket it would hang there after
  // the last waiting connection.
  const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd, 4096) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  // The port was left at 0, so bind let the kernel choose a free one; it is read back here for the
  // URL.
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The mapping is shared so that the server's increments show up in this process; an ordinary
  // variable would be copied by the fork. For the same reason it is set to 0 before the fork.
  auto* accepted = static_cast<std::atomic<long>*>(
      mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (accepted) std::atomic<long>(0);
  const pid_t child = fork();
  // The socket is already listening, so the kernel queues connections made before the child
  // reaches its loop. Serve does not return, so the child runs nothing below.
  if (child == 0) Serve(listen_fd, accepted);
  close(listen_fd);

  const std::string url = base + "/api/test-manager/tests?id=t-1";
  auto client_or = apiclient::New("test manager service", base);
  if (!client_or) {
    std::fprintf(stderr, "%s\n", client_or.error().Text().c_str());
    return 1;
  }
  auto do_req = apiclient::BindDoReq(*client_or);
  apiclient::RequestMeta meta;
  meta.Description = "test manager service";
  meta.Method = "GET";
  meta.Path = "/api/test-manager/tests";
  meta.Headers = {{"Authorization", "Bearer token"}, {"API-Token", "token"}};
  meta.MediaType = "application/vnd.tm.tests-1+json";
  meta.AcceptContentTypes = {"application/json"};
  meta.QueryParams = {{"id", "t-1"}};

  // The threads share `do_req` and `meta`, but each request gets a fresh `result`, so items from
  // an earlier answer cannot hide an empty one. Filling the record is part of this side's cost;
  // the bare side only collects bytes.
  auto pipeline = [&](int each) -> long {
    long failures = 0;
    for (int i = 0; i < each; ++i) {
      ListRecord result;
      auto r = do_req(meta, &result, nullptr);
      if (r.Err || result.Items.empty()) ++failures;
    }
    return failures;
  };
  auto bare = [&](int each) -> long {
    long failures = 0;
    // One handle per thread and run. libcurl keeps its connection with the handle, so the requests
    // of one call reuse it, while the next Measure starts with new connections.
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Authorization: Bearer token");
    headers = curl_slist_append(headers, "Api-Token: token");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Content-Type: application/vnd.tm.tests-1+json");
    std::string body;
    // Every request is the same, so the handle is set up once.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps the pointer and does not copy the list, so it is freed only after the last
    // request.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning less than `s * n` would make libcurl abort the transfer.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (int i = 0; i < each; ++i) {
      body.clear();
      long code = 0;
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200 || body.empty()) {
        ++failures;
      }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return failures;
  };

  // Warm up both paths (DNS-free loopback, first connections, lazy start-up).
  Measure(1, 50, accepted, pipeline);
  Measure(1, 50, accepted, bare);

  std::printf("apiclient_bench: %d requests per run, server in a child process\n", total);
  std::printf("CPU µs per request (user-mode part in brackets), requests per second, connections accepted\n");
  std::printf("%8s %10s %18s %18s %7s %12s %12s %10s %10s\n", "threads", "requests", "pipeline_us", "bare_us",
              "ratio", "pipe_req/s", "bare_req/s", "pipe_conn", "bare_conn");
  for (int threads : {1, 16, 256}) {
    // The division rounds down: 20000 requests on 256 threads are 78 each, 19968 in all, which is
    // the number printed. With fewer requests than threads each thread still sends one.
    const int each = std::max(1, total / threads);
    // The side left out gets 1 µs so that the ratio never divides by zero. With "pipeline" the
    // ratio column then simply repeats the pipeline's µs.
    const Figures b = only == "pipeline" ? Figures{1, 1, 0, 0, 0} : Measure(threads, each, accepted, bare);
    const Figures p = only == "bare" ? Figures{1, 1, 0, 0, 0} : Measure(threads, each, accepted, pipeline);
    std::printf("%8d %10d %10.1f (%5.1f) %10.1f (%5.1f) %7.2f %12.0f %12.0f %10ld %10ld\n", threads,
                threads * each, p.cpu_us_per_request, p.user_us_per_request, b.cpu_us_per_request,
                b.user_us_per_request, p.cpu_us_per_request / b.cpu_us_per_request,
                p.requests_per_second, b.requests_per_second, p.connections, b.connections);
    if (p.failures != 0 || b.failures != 0) {
      std::printf("  failures: pipeline %ld, bare %ld\n", p.failures, b.failures);
    }
  }
  const auto stats = apiclient::http::GetTransportStats();
  std::printf("transport: %lld transfers, at most %lld in flight at once\n", static_cast<long long>(stats.transfers),
              static_cast<long long>(stats.peak_in_flight));
  // Serve has no way to stop by itself, so it is killed and then reaped.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
