// Unbuffered channel: a Send returns only once a receiver has taken the value.
//
// Thread safety: any number of senders and receivers may use one channel at once.
// Sending on a closed channel is a programming error; Send reports it by
// returning false instead of crashing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace goutils::sync {

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver has taken `value`. Returns false (and drops the
  // value) when the channel is or becomes closed before a receiver took it.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // closed while nobody took it
    return false;
  }

  // Blocks until a value arrives (returned) or the channel is closed (nullopt).
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> out(std::move(slot_));
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  // Closes the channel: pending and later receives return nullopt.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t put_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace goutils::sync
