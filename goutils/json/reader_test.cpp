// Reading: syntax, strings, key matching, null, kinds, numbers, raw values,
// values of any kind, reading a prefix and reading a checked text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "goutils/json/json.h"
#include "goutils/json/test_records.h"

namespace goutils::json {
namespace {

using jt::All;
using jt::Inner;

struct SyntaxCase {
  std::string text;
  std::string error;  // empty: valid
};

// The index is the offending byte's own: in {"a":1 "b":2} the value 1 sits at 5 and the space at
// 6, so the quote that should have been a comma is at 7. For valid text it is the length with
// trailing space included, so " [1] " gives 5.
TEST(Validate, OffsetIsWhereTheFaultLies) {
  struct Case {
    std::string text;
    std::size_t offset;
    bool valid;
  };
  const Case cases[] = {
      {"{} x", 3, false},
      {"[1,\n 2,\n ]", 9, false},  // the bracket after the second comma
      {"{\"a\":1 \"b\":2}", 7, false},
      {"\"\\u12G4\"", 5, false},
      {"trUe", 2, false},
      {"[1, 2", 5, false},  // ended too early: the text's length
      {"", 0, false},
      {std::string(10001, '['), 10000, false},  // the bracket one past the nesting limit
      {" [1] ", 5, true},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters because one case is 10001 brackets long.
    SCOPED_TRACE(c.text.substr(0, 40));
    // No case expects 12345, so a call that failed to write the offset would show, even where the
    // expected offset is 0.
    std::size_t offset = 12345;
    const errors::Status err = Validate(c.text, offset);
    EXPECT_EQ(err.has_value(), !c.valid);
    EXPECT_EQ(offset, c.offset);
    // The same verdict and text as the plain check.
    const errors::Status plain = Validate(c.text);
    // This has to be an ASSERT: the texts are compared through both results, so the test must stop
    // before dereferencing a plain result that holds no error.
    ASSERT_EQ(plain.has_value(), err.has_value());
    if (err) {
      EXPECT_EQ(err->Text(), plain->Text());
    }
  }
}

// Which message appears depends on where the value before the bad byte ended. In 01 the 0 is
// already a complete number, so the 1 is reported as coming after the top-level value, or after an
// array element inside brackets. A byte from 0x80 is shown as a code point: the first byte of the
// mark EF BB BF becomes U+00EF, written C3 AF in the expected text.
TEST(Validate, SyntaxErrorsAndTheirTexts) {
  const std::vector<SyntaxCase> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n\t", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      // Bytes from 0x80 show as the character of that code point, escaped
      // when it is not printable.
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"[\xAD]", "invalid character '\\u00ad' looking for beginning of value"},
      {"[\x7F]", "invalid character '\\x7f' looking for beginning of value"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      // Accepted:
      {" {\"a\" : [1, -0, 0.5e-3, 1E+2, true, false, null, \"\\u00e9\\/\"]} ", ""},
      {"\"\xFF\xFE invalid UTF-8 is kept\"", ""},
      {"-0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const errors::Status err = Validate(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when an error
      // exists to be dereferenced.
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), c.error);
      // Unmarshal reports the same and leaves the target untouched.
      All a;
      a.Str = "kept";
      auto u = Unmarshal(c.text, a);
      ASSERT_TRUE(u.has_value());
      EXPECT_EQ(u->Text(), c.error);
      EXPECT_EQ(a.Str, "kept");
    }
  }
}

TEST(Unmarshal, StringsDecodeEscapesAndKeepBytes) {
  // The raw literals hand the backslashes to the reader as they stand. The NUL case needs a string
  // built with a count, since a plain literal converted to std::string would end at the zero byte
  // and give an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"("\ud83d")", "\xEF\xBF\xBD"},            // lone high
      {R"("\ude00x")", "\xEF\xBF\xBDx"},          // lone low
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                                        // high, then no low
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high, then a pair
      {"\"\xFF\xC3(\xED\xA0\x80\"", "\xFF\xC3(\xED\xA0\x80"},       // invalid UTF-8 byte for byte
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The old content shows that decoding replaces the target and does not append to it.
    std::string got = "old";
    ASSERT_FALSE(Unmarshal(text, got).has_value());
    EXPECT_EQ(got, want);
  }
}

