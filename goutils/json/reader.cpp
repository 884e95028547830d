// The JSON reader's non-template parts: the cursor over validated text,
// scalar binding and values of any kind.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "goutils/json/json.h"
#include "goutils/json/scan.h"
#include "goutils/text/text.h"

namespace goutils::json::detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The value of each hexadecimal digit; the text is checked, so no other
// byte is looked up.
constexpr std::array<std::uint8_t, 256> MakeHexValues() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = t['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return t;
}
constexpr auto kHexValue = MakeHexValues();

char32_t Hex4(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<char32_t>((kHexValue[b[0]] << 12) | (kHexValue[b[1]] << 8) |
                               (kHexValue[b[2]] << 4) | kHexValue[b[3]]);
}

// The closing quote of the string whose body `p` is in (at the start of a
// plain run or of an escape). The text is known to be valid, so a quote in
// the body is escaped: the first quote after an even run of backslashes
// closes it (the walk back ends at the opening quote at the latest). The
// library's search finds quotes far faster than a walk over the escapes.
const char* ClosingQuote(const char* p, const char* end) {
  for (;;) {
    const auto* q =
        static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    const char* b = q;
    while (b[-1] == '\\') --b;
    if ((q - b) % 2 == 0) return q;
    p = q + 1;
  }
}

// Passes a string whose opening quote is at `p`; returns the position after
// the closing quote. The text is known to be valid.
const char* PassString(const char* p, const char* end) { return ClosingQuote(p + 1, end) + 1; }

// Writes the UTF-8 form of the scalar value `r` at `q`; returns its end.
char* PutRune(char* q, char32_t r) {
  if (r < 0x80) {
    *q++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *q++ = static_cast<char>(0xC0 | (r >> 6));
    *q++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *q++ = static_cast<char>(0xE0 | (r >> 12));
    *q++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *q++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *q++ = static_cast<char>(0xF0 | (r >> 18));
    *q++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *q++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *q++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return q;
}

// Decodes the escaped string body [p, close) of a checked text into `q`,
// which has room for all of it (no escape decodes to more bytes than it
// takes); returns the end of what was written.
char* DecodeBody(const char* p, const char* close, char* q) {
  while (p < close) {
    if (*p != '\\') {
      const char* start = p;
      p = PlainStringEnd(p, close);
      const auto n = static_cast<std::size_t>(p - start);
      std::memcpy(q, start, n);
      q += n;
      continue;
    }
    ++p;
    const char e = *p++;
    switch (e) {
      case 'b':
        *q++ = '\b';
        break;
      case 'f':
        *q++ = '\f';
        break;
      case 'n':
        *q++ = '\n';
        break;
      case 'r':
        *q++ = '\r';
        break;
      case 't':
        *q++ = '\t';
        break;
      case 'u': {
        char32_t r = Hex4(p);
        p += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate combines with a following low one; alone it is U+FFFD.
          if (p + 6 <= close && p[0] == '\\' && p[1] == 'u') {
            const char32_t lo = Hex4(p + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            } else {
              r = text::kRuneError;
            }
          } else {
            r = text::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = text::kRuneError;
        }
        q = PutRune(q, r);
        break;
      }
      default:  // '"', '\\', '/'
        *q++ = e;
    }
  }
  return q;
}

// Passes the array or object whose bracket is at `p`; returns the position
// after its closing bracket. The text is known to be valid. Sixteen bytes are
// classified at a time where the processor has SSE2 (quotes, backslashes,
// brackets and braces), and only those bytes are visited.
const char* PassContainer(const char* p, const char* end) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;  // the byte at `p` is escaped by a backslash before it
#if defined(GOUTILS_JSON_SSE2)
  while (end - p >= 16) {
    const __m128i x = Load16(p);
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));  // [ ] become { }
    const unsigned quotes = Mask16(Eq16(x, '"'));
    const unsigned slashes = Mask16(Eq16(x, '\\'));
    const unsigned opens = Mask16(Eq16(folded, '{'));
    const unsigned closes = Mask16(Eq16(folded, '}'));
    unsigned bits = quotes | slashes | opens | closes;
    if (escaped) {
      bits &= ~1u;
      escaped = false;
    }
    while (bits != 0) {
      const int i = std::countr_zero(bits);
      const unsigned bit = 1u << i;
      bits &= bits - 1;
      if (in_string) {
        if (slashes & bit) {
          if (i == 15) {
            escaped = true;
          } else {
            bits &= ~(bit << 1);
          }
        } else if (quotes & bit) {
          in_string = false;
        }
        continue;
      }
      if (quotes & bit) {
        in_string = true;
      } else if (opens & bit) {
        ++depth;
      } else if (closes & bit && --depth == 0) {
        return p + i + 1;
      }
    }
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const char c = *p;
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return p + 1;
    }
  }
  return p;
}

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Parses a valid JSON number literal as a double; false when it overflows.
// Values too small to represent become zero (or the nearest subnormal).
template <class F>
bool ParseFloating(std::string_view lit, F& out) {
  F x{};
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), x);
  if (res.ec == std::errc()) {
    out = x;
    return true;
  }
  // Out of range: tell overflow from underflow.
  const std::string copy(lit);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max())) {
    return false;
  }
  out = static_cast<F>(d);
  return true;
}

