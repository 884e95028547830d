#include "goutils/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "goutils/text/text.h"

namespace goutils::gofmt {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// One parsed directive: flags, width, precision and the verb.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char32_t verb = 0;
};

// |v| without overflow (also for the most negative value).
std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

void AppendHexByte(std::string& out, unsigned char c) {
  out.push_back(kLowerHex[c >> 4]);
  out.push_back(kLowerHex[c & 0xF]);
}

// Appends `r` as it appears inside a quoted literal delimited by `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && text::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (text::IsPrint(r)) {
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
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!text::ValidRune(r)) r = text::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    // A run of printable ASCII other than the quote and the backslash goes
    // as it is (the common case: ids, names, paths).
    std::size_t plain = 0;
    while (plain < s.size()) {
      const char c = s[plain];
      if (c < ' ' || c > '~' || c == quote || c == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    const text::Decoded d = text::DecodeRune(s);
    if (d.rune == text::kRuneError && d.width == 1) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.width);
  }
  out.push_back(quote);
  return out;
}

// Whether `s` can be written as a back-quoted raw string without change.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const text::Decoded d = text::DecodeRune(s);
    if (d.rune == text::kRuneError && d.width == 1) return false;
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
    } else if (d.rune == '`' || d.rune == 0x7F || (d.rune < ' ' && d.rune != '\t')) {
      return false;
    }
    s.remove_prefix(d.width);
  }
  return true;
}

// head + tail, built by appending (g++ 12 misreports inserts at the front).
std::string Concat(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out.append(head);
  out.append(tail);
  return out;
}

// Pads `body` with blanks to the width of `directive`, counted in runes.
std::string Pad(std::string body, const Directive& directive) {
  if (directive.width < 0) return body;
  const std::size_t n = text::RuneCount(body);
  if (n >= static_cast<std::size_t>(directive.width)) return body;
  const std::string fill(static_cast<std::size_t>(directive.width) - n, ' ');
  return directive.minus ? body + fill : fill + body;
}