// A string with escapes is sized once from its source; its closing quote is
// the first one after an even run of backslashes, wherever the escapes fall.
TEST(Unmarshal, EscapedStringsDecodeWhereverTheEscapesFall) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\)", "\\"},
      {R"(\\\\)", "\\\\"},
      {R"(\")", "\""},
      {R"(a\\\"b)", "a\\\"b"},
      {R"(\\\"\\)", "\\\"\\"},
      {R"(\ud83d\ude00\u00e9\n)", "\xF0\x9F\x98\x80\xC3\xA9\n"},
      {R"(\ud83d\\)", "\xEF\xBF\xBD\\"},  // a lone high surrogate before a backslash
      {R"(\u2028<\/>)", "\xE2\x80\xA8</>"},
      {R"(\u00C9\u00c9\u00Fa\u0f0F\uABCD)",
       "\xC3\x89\xC3\x89\xC3\xBA\xE0\xBC\x8F\xEA\xAF\x8D"},  // digit cases
  };
  for (const auto& [body, want] : cases) {
    // The leading pad moves the first escape from index 1 to index 20 of the text, across a
    // sixteen-byte boundary. With no pad the plain part before the first escape is empty.
    for (std::size_t before = 0; before < 20; ++before) {
      // With nothing after the body, its last escape touches the closing quote, so the backslash
      // count decides whether the string ends there. The 17 puts a plain run longer than sixteen
      // bytes behind the escapes.
      for (const std::size_t after : {0, 1, 17}) {
        const std::string pad_a(before, 'x'), pad_b(after, 'y');
        const std::string text = "\"" + pad_a + body + pad_b + "\"";
        SCOPED_TRACE(text);
        std::string got = "an old value longer than the new one";
        ASSERT_FALSE(Unmarshal(text, got).has_value());
        EXPECT_EQ(got, pad_a + want + pad_b);
        // The same as a key, and followed by more members.
        std::map<std::string, std::string> m;
        // Colon, comma and the second member are found only if the cursor stands right behind the
        // closing quote after both the key and the value, so a wrong end position fails here even
        // when the decoded bytes are right.
        ASSERT_FALSE(Unmarshal("{" + text + ":" + text + ",\"k\":\"v\"}", m).has_value());
        EXPECT_EQ(m, (std::map<std::string, std::string>{
                         {pad_a + want + pad_b, pad_a + want + pad_b}, {"k", "v"}}));
      }
    }
  }
}

// A string is sized from its source, but one that decodes to far less
// does not keep the room of its source.
TEST(Unmarshal, AStringDenseWithEscapesKeepsOnlyWhatItHolds) {
  // Each escape takes six source bytes and yields one. The 1000 decoded bytes are below half of
  // the 6000-byte body, which is the condition under which ReadString asks for the spare room
  // back.
  std::string text = "\"";
  for (int i = 0; i < 1000; ++i) text += "\\u0041";
  text += "\"";
  std::string got;
  ASSERT_FALSE(Unmarshal(text, got).has_value());
  EXPECT_EQ(got, std::string(1000, 'A'));
  // The bound is looser than the 1000 bytes held because shrink_to_fit is a request and the
  // library may round the capacity up.
  EXPECT_LT(got.capacity(), 2000u);  // the source body is 6000 bytes
}

TEST(Unmarshal, KeysMatchExactlyFirstThenIgnoringCase) {
  All a;
  // "nope" matches no member, so its nested value has to be passed as a whole. Were the cursor
  // left anywhere inside it, the "a" in there could be taken for a key, or "rEc" would not be
  // reached.
  ASSERT_FALSE(Unmarshal(
      R"({"STR":"x","Flag":true,"BIG":7,"nope":{"deep":[1,{"a":2}]},"rEc":{"A":"in"}})", a));
  EXPECT_EQ(a.Str, "x");
  EXPECT_TRUE(a.Flag);
  EXPECT_EQ(a.Big, 7);
  EXPECT_EQ(a.Rec.A, "in");
  // A member without a JSON tag is found by its program name.
  ASSERT_FALSE(Unmarshal(R"({"Untagged":"u"})", a));
  EXPECT_EQ(a.Untagged, "u");
  // A member tagged "-" is not bound, not even by its program name.
  ASSERT_FALSE(Unmarshal(R"({"Hidden":"h","-":"h"})", a));
  EXPECT_EQ(a.Hidden, "");
  // Simple case folding beyond ASCII: U+212A KELVIN SIGN folds with k.
  Inner in;
  ASSERT_FALSE(Unmarshal("{\"\xE2\x84\xAA\":1}", in));  // no member "k": skipped
  EXPECT_EQ(in.B, 0);
}

TEST(Unmarshal, MembersBindAlikeInAnyOrder) {
  // Declared order, reversed, and in order with unknown, case-folded and
  // repeated members among them: each binds the same record.
  const Inner want{"x", 2};
  for (const char* doc : {R"({"a":"x","b":2})", R"({"b":2,"a":"x"})",
                          R"({"a":"y","zz":1,"B":2,"a":"x"})", R"({"b":1,"A":"x","b":2})"}) {
    Inner in;
    ASSERT_FALSE(Unmarshal(doc, in)) << doc;
    EXPECT_EQ(in, want) << doc;
  }
}

