/*
 * Compares the exact text produced by the console and JSON formatters and their helpers, mostly
 * through tables whose rows pair an input with the wanted output. The entries are built at one
 * fixed UTC time, so whole lines can be compared, line feed included. Field value text and level
 * names are checked as well, because the formatters print them. A row's name, level or wanted text
 * is attached to its checks to show which row failed.
 */
#include "goutils/log/formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace goutils::log {
namespace {

// 2024-11-21 09:05:07.042099999 UTC: the fraction proves truncation to 0420.
constexpr std::int64_t kSample = 1732179907LL * 1000000000 + 42099999;

// Fills Time by position: nanoseconds since 1970, offset in seconds east of UTC, zone
// abbreviation. The offset and the abbreviation are independent, so a row can leave the name empty
// and still shift the clock.
Time At(std::int64_t nanos, std::int32_t offset, std::string zone) {
  return Time{nanos, offset, std::move(zone)};
}

// Stamps each entry with kSample in UTC, which is why the expected console lines below begin with
// 2024-11-21 09:05:07.0420 UTC.
Entry MakeEntry(Level level, std::string message, Fields fields) {
  Entry e;
  e.time = At(kSample, 0, "UTC");
  e.level = level;
  e.message = std::move(message);
  e.fields = std::move(fields);
  return e;
}

// The offset moves the clock and the name only replaces its printed form: 19800 seconds are 5
// hours 30 minutes, so 09:05:07 becomes 14:35:07, followed by +0530 when there is no abbreviation.
// A zero offset without a name still prints +0000.
TEST(FormatConsoleTime, LayoutZonesAndFractions) {
  struct Case {
    const char* name;
    Time time;
    const char* want;
  };
  // The later rows sit on calendar and rounding edges. 100000 nanoseconds is the smallest fraction
  // that shows, as .0001, while 999999999 must stay .9999 and not carry into the next second. The
  // time half a second before 1970 needs division that rounds down. The century row is the 366th
  // day of 2000, a leap year because 400 divides it.
  const std::vector<Case> cases = {
      {"utc", At(kSample, 0, "UTC"), "2024-11-21 09:05:07.0420 UTC"},
      {"zone east of utc", At(kSample, 3600, "CET"), "2024-11-21 10:05:07.0420 CET"},
      {"no abbreviation, positive offset", At(kSample, 19800, ""),
       "2024-11-21 14:35:07.0420 +0530"},
      {"no abbreviation, negative offset", At(kSample, -12600, ""),
       "2024-11-21 05:35:07.0420 -0330"},
      {"no abbreviation, zero offset", At(kSample, 0, ""), "2024-11-21 09:05:07.0420 +0000"},
      {"date changes with the zone", At(kSample, -10 * 3600, "HST"),
       "2024-11-20 23:05:07.0420 HST"},
      {"whole second keeps zeros", At(1732179907LL * 1000000000, 0, "UTC"),
       "2024-11-21 09:05:07.0000 UTC"},
      {"fraction truncated, not rounded", At(1732179907LL * 1000000000 + 999999999, 0, "UTC"),
       "2024-11-21 09:05:07.9999 UTC"},
      {"leap day", At(1709164800LL * 1000000000 + 100000, 0, "UTC"),
       "2024-02-29 00:00:00.0001 UTC"},
      {"epoch", At(0, 0, "UTC"), "1970-01-01 00:00:00.0000 UTC"},
      {"before the epoch", At(-500000000, 0, "UTC"), "1969-12-31 23:59:59.5000 UTC"},
      {"end of a century year", At(978307199LL * 1000000000, 0, "UTC"),
       "2000-12-31 23:59:59.0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatConsoleTime(c.time), c.want) << c.name;
  }
}

// This layout drops the fraction and the zone name: CET appears only as +01:00. The negative row
// checks that hours and minutes are taken from the magnitude, as -12600 seconds must give -03:30.
TEST(FormatRFC3339, OffsetsAndUTC) {
  EXPECT_EQ(FormatRFC3339(At(kSample, 0, "UTC")), "2024-11-21T09:05:07Z");
  EXPECT_EQ(FormatRFC3339(At(kSample, 3600, "CET")), "2024-11-21T10:05:07+01:00");
  EXPECT_EQ(FormatRFC3339(At(kSample, -12600, "")), "2024-11-21T05:35:07-03:30");
}

// Lower numbers are more severe, so red covers 0 to 2 and yellow only 3. The row 0xFFFFFFFF guards
// the unsigned comparison: read as a signed -1 it would count as an error and turn red.
TEST(ColorfulLevel, NamesAndColours) {
  struct Case {
    Level level;
    const char* plain;
    const char* coloured;
  };
  const std::vector<Case> cases = {
      {kPanic, "PANIC", "\x1b[31mPANIC\x1b[0m"},
      {kFatal, "FATAL", "\x1b[31mFATAL\x1b[0m"},
      {kError, "ERROR", "\x1b[31mERROR\x1b[0m"},
      {kWarning, "WARNING", "\x1b[33mWARNING\x1b[0m"},
      {kInfo, "INFO", "INFO"},
      {kDebug, "DEBUG", "DEBUG"},
      {kTrace, "TRACE", "TRACE"},
      {7, "UNKNOWN", "UNKNOWN"},
      {9, "UNKNOWN", "UNKNOWN"},
      {0xFFFFFFFFu, "UNKNOWN", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colorfulLevel(false, c.level), c.plain) << c.level;
    EXPECT_EQ(colorfulLevel(true, c.level), c.coloured) << c.level;
  }
}

// Only text and lists supply names. A comma separates names inside a plain text but is an ordinary
// character inside a list element, so "two, three" stays one name. An error value is a kind of its
// own, so its text "a,b" adds nothing.
TEST(GetExtraLoggerNamesInfo, KindsOfExtras) {
  struct Case {
    const char* name;
    Fields fields;
    const char* want;
  };
  // An empty text and an empty list differ: the text still splits into one empty piece and prints
  // " []", while the list has no names and prints nothing.
  const std::vector<Case> cases = {
      {"no extras", {{"logger", "x"}}, ""},
      {"comma separated text", {{"extras", "scan,upload"}}, " [scan] [upload]"},
      {"empty text gives one empty name", {{"extras", ""}}, " []"},
      {"pieces are not trimmed, empty ones stay", {{"extras", " a,,b "}}, " [ a] [] [b ]"},
      {"trailing comma", {{"extras", "a,"}}, " [a] []"},
      {"list of texts",
       {{"extras", std::vector<std::string>{"one", "two, three"}}},
       " [one] [two, three]"},
      {"empty list", {{"extras", std::vector<std::string>{}}}, ""},
      {"mixed list keeps only texts", {{"extras", FieldList{7, "x", true, "y"}}}, " [x] [y]"},
      {"mixed list without texts", {{"extras", FieldList{7}}}, ""},
      {"number", {{"extras", 7}}, ""},
      {"boolean", {{"extras", true}}, ""},
      {"error value", {{"extras", ErrorText{"a,b"}}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getExtraLoggerNamesInfo(c.fields), c.want) << c.name;
  }
}

// Each row fixes a whole line, so a change in spacing, brackets or the final line feed fails here.
// The colour codes must surround the level name alone and leave the colon after it uncoloured.
TEST(ConsoleFormatter, Lines) {
  struct Case {
    const char* name;
    bool color;
    Entry entry;
    const char* want;
  };
  // Shared by the rows that do not test fields; MakeEntry takes its fields by value, so each row
  // gets its own copy.
  const Fields waiter = {{"logger", "Corvane Waiter"}};
  const std::vector<Case> cases = {
      {"info line", false,
       MakeEntry(kInfo, "Waiting for test with assessment type \"SAST\" and id \"42\"", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] INFO: Waiting for test with assessment type "
       "\"SAST\" and id \"42\"\n"},
      {"no logger field", false, MakeEntry(kInfo, "m", {}),
       "2024-11-21 09:05:07.0420 UTC [unknown] INFO: m\n"},
      {"logger field that is not text", false, MakeEntry(kInfo, "m", {{"logger", 5}}),
       "2024-11-21 09:05:07.0420 UTC [5] INFO: m\n"},
      {"extras", false,
       MakeEntry(kInfo, "m", {{"logger", "Corvane Waiter"}, {"extras", "scan,upload"}}),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] [scan] [upload] INFO: m\n"},
      {"empty extras", false, MakeEntry(kInfo, "m", {{"logger", "Corvane Waiter"}, {"extras", ""}}),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] [] INFO: m\n"},
      {"numeric extras add nothing", false,
       MakeEntry(kInfo, "m", {{"logger", "Corvane Waiter"}, {"extras", 3}}),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] INFO: m\n"},
      {"message ending in a line feed gets no second one", false,
       MakeEntry(kWarning, "m\n", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] WARNING: m\n"},
      {"empty message", false, MakeEntry(kInfo, "", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] INFO: \n"},
      {"inner line feeds kept", false, MakeEntry(kInfo, "a\nb", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] INFO: a\nb\n"},
      {"unknown level", false, MakeEntry(9, "m", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] UNKNOWN: m\n"},
      {"red error", true, MakeEntry(kError, "m", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] \x1b[31mERROR\x1b[0m: m\n"},
      {"yellow warning", true, MakeEntry(kWarning, "m", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] \x1b[33mWARNING\x1b[0m: m\n"},
      {"info never coloured", true, MakeEntry(kInfo, "m", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] INFO: m\n"},
      {"no colour when off", false, MakeEntry(kError, "m", waiter),
       "2024-11-21 09:05:07.0420 UTC [Corvane Waiter] ERROR: m\n"},
  };
  for (const auto& c : cases) {
    // Colour is a property of the formatter, so each row builds its own. The assertion after it
    // must come before `*got`, which may only be read when the result holds a value.
    auto got = ConsoleFormatter(c.color).Format(c.entry);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The expected objects are compared as text, not parsed, so the key order and the escapes count
// too. Byte order puts "fields.level" before "level", and moved fields therefore come before the
// entry's own members in these rows.
TEST(JSONFormatter, Lines) {
  struct Case {
    const char* name;
    Entry entry;
    const char* want;
  };
  // In the replacement row "fields.msg" starts as "earlier" and is overwritten with "field" when
  // the clashing "msg" moves there, while "fields.z" is left alone. The row of value kinds also
  // fixes the number forms: 1e21 is written 1e+21 and 1e-7 keeps its single exponent digit.
  const std::vector<Case> cases = {
      {"keys in byte order",
       MakeEntry(kInfo, "Waiting for test with assessment type \"SAST\" and id \"42\"",
                 {{"logger", "Corvane Waiter"}}),
       R"({"level":"info","logger":"Corvane Waiter","msg":"Waiting for test with assessment type \"SAST\" and id \"42\"","time":"2024-11-21 09:05:07.0420 UTC"})"
       "\n"},
      {"html characters escaped", MakeEntry(kError, "a<b>&c", {}),
       R"({"level":"error","msg":"a\u003cb\u003e\u0026c","time":"2024-11-21 09:05:07.0420 UTC"})"
       "\n"},
      {"clashing fields are prefixed",
       MakeEntry(kWarning, "real", {{"msg", "field"}, {"time", 1}, {"level", "x"}}),
       R"({"fields.level":"x","fields.msg":"field","fields.time":1,"level":"warning","msg":"real","time":"2024-11-21 09:05:07.0420 UTC"})"
       "\n"},
      {"a prefixed field replaces one already named so",
       MakeEntry(kInfo, "real", {{"fields.msg", "earlier"}, {"msg", "field"}, {"fields.z", 2}}),
       R"({"fields.msg":"field","fields.z":2,"level":"info","msg":"real","time":"2024-11-21 09:05:07.0420 UTC"})"
       "\n"},
      {"kinds of values",
       MakeEntry(kDebug, "m",
                 {{"err", ErrorText{"boom: <cause>"}},
                  {"int", -42},
                  {"float", 1.5},
                  {"big", 1e21},
                  {"small", 1e-7},
                  {"yes", true},
                  {"list", std::vector<std::string>{"a", "\"b\""}},
                  {"mixed", FieldList{1, "x", FieldList{false}}},
                  {"empty", std::vector<std::string>{}}}),
       R"({"big":1e+21,"empty":[],"err":"boom: \u003ccause\u003e","float":1.5,"int":-42,"level":"debug","list":["a","\"b\""],"mixed":[1,"x",[false]],"msg":"m","small":1e-7,"time":"2024-11-21 09:05:07.0420 UTC","yes":true})"
       "\n"},
      {"unknown level", MakeEntry(9, "m", {}),
       R"({"level":"unknown","msg":"m","time":"2024-11-21 09:05:07.0420 UTC"})"
       "\n"},
      {"control characters and line feeds", MakeEntry(kInfo, "a\nb\t\x01", {}),
       R"({"level":"info","msg":"a\nb\t\u0001","time":"2024-11-21 09:05:07.0420 UTC"})"
       "\n"},
  };
  // The console layout is passed in so that the time member shows the fraction and the zone name,
  // which the default layout leaves out. Format is const, so one formatter serves all rows.
  const JSONFormatter formatter(FormatConsoleTime);
  for (const auto& c : cases) {
    auto got = formatter.Format(c.entry);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Without a layout the same time loses its fraction and ends in Z, which tells the default apart
// from the layout used in the other tests.
TEST(JSONFormatter, DefaultTimeLayoutIsRFC3339) {
  auto got = JSONFormatter().Format(MakeEntry(kInfo, "m", {}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"level":"info","msg":"m","time":"2024-11-21T09:05:07Z"})"
                  "\n");
}

// JSON has no form for NaN or infinities. The third row puts -inf behind a text in a list, so the
// error arises after part of the line is written and has to pass up through the nested call
// unchanged.
TEST(JSONFormatter, UnencodableFieldsFail) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    FieldValue value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "failed to marshal fields to JSON, json: unsupported value: NaN"},
      {inf, "failed to marshal fields to JSON, json: unsupported value: +Inf"},
      {FieldList{"ok", -inf}, "failed to marshal fields to JSON, json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto got = JSONFormatter(FormatConsoleTime).Format(MakeEntry(kInfo, "m", {{"v", c.value}}));
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
    // The text alone would also match if the inner error had been pasted in as a string; this
    // checks that it is still attached as an error.
    EXPECT_TRUE(got.error().Cause().has_value()) << "the cause is kept";
  }
}

// The largest unsigned value, 2^64 - 1, exposes a lossy conversion: through a signed 64-bit
// integer it would print as -1, and through a double it would round to 18446744073709551616. It is
// checked as plain text, as a JSON member and inside a list, where -1 stands beside it to show
// that signed values keep their sign.
TEST(FieldValues, UnsignedNumbersKeepTheirValue) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(FieldText(FieldValue(big)), "18446744073709551615");
  EXPECT_EQ(FieldText(FieldValue(std::uint32_t{7})), "7");
  EXPECT_EQ(FieldText(FieldValue(std::int64_t{-7})), "-7");
  auto got = JSONFormatter(FormatConsoleTime)
                 .Format(MakeEntry(kInfo, "m", {{"u", big}, {"list", FieldList{big, -1}}}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(
      *got,
      R"({"level":"info","list":[18446744073709551615,-1],"msg":"m","time":"2024-11-21 09:05:07.0420 UTC","u":18446744073709551615})"
      "\n");
}

// Uses bare numbers in place of the level constants, so the table fixes which number has which
// name. Numbers past 6 are "unknown" and must not appear in AllLevels, whose order is also
// checked.
TEST(LevelName, Table) {
  const std::vector<std::pair<Level, const char*>> cases = {
      {0, "panic"}, {1, "fatal"}, {2, "error"},   {3, "warning"}, {4, "info"},
      {5, "debug"}, {6, "trace"}, {7, "unknown"}, {9, "unknown"},
  };
  for (const auto& [level, want] : cases) EXPECT_EQ(LevelName(level), want) << level;
  EXPECT_EQ(AllLevels(), (std::vector<Level>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace goutils::log
