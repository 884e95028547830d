// Writing: layout, omitempty, map order, string escaping, numbers, raw
// values and the errors of values without a JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "goutils/json/json.h"
#include "goutils/json/test_records.h"

namespace goutils::json {
namespace {

using jt::All;
using jt::Inner;
using jt::Omit;

// Pins down the text that the writers produce, mostly by building a value, writing it and
// comparing the whole result with a literal. Marshal gives the compact form and MarshalIndent the
// two-space form, while MarshalIndentTo hands the indented form to a callback in pieces and
// AppendQuoted adds one quoted string to a buffer. The tests go from records and strings through
// numbers to raw values, piecewise output and self-referring records. Where a Status or an
// Unmarshal result is tested for false, an empty result means success.
TEST(Marshal, CompactAndIndentedLayouts) {
  All a;
  a.Str = "s";
  a.List = {"x", "y"};
  a.Counts = {{"b", 2}, {"a", 1}};
  a.Ptr = std::make_shared<Inner>(Inner{"p", 0});
  // A null pointer inside a map keeps its key and is written as null.
  a.Shared = {{"k", nullptr}};
  // Empty containers must stay on one line as [] and {} in the indented text too, with no line
  // break between the brackets.
  a.Any = Value(Object{{"e", Value(Array{})}, {"o", Value(Object{})}});
  // The expected texts cover the whole document, so this value turning up under any key fails the
  // comparison.
  a.Hidden = "never written";
  auto compact = Marshal(a);
  ASSERT_TRUE(compact.has_value()) << compact.error().Text();
  EXPECT_EQ(*compact,
            R"({"str":"s","flag":false,"small":0,"big":0,"unsigned":0,"real":0,"single":0,)"
            R"("list":["x","y"],"pair":[0,0],"counts":{"a":1,"b":2},"ptr":{"a":"p"},"maybe":null,)"
            R"("rec":{},"shared":{"k":null},"any":{"e":[],"o":{}},"raw":null,"Untagged":""})");
  auto indented = MarshalIndent(a);
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented, R"({
  "str": "s",
  "flag": false,
  "small": 0,
  "big": 0,
  "unsigned": 0,
  "real": 0,
  "single": 0,
  "list": [
    "x",
    "y"
  ],
  "pair": [
    0,
    0
  ],
  "counts": {
    "a": 1,
    "b": 2
  },
  "ptr": {
    "a": "p"
  },
  "maybe": null,
  "rec": {},
  "shared": {
    "k": null
  },
  "any": {
    "e": [],
    "o": {}
  },
  "raw": null,
  "Untagged": ""
})");
  // What was written reads back to the same members.
  All back;
  ASSERT_FALSE(Unmarshal(*indented, back));
  // The second record is compared through its text, not member by member: Hidden is not in the
  // text and so cannot come back.
  EXPECT_EQ(Marshal(back).value(), *compact);
}

TEST(Marshal, OmitEmptyLeavesOutEmptyValuesButNeverRecords) {
  Omit o;
  // With every member at its default only the record member is left. It is written as {} although
  // nothing inside it is set.
  EXPECT_EQ(Marshal(o).value(), R"({"rec":{}})");
  EXPECT_EQ(MarshalIndent(o).value(), "{\n  \"rec\": {}\n}");
  // From here each member gets a value that is only just not empty, such as a list holding one
  // empty string or a map with an empty key and value.
  o.Str = "x";
  o.Flag = true;
  o.Num = -1;
  o.Real = 0.5;
  o.List = {""};
  o.Map = {{"", ""}};
  // What counts is whether the pointer is set, not what it points to: a default Inner is written
  // as {}.
  o.Ptr = std::make_shared<Inner>();
  o.Maybe = std::vector<std::string>{};  // present though empty
  // A false inside a Value is kept, unlike a plain false flag, which the first half of this test
  // shows being left out. The raw 0 below is kept in the same way.
  o.Any = Value(false);
  o.Raw = RawMessage{"0"};
  EXPECT_EQ(Marshal(o).value(),
            R"({"str":"x","flag":true,"num":-1,"real":0.5,"list":[""],"map":{"":""},"ptr":{},)"
            R"("maybe":[],"any":false,"raw":0,"rec":{}})");
}