// Two members of this record have tags that differ only in case, so the outcome shows which
// matching rule was applied.
struct CaseRecord {
  std::string Exact;
  std::string Folded;
  std::string Kay;
};
// The pointer parameter is unnamed and serves only to select the overload by type. The order of
// the fields matters to the test below: "name" is listed before "Name", so a lookup that took the
// first match ignoring case would send the key "Name" to Folded. The static is built once, on the
// first call.
const Record<CaseRecord>& JsonRecord(const CaseRecord*) {
  static const auto r = Record<CaseRecord>("main.CaseRecord")
                            .Field("Folded", &CaseRecord::Folded, "name", "")
                            .Field("Exact", &CaseRecord::Exact, "Name", "")
                            .Field("Kay", &CaseRecord::Kay, "k", "");
  return r;
}

// "Name" equals the second tag exactly and goes to Exact although "name" is listed first. "NAME"
// equals neither tag, so the first match ignoring case, Folded, receives it.
TEST(Unmarshal, ExactKeyBeatsAnEarlierCaseInsensitiveOne) {
  CaseRecord c;
  ASSERT_FALSE(Unmarshal(R"({"Name":"exact","NAME":"folded"})", c));
  EXPECT_EQ(c.Exact, "exact");
  EXPECT_EQ(c.Folded, "folded");  // NAME folds to the first member that matches
  ASSERT_FALSE(Unmarshal("{\"\xE2\x84\xAA\":\"kelvin\"}", c));
  EXPECT_EQ(c.Kay, "kelvin");
}

// Each occurrence of a key is bound in turn to the same member, so the outcome depends on the
// member's type. Strings and lists are replaced, records and the records behind pointers keep what
// the second value does not name, and maps gain entries. So "rec" ends with "x" from the first
// value and 2 from the second.
TEST(Unmarshal, DuplicateKeysBindOverEarlierValues) {
  All a;
  ASSERT_FALSE(Unmarshal(R"({
      "str":"first","str":"second",
      "rec":{"a":"x"},"rec":{"b":2},
      "ptr":{"a":"p"},"ptr":{"b":3},
      "counts":{"a":1},"counts":{"b":2},
      "list":["a","b"],"list":["c"],
      "shared":{"k":{"a":"old","b":1},"k":{"b":2}}})",
                         a));
  EXPECT_EQ(a.Str, "second");
  EXPECT_EQ(a.Rec, (Inner{"x", 2}));  // merged into what the first value filled
  ASSERT_TRUE(a.Ptr);
  EXPECT_EQ(*a.Ptr, (Inner{"p", 3}));
  EXPECT_EQ(a.Counts, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(a.List, std::vector<std::string>{"c"});
  // operator[] adds a null pointer for a key that is not there, so this assertion catches a
  // missing entry as well as a null one, before the dereference below.
  ASSERT_TRUE(a.Shared["k"]);
  EXPECT_EQ(*a.Shared["k"], (Inner{"", 2}));  // a map key gets a fresh value
}

TEST(Unmarshal, ReadingIntoAFilledRecordMergesLikeADuplicateKey) {
  All a;
  a.Ptr = std::make_shared<Inner>(Inner{"keep", 1});
  // The second owner keeps the original record alive, so a newly made record could not reuse its
  // address. The later comparison of the two pointers is by address, not by content.
  const auto pointee = a.Ptr;
  a.Counts = {{"old", 1}};
  ASSERT_FALSE(Unmarshal(R"({"ptr":{"b":5},"counts":{"new":2}})", a));
  EXPECT_EQ(a.Ptr, pointee);  // the same shared record, changed in place
  EXPECT_EQ(*a.Ptr, (Inner{"keep", 5}));
  EXPECT_EQ(a.Counts, (std::map<std::string, std::int64_t>{{"new", 2}, {"old", 1}}));
}

// Null means "leave as it is" for strings, booleans, numbers, records and fixed-size arrays.
// Lists, maps, the pointer and the optional become empty, and a value of any kind becomes null
// itself. A raw value stores the four characters as its source text, so it does not end up empty.
TEST(Unmarshal, NullEmptiesReferencesAndLeavesOthers) {
  All a;
  // The members named in the text start out non-empty or non-zero; otherwise one left alone could
  // not be told from one that was emptied.
  a.Str = "s";
  a.Flag = true;
  a.Big = 4;
  a.Real = 1.5;
  a.List = {"x"};
  a.Counts = {{"a", 1}};
  a.Ptr = std::make_shared<Inner>();
  a.Maybe = "m";
  a.Rec = Inner{"r", 1};
  // The map holds an entry whose pointer is null, so emptying the map and clearing its pointers
  // give different results.
  a.Shared = {{"k", nullptr}};
  a.Any = Value("v");
  a.Raw = RawMessage{"[1]"};
  a.Pair = {1, 2};
  ASSERT_FALSE(Unmarshal(R"({"str":null,"flag":null,"big":null,"real":null,"list":null,
      "counts":null,"ptr":null,"maybe":null,"rec":null,"shared":null,"any":null,"raw":null,
      "pair":null})",
                         a));
  EXPECT_EQ(a.Str, "s");
  EXPECT_TRUE(a.Flag);
  EXPECT_EQ(a.Big, 4);
  EXPECT_EQ(a.Real, 1.5);
  EXPECT_EQ(a.Rec, (Inner{"r", 1}));
  EXPECT_EQ(a.Pair, (std::array<int, 2>{1, 2}));
  EXPECT_TRUE(a.List.empty());
  EXPECT_TRUE(a.Counts.empty());
  EXPECT_FALSE(a.Ptr);
  EXPECT_FALSE(a.Maybe);
  EXPECT_TRUE(a.Shared.empty());
  EXPECT_TRUE(a.Any.IsNull());
  EXPECT_EQ(a.Raw.text(), "null");
}

