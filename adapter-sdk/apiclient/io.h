// Byte streams: the body of a request sent unchanged (DisableEncoding).
// Encoded request bodies and response bodies are bytes in memory; only a
// caller's own body arrives as a stream.
//
// A stream is used by one thread at a time. Read returns the number of bytes
// read; 0 for a non-empty buffer means the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "goutils/errors/errors.h"

namespace apiclient {

// Seek origins.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// A request body that can be read, closed and, when Seekable, rewound. A
// stream implements Read; one that holds a resource also Close (by default
// nothing to do); one that can be rewound also Seek and Seekable.
class readCloserSeeker {
 public:
  virtual ~readCloserSeeker() = default;
  virtual goutils::errors::Status Close() { return std::nullopt; }
  virtual goutils::errors::Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Moves to `offset` counted from `whence`; returns the new offset. Only
  // called when Seekable.
  virtual goutils::errors::Result<std::int64_t> Seek(std::int64_t /*offset*/, int /*whence*/) {
    return goutils::errors::Fail(goutils::errors::New("seek: the stream cannot seek"));
  }
  virtual bool Seekable() const { return false; }
};

// A stream over bytes it owns: readable and seekable like a file (positions
// past the end read as the end); Close does nothing.
class BytesReader : public readCloserSeeker {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  goutils::errors::Result<std::size_t> Read(std::span<char> buffer) override;
  goutils::errors::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  bool Seekable() const override { return true; }

 private:
  std::string data_;
  std::size_t pos_ = 0;  // may lie past the end after a seek
};

// Read and Seek go to the wrapped stream, Close does nothing: a body that
// survives the HTTP client closing it and can be sent again.
class noopReaderCloserSeeker : public readCloserSeeker {
 public:
  explicit noopReaderCloserSeeker(std::shared_ptr<readCloserSeeker> stream)
      : stream_(std::move(stream)) {}
  goutils::errors::Result<std::size_t> Read(std::span<char> buffer) override {
    return stream_->Read(buffer);
  }
  goutils::errors::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    return stream_->Seek(offset, whence);
  }
  bool Seekable() const override { return stream_->Seekable(); }

 private:
  std::shared_ptr<readCloserSeeker> stream_;
};

// Reads `stream` to its end.
goutils::errors::Result<std::string> ReadAll(readCloserSeeker& stream);

}  // namespace apiclient
