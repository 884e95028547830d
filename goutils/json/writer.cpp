// The JSON writer's non-template parts: string escaping, numbers, raw values
// and values of any kind.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "goutils/json/json.h"
#include "goutils/json/scan.h"
#include "goutils/text/text.h"

namespace goutils::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as it is; 1: ASCII that needs an escape; 2: start of a
// multi-byte sequence, examined rune by rune.
constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = MakeClasses();

// The high bit of each byte of `x` that may need an escape or a UTF-8 check:
// controls, '"', '\\', '<', '>', '&' and everything from 0x80 on. The lowest
// flagged byte is exact.
constexpr std::uint64_t LookMask(std::uint64_t x) {
  using detail::ByteIs;
  return (x & detail::kHigh) | detail::ByteBelow(x, 0x20) | ByteIs(x, '"') | ByteIs(x, '\\') |
         ByteIs(x, '<') | ByteIs(x, '>') | ByteIs(x, '&');
}

#if defined(GOUTILS_JSON_SSE2)
// One bit for each of the sixteen bytes at `s` that may need a look (exact).
inline unsigned LookMask16(const unsigned char* s) {
  using detail::Eq16;
  const __m128i x = detail::Load16(reinterpret_cast<const char*>(s));
  // A signed compare with 0x20 takes the controls and every byte from 0x80 on.
  // With bit 2 set only '"' and '&' read as '&', with bit 1 set only '<' and
  // '>' read as '>'.
  const __m128i look = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), Eq16(x, '\\')),
      _mm_or_si128(Eq16(_mm_or_si128(x, _mm_set1_epi8(4)), '&'),
                   Eq16(_mm_or_si128(x, _mm_set1_epi8(2)), '>')));
  return detail::Mask16(look);
}
#endif

// Index of the first byte of s[i, n) that may need a look; n when none. The
// last block is padded with plain bytes, so no byte is examined singly.
std::size_t NextLook(const unsigned char* s, std::size_t i, std::size_t n) {
#if defined(GOUTILS_JSON_SSE2)
  while (n - i >= 16) {
    if (const unsigned m = LookMask16(s + i)) return i + std::countr_zero(m);
    i += 16;
  }
#endif
  while (n - i >= 8) {
    std::uint64_t x;
    std::memcpy(&x, s + i, 8);
    if (const std::uint64_t m = LookMask(x)) return i + detail::FirstFlagged(m);
    i += 8;
  }
  if (i == n) return n;
  std::uint64_t x = detail::kOnes * 'a';
  std::memcpy(&x, s + i, n - i);
  const std::uint64_t m = LookMask(x);
  return m == 0 ? n : i + detail::FirstFlagged(m);
}

// Whether any of the `n` bytes at `s` may need a look, for short texts. Only
// the text's own bytes are loaded: whole blocks, then one more that ends
// with the text's last byte (a text shorter than a block: two words that
// overlap the same way).
inline bool AnyToLook(const unsigned char* s, std::size_t n) {
#if defined(GOUTILS_JSON_SSE2)
  if (n >= 16) {
    unsigned m = 0;
    std::size_t i = 0;
    for (; n - i >= 16; i += 16) m |= LookMask16(s + i);
    if (i < n) m |= LookMask16(s + n - 16);
    return m != 0;
  }
#else
  if (n >= 16) return NextLook(s, 0, n) != n;
#endif
  if (n >= 8) {
    std::uint64_t first, last;
    std::memcpy(&first, s, 8);
    std::memcpy(&last, s + n - 8, 8);
    return (LookMask(first) | LookMask(last)) != 0;
  }
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + n - 4, 4);
    return LookMask(first | std::uint64_t{last} << 32) != 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kClass[s[i]] != 0) return true;
  }
  return false;
}