TEST(Unmarshal, NullInsideMapsAndListsIsKeptAsAbsent) {
  std::map<std::string, std::shared_ptr<Inner>> m;
  ASSERT_FALSE(Unmarshal(R"({"a":null,"b":{"a":"x"}})", m));
  // The size is checked before operator[] is used: that operator inserts missing keys, which would
  // make a dropped "a" look like one kept as null.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_FALSE(m["a"]);
  ASSERT_TRUE(m["b"]);
  std::vector<std::optional<std::int64_t>> l;
  ASSERT_FALSE(Unmarshal("[1,null,3]", l));
  EXPECT_EQ(l, (std::vector<std::optional<std::int64_t>>{1, std::nullopt, 3}));
}

// The text must be an object written with its outer braces and nothing around them, because the
// test cuts off the first and last character and places the members inside a larger object.
struct KindCase {
  std::string text;
  std::string error;
};

// A mismatch records its error and passes the offending value, so reading carries on with the next
// member. The error is returned at the end, and nothing bound on the way is undone.
TEST(Unmarshal, WrongKindsFailAfterTheRestIsFilled) {
  // A wrong kind is reported by the kind alone, as in "number into bool". A number that does not
  // fit its member is reported with its literal: 2147483648 is one past the largest 32-bit int,
  // and 1e39 is beyond a float. Integer members refuse a fraction or an exponent even when the
  // value is whole, as in 1.0 and 1e2. List elements add no index to the path, so a bad element is
  // named by its list, with the element's type.
  const std::vector<KindCase> cases = {
      {R"({"flag":"yes"})",
       "json: cannot unmarshal string into record field All.flag of type bool"},
      {R"({"str":1})", "json: cannot unmarshal number into record field All.str of type string"},
      {R"({"list":{}})",
       "json: cannot unmarshal object into record field All.list of type []string"},
      {R"({"rec":[]})",
       "json: cannot unmarshal array into record field All.rec of type main.Inner"},
      {R"({"rec":{"b":"1"}})",
       "json: cannot unmarshal string into record field All.rec.b of type int64"},
      {R"({"ptr":true})",
       "json: cannot unmarshal bool into record field All.ptr of type main.Inner"},
      {R"({"shared":{"k":{"b":1.5}}})",
       "json: cannot unmarshal number 1.5 into record field All.shared.k.b of type int64"},
      {R"({"counts":{"x":[]}})",
       "json: cannot unmarshal array into record field All.counts.x of type int64"},
      // A map key comes from the input: its control characters are escaped.
      {R"({"counts":{"a\nb\u001b[2J":[]}})",
       R"(json: cannot unmarshal array into record field All.counts.a\nb\x1b[2J of type int64)"},
      {R"({"list":["a",2]})",
       "json: cannot unmarshal number into record field All.list of type string"},
      {R"({"big":1e2})",
       "json: cannot unmarshal number 1e2 into record field All.big of type int64"},
      {R"({"big":1.0})",
       "json: cannot unmarshal number 1.0 into record field All.big of type int64"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into record field All.big of type int64"},
      {R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into record field All.small of type int"},
      {R"({"unsigned":-1})",
       "json: cannot unmarshal number -1 into record field All.unsigned of type uint"},
      {R"({"real":1e999})",
       "json: cannot unmarshal number 1e999 into record field All.real of type float64"},
      {R"({"single":1e39})",
       "json: cannot unmarshal number 1e39 into record field All.single of type float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    All a;
    // The members before and after the bad one are still filled.
    const std::string text =
        R"({"untagged":"before",)" + c.text.substr(1, c.text.size() - 2) + R"(,"maybe":"after"})";
    auto err = Unmarshal(text, a);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_EQ(a.Untagged, "before");
    EXPECT_EQ(a.Maybe, "after");
  }
}

// TypeError returns at once when an error is already set, so the mismatch at "str" leaves the
// message about "flag" in place while "big" is still bound.
TEST(Unmarshal, OnlyTheFirstWrongKindIsReported) {
  All a;
  auto err = Unmarshal(R"({"flag":1,"str":2,"big":3})", a);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "json: cannot unmarshal number into record field All.flag of type bool");
  EXPECT_EQ(a.Big, 3);
}

// With an empty path the message says "value". Inside a map there is a path but no record name to
// begin it, so the key is introduced as "member".
TEST(Unmarshal, TopLevelKindErrorsNameTheValue) {
  std::int64_t n = 5;
  auto err = Unmarshal("\"5\"", n);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "json: cannot unmarshal string into value of type int64");
  std::map<std::string, bool> m;
  err = Unmarshal(R"({"a":true,"b":"x"})", m);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "json: cannot unmarshal string into member b of type bool");
  EXPECT_TRUE(m["a"]);
}

// 1e-400 is out of range for from_chars, just as 1e999 is; the strtod step tells them apart, so
// the tiny number is accepted as zero and only the overflow is an error.
TEST(Unmarshal, Numbers) {
  struct NumCase {
    std::string text;
    double want;
  };
  for (const auto& c :
       std::vector<NumCase>{{"0", 0},
                            {"-0", -0.0},
                            {"1.5", 1.5},
                            {"1e21", 1e21},
                            {"-2.5E-3", -2.5e-3},
                            {"123456789012345678901234567890", 1.2345678901234568e29},
                            {"1e-400", 0}}) {
    SCOPED_TRACE(c.text);
    // 99 is none of the expected results, so a read that succeeded without storing anything would
    // fail the comparison.
    double d = 99;
    ASSERT_FALSE(Unmarshal(c.text, d).has_value());
    EXPECT_EQ(d, c.want);
  }
  std::int64_t i = 0;
  // These are the smallest signed and the largest unsigned 64-bit values, the last ones that bind;
  // the signed target still holds the first when "-0" is read into it, so the 0 must have been
  // written.
  ASSERT_FALSE(Unmarshal("-9223372036854775808", i));
  EXPECT_EQ(i, INT64_MIN);
  std::uint64_t u = 0;
  ASSERT_FALSE(Unmarshal("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  ASSERT_FALSE(Unmarshal("-0", i));
  EXPECT_EQ(i, 0);
}

TEST(Unmarshal, FixedSizeArraysDropExtraAndZeroMissing) {
  std::array<int, 2> a{7, 8};
  ASSERT_FALSE(Unmarshal("[1,2,3]", a));
  EXPECT_EQ(a, (std::array<int, 2>{1, 2}));
  // The array holds 1 and 2 from the read before, so the expected 0 shows that a missing element
  // is reset and does not keep its old value.
  ASSERT_FALSE(Unmarshal("[5]", a));
  EXPECT_EQ(a, (std::array<int, 2>{5, 0}));
}

// Spaces inside the value belong to the raw text and those around it do not. The escape stays as
// its six source characters, and the brace within the string must not be taken for the end of the
// object.
TEST(Unmarshal, RawMessageKeepsTheExactSourceText) {
  All a;
  ASSERT_FALSE(
      Unmarshal("{\"raw\" :  { \"b\": [ 1 ,2 ], \"s\":\"\\u00e9 }\" }  , \"str\":\"x\"}", a));
  EXPECT_EQ(a.Raw.text(), "{ \"b\": [ 1 ,2 ], \"s\":\"\\u00e9 }\" }");
  std::vector<RawMessage> list;
  ASSERT_FALSE(Unmarshal("[ 1.50 , \"a\" ,null,[ ] ]", list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].text(), "1.50");
  EXPECT_EQ(list[1].text(), "\"a\"");
  EXPECT_EQ(list[2].text(), "null");
  EXPECT_EQ(list[3].text(), "[ ]");
}

TEST(Unmarshal, ValueOfAnyKind) {
  Value v = Value("old");
  ASSERT_FALSE(Unmarshal(R"({"a":[1,2.5,"s",true,null,{}],"b":{"c":-3},"a2":[]})", v));
  // The text lists its members as a, b, a2 while this lists a, a2, b, so equality must not depend
  // on the order in which members arrived.
  const Value want(Object{
      {"a", Value(Array{Value(1), Value(2.5), Value("s"), Value(true), Value(nullptr),
                        Value(Object{})})},
      {"a2", Value(Array{})},
      {"b", Value(Object{{"c", Value(-3)}})},
  });
  EXPECT_EQ(v, want);
  // Numbers read from text are stored as doubles. The expectations above are written with
  // integers, which works because an integer given to Value compares equal to the same double.
  EXPECT_EQ(Value(std::int64_t{-3}), Value(-3.0));
  EXPECT_EQ(Value(7u), Value(7.0));
  EXPECT_EQ(Value(true), Value(Value(true)));
  // In a value of any kind a repeated key replaces the earlier value outright, here a number by a
  // string; nothing is merged as it is for records.
  ASSERT_FALSE(Unmarshal(R"({"k":1,"k":"two"})", v));
  EXPECT_EQ(v, Value(Object{{"k", Value("two")}}));
  // ReadValue adds nothing to the path, so the message speaks of "value" although the number sits
  // inside an array.
  auto err = Unmarshal("[1e999]", v);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "json: cannot unmarshal number 1e999 into value of type float64");
}

// The count covers leading space and the value but not what follows it: two spaces and a nine-byte
// object give 11, and a newline on either side of such an object gives 10.
TEST(UnmarshalPrefix, ReadsOneValueAndLeavesTheRest) {
  struct PrefixCase {
    std::string text;
    std::size_t consumed;
  };
  for (const auto& c : std::vector<PrefixCase>{{R"({"a":"x"} trailing data)", 9},
                                               {R"(  {"a":"y"}{"a":"z"})", 11},
                                               {"\n{\"a\":\"w\"}\n", 10}}) {
    SCOPED_TRACE(c.text);
    Inner in;
    std::size_t n = 0;
    ASSERT_FALSE(UnmarshalPrefix(c.text, in, &n).has_value());
    EXPECT_FALSE(in.A.empty());
    EXPECT_EQ(n, c.consumed);
  }
  std::int64_t i = 0;
  std::size_t n = 0;
  // A number has no closing mark, so it ends at the first byte that cannot belong to it, here the
  // comma, which is left unread.
  ASSERT_FALSE(UnmarshalPrefix("12,", i, &n));
  EXPECT_EQ(i, 12);
  EXPECT_EQ(n, 2u);
  for (const std::string bad : {"", "   ", "{\"a\":", "[1,2"}) {
    auto err = UnmarshalPrefix(bad, i);
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_EQ(err->Text(), "unexpected end of JSON input");
  }
  auto err = UnmarshalPrefix("{x}", i);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "invalid character 'x' looking for beginning of object key string");
}

// The budget counts list elements, map entries and the members and elements
// of values of any kind (records and pointers are not counted); exactly the
// budget reads, one more fails.
TEST(UnmarshalPrefix, ValueBudgetBoundsWhatIsBuilt) {
  struct BudgetCase {
    std::string text;
    bool as_tree;  // read into jt::Tree, else into a Value
    bool fits;     // within a budget of 3
  };
  // The outermost value is not charged. In {"a":{},"b":[0]} the two members and the one element
  // make 3, and a second element makes 4. In the tree cases a null map entry costs as much as a
  // filled one, while the nested "next" records cost nothing however deep they go.
  const BudgetCase cases[] = {
      {"[1,2,3]", false, true},
      {"[1,2,3,4]", false, false},
      {R"({"a":{},"b":[0]})", false, true},
      {R"({"a":{},"b":[0,0]})", false, false},
      {R"({"a":{"b":{"c":{"d":1}}}})", false, false},
      {R"({"kids":[{},{"kids":[{}]}]})", true, true},
      {R"({"kids":[{},{}],"byName":{"x":{}}})", true, true},
      {R"({"kids":[{},{}],"byName":{"x":{},"y":null}})", true, false},
      {R"({"kids":[{},{},{},{}]})", true, false},
      {R"({"next":{"next":{"next":{"next":{"name":"n"}}}}})", true, true},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.text);
    jt::Tree tree;
    Value value;
    std::size_t n = 0;
    // The text added behind the value makes the count meaningful: it has to stop at the value's
    // end, not at the end of the input.
    auto err = c.as_tree ? UnmarshalPrefix(c.text + " rest", tree, &n, 3)
                         : UnmarshalPrefix(c.text + " rest", value, &n, 3);
    EXPECT_EQ(n, c.text.size());  // the whole value is passed either way
    if (c.fits) {
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), "json: the text holds more than 3 values");
    }
  }
}

