// Interim event loops: plain executors on threads of their own, stopped by
// CancelAllTransfers. The transport's own loops take their place.
#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "adapter-sdk/apiclient/http.h"
#include "goutils/async/loop.h"

namespace apiclient::http {

namespace {
constexpr std::size_t kMaxEventLoops = 4;
std::mutex loops_mu;
std::array<goutils::async::Loop*, kMaxEventLoops> loops{};
}  // namespace

std::vector<goutils::async::Executor*> EventLoops(std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, kMaxEventLoops);
  std::lock_guard lock(loops_mu);
  std::vector<goutils::async::Executor*> out;
  for (std::size_t i = 0; i < count; ++i) {
    if (loops[i] == nullptr) {
      // Never destroyed: the process ends with the loops still running.
      loops[i] = new goutils::async::Loop();
      if (TransfersCanceled()) loops[i]->Stop();
      std::thread([loop = loops[i]] { loop->Run(); }).detach();
    }
    out.push_back(loops[i]);
  }
  return out;
}

void StopEventLoops() {
  std::lock_guard lock(loops_mu);
  for (auto* loop : loops) {
    if (loop != nullptr) loop->Stop();
  }
}

}  // namespace apiclient::http
