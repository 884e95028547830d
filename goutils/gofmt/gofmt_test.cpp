/*
 * Pins the exact text, byte for byte, that the Go-style formatting and duration functions give.
 * Most tests walk a table of inputs and wanted results and add the row's input or wanted text to a
 * failure, so that a bad row can be found. The mismatch tables go through Format with operands
 * already turned into Arg, while the others call the functions directly with plain C++ values.
 * Parsing durations has one table for accepted text and one for refused text, the latter comparing
 * whole error messages. The tests share no state and can run in any order.
 */
#include "goutils/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "goutils/errors/errors.h"

namespace goutils::gofmt {
namespace {

// Arg gives operands of different types one element type, so rows with none, one or several
// operands fit the same table.
struct FormatCase {
  std::string format;
  std::vector<Arg> args;
  std::string want;
};

// A mismatch does not stop the loop, so one run reports all failing rows. Several rows share a
// format such as "%d"; the wanted text in the failure tells them apart.
void RunFormatCases(const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Format(c.format, c.args), c.want) << "format: " << c.format;
  }
}

TEST(Sprintf, VerbsOnMatchingOperands) {
  const errors::Error boom = errors::New("boom");
  EXPECT_EQ(Sprintf("%s and %v", "a", "b"), "a and b");
  // The operand is the three characters x"y; the wanted text is six, with the inner quote behind a
  // backslash.
  EXPECT_EQ(Sprintf("%q", "x\"y"), "\"x\\\"y\"");
  EXPECT_EQ(Sprintf("%d/%v", 42, -7), "42/-7");
  // The magnitude of this minimum, 2^63, does not fit in int64_t, so negating the value before
  // printing its digits would overflow.
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // Guards the unsigned path: the same bits read as int64_t would print as -1.
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  // std::uint8_t is a character type in C++, yet it has to print as the number 200 and not as a
  // byte.
  EXPECT_EQ(Sprintf("%v|%d", 7u, std::uint8_t{200}), "7|200");
  EXPECT_EQ(Sprintf("failed: %w", boom), "failed: boom");
  EXPECT_EQ(Sprintf("%v|%s|%q", boom, boom, boom), "boom|boom|\"boom\"");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%v", nullptr), "<nil>");
  // A null C string becomes a nil operand. Under %s that is a mismatch, whereas %v above prints a
  // plain <nil>.
  EXPECT_EQ(Sprintf("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
  EXPECT_EQ(Sprintf(""), "");
  EXPECT_EQ(Sprintf("%s", std::string("h\xC3\xA9")), "h\xC3\xA9");
}

// The verb is applied to the list's elements one by one, so a wrong verb is reported inside the
// brackets for each element, not once for the list. Only %q shows where an element holding a blank
// ends.
TEST(Sprintf, ListsDurationsAndTypes) {
  const std::vector<std::string> list{"a", "b c"};
  const std::vector<std::string> empty;
  EXPECT_EQ(Sprintf("%v", list), "[a b c]");
  EXPECT_EQ(Sprintf("%s", list), "[a b c]");
  EXPECT_EQ(Sprintf("%q", list), "[\"a\" \"b c\"]");
  EXPECT_EQ(Sprintf("%v", empty), "[]");
  EXPECT_EQ(Sprintf("%d", list), "[%!d(string=a) %!d(string=b c)]");
  // Duration counts nanoseconds: 1500000000 is 1.5 s, and 120000000000 is 120 s, written with its
  // zero seconds as 2m0s.
  EXPECT_EQ(Sprintf("%v|%s", Duration{1500000000}, Duration{120000000000}), "1.5s|2m0s");
  EXPECT_EQ(Sprintf("%q", Duration{0}), "\"0s\"");
}

// A mismatch reads %!verb(type=value), but nil has no type and shows as <nil> alone. MISSING means
// the operands ran out, NOVERB that the format ended right after '%'. Operands left over are
// listed once at the end, joined by ", ". For "%%" with the operand 1, the first '%' wanted is the
// literal one and the second opens the EXTRA note.
TEST(Sprintf, MismatchesMissingAndExtra) {
  RunFormatCases({
      {"%d", {ToArg("x")}, "%!d(string=x)"},
      {"%s", {ToArg(5)}, "%!s(int=5)"},
      {"%s", {ToArg(5u)}, "%!s(uint=5)"},
      {"%d", {ToArg(true)}, "%!d(bool=true)"},
      {"%s", {ToArg(false)}, "%!s(bool=false)"},
      {"%d", {ToArg(1.5)}, "%!d(float64=1.5)"},
      {"%t", {ToArg(Duration{1000})}, "%!t(time.Duration=1µs)"},
      {"%d", {ToArg(errors::New("e"))}, "%!d(error=e)"},
      {"%d", {ToArg(nullptr)}, "%!d(<nil>)"},
      {"%z", {ToArg(3)}, "%!z(int=3)"},
      {"%w", {ToArg("not an error")}, "%!w(string=not an error)"},
      {"%w", {ToArg(nullptr)}, "%!w(<nil>)"},
      {"%s", {}, "%!s(MISSING)"},
      {"%s %d", {ToArg("a")}, "a %!d(MISSING)"},
      {"%!", {}, "%!!(MISSING)"},
      {"x", {ToArg("y")}, "x%!(EXTRA string=y)"},
      {"%s", {ToArg("a"), ToArg(1), ToArg(nullptr)}, "a%!(EXTRA int=1, <nil>)"},
      {"%%", {ToArg(1)}, "%%!(EXTRA int=1)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%-", {}, "%!-(MISSING)"},
  });
}

// Here the single quote is escaped and the double quote is not, the reverse of quoting a string.
// Numbers that are no character, such as -1 or 0x110000 (one past the last code point), become
// U+FFFD instead of a mismatch.
TEST(Sprintf, QuotedCharacterOfAnInteger) {
  RunFormatCases({
      {"%q", {ToArg(static_cast<int>('x'))}, "'x'"},
      {"%q", {ToArg(static_cast<int>('\''))}, "'\\''"},
      {"%q", {ToArg(static_cast<int>('"'))}, "'\"'"},
      {"%q", {ToArg(0)}, "'\\x00'"},
      {"%q", {ToArg(0xEF)}, "'\xC3\xAF'"},  // a byte read as the code point of that number
      {"%q", {ToArg(0xAD)}, "'\\u00ad'"},
      {"%q", {ToArg(0x1F600u)}, "'\xF0\x9F\x98\x80'"},
      {"%q", {ToArg(0xD800)}, "'\xEF\xBF\xBD'"},  // a surrogate is no character
      {"%q", {ToArg(-1)}, "'\xEF\xBF\xBD'"},
      {"%q", {ToArg(0x110000)}, "'\xEF\xBF\xBD'"},
  });
}

// Go's own fmt accepts many of these directives, so this table marks where the function is
// deliberately narrower. In "[%5s]" the '5' takes the operand "ab" and "s]" is copied as text. The
// verb is a whole UTF-8 character, so the two bytes C3 A9 count as one.
TEST(Sprintf, OtherVerbsFlagsWidthAndPrecisionAreMismatches) {
  // A directive is a '%' and the one character after it: a flag, a width or
  // a precision is taken as the verb, and what follows it is plain text.
  RunFormatCases({
      {"%x", {ToArg(255)}, "%!x(int=255)"},
      {"%t", {ToArg(true)}, "%!t(bool=true)"},
      {"%e", {ToArg(1.5)}, "%!e(float64=1.5)"},
      {"%d", {ToArg(1.5)}, "%!d(float64=1.5)"},
      {"%d", {ToArg(Duration{5})}, "%!d(time.Duration=5ns)"},
      {"%T", {ToArg("s")}, "%!T(string=s)"},
      {"[%5s]", {ToArg("ab")}, "[%!5(string=ab)s]"},
      {"%.2q", {ToArg("hello")}, "%!.(string=hello)2q"},
      {"%-10w", {ToArg(errors::New("e"))}, "%!-(error=e)10w"},
      {"%\xC3\xA9", {ToArg(1)}, "%!\xC3\xA9(int=1)"},
      {"%\xFF", {ToArg(1)}, "%!\xEF\xBF\xBD(int=1)"},  // a byte of invalid UTF-8 reads as U+FFFD
  });
}

// The text is the shortest that reads back to the same double. Exponent form starts at 1e6 and
// below 1e-4: 123456 and 0.0001 stay plain, 1e6 and 0.00001 do not. The exponent has at least two
// digits, and positive infinity carries a sign.
TEST(Sprintf, FloatDefaultText) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
    EXPECT_EQ(Sprint(c.v), c.want) << c.want;
  }
  EXPECT_EQ(Sprintf("%v", 1.5f), "1.5");
}

