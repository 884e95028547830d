// The writer's output buffer: appends are inline and check the room left
// with one comparison, instead of a call into the library's string for every
// byte, key and value. New room is not zero-filled.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "goutils/errors/errors.h"
#include "goutils/platform/platform.h"

namespace goutils::json::detail {

class Buffer {
 public:
  // Makes room for `n` bytes in all, so that a document of that size is
  // produced without being copied as it grows.
  void reserve(std::size_t n) {
    if (n > cap_) Grow(n - len_);
  }
  // From now on hands the bytes over to `flush` in pieces of about `piece`
  // bytes, each once the buffer is full, and then reuses its memory for the
  // next, so that a large document never stands in memory whole. Finish
  // hands over the last piece. After a failed flush the rest is dropped.
  // Pieces of kAsyncPiece bytes or more are handed over on a helper thread
  // while the next one is produced in a second buffer: `flush` is then
  // called from another thread, one call at a time and in order.
  void StreamTo(std::function<errors::Status(std::string_view)> flush, std::size_t piece) {
    flush_ = std::move(flush);
    async_ = piece >= kAsyncPiece;
    reserve(piece);
  }
  // The first error of `flush`, once the last piece is handed over. An
  // exception of `flush` on the helper thread is rethrown here.
  errors::Status Finish() {
    Flush();
    Settle();
    return std::move(flush_error_);
  }

  std::size_t size() const { return len_; }
  // The bytes written and not yet handed over.
  std::string_view view() const { return {data_, len_}; }
  // Whether the bytes go to a `flush` set by StreamTo.
  bool streaming() const { return static_cast<bool>(flush_); }
  // Whether a flush failed (the rest is then dropped).
  bool failed() const { return flush_error_.has_value(); }
  // Hands over what is buffered and then `s` as it is, without copying it
  // into the buffer; only while streaming.
  void PassThrough(std::string_view s) {
    Flush();
    Settle();
    if (!s.empty() && !flush_error_) flush_error_ = flush_(s);
  }
  // Drops what was written after the first `n` bytes; a streaming buffer
  // keeps what it handed over already.
  void resize(std::size_t n) { len_ = std::min(len_, n); }

  // A place for `n` more bytes; Advance(k) then keeps the k written there.
  char* Room(std::size_t n) {
    if (cap_ - len_ < n) Grow(n);
    return data_ + len_;
  }
  void Advance(std::size_t k) { len_ += k; }

  void operator+=(char c) {
    *Room(1) = c;
    ++len_;
  }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* p, std::size_t n) {
    std::memcpy(Room(n), p, n);
    len_ += n;
  }
  void append(std::size_t n, char c) {
    std::memset(Room(n), c, n);
    len_ += n;
  }

  // The bytes written, as a string; the buffer is left empty.
  std::string Take() {
    storage_.resize(len_);
    data_ = nullptr;
    len_ = cap_ = 0;
    return std::move(storage_);
  }

 private:
  static constexpr std::size_t kAsyncPiece = std::size_t{1} << 20;

  void Flush() {
    if (len_ > 0 && flush_ && async_) {
      Settle();  // the other buffer is free again
      if (!flush_error_) FlushAsync();
    } else if (len_ > 0 && flush_ && !flush_error_) {
      flush_error_ = flush_(std::string_view(data_, len_));
    }
    len_ = 0;
  }
  // Hands the bytes written to a helper thread and goes on in the spare
  // buffer; without a thread, hands them over here.
  void FlushAsync() {
    const std::string_view piece(data_, len_);
    try {
      pending_ = std::async(std::launch::async, [this, piece] { return flush_(piece); });
    } catch (const std::system_error&) {
      flush_error_ = flush_(piece);
      return;
    }
    storage_.swap(spare_);
    if (storage_.size() < cap_) {
      storage_.resize_and_overwrite(cap_, [](char*, std::size_t k) { return k; });
    }
    data_ = storage_.data();
    cap_ = storage_.size();
  }
  // Waits for the piece on its way, if any, and keeps its error.
  void Settle() {
    if (!pending_.valid()) return;
    auto err = pending_.get();
    if (err && !flush_error_) flush_error_ = std::move(err);
  }

  void Grow(std::size_t n) {
    if (flush_) {
      Flush();
      if (cap_ >= n) return;
    }
    const std::size_t cap = std::max({cap_ * 2, len_ + n, std::size_t{256}});
    // Keeps the bytes written so far (the shrink never moves them); the new
    // room is left as it is, since every byte of it is written before the
    // buffer is read.
    storage_.resize(len_);
    storage_.resize_and_overwrite(cap, [](char*, std::size_t k) { return k; });
    // A large document is written into huge pages where the system has
    // them: a few page faults instead of one per 4 KiB.
    if (cap >= kLarge) platform::AdviseHugePages(storage_.data() + len_, cap - len_);
    data_ = storage_.data();
    cap_ = cap;
  }

  static constexpr std::size_t kLarge = std::size_t{8} << 20;

  std::function<errors::Status(std::string_view)> flush_;  // set when streaming
  errors::Status flush_error_;
  bool async_ = false;
  std::string storage_;  // its size is the capacity in use
  std::string spare_;    // the piece being handed over, when async
  char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  // Last, so that it is destroyed first: its destruction waits for the piece
  // on its way, which views spare_ and calls flush_.
  std::future<errors::Status> pending_;
};

}  // namespace goutils::json::detail
