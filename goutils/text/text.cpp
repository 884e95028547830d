#include "goutils/text/text.h"

#include <utf8proc.h>

namespace goutils::text {

namespace {

// ASCII bytes are mapped one by one without decoding; other runes are
// decoded, mapped and encoded again.
template <class MapRune, class MapAscii>
std::string MapString(std::string_view s, MapRune map_rune, MapAscii map_ascii) {
  std::string out;
  // Only a first guess at the size: a mapping may change the encoded length, as when U+0130 (two
  // bytes) lower-cases to a one-byte i.
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(map_ascii(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      out.push_back(s[0]);  // keep the invalid byte as it is
    } else {
      AppendRune(out, map_rune(d.rune));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

Decoded DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Width 1 even when several bytes looked plausible, so the caller resumes at the very next byte:
  // the cut-off E2 82 yields two errors, one for each byte.
  const Decoded bad{kRuneError, 1};
  // The bounds test comes first, so a sequence cut off by the end of the view is rejected without
  // reading past it.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. For C3 A9 the
  // result is (0x03 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // Reject overlong forms (E0 80..9F) and surrogates (ED A0..BF).
    if (c0 == 0xE0 && b(1) < 0xA0) return bad;
    if (c0 == 0xED && b(1) > 0x9F) return bad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    // After F0, a second byte below 0x90 would encode a value under 0x10000, which is overlong;
    // after F4, one above 0x8F would start at 0x110000, beyond kMaxRune.
    if (c0 == 0xF0 && b(1) < 0x90) return bad;
    if (c0 == 0xF4 && b(1) > 0x8F) return bad;
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  }
  return bad;
}

bool ValidRune(char32_t r) noexcept { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

bool ValidUTF8(std::string_view s) noexcept {
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    // The width matters: a correctly encoded U+FFFD has the same rune but width 3, and it is
    // valid.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so surrogates and values above kMaxRune come out as the
  // three bytes EF BF BD.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // For U+20AC: 0x20AC >> 12 = 2 gives E2, the middle six bits (2) give 82, and the low six bits
    // (0x2C) give AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t ToLowerRune(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Checked before the cast to the library's signed type, so values outside the Unicode range
  // never reach it.
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // ß has no one-to-one upper-case mapping; the library maps it to U+1E9E.
  if (!ValidRune(r) || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

char32_t FoldKey(char32_t r) noexcept {
  // Dotted capital I and dotless small i have no simple case folding: they
  // only equal themselves, although their case mappings lead to I and i.
  if (r == 0x130 || r == 0x131) return r;
  // Going up first merges lower-case variants that lower-casing alone keeps apart: final sigma
  // U+03C2 goes to U+03A3 and then to U+03C3, the same key as ordinary sigma.
  return ToLowerRune(ToUpperRune(r));
}

std::string ToLower(std::string_view s) {
  return MapString(s, ToLowerRune, [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  });
}

std::string ToUpper(std::string_view s) {
  return MapString(s, ToUpperRune, [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
  });
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  while (!a.empty() && !b.empty()) {
    const unsigned char ca = static_cast<unsigned char>(a[0]);
    const unsigned char cb = static_cast<unsigned char>(b[0]);
    // Both bytes must be ASCII for this shortcut. A mixed pair such as k and U+212A has to be
    // decoded, since the two can still be equal.
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && ToLowerRune(ca) != ToLowerRune(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    const Decoded da = DecodeRune(a);
    const Decoded db = DecodeRune(b);
    const bool bad_a = da.rune == kRuneError && da.width == 1;
    const bool bad_b = db.rune == kRuneError && db.width == 1;
    if (bad_a || bad_b) {
      // An invalid byte equals only the same invalid byte.
      if (!(bad_a && bad_b && ca == cb)) return false;
    } else if (da.rune != db.rune && FoldKey(da.rune) != FoldKey(db.rune)) {
      return false;
    }
    // Each side advances by its own width, because equal runes may differ in length: k takes one
    // byte, U+212A three.
    a.remove_prefix(da.width);
    b.remove_prefix(db.width);
  }
  // Text left over on one side means a mere prefix matched. Sizes could not be compared up front,
  // as equal strings may differ in byte length.
  return a.empty() && b.empty();
}

bool IsPrint(char32_t r) noexcept {
  // Letters are settled here, so the switch lists only marks, numbers, punctuation and symbols.
  // Other spaces, such as U+00A0, fall to the default and are not printable.
  if (r == ' ' || IsLetter(r)) return true;
  if (!ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsLetter(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (!ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) noexcept {
  if (r < 0x80) return r >= '0' && r <= '9';
  return ValidRune(r) &&
         utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

char ToLowerASCII(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  // Unlike in EqualFold, this early exit is correct: the ASCII mapping turns one byte into one
  // byte, so equal strings have equal sizes.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

std::string EscapeControl(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          // High four bits first, then the low four, always two digits: 0x1B becomes \x1b and 0
          // becomes \x00.
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = DecodeRune(s);
    // Only the one bad byte is escaped; the bytes after it are decoded afresh on the next turn.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (d.rune <= 0x9F) {
      out += "\\u00";
      out.push_back(kHex[d.rune >> 4]);
      out.push_back(kHex[d.rune & 0xF]);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace goutils::text
