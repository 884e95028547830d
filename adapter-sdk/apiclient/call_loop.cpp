/*
 * Links each CallLoop into an intrusive list, newest first, under one mutex, so that a single stop
 * reaches all live loops; a loop built after the stop is stopped in its constructor and never
 * linked.
 */
#include "adapter-sdk/apiclient/call_loop.h"

#include <mutex>

namespace apiclient::http {

namespace {
std::mutex call_loops_mu;
CallLoop* call_loops = nullptr;   // guarded by call_loops_mu
bool call_loops_stopped = false;  // guarded by call_loops_mu
}  // namespace

CallLoop::CallLoop() {
  std::lock_guard lock(call_loops_mu);
  if (call_loops_stopped) {
    loop_.Stop();
    return;
  }
  next_ = call_loops;
  if (next_ != nullptr) next_->prev_ = this;
  call_loops = this;
}

CallLoop::~CallLoop() {
  std::lock_guard lock(call_loops_mu);
  if (call_loops_stopped) return;  // unlinked by the stop
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    call_loops = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

void StopCallLoops() {
  std::lock_guard lock(call_loops_mu);
  if (call_loops_stopped) return;
  call_loops_stopped = true;
  // Holding the lock keeps each loop alive here, since its destructor must take the lock first.
  for (CallLoop* loop = call_loops; loop != nullptr; loop = loop->next_) loop->loop_.Stop();
  call_loops = nullptr;
}

}  // namespace apiclient::http
