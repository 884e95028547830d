/*
 * Turns operands of mixed kinds into text under a format string, and converts durations to text
 * and back. Format and WrapOperandIndex both scan through Walk, which numbers the directives, so
 * the operand index reported for %w is the one Format prints there. Each operand then goes to
 * FormatArg, which picks the output by kind and verb and passes mismatches to BadVerb; that in
 * turn calls FormatArg again with %v to show the value. Quote and %q of an integer share one
 * escaping routine, and DurationText and ParseDuration both work on unsigned magnitudes with the
 * sign kept apart. Nothing here keeps state between calls.
 */
#include "goutils/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <string>

#include "goutils/text/text.h"

namespace goutils::gofmt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// |v| without overflow (also for the most negative value).
std::uint64_t Magnitude(std::int64_t v) {
  // Negating the signed value would overflow for -2^63; unsigned subtraction wraps instead and
  // gives exactly 2^63.
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Two lowercase digits, high nibble first, so 0x0A becomes 0a.
void AppendHexByte(std::string& out, unsigned char c) {
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Appends `r`, a valid code point, as it appears inside a literal delimited by `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Only the delimiter in use is escaped: a double quote stays bare inside single quotes, and the
  // reverse. The cast to char loses nothing, as both delimiters passed here and the backslash are
  // ASCII.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (text::IsPrint(r)) {
    text::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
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
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // These values fit in one byte, so two hex digits are enough; larger code points need the longer
  // forms below.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  }
}

std::string_view TypeName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kString:
      return "string";
    case Arg::Kind::kInt:
      return "int";
    case Arg::Kind::kUint:
      return "uint";
    case Arg::Kind::kFloat:
      return "float64";
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kError:
      return "error";
    case Arg::Kind::kDuration:
      return "time.Duration";
    case Arg::Kind::kStringList:
      return "[]string";
    case Arg::Kind::kNil:
      return "<nil>";
  }
  return "?";
}

// Declared early because the two call each other: FormatArg reports a mismatch through BadVerb and
// AppendTypedValue, which formats the value again. The recursion ends because that second call
// uses %v, which the listed kinds accept.
std::string FormatArg(const Arg& a, char32_t verb);

// An operand as mismatches show it: "<nil>", or its type, '=' and its default text.
void AppendTypedValue(std::string& out, const Arg& a) {
  // Nil has no separate type and value, so it is written once; the general path would give
  // <nil>=<nil>.
  if (a.kind == Arg::Kind::kNil) {
    out += "<nil>";
    return;
  }
  out += TypeName(a);
  out.push_back('=');
  out += FormatArg(a, 'v');
}

// "%!verb(type=value)", or "%!verb(MISSING)" without an operand.
std::string BadVerb(const Arg* a, char32_t verb) {
  // The verb is appended as a code point, so a non-ASCII verb shows up whole in the message.
  std::string out = "%!";
  text::AppendRune(out, verb);
  out.push_back('(');
  if (a == nullptr) {
    out += "MISSING";
  } else {
    AppendTypedValue(out, *a);
  }
  out.push_back(')');
  return out;
}

// A text: as it is for %v and %s, quoted for %q.
std::string FormatText(const Arg& a, std::string_view s, char32_t verb) {
  if (verb == 'v' || verb == 's') return std::string(s);
  if (verb == 'q') return Quote(s);
  return BadVerb(&a, verb);
}

// The shortest decimal digits that read back as `v` (v finite, > 0), and the
// decimal exponent of the first digit.
void ShortestDigits(double v, std::string& digits, int& exponent) {
  char buf[64];
  // The shortest scientific form of a double has at most 17 digits plus point and exponent, so 64
  // bytes suffice and the result code needs no check. For 1.5e300 the buffer holds 1.5e+300,
  // giving digits 15 and exponent 300.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exponent = std::stoi(std::string(s.substr(e + 1)));
}

// %v of a float: the shortest digits that read back as `v`, in exponent form
// when the decimal exponent is below -4 or at least 6, else as a plain decimal.
std::string ShortestFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit is used rather than v < 0 so that negative zero keeps its sign and prints as -0.
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(std::fabs(v), digits, exp);
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1e+06, but 1.5e+300.
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // The first digit sits at place -exp after the point, so -exp - 1 zeros precede it: digits 15
    // with exponent -3 give 0.0015.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  // Too few digits are padded with zeros up to the units place: 15 with exponent 3 gives 1500.
  // Otherwise the point goes inside: 125 with exponent 1 gives 12.5.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
  return out;
}

// %q of an integer: the character of that code point in single quotes (U+FFFD
// for a value that is none, a surrogate included).
std::string QuoteRune(bool negative, std::uint64_t magnitude) {
  char32_t r = text::kRuneError;
  // The range is tested on the full 64 bits before narrowing; otherwise 2^32 + 65 would be cut
  // down to 65 and print as 'A'.
  if (!negative && magnitude <= text::kMaxRune) r = static_cast<char32_t>(magnitude);
  if (!text::ValidRune(r)) r = text::kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatArg(const Arg& a, char32_t verb) {
  switch (a.kind) {
    case Arg::Kind::kString:
      return FormatText(a, a.text, verb);
    case Arg::Kind::kError:
      // FormatText does not know %w, so it is mapped to %v here. Format turns away %w for other
      // kinds before they get this far.
      return FormatText(a, a.text, verb == 'w' ? U'v' : verb);
    case Arg::Kind::kDuration:
      return FormatText(a, DurationText(a.i), verb);
    case Arg::Kind::kInt:
      if (verb == 'v' || verb == 'd') return std::to_string(a.i);
      if (verb == 'q') return QuoteRune(a.i < 0, Magnitude(a.i));
      return BadVerb(&a, verb);
    case Arg::Kind::kUint:
      if (verb == 'v' || verb == 'd') return std::to_string(a.u);
      if (verb == 'q') return QuoteRune(false, a.u);
      return BadVerb(&a, verb);
    case Arg::Kind::kFloat:
      if (verb == 'v') return ShortestFloat(a.f);
      return BadVerb(&a, verb);
    case Arg::Kind::kBool:
      if (verb == 'v') return a.b ? "true" : "false";
      return BadVerb(&a, verb);
    // The verb applies to each element, not to the list: %q of a and b gives ["a" "b"], and %d
    // reports a mismatch per element inside the brackets. An empty list gives [].
    case Arg::Kind::kStringList: {
      std::string out = "[";
      for (std::size_t i = 0; i < a.list.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += FormatArg(Arg::String(a.list[i]), verb);
      }
      out.push_back(']');
      return out;
    }
    case Arg::Kind::kNil:
      if (verb == 'v') return "<nil>";
      return BadVerb(&a, verb);
  }
  return BadVerb(&a, verb);
}

// Walks `format`, calling on_text(text) for literal text and on_verb(verb,
// arg_index) for each directive that consumes an operand: a '%' and the
// character after it. "%%" and a trailing '%' are reported through on_text.
template <class OnText, class OnVerb>
void Walk(std::string_view format, OnText on_text, OnVerb on_verb) {
  int arg_index = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      on_text(format.substr(i));
      return;
    }
    if (pct > i) on_text(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      on_text("%!(NOVERB)");
      return;
    }
    // The verb is decoded as a whole code point, so a multi-byte character after '%' is one verb
    // and its remaining bytes do not leak into the literal text.
    const text::Decoded d = text::DecodeRune(format.substr(i));
    i += d.width;
    if (d.rune == '%') {
      on_text("%");
      continue;
    }
    // The index advances even past the last operand, so on_verb must check it against the operand
    // count. "%%" leaves it alone: in "%d%%%s" the %s has index 1.
    on_verb(d.rune, arg_index++);
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t used = 0;
  Walk(
      format, [&](std::string_view t) { out += t; },
      [&](char32_t verb, int index) {
        const std::size_t k = static_cast<std::size_t>(index);
        if (k >= args.size()) {
          out += BadVerb(nullptr, verb);
          return;
        }
        // Set before the verb is checked, so an operand with an unsuitable verb counts as consumed
        // and is not listed again as extra.
        used = k + 1;
        if (verb == 'w' && args[k].kind != Arg::Kind::kError) {
          out += BadVerb(&args[k], verb);
          return;
        }
        out += FormatArg(args[k], verb);
      });
  // Operands left over are appended after the text: format "a" with 1 and "x" gives a%!(EXTRA
  // int=1, string=x).
  if (used < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = used; k < args.size(); ++k) {
      if (k > used) out += ", ";
      AppendTypedValue(out, args[k]);
    }
    out.push_back(')');
  }
  return out;
}

std::string SprintArgs(std::span<const Arg> args) {
  std::string out;
  bool prev_string = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const bool is_string = args[k].kind == Arg::Kind::kString;
    // Only kString counts as a string here; errors and durations do not. So 1, 2, "a", 3 gives "1
    // 2a3".
    if (k > 0 && !is_string && !prev_string) out.push_back(' ');
    out += FormatArg(args[k], 'v');
    prev_string = is_string;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    // A run of printable ASCII other than the quote and the backslash goes
    // as it is (the common case: ids, names, paths).
    std::size_t plain = 0;
    while (plain < s.size()) {
      const char c = s[plain];
      // Bytes from 0x80 up end the run whether char is signed (they compare below the blank) or
      // unsigned (above '~').
      if (c < ' ' || c > '~' || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    const text::Decoded d = text::DecodeRune(s);
    // The width tells a broken byte from a real U+FFFD, which takes three bytes in UTF-8. A lone
    // 0xFF is written as \xff, keeping its value.
    if (d.rune == text::kRuneError && d.width == 1) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

int WrapOperandIndex(std::string_view format) {
  int found = -1;
  Walk(
      format, [](std::string_view) {},
      [&](char32_t verb, int index) {
        // The first %w wins and later ones are ignored. Other verbs still count, so "%s: %w" gives
        // 1; operand types are not looked at.
        if (found < 0 && verb == 'w') found = index;
      });
  return found;
}

std::string DurationText(std::int64_t nanoseconds) {
  // Built from the right, like the units it prints: fraction, then s, m, h.
  char buf[40];
  // w is the start of the text written so far and moves down with each put. The longest result,
  // -2562047h47m16.854775808s, is 25 bytes, well within the buffer.
  std::size_t w = sizeof buf;
  const bool neg = nanoseconds < 0;
  std::uint64_t u = Magnitude(nanoseconds);
  auto put = [&](char c) { buf[--w] = c; };
  auto put_int = [&](std::uint64_t v) {
    if (v == 0) {
      put('0');
      return;
    }
    while (v > 0) {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  // Writes the `prec` lowest decimal digits of v as a fraction without
  // trailing zeros (no point when they are all zero) and returns v / 10^prec.
  auto put_frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const std::uint64_t digit = v % 10;
      // Zeros are skipped until the first nonzero digit from the right, then kept: 1500000000 with
      // prec 9 writes 5 and the point, and returns 1.
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };
  constexpr std::uint64_t kSecond = 1000000000;
  // Below one second a single scaled unit is used: 123456789 writes s, m, then the fraction 456789
  // and 123, read as 123.456789ms.
  if (u < kSecond) {
    int prec = 0;
    put('s');
    if (u == 0) {
      put('0');
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000) {
      put('n');
      prec = 0;
    } else if (u < 1000000) {
      put('\xB5');  // µ is C2 B5 in UTF-8, written backwards
      put('\xC2');
      prec = 3;
    } else {
      put('m');
      prec = 6;
    }
    u = put_frac(u, prec);
    put_int(u);
  } else {
    put('s');
    u = put_frac(u, 9);
    put_int(u % 60);
    u /= 60;
    // Minutes appear once the total reaches a minute, hours once it reaches an hour, and lower
    // units stay even when zero: 3600 seconds give 1h0m0s.
    if (u > 0) {
      put('m');
      put_int(u % 60);
      u /= 60;
      if (u > 0) {
        put('h');
        put_int(u);
      }
    }
  }
  if (neg) put('-');
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// 2^63, the magnitude of the most negative int64 and one more than the largest positive one.
// Parsing allows it throughout and ParseDuration settles the sign at the end.
constexpr std::uint64_t kDurationLimit = std::uint64_t{1} << 63;

// The leading digits of `s` as a number, consumed; false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so x * 10 plus a digit cannot wrap around 64 bits.
    if (x > kDurationLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading digits of `s` as a fraction x / scale, consumed; digits past
// what the number can hold are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still stepped over, so they are consumed and not taken for the start of a
    // unit.
    if (overflow) continue;
    if (x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // scale grows only with digits that were kept, so x / scale stays the right value: ".25" gives
    // 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // Two look-alike characters are accepted, the micro sign U+00B5 and the Greek letter mu U+03BC.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60 * std::uint64_t{1000000000};
  if (unit == "h") return 3600 * std::uint64_t{1000000000};
  return 0;
}

}  // namespace

goutils::errors::Result<std::int64_t> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return goutils::errors::Fail(goutils::errors::New("time: invalid duration " + Quote(text)));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Comes after the sign is removed, so "-0" and "+0" are zero too, while a sign alone is invalid
  // like empty text.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = before != s.size();  // digits before a point
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which lets "1h30m" split into two terms. A
    // blank counts as part of the unit, so "1 h" has an unknown one.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return goutils::errors::Fail(
          goutils::errors::New("time: missing unit in duration " + Quote(text)));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return goutils::errors::Fail(goutils::errors::New(
          "time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text)));
    }
    // Dividing the limit avoids a wrapping product; unit is nonzero by now, since zero was
    // rejected above.
    if (v > kDurationLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is 3600000000000 and this adds 5 * (3600000000000 / 10), giving
      // 5400000000000. The cast drops parts of a nanosecond, so "0.5ns" is 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return invalid();
    }
    // Written as a subtraction because d never exceeds the limit, whereas comparing d + v could
    // wrap.
    if (v > kDurationLimit - d) return invalid();
    d += v;
  }
  // Unsigned negation also handles d equal to 2^63, which becomes the smallest int64. A positive
  // total has one less to spend, hence the tighter check after it.
  if (neg) return static_cast<std::int64_t>(0 - d);
  if (d > kDurationLimit - 1) return invalid();
  return static_cast<std::int64_t>(d);
}

}  // namespace goutils::gofmt