// Binds the number at the cursor to a double or a float.
template <class F>
void ReadFloating(Reader& r, F& out, const TypeInfo& type) {
  const char c = r.Peek();
  if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(type);
  const std::string_view lit = r.ReadNumber();
  if (!ParseFloating(lit, out)) r.TypeError(std::string("number ").append(lit), type);
}

const char* KindOfValue(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace

void Reader::ReadString(std::string& out) {
  const char* start = ++p;
  p = PlainStringEnd(p, end);
  if (*p == '"') {
    out.assign(start, static_cast<std::size_t>(p - start));
    ++p;
    return;
  }
  // With escapes the string is sized once for its whole source body, the
  // most it can decode to, instead of growing with every piece appended.
  const char* close = ClosingQuote(p, end);
  const auto plain = static_cast<std::size_t>(p - start);
  out.resize_and_overwrite(static_cast<std::size_t>(close - start), [&](char* buf, std::size_t) {
    std::memcpy(buf, start, plain);
    return static_cast<std::size_t>(DecodeBody(p, close, buf + plain) - buf);
  });
  // Text dense with escapes decodes to far less than its source: such a
  // string keeps only what it holds.
  if (out.size() < static_cast<std::size_t>(close - start) / 2) out.shrink_to_fit();
  p = close + 1;
}

void Reader::ReadKey() {
  ReadString(key);
  SkipWS();
  ++p;  // ':'
  SkipWS();
}

std::string_view Reader::ReadKeyView() {
  const char* start = p + 1;
  const char* stop = PlainStringEnd(start, end);
  std::string_view view;
  if (*stop == '"') {
    view = std::string_view(start, static_cast<std::size_t>(stop - start));
    p = stop + 1;
  } else {
    ReadString(key);
    view = key;
  }
  SkipWS();
  ++p;  // ':'
  SkipWS();
  return view;
}

std::string_view Reader::ReadNumber() {
  const char* start = p;
  while (p < end && IsNumberByte(*p)) ++p;
  return {start, static_cast<std::size_t>(p - start)};
}

std::string_view Reader::SkipValue() {
  SkipWS();
  const char* start = p;
  const char c = *p;
  if (c == '"') {
    p = PassString(p, end);
  } else if (c == '{' || c == '[') {
    const auto at = static_cast<std::size_t>(p - begin);
    const Span* known = std::lower_bound(members, members + member_count, at,
                                         [](const Span& s, std::size_t o) { return s.begin < o; });
    p = known != members + member_count && known->begin == at ? begin + known->end
                                                              : PassContainer(p, end);
  } else {
    while (p < end && !IsSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
  }
  return {start, static_cast<std::size_t>(p - start)};
}

void Reader::TypeError(std::string_view what, const TypeInfo& type) {
  if (err) return;
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  msg += " into ";
  if (path.empty()) {
    msg += "value";
  } else {
    if (!root.empty()) {
      msg += "record field ";
      msg += root;
      msg += '.';
    } else {
      msg += "member ";
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) msg += '.';
      msg += text::EscapeControl(path[i]);  // map keys come from the input
    }
  }
  msg += " of type ";
  msg += type.text;
  err = errors::New(std::move(msg));
}

void Reader::OverBudget() {
  over_budget = true;
  err = errors::New("json: the text holds more than " + std::to_string(max_values) + " values");
}

void Reader::Mismatch(const TypeInfo& type) {
  TypeError(KindOfValue(Peek()), type);
  SkipValue();
}

void ReadBool(Reader& r, bool& out, const TypeInfo& type) {
  const char c = r.Peek();
  if (c == 't') {
    out = true;
    r.p += 4;
  } else if (c == 'f') {
    out = false;
    r.p += 5;
  } else {
    r.Mismatch(type);
  }
}

void ReadDouble(Reader& r, double& out, const TypeInfo& type) { ReadFloating(r, out, type); }

void ReadFloat(Reader& r, float& out, const TypeInfo& type) { ReadFloating(r, out, type); }

bool ParseInt64(std::string_view lit, std::int64_t& out) {
  if (lit.find_first_of(".eE") != std::string_view::npos) return false;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return res.ec == std::errc() && res.ptr == lit.data() + lit.size();
}

bool ParseUint64(std::string_view lit, std::uint64_t& out) {
  if (lit.find_first_of(".eE-") != std::string_view::npos) return false;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return res.ec == std::errc() && res.ptr == lit.data() + lit.size();
}

// Builds the value without recursion: `open` holds the arrays and objects
// still being filled, outermost first. A pointer in it stays valid because a
// container only grows while it is the innermost one. Each element and member
// spends one value of the reader's budget before it is built.
void ReadValue(Reader& r, Value& out) {
  std::vector<Value*> open;
  Value* target = &out;
  for (;;) {
    const char c = r.Peek();
    switch (c) {
      case '{': {
        Object& obj = target->v.emplace<Object>();
        ++r.p;
        r.SkipWS();
        if (*r.p == '}') {
          ++r.p;
          break;
        }
        open.push_back(target);
        r.ReadKey();
        if (!r.TakeValue()) {
          r.SkipValue();
          break;
        }
        target = &obj.insert_or_assign(obj.end(), r.key, Value())->second;
        continue;
      }
      case '[': {
        Array& arr = target->v.emplace<Array>();
        ++r.p;
        r.SkipWS();
        if (*r.p == ']') {
          ++r.p;
          break;
        }
        open.push_back(target);
        if (!r.TakeValue()) {
          r.SkipValue();
          break;
        }
        target = &arr.emplace_back();
        continue;
      }
      case '"':
        r.ReadString(target->v.emplace<std::string>());
        break;
      case 't':
        target->v = true;
        r.p += 4;
        break;
      case 'f':
        target->v = false;
        r.p += 5;
        break;
      case 'n':
        target->v = nullptr;
        r.p += 4;
        break;
      default: {
        const std::string_view lit = r.ReadNumber();
        double d = 0;
        if (ParseFloating(lit, d)) {
          target->v = d;
        } else {
          target->v = nullptr;
          r.TypeError(std::string("number ").append(lit), TypeOf<double>());
        }
      }
    }
    // The value is complete: close finished containers, then go on with the
    // next member or element of the innermost open one.
    for (;;) {
      if (open.empty()) return;
      Value* top = open.back();
      if (!r.Next()) {
        open.pop_back();
        continue;
      }
      auto* arr = std::get_if<Array>(&top->v);
      if (arr == nullptr) r.ReadKey();
      if (!r.TakeValue()) {  // over budget: pass the value unbuilt
        r.SkipValue();
        continue;
      }
      if (arr != nullptr) {
        target = &arr->emplace_back();
      } else {
        Object& obj = std::get<Object>(top->v);
        target = &obj.insert_or_assign(obj.end(), r.key, Value())->second;
      }
      break;
    }
  }
}

}  // namespace goutils::json::detail