TEST(UnmarshalPrefix, PastTheBudgetNothingMoreIsBuiltAndItsErrorWins) {
  Value v;
  // The first inner array takes one value of the budget and its elements the other two. The fourth
  // request, for [3,4], is refused, so that array and the object after it are passed unbuilt and
  // leave no empty placeholders behind.
  auto err = UnmarshalPrefix(R"([[1,2],[3,4],{"a":5}])", v, nullptr, 3);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(v, Value(Array{Value(Array{Value(1), Value(2)})}));

  jt::Tree tree;
  // The mismatch at "name" comes first and would normally be the error kept. OverBudget sets its
  // error without looking for an earlier one, so the third element of "kids" replaces the message.
  err = UnmarshalPrefix(R"({"name":5,"kids":[{"name":"a"},{"name":"b"},{"name":"c"}]})", tree,
                        nullptr, 2);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "json: the text holds more than 2 values");
  ASSERT_EQ(tree.Kids.size(), 2u);
  EXPECT_EQ(tree.Kids[1].Name, "b");

  // Without a budget (and for Unmarshal) a large list reads whole.
  std::string big = "[0";
  for (int i = 0; i < 200000; ++i) big += ",{}";
  big += "]";
  ASSERT_FALSE(UnmarshalPrefix(big, v));
  EXPECT_EQ(std::get<Array>(v.v).size(), 200001u);
  ASSERT_FALSE(Unmarshal(big, v));
  EXPECT_EQ(std::get<Array>(v.v).size(), 200001u);
}