// A blank goes between two neighbours only if neither is a string: in (1, "x", 2, 3) just the pair
// 2, 3 gets one. An error is not a string here, so e1 and e2 are parted although both print as
// text.
TEST(Sprint, BlankOnlyBetweenNonStrings) {
  const errors::Error e1 = errors::New("e1");
  const errors::Error e2 = errors::New("e2");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint("a", 1, "b"), "a1b");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint(1, "x", 2, 3), "1x2 3");
  EXPECT_EQ(Sprint(e1, e2), "e1 e2");
  EXPECT_EQ(Sprint("error:", e1), "error:e1");
  EXPECT_EQ(Sprint(true, nullptr), "true <nil>");
  EXPECT_EQ(Sprint(Duration{2000000}, 1.5), "2ms 1.5");
  EXPECT_EQ(Sprint(std::vector<std::string>{"a", "b"}), "[a b]");
}

TEST(Quote, EscapesLikeStrconv) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"'", "\"'\""},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", "\"\\u0085\""},              // C1 control
      {"\xC2\xA0", "\"\\u00a0\""},              // no-break space
      {"\xC2\xAD", "\"\\u00ad\""},              // soft hyphen
      {"\xE2\x80\xA8", "\"\\u2028\""},          // line separator
      {"\xEF\xBB\xBF", "\"\\ufeff\""},          // byte-order mark
      {"\xEE\x80\x80", "\"\\ue000\""},          // private use
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // language tag: format character
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},  // noncharacter
      {"\xFF", "\"\\xff\""},
      {"a\xC3", "\"a\\xc3\""},                  // cut-off sequence
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate: three bytes
      {"\xE2\x82", "\"\\xe2\\x82\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    // The %q verb has to agree with Quote on all these rows.
    EXPECT_EQ(Sprintf("%q", c.in), c.want) << c.want;
  }
}

