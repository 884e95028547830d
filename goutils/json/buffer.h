// The writer's output buffer: appends are inline and check the room left
// with one comparison, instead of a call into the library's string for every
// byte, key and value. New room is not zero-filled.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "goutils/errors/errors.h"

namespace goutils::json::detail {

class Buffer {
 public:
  // Makes room for `n` bytes in all (while streaming: in the current piece).
  void reserve(std::size_t n) {
    if (n > cap_) Grow(n - len_);
  }
  // From now on hands the bytes over to `flush` in pieces of about `piece`
  // bytes, each once the buffer is full, and then reuses its memory for the
  // next, so that a large document never stands in memory whole. Finish
  // hands over the last piece. After a failed flush the rest is dropped.
  void StreamTo(std::function<errors::Status(std::string_view)> flush, std::size_t piece) {
    flush_ = std::move(flush);
    Grow(piece);
  }
  // The first error of `flush`, once the last piece is handed over.
  errors::Status Finish() {
    Flush();
    return std::move(flush_error_);
  }

  std::size_t size() const { return len_; }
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
  void Flush() {
    if (len_ > 0 && flush_ && !flush_error_) flush_error_ = flush_(std::string_view(data_, len_));
    len_ = 0;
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
    data_ = storage_.data();
    cap_ = cap;
  }

  std::function<errors::Status(std::string_view)> flush_;  // set when streaming
  errors::Status flush_error_;
  std::string storage_;  // its size is the capacity in use
  char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace goutils::json::detail
