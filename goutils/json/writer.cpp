// The JSON writer's non-template parts: string escaping, numbers, raw values
// and values of any kind.
#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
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

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

constexpr std::uint64_t HasByte(std::uint64_t x, unsigned char c) {
  const std::uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y;
}

// Whether any of the eight bytes in `x` may need an escape or a UTF-8 check.
constexpr bool NeedsLook(std::uint64_t x) {
  const std::uint64_t found = (x | ((x - kOnes * 0x20) & ~x)) | HasByte(x, '"') |
                              HasByte(x, '\\') | HasByte(x, '<') | HasByte(x, '>') |
                              HasByte(x, '&');
  return (found & kHigh) != 0;
}

void AppendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Appends the contents of a string (no quotes). With `raw_only` only the
// escapes that raw values get are made (< > & U+2028 U+2029); all other
// bytes, escape sequences included, are copied as they are.
void AppendStringBody(std::string& out, std::string_view s, bool raw_only) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    // Pass eight plain bytes at a time: no control, '"', '\\', '<', '>',
    // '&' and nothing from 0x80 on.
    while (n - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, b + i, 8);
      if (NeedsLook(x)) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = b[i];
    const std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      if (raw_only && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscapedASCII(out, c);
      start = ++i;
      continue;
    }
    const text::Decoded d = text::DecodeRune(s.substr(i));
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    if (d.rune == text::kRuneError && d.width == 1 && !raw_only) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    i += d.width;
  }
  out.append(s.data() + start, n - start);
}

// Go's float layout: shortest round-trip digits, plain notation unless the
// magnitude is below 1e-6 or at least 1e21, with "e-07" shortened to "e-7".
template <class F>
void AppendFloating(detail::Writer& w, F f) {
  if (!std::isfinite(f)) {
    w.Fail(errors::New(std::string("json: unsupported value: ") +
                       (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf")));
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

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  AppendStringBody(out, s, false);
  out += '"';
}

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

void WriteRaw(Writer& w, std::string_view raw) {
  if (auto err = ValidateValue(raw, true, nullptr)) {
    w.Fail(errors::Wrap("json: invalid raw JSON value", *err));
    return;
  }
  // Compact the value and lay it out like the rest of the document.
  const char* p = raw.data();
  const char* const end = p + raw.size();
  const int base = w.depth;
  while (p < end) {
    const char c = *p;
    if (IsSpace(c)) {
      ++p;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        const char* q = p + 1;
        while (q < end && IsSpace(*q)) ++q;
        if (*q == close) {  // empty: stays on one line
          w.out += c;
          w.out += close;
          p = q + 1;
          break;
        }
        ++w.depth;
        w.out += c;
        if (w.indent) w.Newline();
        ++p;
        break;
      }
      case '}':
      case ']':
        --w.depth;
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
      case '"': {
        const char* q = p + 1;
        for (;;) {
          q = detail::PlainStringEnd(q, end);
          if (*q == '"') break;
          q += 2;  // a backslash and the byte it escapes
        }
        w.out += '"';
        AppendStringBody(w.out, std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)), true);
        w.out += '"';
        p = q + 1;
        break;
      }
      default: {  // number or literal
        const char* q = p;
        while (q < end && !IsSpace(*q) && *q != ',' && *q != '}' && *q != ']' && *q != ':') ++q;
        w.out.append(p, static_cast<std::size_t>(q - p));
        p = q;
      }
    }
  }
  w.depth = base;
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