// The width of the valid two- or three-byte UTF-8 sequence at `s` (n bytes
// left) when it is written as it is, that is, other than U+2028 and U+2029;
// 0 for anything else, which the caller decodes. Spares the common accented
// and CJK characters a call of the decoder.
inline std::size_t PlainMultiByte(const unsigned char* s, std::size_t n) {
  const unsigned c = s[0];
  if (n < 2 || (s[1] & 0xC0) != 0x80) return 0;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c < 0xE0 || c > 0xEF || n < 3 || (s[2] & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && s[1] < 0xA0) return 0;                            // overlong
  if (c == 0xED && s[1] >= 0xA0) return 0;                           // surrogate
  if (c == 0xE2 && s[1] == 0x80 && (s[2] & 0xFE) == 0xA8) return 0;  // U+2028, U+2029
  return 3;
}

template <class Out>
void AppendEscapedASCII(Out& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Appends the contents of a string (no quotes). With `raw_only` only the
// escapes that raw values get are made (< > & U+2028 U+2029); all other
// bytes, escape sequences included, are copied as they are.
template <class Out>
void AppendStringBody(Out& out, std::string_view s, bool raw_only) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;      // first byte not yet examined
  // Examines the flagged byte at i and passes what it starts.
  const auto look = [&] {
    const unsigned char c = b[i];
    const std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      return;
    }
    if (cls == 1) {
      if (raw_only && c != '<' && c != '>' && c != '&') {
        ++i;
        return;
      }
      out.append(s.data() + start, i - start);
      AppendEscapedASCII(out, c);
      start = ++i;
      return;
    }
    if (const std::size_t w = PlainMultiByte(b + i, n - i)) {
      i += w;
      return;
    }
    const text::Decoded d = text::DecodeRune(s.substr(i));
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      return;
    }
    if (d.rune == text::kRuneError && d.width == 1 && !raw_only) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      return;
    }
    i += d.width;
  };
#if defined(GOUTILS_JSON_SSE2)
  // Each block of sixteen is classified once and its flagged bytes are
  // visited in turn; those inside a sequence already passed are skipped.
  while (n - i >= 16) {
    const std::size_t base = i;
    for (unsigned m = LookMask16(b + base); m != 0; m &= m - 1) {
      const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(m));
      if (at < i) continue;
      i = at;
      look();
    }
    i = std::max(i, base + 16);
  }
#endif
  for (;;) {
    i = NextLook(b, i, n);
    if (i >= n) break;
    look();
  }
  out.append(s.data() + start, n - start);
}

// Go's float layout: shortest round-trip digits, plain notation unless the
// magnitude is below 1e-6 or at least 1e21, with "e-07" shortened to "e-7".
template <class F>
void AppendFloating(detail::Writer& w, F f) {
  if (!std::isfinite(f)) {
    w.Fail(errors::New(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN"
                                                                   : f > 0       ? "+Inf"
                                                                                 : "-Inf")));
    return;
  }
  const F a = std::fabs(f);
  const bool sci = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  if (sci && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  w.out.append(buf, len);
}

template <class Out>
void AppendQuotedTo(Out& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  AppendStringBody(out, s, false);
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedTo(out, s); }

namespace detail {

bool Writer::Open(char c) {
  if (depth >= kMaxDepth) {
    Fail(errors::New("json: unsupported value: nested more than " + std::to_string(kMaxDepth) +
                     " levels deep (a cycle of shared records?)"));
    return false;
  }
  ++depth;
  out += c;
  return true;
}

void WriteDouble(Writer& w, double d) { AppendFloating(w, d); }
void WriteFloat(Writer& w, float f) { AppendFloating(w, f); }

void AppendRawStringBody(Buffer& out, std::string_view body) { AppendStringBody(out, body, true); }

void AppendQuoted(Buffer& out, std::string_view s) {
  // Most texts of a document (keys, names, short values) need no escape:
  // those are copied with their quotes in one step.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n <= 64 && !AnyToLook(b, n)) {
    char* q = out.Room(n + 2);
    q[0] = '"';
    std::memcpy(q + 1, b, n);
    q[n + 1] = '"';
    out.Advance(n + 2);
    return;
  }
  AppendQuotedTo(out, s);
}