TEST(Marshal, MapKeysInByteOrder) {
  // Bytes decide, not letters: the empty key comes first, B (0x42) goes before a (0x61), a goes
  // before its extension aa, and the two-byte key starting with 0xC3 follows all the ASCII ones.
  const std::map<std::string, int> m = {{"b", 1}, {"B", 2}, {"\xC3\xA9", 3},
                                        {"a", 4}, {"", 5},  {"aa", 6}};
  EXPECT_EQ(Marshal(m).value(), "{\"\":5,\"B\":2,\"a\":4,\"aa\":6,\"b\":1,\"\xC3\xA9\":3}");
}

TEST(AppendQuoted, EscapesExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate: three bad bytes
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // cut off
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& [in, want] : cases) {
    // The text already in the buffer must survive, because AppendQuoted appends and does not start
    // afresh.
    std::string out = "prefix:";
    AppendQuoted(out, in);
    EXPECT_EQ(out, "prefix:" + want) << in;
  }
}

// Long strings are classified sixteen bytes at a time: each case must come
// out the same wherever it falls against those blocks (a sequence straddling
// two of them included, many flagged bytes in one), as a text and as the
// string of an unchecked raw value, which gets only the raw escapes.
TEST(AppendQuoted, EscapesExactlyWhereverASequenceFallsInALongString) {
  struct Case {
    // Both are bodies without the surrounding quotes, so that padding can be put on either side
    // before the quotes are added.
    std::string in, want;
    std::optional<std::string> raw;  // the raw body; none when `in` is no valid one
  };
  const std::vector<Case> cases = {
      {"a<b>c&d", R"(a\u003cb\u003ec\u0026d)", R"(a\u003cb\u003ec\u0026d)"},
      {"\"\\\n\t\x01", R"(\"\\\n\t\u0001)", std::nullopt},
      {R"(\"\\\n\u00e9)", R"(\\\"\\\\\\n\\u00e9)", R"(\"\\\n\u00e9)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)", R"(\u2028\u2029)"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA7"},
      // The edges of the three-byte range, then an overlong form and an
      // encoded surrogate (three bad bytes each), a bad byte, a cut-off pair.
      {"\xE0\xA0\x80\xED\x9F\xBF", "\xE0\xA0\x80\xED\x9F\xBF", "\xE0\xA0\x80\xED\x9F\xBF"},
      {"\xE0\x9F\xBF", R"(\ufffd\ufffd\ufffd)", "\xE0\x9F\xBF"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", "\xED\xA0\x80"},
      {"a\xFF\xC3", R"(a\ufffd\ufffd)", "a\xFF\xC3"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"<&><&><&><&><&><&>",
       R"(\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e)",
       R"(\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e\u003c\u0026\u003e)"},
  };
  for (const auto& c : cases) {
    // Paddings 0 to 33 start the case at each of the sixteen offsets in the first block and again
    // in the second, then at the first two offsets of the third.
    for (std::size_t before = 0; before < 34; ++before) {
      // The lengths after the case let the text end right behind it, or leave just under, exactly
      // or just over one block of plain bytes to follow.
      for (const std::size_t after : {0, 1, 15, 16, 17}) {
        SCOPED_TRACE(testing::Message() << c.in << " after " << before << ", before " << after);
        const std::string pad_a(before, 'x'), pad_b(after, 'y');
        std::string out;
        AppendQuoted(out, pad_a + c.in + pad_b);
        EXPECT_EQ(out, "\"" + pad_a + c.want + pad_b + "\"");
        EXPECT_EQ(Marshal(pad_a + c.in + pad_b).value(), out);  // the writer's own buffer
        if (!c.raw) continue;
        // The added quotes turn the body into a complete JSON string. They also shift it by one
        // byte against the blocks, compared with the plain text above.
        const auto raw = Marshal(RawMessage("\"" + pad_a + c.in + pad_b + "\""));
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(*raw, "\"" + pad_a + *c.raw + pad_b + "\"");
      }
    }
  }
}

TEST(Marshal, DoublesLikeTheShortestRoundTrip) {
  // The cases sit on both sides of the change of notation: 1e20 is written out in full and 1e21
  // with an exponent, 0.000001 in full and 0.0000001 as 1e-7. Negative zero keeps its sign. The
  // last literal is 2^53 + 1, which no double can hold, so it is already 9007199254740992 before
  // it is written.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Marshal(d).value(), want) << want;
  // A float gets the shortest digits that identify it as a float. Widened to double first, 0.1f
  // would come out as 0.10000000149011612.
  EXPECT_EQ(Marshal(0.1f).value(), "0.1");
  EXPECT_EQ(Marshal(1e21f).value(), "1e+21");
  // The lowest value is spelled as a subtraction because 9223372036854775808 by itself does not
  // fit a signed 64-bit integer.
  EXPECT_EQ(Marshal(std::int64_t{-9223372036854775807 - 1}).value(), "-9223372036854775808");
  // Integers this large must not pass through a double, which holds only 53 significant bits and
  // would change the last digits.
  EXPECT_EQ(Marshal(std::uint64_t{18446744073709551615u}).value(), "18446744073709551615");
}

TEST(Marshal, NonFiniteNumbersFail) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& [d, want] : cases) {
    auto r = Marshal(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), want);
    // The same error text is expected from inside a record and from inside a Value, with nothing
    // added about where the number stood.
    All a;
    a.Real = d;
    auto in_record = MarshalIndent(a);
    ASSERT_FALSE(in_record.has_value());
    EXPECT_EQ(in_record.error().Text(), want);
    auto in_value = Marshal(Value(Array{Value(1), Value(d)}));
    ASSERT_FALSE(in_value.has_value());
    EXPECT_EQ(in_value.error().Text(), want);
  }
}