// Under a second one unit is used, with a fraction if needed; from a second on, the units below
// the largest stay even when zero, as in 1h0m0s. The last two rows differ in their final digit
// because the minimum's magnitude is one larger than the maximum.
TEST(DurationText, CompactNotation) {
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  // A minute is already 60000000000 ns, too large for 32 bits, hence the 64-bit type throughout.
  constexpr std::int64_t kMs = 1000000, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {-1000, "-1µs"},
      {kMs, "1ms"},
      {500 * kMs, "500ms"},
      {1234567, "1.234567ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {10 * kS, "10s"},
      {2 * kMin, "2m0s"},
      {kMin + 500 * kMs, "1m0.5s"},
      {kH, "1h0m0s"},
      {kH + 2 * kMin + 3 * kS + 4, "1h2m3.000000004s"},
      {-90 * kS, "-1m30s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.ns), c.want) << c.ns;
}

TEST(ParseDuration, AcceptsGosNotation) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  constexpr std::int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS,
                         kH = 60 * kMin;
  // Zero alone may lack a unit, with or without a sign. The long run of threes times an hour falls
  // a tiny part of a nanosecond short of 20 minutes, and the full 20 minutes are wanted. A
  // magnitude of 2^63 ns is accepted only with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"90s", 90 * kS},
      {"15m", 15 * kMin},
      {"1h30m", kH + 30 * kMin},
      {"1.5h", kH + 30 * kMin},
      {"300ms", 300 * kMs},
      {"-1.5s", -1500 * kMs},
      {"+2m", 2 * kMin},
      {".5s", 500 * kMs},
      {"1.s", kS},
      {"1.004s", kS + 4 * kMs},
      {"10ns", 10},
      {"7us", 7 * kUs},
      {"7\u00b5s", 7 * kUs},  // micro sign
      {"7\u03bcs", 7 * kUs},  // Greek mu
      {"2h45m1.5s", 2 * kH + 45 * kMin + 1500 * kMs},
      {"1m1m", 2 * kMin},  // units may repeat, in any order
      {"0.3333333333333333333h", 20 * kMin},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test at the first refusal, since the next line reads a value that would not be
    // there.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesWithGosErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A unit runs on to the next digit or dot, so blanks join it: "1s " has the unit "s ". In the
  // last row each part is 2^63, and their sum would wrap to 0 in 64 unsigned bits, so overflow has
  // to be caught before the total is looked at.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s\n", "time: unknown unit \"s\\n\" in duration \"1s\\n\""},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // The streamed *got is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

// The index counts from 0, and -1 means no %w. In "100%% %q %5d: %w and %w" the "%%" takes no
// operand, %q takes 0 and "%5" takes 1, so the first %w has 2 and the second is ignored.
TEST(WrapOperandIndex, CountsOperandsBeforeTheFirstW) {
  struct Case {
    std::string format;
    int want;
  };
  const Case cases[] = {
      {"", -1},      {"no verbs", -1}, {"%w", 0},    {"%s: %w", 1}, {"100%% %q %5d: %w and %w", 2},
      {"%v %s", -1}, {"%%w", -1},      {"%-10w", -1},  // "%-" is the directive
  };
  for (const Case& c : cases) EXPECT_EQ(WrapOperandIndex(c.format), c.want) << c.format;
}

}  // namespace
}  // namespace goutils::gofmt
