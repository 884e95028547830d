// Unicode text helpers: UTF-8 decoding and encoding, simple (one-to-one) case
// mapping, comparison under simple case folding, and the printable test used
// when quoting.
//
// Invalid UTF-8: ToLower and ToUpper copy every byte that is not part of a
// valid UTF-8 sequence unchanged, so no input is ever lost or replaced.
// EqualFold matches such a byte only against the same byte.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace goutils::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded UTF-8 sequence. For invalid input (a bad lead byte, a cut-off or
// overlong sequence, a surrogate or a value above kMaxRune) `rune` is
// kRuneError and `width` is 1; for empty input `width` is 0.
struct Decoded {
  char32_t rune;
  std::size_t width;
};

// Decodes the first UTF-8 sequence of `s` (the rules of strict UTF-8).
Decoded DecodeRune(std::string_view s) noexcept;

// True for a Unicode scalar value (not a surrogate, not above kMaxRune).
bool ValidRune(char32_t r) noexcept;

// True when all of `s` is valid UTF-8.
bool ValidUTF8(std::string_view s) noexcept;

// Appends the UTF-8 encoding of `r`; a value that is not a valid rune is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Simple (one-to-one) Unicode case mappings; a rune without a mapping is
// returned as it is.
char32_t ToLowerRune(char32_t r) noexcept;
char32_t ToUpperRune(char32_t r) noexcept;

// A canonical member of the simple case-folding class of `r`: two runes are
// equal without regard to case exactly when their keys are equal
// (K, k and U+212A KELVIN SIGN share a key; U+0130 and U+0131 have their own).
char32_t FoldKey(char32_t r) noexcept;

// Every rune mapped by its simple lower-/upper-case mapping; ASCII input takes
// a fast path. Invalid UTF-8 bytes are copied unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Whether `a` and `b` are equal under simple Unicode case folding
// ("Go" equals "GO", "k" equals "\u212A").
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// Printable: a letter, mark, number, punctuation or symbol, or U+0020 as the
// only space character.
bool IsPrint(char32_t r) noexcept;

// A letter: general category Lu, Ll, Lt, Lm or Lo.
bool IsLetter(char32_t r) noexcept;
// A decimal digit: general category Nd ('0' to '9' and their kin in other scripts).
bool IsDigit(char32_t r) noexcept;

// ASCII-only case mapping for protocol tokens (URL schemes, header names,
// media types), where Unicode folding would match too much: the Kelvin sign
// is not "k" there. Bytes outside A-Z are left as they are.
char ToLowerASCII(char c) noexcept;
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;

// Text from outside (a server's reason phrase or problem detail) made safe to
// put into a log line: C0 controls and DEL are written as \a \b \f \n \r \t
// \v or \xHH, C1 controls (U+0080 to U+009F) as \u0080 to \u009f, and each
// byte that is not part of valid UTF-8 as \xHH, so that no such text can start
// a new line, move the cursor or send a terminal command. Everything else,
// the backslash included, is copied unchanged: the result is read by people,
// never unescaped, and escaping the backslash would double every one in
// ordinary text such as a Windows path.
std::string EscapeControl(std::string_view s);

}  // namespace goutils::text
