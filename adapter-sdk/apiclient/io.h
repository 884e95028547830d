// Byte streams of request and response bodies.
//
// A stream is used by one thread at a time. Read returns the number of bytes
// read; 0 for a non-empty buffer means the end of the stream.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "goutils/errors/errors.h"

namespace apiclient {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual goutils::errors::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual goutils::errors::Status Close() = 0;
};

// Seek origins.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves to `offset` counted from `whence`; returns the new offset.
  virtual goutils::errors::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};

// A request body that can be read, closed and rewound.
class readCloserSeeker : public virtual Reader, public virtual Closer, public virtual Seeker {};

// An in-memory stream over bytes it owns: readable, seekable, closable (Close
// does nothing, so the bytes stay readable). Bytes() gives the unread rest
// without copying, for decoders that work on memory.
class BytesReader : public readCloserSeeker, public ReadCloser, public ReadSeeker {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  goutils::errors::Result<std::size_t> Read(std::span<char> buffer) override;
  goutils::errors::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  goutils::errors::Status Close() override { return std::nullopt; }

  std::string_view Unread() const {
    return pos_ >= data_.size() ? std::string_view() : std::string_view(data_).substr(pos_);
  }
  // Marks `n` more bytes as read (at most the unread rest).
  void Skip(std::size_t n) { pos_ += std::min(n, Unread().size()); }
  std::size_t Size() const { return data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;  // may lie past the end after a seek; reads there give nothing
};

// The body type of encoded request bodies: Read and Seek go to the wrapped
// stream, Close does nothing, so the body survives the HTTP client closing it
// and can be sent again.
class noopReaderCloserSeeker : public readCloserSeeker {
 public:
  explicit noopReaderCloserSeeker(std::shared_ptr<ReadSeeker> stream) : stream_(std::move(stream)) {}
  goutils::errors::Result<std::size_t> Read(std::span<char> buffer) override {
    return stream_->Read(buffer);
  }
  goutils::errors::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    return stream_->Seek(offset, whence);
  }
  goutils::errors::Status Close() override { return std::nullopt; }

 private:
  std::shared_ptr<ReadSeeker> stream_;
};

// How much a reader is asked for at a time when a stream is read to its end.
inline constexpr std::size_t kReadChunk = 16384;

// Reads `reader` to its end.
goutils::errors::Result<std::string> ReadAll(Reader& reader);

}  // namespace apiclient
