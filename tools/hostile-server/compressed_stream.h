// A compressed body of `prefix` followed by `count` copies of one byte,
// produced piece by piece without ever holding the decoded data: one block
// of the repeated byte is compressed once and its compressed form repeated.
// A few gigabytes decoded cost a few kilobytes of memory and little CPU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hostile {

enum class Coding { kGzip, kZstd };

class CompressedStream {
 public:
  CompressedStream(Coding coding, std::string_view prefix, char fill, std::uint64_t count);

  // The number of bytes the whole stream holds (for a Content-Length).
  std::uint64_t Size() const { return size_; }

  // The next piece of the stream, valid until the next call; empty at the end.
  std::string_view Next();

 private:
  std::string head_;          // container header and the compressed prefix
  std::string block_;         // one compressed block of the fill byte
  std::string batch_;         // many copies of block_, sent at once
  std::string last_;          // the compressed remainder, end of data and trailer
  std::uint64_t blocks_ = 0;  // copies of block_ still to send
  std::uint64_t batch_blocks_ = 0;
  std::uint64_t size_ = 0;
  int stage_ = 0;
};

}  // namespace hostile