TEST(Marshal, RawMessagesAreCompactedAndLaidOut) {
  struct RawCase {
    std::string raw;
    std::string compact;
    std::string indented;  // as the only element of a list
  };
  // Only white space between tokens may change. Numbers keep their spelling, so 1.50 is not
  // shortened to 1.5, and members keep their order: name stays before after, unlike the sorted
  // keys of a map.
  const std::vector<RawCase> cases = {
      {R"({ "name": "b", "after": [ ] })", R"({"name":"b","after":[]})",
       "[\n  {\n    \"name\": \"b\",\n    \"after\": []\n  }\n]"},
      {" [ 1 , { } , \"x y\" ] ", R"([1,{},"x y"])",
       "[\n  [\n    1,\n    {},\n    \"x y\"\n  ]\n]"},
      {R"("<a & b>")", R"("\u003ca \u0026 b\u003e")", "[\n  \"\\u003ca \\u0026 b\\u003e\"\n]"},
      // Escapes and bytes in strings stay as they are, apart from < > & U+2028 U+2029.
      {"\"\\u00e9\\n\xFF\xE2\x80\xA8\"", "\"\\u00e9\\n\xFF\\u2028\"",
       "[\n  \"\\u00e9\\n\xFF\\u2028\"\n]"},
      {"1.50", "1.50", "[\n  1.50\n]"},
      // Nested containers, empty ones among them, and keys with escapes.
      {"{\"a\" : {\"b\":[1, [ ],{}]} ,\"c\\\"&\":null}",
       "{\"a\":{\"b\":[1,[],{}]},\"c\\\"\\u0026\":null}",
       "[\n  {\n    \"a\": {\n      \"b\": [\n        1,\n        [],\n        {}\n      ]\n    "
       "},\n"
       "    \"c\\\"\\u0026\": null\n  }\n]"},
      // Brackets, commas, colons and escaped backslashes inside strings; every
      // kind of white space; numbers and literals next to closing brackets.
      {"{\t\"k{,:}\\\\\"\r\n:\t[\"]\\\\\",-1.5e+10,true]}",
       "{\"k{,:}\\\\\":[\"]\\\\\",-1.5e+10,true]}",
       "[\n  {\n    \"k{,:}\\\\\": [\n      \"]\\\\\",\n      -1.5e+10,\n      true\n    ]\n  "
       "}\n]"},
      {"[false,null,0]", "[false,null,0]", "[\n  [\n    false,\n    null,\n    0\n  ]\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The list around the value makes the indented form start one level deep, which shows that the
    // layout of a raw value follows its surroundings and not its own spacing.
    const std::vector<RawMessage> list{RawMessage{c.raw}};
    EXPECT_FALSE(list[0].checked());
    EXPECT_EQ(Marshal(list).value(), "[" + c.compact + "]");
    EXPECT_EQ(MarshalIndent(list).value(), c.indented);
    // Read from a checked text, the value is written without a second check,
    // and comes out the same.
    std::vector<RawMessage> read;
    ASSERT_FALSE(Unmarshal("[" + c.raw + "]", read).has_value());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].checked());
    EXPECT_EQ(Marshal(read).value(), "[" + c.compact + "]");
    EXPECT_EQ(MarshalIndent(read).value(), c.indented);
  }
}