namespace {
// The first byte at or after `p` that a string of a checked raw value needs
// a look at: its closing quote, a backslash, < > & or the first byte of
// U+2028 and U+2029 (0xE2); `end` when none.
const char* RawStringLook(const char* p, const char* end) {
#if defined(GOUTILS_JSON_SSE2)
  using detail::Eq16;
  while (end - p >= 16) {
    const __m128i x = detail::Load16(p);
    const __m128i look =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(Eq16(x, '"'), Eq16(x, '\\')), Eq16(x, '\xE2')),
                     _mm_or_si128(_mm_or_si128(Eq16(x, '<'), Eq16(x, '>')), Eq16(x, '&')));
    if (const unsigned m = detail::Mask16(look)) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && *p != '<' && *p != '>' && *p != '&' &&
         *p != '\xE2') {
    ++p;
  }
  return p;
}

// Writes the string of a checked raw value whose body starts at `p`, with its
// quotes, as AppendRawStringBody writes the body, in one pass over it; returns
// the byte after its closing quote (or `end`).
const char* WriteRawString(Buffer& out, const char* p, const char* end) {
  out += '"';
  const char* run = p;  // first byte not yet copied
  for (;;) {
    p = RawStringLook(p, end);
    if (p == end) {
      out.append(run, static_cast<std::size_t>(p - run));
      out += '"';
      return p;
    }
    const char c = *p;
    if (c == '"') {
      out.append(run, static_cast<std::size_t>(p - run));
      out += '"';
      return p + 1;
    }
    if (c == '\\') {  // an escape is kept as it is
      p += end - p >= 2 ? 2 : 1;
      continue;
    }
    if (c == '\xE2') {
      if (end - p < 3 || p[1] != '\x80' || (p[2] != '\xA8' && p[2] != '\xA9')) {
        ++p;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      out += p[2] == '\xA8' ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    run = ++p;
  }
}

bool EndsScalar(char c) {
  return c == ',' || c == '}' || c == ']' || c == ':' || c == ' ' || c == '\n' || c == '\r' ||
         c == '\t';
}
}  // namespace

void WriteCheckedRaw(Writer& w, std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  const int depth = w.depth;
  while (p < end) {
    const char c = *p;
    switch (c) {
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        p = SkipSpace(p, end);
        break;
      case '"':
        p = WriteRawString(w.out, p + 1, end);
        break;
      case '{':
      case '[': {
        const char* const next = SkipSpace(p + 1, end);
        if (next < end && *next == (c == '{' ? '}' : ']')) {
          const char pair[2] = {c, *next};
          w.out.append(pair, 2);
          p = next + 1;
          break;
        }
        ++w.depth;
        w.out += c;
        if (w.indent) w.Newline();
        p = next;
        break;
      }
      case '}':
      case ']':
        if (w.depth > depth) --w.depth;
        if (w.indent) w.Newline();
        w.out += c;
        ++p;
        break;
      case ',':
        w.out += ',';
        if (w.indent) w.Newline();
        ++p;
        break;
      case ':':
        w.Colon();
        ++p;
        break;
      default: {  // a number or a literal
        const char* const start = p;
        while (p < end && !EndsScalar(*p)) ++p;
        w.out.append(start, static_cast<std::size_t>(p - start));
      }
    }
  }
  w.depth = depth;
}

void WriteValue(Writer& w, const Value& v) {
  switch (v.v.index()) {
    case 0:
      w.out += "null";
      return;
    case 1:
      w.out += std::get<bool>(v.v) ? "true" : "false";
      return;
    case 2:
      WriteDouble(w, std::get<double>(v.v));
      return;
    case 3:
      AppendQuoted(w.out, std::get<std::string>(v.v));
      return;
    case 4: {
      if (!w.Open('[')) return;
      bool any = false;
      for (const Value& e : std::get<Array>(v.v)) {
        w.Element(any);
        WriteValue(w, e);
        any = true;
        if (w.err) break;
      }
      w.Close(']', any);
      return;
    }
    default: {
      if (!w.Open('{')) return;
      bool any = false;
      for (const auto& [k, e] : std::get<Object>(v.v)) {
        w.Element(any);
        AppendQuoted(w.out, k);
        w.Colon();
        WriteValue(w, e);
        any = true;
        if (w.err) break;
      }
      w.Close('}', any);
    }
  }
}

}  // namespace detail
}  // namespace goutils::json