std::string TypeName(const Arg& a) {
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

std::string FormatArg(const Arg& a, const Directive& directive);

std::string DefaultText(const Arg& a) {
  Directive v;
  v.verb = 'v';
  return FormatArg(a, v);
}

// An operand as mismatches show it: "<nil>", or its type, '=' and its default text.
void AppendTypedValue(std::string& out, const Arg& a) {
  if (a.kind == Arg::Kind::kNil) {
    out += "<nil>";
    return;
  }
  out += TypeName(a);
  out.push_back('=');
  out += DefaultText(a);
}

std::string BadVerb(const Arg* a, char32_t verb) {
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

// The first `precision` runes of `s` (all of it when no precision is given).
std::string_view TruncateRunes(std::string_view s, int precision) {
  if (precision < 0) return s;
  std::string_view rest = s;
  std::size_t bytes = 0;
  for (int i = 0; i < precision && !rest.empty(); ++i) {
    const std::size_t w = text::DecodeRune(rest).width;
    bytes += w;
    rest.remove_prefix(w);
  }
  return s.substr(0, bytes);
}

std::string FormatString(std::string_view s, const Directive& directive) {
  switch (directive.verb) {
    case 'v':
    case 's':
      return Pad(std::string(TruncateRunes(s, directive.precision)), directive);
    case 'q':
      // Precision cuts the text before it is quoted.
      s = TruncateRunes(s, directive.precision);
      if (directive.sharp && CanBackquote(s)) {
        std::string raw;
        raw.reserve(s.size() + 2);
        raw.push_back('`');
        raw.append(s);
        raw.push_back('`');
        return Pad(std::move(raw), directive);
      }
      return Pad(QuoteWith(s, '"', directive.plus), directive);
    case 'x':
    case 'X': {
      const char* digits = directive.verb == 'x' ? kLowerHex : kUpperHex;
      std::string body;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (directive.space && i > 0) body.push_back(' ');
        const unsigned char c = static_cast<unsigned char>(s[i]);
        body.push_back(digits[c >> 4]);
        body.push_back(digits[c & 0xF]);
      }
      return Pad(std::move(body), directive);
    }
    default:
      return {};
  }
}

std::string FormatInteger(bool negative, std::uint64_t magnitude, const Directive& directive) {
  // %.0d of zero prints nothing but the padding.
  if (magnitude == 0 && directive.precision == 0) return Pad(std::string(), directive);
  unsigned base = 10;
  const char* digits = kLowerHex;
  switch (directive.verb) {
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      digits = kUpperHex;
      break;
    default:
      break;
  }
  std::string body;
  do {
    body.push_back(digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude > 0);
  // Leading zeros: to the precision, or with the zero flag (and no
  // precision) to the width less room for a sign. A prefix comes on top.
  std::size_t min_digits = 0;
  if (directive.precision > 0) {
    min_digits = static_cast<std::size_t>(directive.precision);
  } else if (directive.precision < 0 && directive.zero && !directive.minus && directive.width > 0) {
    min_digits = static_cast<std::size_t>(directive.width);
    if (negative || directive.plus || directive.space) --min_digits;
  }
  if (body.size() < min_digits) body.append(min_digits - body.size(), '0');
  if (directive.sharp) {
    if (base == 2) {
      body += "b0";
    } else if (base == 8 && body.back() != '0') {
      body += '0';
    } else if (base == 16) {
      body += digits == kLowerHex ? "x0" : "X0";
    }
  }
  if (directive.verb == 'O') body += "o0";
  if (negative) {
    body += '-';
  } else if (directive.plus) {
    body += '+';
  } else if (directive.space) {
    body += ' ';
  }
  // Built from the right; turn it around.
  std::string out(body.rbegin(), body.rend());
  return Pad(std::move(out), directive);
}

std::string QuoteRuneValue(bool negative, std::uint64_t magnitude, const Directive& directive) {
  char32_t r = text::kRuneError;
  if (!negative && magnitude <= text::kMaxRune) r = static_cast<char32_t>(magnitude);
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', directive.plus);
  out.push_back('\'');
  return Pad(std::move(out), directive);
}

std::string FormatIntegerVerb(bool negative, std::uint64_t magnitude, const Arg& a,
                              const Directive& directive) {
  switch (directive.verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
      return FormatInteger(negative, magnitude, directive);
    case 'c': {
      std::string out;
      text::AppendRune(out, (!negative && magnitude <= text::kMaxRune)
                                ? static_cast<char32_t>(magnitude)
                                : text::kRuneError);
      return Pad(std::move(out), directive);
    }
    case 'q':
      return QuoteRuneValue(negative, magnitude, directive);
    case 'U': {
      std::string hex;
      std::uint64_t m = magnitude;
      do {
        hex.insert(hex.begin(), kUpperHex[m % 16]);
        m /= 16;
      } while (m > 0);
      if (hex.size() < 4) hex.insert(0, 4 - hex.size(), '0');
      return Pad(std::string(negative ? "-" : "") + "U+" + hex, directive);
    }
    default:
      return BadVerb(&a, directive.verb);
  }
}

// The shortest decimal digits that read back as `v` (v finite, > 0), and the
// decimal exponent of the first digit.
void ShortestDigits(double v, std::string& digits, int& exponent) {
  char buf[64];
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

// strconv 'g' with the shortest representation: %e when the exponent is below
// -4 or at least `eprec`, %f otherwise.
std::string ShortestFloat(double v, int eprec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(std::fabs(v), digits, exp);
  if (exp < -4 || exp >= eprec) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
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

std::string FormatFloat(const Arg& a, const Directive& directive) {
  const double v = a.f;
  std::string body;
  const char32_t verb = directive.verb;
  if ((verb == 'v' || verb == 'g' || verb == 'G') && directive.precision < 0) {
    body = ShortestFloat(v, 6);
    if (verb == 'G') body = text::ToUpper(body);
    if (directive.plus && !std::signbit(v) && !std::isnan(v)) body = Concat("+", body);
  } else if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'e' || verb == 'E' ||
             verb == 'f' || verb == 'F') {
    if (std::isnan(v)) {
      body = "NaN";
    } else if (std::isinf(v)) {
      body = v > 0 ? (directive.plus ? "+Inf" : "Inf") : "-Inf";
    } else {
      char conv = verb == 'v' ? 'g' : static_cast<char>(verb);
      if (conv == 'F') conv = 'f';
      const int prec = directive.precision < 0 ? 6 : directive.precision;
      const char fmt[] = {'%', '+', '.', '*', conv, '\0'};
      const char no_plus[] = {'%', '.', '*', conv, '\0'};
      const char* f = directive.plus ? fmt : no_plus;
      const int n = std::snprintf(nullptr, 0, f, prec, v);
      if (n > 0) {
        body.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(body.data(), body.size(), f, prec, v);
        body.resize(static_cast<std::size_t>(n));
      }
    }
  } else {
    return BadVerb(&a, verb);
  }
  if (directive.zero && !directive.minus && directive.width > 0 && std::isfinite(v)) {
    const std::size_t want = static_cast<std::size_t>(directive.width);
    if (body.size() < want) {
      const std::size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
      body.insert(at, want - body.size(), '0');
    }
  }
  return Pad(std::move(body), directive);
}

std::string FormatArg(const Arg& a, const Directive& directive) {
  const char32_t verb = directive.verb;
  if (verb == 'T') return Pad(TypeName(a), directive);
  switch (a.kind) {
    case Arg::Kind::kString:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(a.text, directive);
      }
      return BadVerb(&a, verb);
    case Arg::Kind::kError:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' || verb == 'w') {
        Directive s = directive;
        if (verb == 'w') s.verb = 'v';
        return FormatString(a.text, s);
      }
      return BadVerb(&a, verb);
    case Arg::Kind::kInt:
      return FormatIntegerVerb(a.i < 0, Magnitude(a.i), a, directive);
    case Arg::Kind::kUint:
      return FormatIntegerVerb(false, a.u, a, directive);
    case Arg::Kind::kFloat:
      return FormatFloat(a, directive);
    case Arg::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(a.b ? "true" : "false", directive);
      return BadVerb(&a, verb);
    case Arg::Kind::kDuration:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(DurationText(a.i), directive);
      }
      if (verb == 'd') return FormatInteger(a.i < 0, Magnitude(a.i), directive);
      return BadVerb(&a, verb);
    case Arg::Kind::kStringList: {
      std::string out = "[";
      for (std::size_t i = 0; i < a.list.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += FormatArg(Arg::String(a.list[i]), directive);
      }
      out.push_back(']');
      return out;
    }
    case Arg::Kind::kNil:
      if (verb == 'v') return Pad("<nil>", directive);
      return BadVerb(&a, verb);
  }
  return BadVerb(&a, verb);
}