// Skipped and raw containers, with braces and brackets inside strings,
// nested ones, empty ones and a duplicate key, read twice from one check and
// by Unmarshal: the same record each time.
TEST(ValidatedText, SkippedAndRawContainersReadTheSameFromOneCheck) {
  const std::vector<std::string> texts = {
      R"({"unknown": {"a": [1, {"b": "}]"}], "c": {}}, "str": "x"})",
      R"({"raw": {"k": ["[", {"x": "\"}"}, []], "n": {"m": {}}}, "rec": {"a": "y", "skip": [[1], [2]]}})",
      R"([{"list": ["a"], "junk": {"deep": {"deeper": [1, 2, 3]}}}, {"str": "z"}])",
      R"({"raw": [ 1 , [ 2 ] ], "other": {"x": [{}]}, "raw": { "later": "wins" }, "big": 7})",
      R"({"shared": {"k": {"a": "v", "extra": {"q": [true, false, null]}}}, "pair": [1, 2, [3]]})",
      R"({"unknown": )" + std::string(300, '[') + std::string(300, ']') + R"(, "raw": )" +
          std::string(200, '[') + "7" + std::string(200, ']') + R"(, "str": "after"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string wrapped = text.front() == '[' ? text : "[" + text + "]";
    const ValidatedText list(wrapped);
    EXPECT_FALSE(list.Syntax().has_value());
    std::vector<All> first, second, plain;
    EXPECT_FALSE(list.Unmarshal(first).has_value());
    // Each read starts over: a second read from the same check is the same.
    EXPECT_FALSE(list.Unmarshal(second).has_value());
    ASSERT_FALSE(Unmarshal(wrapped, plain).has_value());
    const std::string want = Marshal(plain).value();
    EXPECT_EQ(Marshal(first).value(), want);
    EXPECT_EQ(Marshal(second).value(), want);
  }
  All a;
  ASSERT_FALSE(ValidatedText(texts[1]).Unmarshal(a).has_value());
  EXPECT_EQ(a.Raw.text(), R"({"k": ["[", {"x": "\"}"}, []], "n": {"m": {}}})");
  EXPECT_EQ(a.Rec.A, "y");
  ASSERT_FALSE(ValidatedText(texts[3]).Unmarshal(a).has_value());
  EXPECT_EQ(a.Raw.text(), R"({ "later": "wins" })");
  EXPECT_EQ(a.Big, 7);
  ASSERT_FALSE(ValidatedText(texts[5]).Unmarshal(a).has_value());
  EXPECT_EQ(a.Raw.text(), std::string(200, '[') + "7" + std::string(200, ']'));
  EXPECT_EQ(a.Str, "after");
}

