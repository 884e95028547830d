#include "goutils/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace goutils::text {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},          // a real U+FFFD is valid
      {"\xFF", kRuneError, 1},              // never a lead byte
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xC3", kRuneError, 1},              // cut off
      {"\xE2\x82", kRuneError, 1},          // cut off
      {"\xC0\xAF", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    const Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
}

TEST(Utf8, ValidAndEncode) {
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo"));
  EXPECT_FALSE(ValidUTF8("h\xC3llo"));
  std::string out;
  for (char32_t r : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) AppendRune(out, r);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CaseMapping, SimpleOneToOneMappings) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"SAST", "sast", "SAST"},
      {"sca", "sca", "SCA"},
      {"MiXeD-123_", "mixed-123_", "MIXED-123_"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // Été
      {"\xCE\xA3\xCF\x83\xCF\x82", "\xCF\x83\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3\xCE\xA3"},  // Σσς
      // ß has no one-to-one upper-case mapping and stays; full mapping would give SS.
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E"},
      // Title-case digraph ǅ maps to ǆ and Ǆ.
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},
      // İ lower-cases to plain i (simple mapping, no combining dot).
      {"\xC4\xB0", "i", "\xC4\xB0"},
      // Invalid bytes are copied unchanged, neighbours still mapped.
      {"A\xFFZ\xC3", "a\xFFz\xC3", "A\xFFZ\xC3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"sca", "SCA", true},
      {"sca", "ScA", true},
      {"sca", "sc", false},
      {"sc", "sca", false},
      {"sca", "scb", false},
      {"k", "\xE2\x84\xAA", true},  // KELVIN SIGN
      {"K", "\xE2\x84\xAA", true},
      {"s", "\xC5\xBF", true},             // LONG S
      {"\xCF\x82", "\xCE\xA3", true},      // ς and Σ
      {"\xC2\xB5", "\xCE\x9C", true},      // MICRO SIGN and capital mu
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß and ẞ
      {"\xC3\x9F", "ss", false},           // no full folding
      {"\xC4\xB0", "i", false},            // İ folds to nothing simple
      {"\xC4\xB1", "I", false},            // ı likewise
      {"\xC7\x84", "\xC7\x85", true},      // Ǆ and ǅ
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},          // distinct invalid bytes differ
      {"\xFF", "\xEF\xBF\xBD", false},  // an invalid byte is not U+FFFD
      {"a\xFF"
       "B",
       "A\xFF"
       "b",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(IsPrint, GraphicCharactersAndSpaceOnly) {
  struct Case {
    char32_t r;
    bool print;
  };
  const Case cases[] = {
      {' ', true},     {'a', true},       {'~', true},
      {0x00E9, true},  {0x0301, true},  // combining mark
      {0x20AC, true},  {0x1F600, true},   {0xFFFD, true},
      {0x00, false},   {0x1F, false},     {0x7F, false},
      {0x85, false},   {0x00A0, false},  // no-break space: a space, not printable
      {0x00AD, false},                   // soft hyphen: format character
      {0x2028, false}, {0x200B, false},   {0xFEFF, false},
      {0xE000, false},  // private use
      {0x0378, false},  // unassigned
      {0xD800, false}, {0x110000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<std::uint32_t>(c.r);
}

TEST(IsLetterAndIsDigit, GeneralCategories) {
  struct Case {
    char32_t r;
    bool letter;
    bool digit;
  };
  const Case cases[] = {
      {'a', true, false},       {'Z', true, false},    {'0', false, true},
      {'9', false, true},       {'_', false, false},   {' ', false, false},
      {'/', false, false},      {0x00E9, true, false},  // Ll: é
      {0x01C5, true, false},                            // Lt: Dž
      {0x02B0, true, false},                            // Lm: modifier letter small h
      {0x4E2D, true, false},                            // Lo: CJK ideograph
      {0x00AA, true, false},                            // feminine ordinal
      {0x00B5, true, false},                            // micro sign
      {0x0301, false, false},                           // combining mark
      {0x0663, false, true},                            // Arabic-Indic digit three
      {0xFF15, false, true},                            // fullwidth digit five
      {0x00B2, false, false},                           // superscript two: No, not Nd
      {0x2167, false, false},                           // Roman numeral eight: Nl
      {0xD800, false, false},                           // surrogate
      {0x110000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << static_cast<std::uint32_t>(c.r);
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << static_cast<std::uint32_t>(c.r);
  }
}

TEST(ASCIICase, OnlyAToZAreMapped) {
  EXPECT_EQ(ToLowerASCII("HTTPS://Host-\xC3\x84@[]^`{"), "https://host-\xC3\x84@[]^`{");
  EXPECT_EQ(ToLowerASCII(""), "");
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"Bearer", "bearer", true},
      {"k", "\xE2\x84\xAA", false},     // the Kelvin sign is not k here
      {"\xC3\xA4", "\xC3\x84", false},  // nor is ä Ä
      {"@", "`", false},                // one apart from A and a, not letters
      {"[", "{", false},
      {"abc", "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(EscapeControl, ControlsAndInvalidBytesAreEscapedAndTheRestKept) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"no test with this id", "no test with this id"},
      // A forged second log line and a screen clear.
      {"gone\nERROR: forged", "gone\\nERROR: forged"},
      {"404 Not Found\x1b[2J", "404 Not Found\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\a\b\f\r\t\v", "\\a\\b\\f\\r\\t\\v"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      // C1 controls as UTF-8: NEL and the single-character CSI.
      {"\xC2\x85x\xC2\x9B"
       "2J",
       "\\u0085x\\u009b2J"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009f\xC2\xA0"},  // U+00A0 is no control
      // Bytes that are not UTF-8: a bare 8-bit CSI, a cut-off sequence, 0xFF.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xE2\x82", "\\xe2\\x82"},
      {"\xFF", "\\xff"},
      // Printable text and the backslash stay as they are.
      {"C:\\temp\\n caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "C:\\temp\\n caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"quoted\" 'x' %q", "\"quoted\" 'x' %q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.out) << c.out;
  }
}

TEST(EscapeControl, OutputHoldsNoControlByteAndIsStable) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string once = EscapeControl(all);
  for (char ch : once) {
    const auto c = static_cast<unsigned char>(ch);
    EXPECT_TRUE(c >= 0x20 && c != 0x7F && c < 0x80) << static_cast<int>(c);
  }
  EXPECT_EQ(EscapeControl(once), once) << "escaping escaped text changes nothing";
}

}  // namespace
}  // namespace goutils::text