TEST(MarshalIndentTo, PiecesJoinToTheIndentedDocument) {
  std::map<std::string, std::vector<RawMessage>> doc;
  for (int i = 0; i < 300; ++i) {
    // The length is i characters plus the two quotes, from an empty string for entry 0 to 301
    // bytes for entry 299, so that piece boundaries fall at many different places.
    std::string quoted(static_cast<std::size_t>(i) + 2, 'x');
    quoted.front() = quoted.back() = '"';
    doc["entry" + std::to_string(i)] = {RawMessage{R"({"a": [1, "<&>"], "b": {}})"},
                                        RawMessage{std::move(quoted)}};
  }
  const std::string want = MarshalIndent(doc).value();
  // Pieces of 1 and 7 bytes cut through keys, escapes and indentation, while want.size() lets the
  // document fit exactly into one piece.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, want.size(), kPieceSize}) {
    SCOPED_TRACE(piece);
    std::string got;
    std::size_t calls = 0;
    auto err = MarshalIndentTo(
        doc,
        [&](std::string_view p) -> errors::Status {
          got.append(p);
          ++calls;
          return std::nullopt;
        },
        piece);
    ASSERT_FALSE(err.has_value()) << err->Text();
    // The bare comparison keeps a failure from printing both long documents.
    EXPECT_TRUE(got == want);
    if (piece >= 4096) {
      // The bound is the number of full pieces plus one for a remainder: 10000 bytes in pieces of
      // 4096 may take 2 + 1 = 3 calls.
      EXPECT_LE(calls, want.size() / piece + 1) << "pieces fill their room";
    }
  }
}

TEST(MarshalIndentTo, TheFirstWriteErrorStopsTheWriting) {
  // The strings alone make 200000 bytes, about 195 pieces of 1024, so a single call shows that the
  // writing really stopped early.
  std::vector<std::string> doc(2000, std::string(100, 'y'));
  std::size_t calls = 0;
  auto err = MarshalIndentTo(
      doc,
      [&](std::string_view) -> errors::Status {
        ++calls;
        return errors::New("disk full");
      },
      1024);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "disk full");
  EXPECT_EQ(calls, 1u) << "nothing is handed over after a failed piece";
}

TEST(MarshalIndentTo, AnInvalidRawValueFailsTheDocument) {
  // The broken value stands last, behind 500 good ones, so with pieces of 64 bytes the error
  // arises long after the first piece could be filled.
  std::vector<RawMessage> doc(500, RawMessage{R"({"fine": true})"});
  doc.push_back(RawMessage{"[1,"});
  std::string got;
  auto err = MarshalIndentTo(
      doc,
      [&](std::string_view p) -> errors::Status {
        got.append(p);
        return std::nullopt;
      },
      64);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "json: invalid raw JSON value: unexpected end of JSON input");
}

TEST(Marshal, InvalidOrEmptyRawMessages) {
  auto bad = Marshal(std::vector<RawMessage>{RawMessage{"{\"a\":"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: invalid raw JSON value: unexpected end of JSON input");
  // Each number is valid alone; it is the second value after the first that makes the raw text
  // invalid.
  bad = Marshal(RawMessage{"1 2"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "json: invalid raw JSON value: invalid character '2' after top-level value");
  // An empty raw value is no error, unlike a broken one: it stands for null.
  EXPECT_EQ(Marshal(RawMessage{}).value(), "null");
}

TEST(Marshal, ACycleOfSharedRecordsFailsInsteadOfRunningForever) {
  auto a = std::make_shared<jt::Tree>();
  a->Name = "a";
  // The record now owns itself, so its reference count cannot reach zero until this link is cut.
  a->Next = a;
  auto r = Marshal(*a);
  ASSERT_FALSE(r.has_value());
  // The nesting limit is what ends the walk; only this part of the message is pinned.
  EXPECT_NE(r.error().Text().find("nested more than 10000 levels"), std::string::npos)
      << r.error().Text();
  a->Next.reset();  // break the cycle so the record can be freed
}

TEST(Marshal, SelfContainingRecordsRoundTrip) {
  jt::Tree t;
  // The line break inside the raw literal is white space between members, so it is accepted on
  // reading and missing from the compact text expected below. Members absent here, such as the
  // kids of n, must not appear there either.
  ASSERT_FALSE(Unmarshal(R"({"name":"root","next":{"name":"n"},"kids":[{"name":"k",
      "byName":{"x":{"name":"x"}}}]})",
                         t));
  EXPECT_EQ(
      Marshal(t).value(),
      R"({"name":"root","next":{"name":"n"},"kids":[{"name":"k","byName":{"x":{"name":"x"}}}]})");
}

}  // namespace
}  // namespace goutils::json