// Containers are passed sixteen bytes at a time: escaped quotes and
// backslashes, brackets inside strings and a backslash at the end of a block
// are found at every offset within a block.
TEST(Unmarshal, ContainersArePassedWhateverTheirStringsHoldWherever) {
  const std::vector<std::string> containers = {
      R"(["a\"]\\", {"k\\": "}\"{"}, "\\\\", [[]], "x\\"])",
      R"({"s": "\\\\\\\"", "t": ["[", "{", "]", "}"], "u": {"v": {"w": []}}})",
      R"([1, -2.5e3, true, false, null, "\u0022]", {}])",
  };

  for (const auto& container : containers) {
    // 34 pads shift the content through two full blocks of sixteen and a little more, so each byte
    // after the opening bracket meets each position within a block.
    for (std::size_t pad = 0; pad < 34; ++pad) {
      std::string raw = container;
      // Blocks are counted from the container's own opening bracket, so the padding has to go
      // inside it; spaces in front would move nothing relative to a block.
      raw.insert(1, pad, ' ');
      SCOPED_TRACE(raw);
      // The same container is passed once as an unknown member and once as a raw value. A wrong
      // end position would spoil the raw text or keep "str" from being found.
      const std::string text =
          R"({"unknown": )" + raw + R"(, "raw": )" + raw + R"(, "str": "after"})";
      All a;
      ASSERT_FALSE(Unmarshal(text, a).has_value());
      EXPECT_EQ(a.Raw.text(), raw);
      EXPECT_EQ(a.Str, "after");
    }
  }
}