// Walks `format`, calling on_text(text) for literal text and on_verb(directive,
// arg_index) for each directive that consumes an operand. Directives that
// consume nothing (%%, a trailing %) are reported through on_text.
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
    Directive directive;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') {
        directive.minus = true;
        directive.zero = false;
      } else if (c == '+') {
        directive.plus = true;
      } else if (c == '#') {
        directive.sharp = true;
      } else if (c == ' ') {
        directive.space = true;
      } else if (c == '0') {
        directive.zero = !directive.minus;
      } else {
        break;
      }
    }
    // A number that grows beyond a million swallows the rest of the format,
    // which then reads as a directive without a verb.
    auto read_number = [&](int& out) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (n > 1000000) {
          i = format.size();
          return false;
        }
        n = n * 10 + (format[i] - '0');
        any = true;
        ++i;
      }
      if (any) out = n;
      return any;
    };
    read_number(directive.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (!read_number(directive.precision)) directive.precision = 0;
    }
    if (i >= format.size()) {
      on_text("%!(NOVERB)");
      return;
    }
    const text::Decoded d = text::DecodeRune(format.substr(i));
    i += d.width;
    directive.verb = d.rune;
    if (d.rune == '%') {
      on_text("%");
      continue;
    }
    on_verb(directive, arg_index++);
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t used = 0;
  Walk(
      format, [&](std::string_view t) { out += t; },
      [&](const Directive& directive, int index) {
        const std::size_t k = static_cast<std::size_t>(index);
        if (k >= args.size()) {
          out += BadVerb(nullptr, directive.verb);
          return;
        }
        used = k + 1;
        if (directive.verb == 'w' && args[k].kind != Arg::Kind::kError) {
          out += BadVerb(&args[k], directive.verb);
          return;
        }
        out += FormatArg(args[k], directive);
      });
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
    if (k > 0 && !is_string && !prev_string) out.push_back(' ');
    out += DefaultText(args[k]);
    prev_string = is_string;
  }
  return out;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

int WrapOperandIndex(std::string_view format) {
  int found = -1;
  Walk(
      format, [](std::string_view) {},
      [&](const Directive& directive, int index) {
        if (found < 0 && directive.verb == 'w') found = index;
      });
  return found;
}

std::string DurationText(std::int64_t nanoseconds) {
  // Built from the right, like the units it prints: fraction, then s, m, h.
  char buf[40];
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
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };
  constexpr std::uint64_t kSecond = 1000000000;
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

constexpr std::uint64_t kDurationLimit = std::uint64_t{1} << 63;

// The leading digits of `s` as a number, consumed; false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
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
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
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
    if (!pre && !post) return invalid();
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
    if (v > kDurationLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return invalid();
    }
    if (v > kDurationLimit - d) return invalid();
    d += v;
  }
  if (neg) return static_cast<std::int64_t>(0 - d);
  if (d > kDurationLimit - 1) return invalid();
  return static_cast<std::int64_t>(d);
}

}  // namespace goutils::gofmt
