#include "bench/floor_loop.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string_view>
#include <utility>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
// Compared byte for byte, so a space after the colon would not match.
constexpr std::string_view kFinal = "\"name\":\"completed\"";
constexpr std::string_view kMediaType = "application/vnd.tm.tests-1+json";

struct Slot {
  CURL* easy = nullptr;
  std::size_t test = 0;
  std::string body;
};

struct Loop {
  const FloorConfig& cfg;
  FloorResult result;
  int epoll_fd = -1;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // Curl and free_slots hold addresses of these elements, so the vector must not be resized after
  // Setup.
  std::vector<Slot> slots;
  std::vector<Slot*> free_slots;
  std::deque<std::size_t> ready;  // tests due for a poll, waiting for a handle
  using Due = std::pair<Clock::time_point, std::size_t>;
  // std::greater puts the earliest due time on top; equal times come out by lower test index.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers;
  std::optional<Clock::time_point> curl_due;  // when curl wants its time-out action
  std::size_t open_tests = 0;
  std::string url;

  explicit Loop(const FloorConfig& c) : cfg(c) {}

  // Easy handles leave the multi handle before either is cleaned up, and the header list is freed
  // last because the easy handles refer to it. The checks allow for a Setup that stopped halfway.
  ~Loop() {
    for (Slot& s : slots) {
      if (!s.easy) continue;
      curl_multi_remove_handle(multi, s.easy);
      curl_easy_cleanup(s.easy);
    }
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Loop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    // Curl calls this for new descriptors and for changed ones alike. MOD fails for one that epoll
    // does not know yet, and ADD then registers it.
    if (epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
      epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }

  // Only records the time, since curl must not be called back from inside its own callback; Run
  // does the action later. A negative timeout cancels the timer, and 0 makes it due at once.
  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Loop*>(user);
    if (timeout_ms < 0) {
      self->curl_due.reset();
    } else {
      self->curl_due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Slot*>(user)->body.append(data, size * n);
    // Any other count would make curl abort the transfer.
    return size * n;
  }

  bool Setup() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    multi = curl_multi_init();
    if (epoll_fd < 0 || !multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(cfg.handles));

    const std::string media(kMediaType);
    for (const std::string& h : {"Authorization: Bearer " + cfg.token, "Api-Token: " + cfg.token,
                                 "Accept: " + media, "Content-Type: " + media}) {
      curl_slist* grown = curl_slist_append(headers, h.c_str());
      if (!grown) return false;
      headers = grown;
    }
    slots.resize(static_cast<std::size_t>(std::max(1, cfg.handles)));
    for (Slot& s : slots) {
      s.easy = curl_easy_init();
      if (!s.easy) return false;
      curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
      curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &Loop::OnBody);
      curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
      curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(s.easy, CURLOPT_ACCEPT_ENCODING, "");
      if (!cfg.ca_file.empty()) curl_easy_setopt(s.easy, CURLOPT_CAINFO, cfg.ca_file.c_str());
      if (!cfg.reuse_connections) curl_easy_setopt(s.easy, CURLOPT_FORBID_REUSE, 1L);
      if (cfg.pipewait) curl_easy_setopt(s.easy, CURLOPT_PIPEWAIT, 1L);
      free_slots.push_back(&s);
    }
    return true;
  }

  void Fail(std::string text) {
    ++result.errors;
    if (result.first_error.empty()) result.first_error = std::move(text);
  }

  // Needs a non-empty free_slots, which Run checks. If curl refuses the handle, the slot goes back
  // and the test ends with an error.
  void Start(std::size_t test) {
    Slot* s = free_slots.back();
    free_slots.pop_back();
    s->test = test;
    s->body.clear();
    url = cfg.base_url + "/api/test-manager/tests?id=" + cfg.ids[test];
    // Curl copies the URL, so the one url buffer can serve every transfer.
    curl_easy_setopt(s->easy, CURLOPT_URL, url.c_str());
    if (curl_multi_add_handle(multi, s->easy) != CURLM_OK) {
      free_slots.push_back(s);
      Fail("curl_multi_add_handle failed");
      --open_tests;
    }
  }

  void Finish(CURL* easy, CURLcode code) {
    Slot* s = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &s);
    curl_multi_remove_handle(multi, easy);
    // The slot counts as free from here, but its test and body stay intact for the checks below,
    // because Start runs only after Drain has returned.
    free_slots.push_back(s);
    long connects = 0, status = 0, version = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    result.connections += connects;
    // A failed transfer adds to errors but not to polls, and its test is not tried again.
    if (code != CURLE_OK) {
      Fail(std::string("transfer failed: ") + curl_easy_strerror(code));
      --open_tests;
      return;
    }
    ++result.polls;
    if (version == CURL_HTTP_VERSION_2_0) ++result.http2;
    if (status != 200) {
      Fail("answer with status " + std::to_string(status));
      --open_tests;
    } else if (s->body.find(kFinal) != std::string::npos) {
      ++result.completed;
      --open_tests;
    } else {
      // The interval runs from the handling of this answer, not from the start of its request.
      timers.emplace(Clock::now() + cfg.poll_interval, s->test);
    }
  }

  void Drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      // The result is passed by value because removing the handle in Finish invalidates the
      // message m points to.
      if (m->msg == CURLMSG_DONE) Finish(m->easy_handle, m->data.result);
    }
  }

  // Rounds up, so that epoll_wait does not wake just before the due time and spin with a wait of
  // 0: 1500 us gives (1500 + 999) / 1000 = 2 ms. The cap of 60000 only causes an extra pass
  // through the loop.
  static int MillisUntil(Clock::time_point due, Clock::time_point now) {
    if (due <= now) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
    return static_cast<int>(std::min<long long>((us + 999) / 1000, 60000));
  }

  void Run() {
    open_tests = cfg.ids.size();
    for (std::size_t i = 0; i < cfg.ids.size(); ++i) ready.push_back(i);
    const Clock::time_point deadline = Clock::now() + cfg.time_limit;
    int running = 0;
    epoll_event events[256];
    while (open_tests > 0) {
      Clock::time_point now = Clock::now();
      if (now >= deadline) {
        result.timed_out = true;
        return;
      }
      while (!timers.empty() && timers.top().first <= now) {
        ready.push_back(timers.top().second);
        timers.pop();
      }
      while (!ready.empty() && !free_slots.empty()) {
        Start(ready.front());
        ready.pop_front();
      }
      // Sleeps until the nearest of the deadline, curl's timer and the next poll. With 90 s, 20 ms
      // and 5 ms left, the wait goes from 60000 to 20 to 5.
      int wait = MillisUntil(deadline, now);
      if (curl_due) wait = std::min(wait, MillisUntil(*curl_due, now));
      if (!timers.empty()) wait = std::min(wait, MillisUntil(timers.top().first, now));
      const int n = epoll_wait(epoll_fd, events, 256, wait);
      // When epoll_wait is interrupted, n is -1 and this loop does nothing.
      for (int i = 0; i < n; ++i) {
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, events[i].data.fd, mask, &running);
      }
      if (curl_due && *curl_due <= Clock::now()) {
        // Cleared before the call, because curl may set a new time through OnTimer during it, and
        // a later reset would lose that.
        curl_due.reset();
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      Drain();
    }
  }
};

}  // namespace

FloorResult RunFloorLoop(const FloorConfig& config) {
  Loop loop(config);
  if (!loop.Setup()) {
    loop.Fail("cannot set up the curl multi handle, the easy handles or epoll");
    return loop.result;
  }
  loop.Run();
  return loop.result;
}

}  // namespace bench