TEST(ValidatedText, AReadThatReleasesTheTextReadsTheSame) {
  // Larger than the step in which the passed text is given back, with raw
  // values, strings, keys with escapes and numbers all across it.
  std::string text = "{\"list\": [";
  for (int i = 0; i < 80000; ++i) {
    if (i > 0) text += ", ";
    text += "\"item \\u00e9 " + std::to_string(i) + std::string(80, 'z') + "\"";
  }
  text += "], \"shared\": {";
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) text += ",\n  ";
    // The escaped quote in each key means it has to be decoded into a buffer and cannot be used as
    // a view of the source text.
    text +=
        "\"k\\\"" + std::to_string(i) + "\": {\"num\": " + std::to_string(i) + ", \"text\": \"v\"}";
  }
  text += "}, \"raw\": [" + std::string(50, ' ') + "{\"x\": [1, 2, \"<\"]}], \"str\": \"last\"}";
  // The test means something only while the text is large enough for part of it to be given back
  // during the read, so a shortened generator must stop here.
  ASSERT_GT(text.size(), std::size_t{8} << 20);
  All plain;
  ASSERT_FALSE(Unmarshal(text, plain).has_value());
  const std::string want = Marshal(plain).value();

  // The releasing read destroys the string it is given, so it works on a copy; the original is
  // needed again below.
  std::string copy = text;
  const ValidatedText checked(copy);
  All released;
  ASSERT_FALSE(checked.UnmarshalReleasing(released, copy).has_value());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(Marshal(released).value() == want);
  EXPECT_EQ(released.Raw.text(), "[" + std::string(50, ' ') + R"({"x": [1, 2, "<"]}])");
  EXPECT_EQ(copy.substr(copy.size() / 2, 64), std::string(64, '\0')) << "the text was given back";

  // A string other than the one checked is read as by Unmarshal and kept.
  std::string other = text;
  All again;
  // The string passed here has the same content as the checked one but is a different object, and
  // that is enough for it to be left untouched.
  ASSERT_FALSE(ValidatedText(text).UnmarshalReleasing(again, other).has_value());
  EXPECT_TRUE(Marshal(again).value() == want);
  EXPECT_TRUE(other == text);
}

// The check notes where the large arrays and objects directly inside the
// top-level value end, and a read that passes one unbound (or keeps it raw)
// jumps over it: what it reads must be what a scan over them reads
// (UnmarshalPrefix scans), whatever their strings hold and wherever they fall.
TEST(ValidatedText, LargeMembersJumpedOverReadAsWhenScanned) {
  std::string big_array = "[";
  for (int i = 0; big_array.size() < detail::kLargeMember + 100; ++i) {
    if (i > 0) big_array += ", ";
    big_array += R"({"s": "]}\"[{\\", "n": [)" + std::to_string(i) + ", {}]}";
  }
  big_array += "]";
  std::string big_object = "{";
  for (int i = 0; big_object.size() < detail::kLargeMember + 100; ++i) {
    if (i > 0) big_object += ",\n  ";
    big_object += "\"k" + std::to_string(i) + R"(": ["}", "\\\"", {"deep": [[]]}])";
  }
  big_object += "}";
  const std::vector<std::string> texts = {
      R"({"unknown": )" + big_array + R"(, "raw": )" + big_object + R"(, "str": "after"})",
      // A later duplicate wins; the large values lie between small ones.
      R"({"raw": )" + big_array + R"(, "big": 7, "other": )" + big_object + R"(, "raw": )" +
          big_object + R"(, "list": ["x"]})",
      // A wrong kind is passed too, and the next element is still read.
      "[" + big_array + R"(, {"str": "y", "junk": )" + big_object + "}, " + big_object + "]",
  };
  const auto same_as_scanned = [](const std::string& text, auto target) {
    const ValidatedText checked(text);
    ASSERT_FALSE(checked.Syntax().has_value());
    auto jumped = target, scanned = target;
    const auto jumped_err = checked.Unmarshal(jumped);
    const auto scanned_err = UnmarshalPrefix(text, scanned);
    ASSERT_EQ(jumped_err.has_value(), scanned_err.has_value());
    if (jumped_err) {
      EXPECT_EQ(jumped_err->Text(), scanned_err->Text());
    }
    EXPECT_EQ(Marshal(jumped).value(), Marshal(scanned).value());
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    if (text.front() == '[') {
      same_as_scanned(text, std::vector<All>{});
    } else {
      same_as_scanned(text, All{});
    }
  }
  All a;
  ASSERT_FALSE(ValidatedText(texts[0]).Unmarshal(a).has_value());
  EXPECT_EQ(a.Raw.text(), big_object);
  EXPECT_EQ(a.Str, "after");
  ASSERT_FALSE(ValidatedText(texts[1]).Unmarshal(a).has_value());
  EXPECT_EQ(a.Raw.text(), big_object);
  EXPECT_EQ(a.Big, 7);
  EXPECT_EQ(a.List, std::vector<std::string>{"x"});
}

TEST(ValidatedText, ASyntaxErrorIsReturnedByEveryReadAndBindsNothing) {
  const ValidatedText checked(R"({"str": "x", "list": [1, 2}, "flag": true})");
  ASSERT_TRUE(checked.Syntax().has_value());
  EXPECT_EQ(checked.Syntax()->Text(), "invalid character '}' after array element");
  for (int i = 0; i < 2; ++i) {
    All a;
    const auto err = checked.Unmarshal(a);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), checked.Syntax()->Text());
    EXPECT_EQ(a.Str, "");
  }
}

}  // namespace
}  // namespace goutils::json
