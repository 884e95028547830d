// Byte scanning shared by the validator, the reader and the writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define GOUTILS_JSON_SSE2 1
#endif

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

#if defined(GOUTILS_JSON_SSE2)
// Sixteen bytes at a time where the processor has the instructions (every
// x86-64 does); a mask has one bit per byte, the first byte lowest.
inline __m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Eq16(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }
// Bytes below 0x20.
inline __m128i Control16(__m128i x) {
  const __m128i top = _mm_set1_epi8(0x1F);
  return _mm_cmpeq_epi8(_mm_min_epu8(x, top), x);
}
inline unsigned Mask16(__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
#endif

// The first byte at or after `p` that ends the plain run of a string: a
// double quote, a backslash or a control character; `end` when none. Looks
// at sixteen or eight bytes at a time.
inline const char* PlainStringEnd(const char* p, const char* end) {
#if defined(GOUTILS_JSON_SSE2)
  while (end - p >= 16) {
    const __m128i x = Load16(p);
    const unsigned m =
        Mask16(_mm_or_si128(_mm_or_si128(Eq16(x, '"'), Eq16(x, '\\')), Control16(x)));
    if (m != 0) return p + std::countr_zero(m);
    p += 16;
  }
#endif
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

// The first byte at or after `p` that is not JSON white space; a line
// break and the indentation after it are passed sixteen bytes at a time.
inline const char* SkipSpace(const char* p, const char* end) {
  // Most tokens follow one another directly: one comparison.
  if (p < end && static_cast<unsigned char>(*p) > ' ') return p;
#if defined(GOUTILS_JSON_SSE2)
  while (end - p >= 16) {
    const __m128i x = Load16(p);
    const unsigned m = Mask16(_mm_or_si128(_mm_or_si128(Eq16(x, ' '), Eq16(x, '\n')),
                                           _mm_or_si128(Eq16(x, '\r'), Eq16(x, '\t'))));
    if (m != 0xFFFF) return p + std::countr_one(m);
    p += 16;
  }
#endif
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

}  // namespace goutils::json::detail
