// Byte scanning shared by the validator and the reader.
#pragma once

#include <cstdint>
#include <cstring>

namespace goutils::json::detail {

// The first byte at or after `p` that ends the plain run of a string: a
// double quote, a backslash or a control character; `end` when none. Looks
// at eight bytes at a time.
inline const char* PlainStringEnd(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    const std::uint64_t found = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                ((x - kOnes * 0x20) & ~x);
    if (found & kHigh) break;
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return p;
}

}  // namespace goutils::json::detail

namespace goutils::json::detail {

// The first byte at or after `p` that is not JSON white space; runs of
// blanks (indentation) are passed eight at a time.
inline const char* SkipSpace(const char* p, const char* end) {
  constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;
  while (p < end) {
    const char c = *p;
    if (c == ' ') {
      std::uint64_t x;
      while (end - p >= 8 && (std::memcpy(&x, p, 8), x == kBlanks)) p += 8;
      while (p < end && *p == ' ') ++p;
      continue;
    }
    if (c != '\n' && c != '\r' && c != '\t') break;
    ++p;
  }
  return p;
}

}  // namespace goutils::json::detail
