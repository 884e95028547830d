// Byte scanning shared by the validator, the reader and the writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace goutils::json::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// High bit of each byte of `x` that equals `c`. The lowest flagged byte is
// always a true match (a borrow only starts at a matching byte), which is all
// the scans below rely on.
constexpr std::uint64_t ByteIs(std::uint64_t x, unsigned char c) {
  const std::uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHigh;
}
// The same for bytes below `n` (n at most 0x80).
constexpr std::uint64_t ByteBelow(std::uint64_t x, unsigned char n) {
  return (x - kOnes * n) & ~x & kHigh;
}
// Index of the first byte of a block loaded with memcpy whose high bit is set
// in `mask` (not zero).
inline std::size_t FirstFlagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

// The first byte at or after `p` that ends the plain run of a string: a
// double quote, a backslash or a control character; `end` when none. Looks
// at eight bytes at a time.
inline const char* PlainStringEnd(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t found = ByteIs(x, '"') | ByteIs(x, '\\') | ByteBelow(x, 0x20);
    if (found != 0) return p + FirstFlagged(found);
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return p;
}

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

// The first double quote, brace or bracket at or after `p`; `end` when none.
// Used only on text known to be valid, to pass over containers.
inline const char* NextStructural(const char* p, const char* end) {
  constexpr std::uint64_t kCase = kOnes * 0x20;  // '[' | 0x20 == '{', ']' | 0x20 == '}'
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t folded = x | kCase;
    const std::uint64_t found = ByteIs(x, '"') | ByteIs(folded, '{') | ByteIs(folded, '}');
    if (found != 0) return p + FirstFlagged(found);
    p += 8;
  }
  while (p < end) {
    const char c = *p;
    if (c == '"' || c == '{' || c == '}' || c == '[' || c == ']') return p;
    ++p;
  }
  return p;
}

}  // namespace goutils::json::detail
