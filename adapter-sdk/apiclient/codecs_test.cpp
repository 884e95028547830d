/*
 * Checks how request values become body bytes and how answer bodies become values again. Two
 * tables map a media type, compared as an exact string, to a codec; decodeResp and encodeReqBody
 * look the codec up there, while other tests drive a decoder directly. A decoder takes the body as
 * a view and moves it forward, so what remains of the view shows how far it has read. The record
 * types below serve as typed targets and sources, described to the JSON code by their JsonRecord
 * overloads. The tests change no common state and need no order among them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/decode.h"
#include "adapter-sdk/apiclient/encode.h"

namespace apiclient {
namespace {

namespace json = goutils::json;

// A record with a string, a number and a list, so that a test can see which fields were filled
// when another one failed. The decoding tests use it as their typed target.
struct Item {
  std::string Name;
  std::int64_t Count = 0;
  std::vector<std::string> Tags;
};

// Found through the type of the pointer, whose value is not used. The description is built once,
// on the first call, and returned by reference, so it must stay static.
const json::Record<Item>& JsonRecord(const Item*) {
  static const auto r = json::Record<Item>("apiclient.Item")
                            .Field("Name", &Item::Name, "name,omitempty", "")
                            .Field("Count", &Item::Count, "count,omitempty", "")
                            .Field("Tags", &Item::Tags, "tags,omitempty", "");
  return r;
}

// The record that the JSON encoder test sends; its text holds the characters to be escaped.
struct Note {
  std::string Text;
};

const json::Record<Note>& JsonRecord(const Note*) {
  static const auto r = json::Record<Note>("apiclient.Note").Field("Text", &Note::Text, "text", "");
  return r;
}

// Sets no Content-Type, because decodeResp gets the media type as an argument of its own.
http::Response ResponseWith(std::string body) {
  http::Response r;
  r.StatusCode = 200;
  r.Body = std::move(body);
  return r;
}

std::string_view Unread(const http::Response& r) { return r.UnreadBody(); }

// False both for a media type that is not in the table and for one with another decoder:
// dynamic_cast on a pointer gives null on a mismatch instead of throwing.
bool IsJSON(std::string_view media) {
  auto it = responseDecoders.find(media);
  return it != responseDecoders.end() && dynamic_cast<const jsonDecoder*>(it->second.get()) != nullptr;
}

// The counterpart for plain text. An unlisted media type is false in both helpers, so one helper's
// false does not imply the other's true.
bool IsPlain(std::string_view media) {
  auto it = responseDecoders.find(media);
  return it != responseDecoders.end() && dynamic_cast<const plainTextDecoder*>(it->second.get()) != nullptr;
}

TEST(CodecTables, HoldTheirEntries) {
  int json_count = 0, plain_count = 0;
  for (const auto& [media, decoder] : responseDecoders) {
    if (IsJSON(media)) ++json_count;
    if (IsPlain(media)) ++plain_count;
  }
  // 33 and 5 add up to 38, so no entry has a decoder of a third kind. A new entry changes these
  // numbers as well as the full list in the next test.
  EXPECT_EQ(responseDecoders.size(), 38u);
  EXPECT_EQ(json_count, 33);
  EXPECT_EQ(plain_count, 5);
  for (const char* m : {"application/json", "application/problem+json", "application/vnd.tm.tests-1+json",
                        "application/vnd.quarvenix.scan-5+json", "application/vnd.github+json",
                        "application/vnd.tm.tests-bulk-1+json;charset=UTF-8"}) {
    EXPECT_TRUE(IsJSON(m)) << m;
  }
  // The scan-6 type ends in "+json" and is plain text all the same: the table decides, not the
  // suffix. The empty string is an entry too.
  for (const char* m : {"application/vnd.github.v3.diff", "application/vnd.quarvenix.scan-6+json", "text/plain",
                        "text/html", ""}) {
    EXPECT_TRUE(IsPlain(m)) << m;
  }
  EXPECT_EQ(requestBodyEncoders.size(), 11u);
  int form_count = 0;
  for (const auto& [media, encoder] : requestBodyEncoders) {
    if (dynamic_cast<const xWwwFormUrlEncoder*>(encoder.get())) {
      ++form_count;
      EXPECT_EQ(media, "application/x-www-form-urlencoded");
    } else {
      // Whatever is not the form encoder must be the JSON encoder, which makes 10 of the 11
      // entries JSON; an encoder of a third kind would fail here.
      EXPECT_NE(dynamic_cast<const jsonEncoder*>(encoder.get()), nullptr) << media;
    }
  }
  EXPECT_EQ(form_count, 1);
}

// Every entry of both tables, exactly as the services name their media types.
TEST(CodecTables, MatchTheFullListOfMediaTypes) {
  const std::pair<std::string, bool> decoders[] = {  // media type, JSON (else plain text)
      {"application/json", true},
      {"application/vnd.api+json", true},
      {"application/vnd.quarvenix.user-4+json", true},
      {"application/vnd.quarvenix.project-detail-4+json", true},
      {"application/vnd.quarvenix.project-detail-5+json", true},
      {"application/vnd.quarvenix.bill-of-materials-6+json", true},
      {"application/vnd.quarvenix.bill-of-materials-7+json", true},
      {"application/vnd.pm.portfolio-1+json", true},
      {"application/vnd.pm.portfolio-items-1+json", true},
      {"application/vnd.pm.portfolio-subitems-1+json", true},
      {"application/vnd.pm.branches-1+json", true},
      {"application/vnd.tm.tests-bulk-1+json", true},
      {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", true},
      {"application/problem+json", true},
      {"application/vnd.ts.tool-1+json", true},
      {"application/vnd.ts.download-descriptor-1+json", true},
      {"application/vnd.tm.test-artifacts-1+json", true},
      {"application/vnd.tm.test-actions-1+json", true},
      {"application/vnd.tm.tests-1+json", true},
      {"application/vnd.corvane-one.issue-management.issue-family-aggregation-result-paginated-list-2+json", true},
      {"application/vnd.corvane-one.issue-management.issue-family-paginated-list-2+json", true},
      {"application/vnd.corvane-one.issue-management.component-version-1+json", true},
      {"application/vnd.corvane-one.issue-management.license-1+json", true},
      {"application/vnd.corvane-one.issue-management.snippet-1+json", true},
      {"application/vnd.corvane-one.issue-management.component-origin-paginated-list-1+json", true},
      {"application/vnd.corvane-one.issue-management.dependency-path-paginated-list-1+json", true},
      {"application/vnd.corvane.policies.issue-policy-execution-1+json", true},
      {"application/vnd.corvane.policies.issue-policy-1+json", true},
      {"application/vnd.github+json", true},
      {"application/vnd.quarvenix.component-detail-5+json", true},
      {"application/vnd.quarvenix.scan-5+json", true},
      {"application/vnd.quarvenix.vulnerability-4+json", true},
      {"application/vnd.pm.portfolio-items-2+json", true},
      {"application/vnd.github.v3.diff", false},
      {"application/vnd.quarvenix.scan-6+json", false},
      {"text/plain", false},
      {"text/html", false},
      {"", false},
  };
  std::set<std::string> listed;
  for (const auto& [media, is_json] : decoders) {
    listed.insert(media);
    // A listed type that the table lacks fails here already, since both helpers return false for
    // it.
    EXPECT_TRUE(is_json ? IsJSON(media) : IsPlain(media)) << '"' << media << '"';
  }
  std::set<std::string> present;
  for (const auto& [media, decoder] : responseDecoders) present.insert(media);
  // Covers the other direction: an entry in the table that is not listed above makes the sets
  // differ, and the message shows both.
  EXPECT_EQ(present, listed);

  const std::pair<std::string, bool> encoders[] = {  // media type, JSON (else form)
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/vnd.tm.tests-bulk-1+json", true},
      {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", true},
      {"application/vnd.tm.test-artifacts-1+json", true},
      {"application/vnd.tm.test-actions-1+json", true},
      {"application/vnd.tm.tests-1+json", true},
      {"application/vnd.pm.portfolio-subitems-1+json", true},
      {"application/vnd.pm.branches-1+json", true},
      {"application/vnd.pm.portfolio-items-2+json", true},
      {"application/x-www-form-urlencoded", false},
  };
  // Both sets are used again for the encoders; without clearing them, the decoders' types would
  // remain in the comparison.
  listed.clear();
  for (const auto& [media, is_json] : encoders) {
    listed.insert(media);
    auto it = requestBodyEncoders.find(media);
    // Must stop the test on a miss, because the lines below dereference the iterator.
    ASSERT_NE(it, requestBodyEncoders.end()) << '"' << media << '"';
    if (is_json) {
      EXPECT_NE(dynamic_cast<const jsonEncoder*>(it->second.get()), nullptr) << media;
    } else {
      EXPECT_NE(dynamic_cast<const xWwwFormUrlEncoder*>(it->second.get()), nullptr) << media;
    }
  }
  present.clear();
  for (const auto& [media, encoder] : requestBodyEncoders) present.insert(media);
  EXPECT_EQ(present, listed);
}

TEST(DecodeResp, ChoosesByExactMediaType) {
  {
    auto r = ResponseWith(R"({"a":1})");
    json::Value v;
    ASSERT_EQ(decodeResp(r, "application/vnd.quarvenix.scan-5+json", &v), std::nullopt);
    EXPECT_EQ(v, json::Value(json::Object{{"a", json::Value(1.0)}}));
  }
  {
    // The same body as before under a type mapped to plain text: the generic value now holds the
    // text itself as a string, not an object.
    auto r = ResponseWith(R"({"a":1})");
    json::Value v;
    ASSERT_EQ(decodeResp(r, "application/vnd.quarvenix.scan-6+json", &v), std::nullopt);
    EXPECT_EQ(v, json::Value(R"({"a":1})"));
  }
  {
    auto r = ResponseWith("hello");
    std::string s;
    ASSERT_EQ(decodeResp(r, "", &s), std::nullopt);
    EXPECT_EQ(s, "hello");
  }
  {
    // With no decoder found, neither side is touched: the body stays unread and the target keeps
    // its old value.
    auto r = ResponseWith("<x/>");
    std::string s = "kept";
    auto err = decodeResp(r, "application/xml", &s);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "Decoder not found for response content type application/xml");
    EXPECT_EQ(Unread(r), "<x/>");
    EXPECT_EQ(s, "kept");
  }
  // No trimming, no folding, no removal of parameters.
  for (const char* miss : {"application/vnd.tm.tests-bulk-1+json; charset=UTF-8", "Application/json",
                           " application/json", "application/json;charset=utf-8"}) {
    // Each of these differs from an entry only by a blank, by the case of a letter or by an added
    // parameter.
    auto r = ResponseWith("{}");
    json::Value v;
    auto err = decodeResp(r, miss, &v);
    ASSERT_TRUE(err.has_value()) << miss;
    EXPECT_EQ(err->Text(), std::string("Decoder not found for response content type ") + miss);
  }
  // The spelling with its parameter is an entry of its own, so it is found where the one with a
  // blank after the semicolon was not.
  auto r = ResponseWith("{}");
  json::Value v;
  EXPECT_EQ(decodeResp(r, "application/vnd.tm.tests-bulk-1+json;charset=UTF-8", &v), std::nullopt);
}

TEST(JSONDecoder, ReadsOneValue) {
  jsonDecoder d;
  {
    // Three things in one body: a key in other case, a key the record does not have, which is
    // skipped, and a rest that is not valid JSON and yet causes no error because it is never
    // parsed.
    std::string_view body = R"({"NAME":"x","count":3,"extra":true} trailing {)";
    Item item;
    ASSERT_EQ(d.Decode(body, &item), std::nullopt);
    EXPECT_EQ(item.Name, "x");  // keys match ignoring case
    EXPECT_EQ(item.Count, 3);
    EXPECT_EQ(body, " trailing {");
  }
  // Nothing at all, only a blank, a cut inside a string and a cut inside a list under an unknown
  // key: all give the same error, so even a value that is skipped must be complete.
  for (const char* cut : {"", " ", R"({"name":"cut)", R"({"a":[1,)"}) {
    std::string_view body = cut;
    Item item;
    auto err = d.Decode(body, &item);
    ASSERT_TRUE(err.has_value()) << cut;
    EXPECT_EQ(err->Text(), "unexpected end of JSON input") << cut;
  }
  {
    // The wrong type of "count" is reported, but decoding goes on to "tags". A caller can
    // therefore get an error together with a partly filled target.
    std::string_view body = R"({"name":"n","count":"three","tags":["a"]})";
    Item item;
    auto err = d.Decode(body, &item);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(item.Name, "n");
    EXPECT_EQ(item.Tags, std::vector<std::string>{"a"});  // the rest is still filled
  }
  {
    // A closing bracket of the wrong sort is an error; its text is not pinned down here.
    std::string_view body = "{]";
    json::Value v;
    EXPECT_TRUE(d.Decode(body, &v).has_value());
  }
  {
    std::string_view body = R"("text")";
    std::string s;
    ASSERT_EQ(d.Decode(body, &s), std::nullopt);
    EXPECT_EQ(s, "text");
  }
  {
    std::string_view body = "{}";
    // An empty Target is answered with an error, even though the body is valid JSON.
    auto err = d.Decode(body, Target());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "json: cannot decode into an absent target");
  }
}

// The body is read only as far as its first value: what follows stays unread.
TEST(JSONDecoder, LeavesWhatFollowsTheValueUnread) {
  jsonDecoder d;
  // 40008 bytes in one value, to show that the end is found just as exactly in a long body as in
  // the short ones.
  const std::string large = "{\"a\":\"" + std::string(40000, 'x') + "\"}";
  struct Case {
    std::string body;
    std::string rest;  // what is left unread
    json::Value want;
  };
  // The first body has brackets and an escaped quote inside a string, which must not count as
  // structure. Blanks before a value are consumed, blanks after it are left. A number has no
  // closing mark: it ends at the first character that cannot belong to it, or at the end of the
  // body, as in "42".
  const Case cases[] = {
      {R"({"a":"}]\"{","b":[1,{"c":[]}]}tail)", "tail",
       json::Value(json::Object{{"a", json::Value("}]\"{")},
                                {"b", json::Value(json::Array{json::Value(1), json::Value(json::Object{
                                                                                  {"c", json::Value(json::Array{})}})})}})},
      {" \n[\"x\"] [", " [", json::Value(json::Array{json::Value("x")})},
      {R"("a\"b" "c")", R"( "c")", json::Value("a\"b")},
      {"-1.5e3 7", " 7", json::Value(-1500.0)},
      {"true,", ",", json::Value(true)},
      {"42", "", json::Value(42)},
      {large + "\nafter the value", "\nafter the value", json::Value(json::Object{{"a", json::Value(std::string(40000, 'x'))}})},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters, so that a failure in the long case does not print all of its
    // body.
    SCOPED_TRACE(c.body.substr(0, 20));
    // Decode moves this view forward and leaves the string in the case as it is.
    std::string_view body = c.body;
    json::Value v;
    auto err = d.Decode(body, &v);
    // The text after << is evaluated only when the assertion fails, so err is dereferenced only
    // when it holds an error.
    ASSERT_EQ(err, std::nullopt) << err->Text();
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(body, c.rest);
  }
}

// A list of `n` copies of `element`.
std::string ListOf(std::size_t n, std::string_view element) {
  // ListOf(3, "0") gives "[0,0,0]". The comma goes before each element but the first, and n = 0
  // gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out + "]";
}

// An answer builds at most kMaxResponseValues values, into generic values or
// records alike; the limit itself fits.
TEST(JSONDecoder, BoundsTheValuesOneAnswerBuilds) {
  const std::string fits = ListOf(kMaxResponseValues, "0");
  const std::string over = ListOf(kMaxResponseValues + 1, "0");
  // Half as many records as the limit, 50000, at two values each: exactly 100000.
  const std::string records_fit = ListOf(kMaxResponseValues / 2, R"({"tags":["t"]})");
  const std::string want_error = "json: the text holds more than 100000 values";
  {
    // The view is local, so what a call leaves unread is discarded. The text may be a temporary,
    // as it lives until the call returns.
    auto decode = [&](const std::string& text, const Target& target) {
      std::string_view body = text;
      return jsonDecoder().Decode(body, target);
    };
    json::Value v;
    ASSERT_EQ(decode(fits, &v), std::nullopt);
    // The list reaches the full limit in elements, so the outer list itself is not charged.
    EXPECT_EQ(std::get<json::Array>(v.v).size(), kMaxResponseValues);
    auto err = decode(over, &v);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), want_error);
    // The error comes at the element after the limit; those built before it stay in the target.
    EXPECT_EQ(std::get<json::Array>(v.v).size(), kMaxResponseValues);

    std::vector<Item> items;
    // An empty record costs one value as well, so 100001 of them are one too many.
    err = decode(ListOf(kMaxResponseValues + 1, "{}"), &items);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), want_error);
    EXPECT_EQ(items.size(), kMaxResponseValues);
    // Each record spends one and its list of tags one more.
    err = decode(records_fit, &items);
    // Succeeds right after a call that ran into the limit: the count starts anew with each Decode.
    EXPECT_EQ(err, std::nullopt);
    // 50001 records at two values each come to 100002.
    err = decode(ListOf(kMaxResponseValues / 2 + 1, R"({"tags":["t"]})"), &items);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), want_error);
  }
}

TEST(PlainTextDecoder, AcceptsOnlyTextAndAnyValue) {
  plainTextDecoder d;
  {
    std::string_view body = "line\n";
    std::string s;
    ASSERT_EQ(d.Decode(body, &s), std::nullopt);
    EXPECT_EQ(s, "line\n");
  }
  {
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. That byte and the 0xff, which is not valid UTF-8, must arrive unchanged.
    std::string_view body("\xff\x00z", 3);
    json::Value v;
    ASSERT_EQ(d.Decode(body, &v), std::nullopt);
    EXPECT_EQ(v, json::Value(std::string("\xff\x00z", 3)));
  }
  // An empty body makes no difference: the target's type is refused whether or not there is text
  // to store.
  for (bool empty : {false, true}) {
    std::string_view body = empty ? "" : "some text";
    Item item;
    auto err = d.Decode(body, &item);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "The result argument must be a pointer to an interface");
    EXPECT_EQ(body, "");  // read all the same
  }
  {
    std::string_view body = "x";
    // An absent target gets the same text as one of the wrong type, whereas jsonDecoder has a
    // separate error for it.
    auto err = d.Decode(body, Target());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "The result argument must be a pointer to an interface");
  }
}

TEST(EncodeReqBody, JSONEncoder) {
  auto out = encodeReqBody(Note{"a<b&c"}, "application/json");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "{\"text\":\"a\\u003cb\\u0026c\"}\n");

  // U+2028 and U+2029 may stand unescaped in JSON, but older JavaScript takes them for line ends;
  // the encoder escapes them along with ">".
  auto separators = encodeReqBody(std::string("x>\u2028\u2029"), "application/json");
  ASSERT_TRUE(separators.has_value());
  EXPECT_EQ(*separators, "\"x\\u003e\\u2028\\u2029\"\n");

  // std::map keeps its keys sorted, so "a" comes out first although "b" was given first, and the
  // output is the same on each run.
  auto map = encodeReqBody(std::map<std::string, std::int64_t>{{"b", 2}, {"a", 1}},
                           "application/json; charset=utf-8");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, "{\"a\":1,\"b\":2}\n");

  // JSON has no form for NaN. Only the beginning of the text is compared: rfind with start
  // position 0 returns 0 just when the prefix matches.
  auto nan = encodeReqBody(std::numeric_limits<double>::quiet_NaN(), "application/vnd.tm.tests-1+json");
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text().rfind("Error encoding data for request: json: unsupported value", 0), 0u)
      << nan.error().Text();

  auto stream = encodeReqBody(AnyValue::Stream(std::make_shared<BytesReader>("x")), "application/json");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), "Error encoding data for request: json: unsupported type: byte stream");
}

TEST(EncodeReqBody, FormEncoder) {
  // The pairs come out in key order, and the blank in "x y" becomes "+".
  auto out = encodeReqBody(std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}},
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "a=x+y&b=2");

  // A map without pairs is valid and gives an empty body, not an error.
  auto empty = encodeReqBody(std::map<std::string, std::string>{}, "application/x-www-form-urlencoded");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  // Three near misses: a map to lists of strings, a text that already looks like a form, and an
  // empty JSON object. None is converted; each gets the same error.
  for (const AnyValue& wrong : {AnyValue(std::map<std::string, std::vector<std::string>>{{"a", {"1"}}}),
                                AnyValue(std::string("a=1")), AnyValue(json::Value(json::Object{}))}) {
    auto err = encodeReqBody(wrong, "application/x-www-form-urlencoded");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().Text(),
              "Error encoding data for request: serviceapi: xWwwFormUrlEncode: value to encode must be map "
              "from string to string");
  }
}

TEST(EncodeReqBody, LookupIsExact) {
  // A missing blank, other letter case, a blank at the end, and the empty type, which the decoder
  // table knows but this one does not.
  for (const char* miss : {"application/json;charset=utf-8", "Application/JSON", "application/json ", ""}) {
    auto out = encodeReqBody(std::string("x"), miss);
    ASSERT_FALSE(out.has_value()) << miss;
    EXPECT_EQ(out.error().Text(), std::string("Encoder not found for media type ") + miss);
  }
  auto hit = encodeReqBody(std::string("x"), "application/vnd.tm.tests-bulk-1+json;charset=UTF-8");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, "\"x\"\n");
}

TEST(BytesReader, SeeksLikeAFile) {
  BytesReader r("abcdef");
  char buf[4];
  struct Step {
    std::int64_t offset;
    int whence;
    std::int64_t want;  // the new offset, or -1 for an error
    std::string then_read;
  };
  // In order: each seek starts where the read of the step before left off.
  const Step steps[] = {
      {2, kSeekStart, 2, "cdef"},   {-2, kSeekEnd, 4, "ef"},   {0, kSeekCurrent, 6, ""},
      {10, kSeekStart, 10, ""},     {0, kSeekCurrent, 10, ""}, {-3, kSeekCurrent, 7, ""},
      {-1, kSeekStart, -1, ""},     {0, 7, -1, ""},            {-8, kSeekCurrent, -1, ""},
      {-7, kSeekCurrent, 0, "abcd"}, {-4, kSeekCurrent, 0, "abcd"},
  };
  for (const auto& s : steps) {
    auto pos = r.Seek(s.offset, s.whence);
    if (s.want < 0) {
      EXPECT_FALSE(pos.has_value()) << s.offset << " " << s.whence;
      continue;
    }
    ASSERT_TRUE(pos.has_value()) << s.offset << " " << s.whence;
    EXPECT_EQ(*pos, s.want) << s.offset << " " << s.whence;
    // The buffer takes 4 bytes, so one read returns at most that. At or past the end the read
    // succeeds with 0 bytes and is not an error.
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), s.then_read) << s.offset << " " << s.whence;
  }
  // The last step left the position at 4; without going back, ReadAll would return only "ef".
  ASSERT_TRUE(r.Seek(0, kSeekStart).has_value());
  auto all = ReadAll(r);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "abcdef");
  // The wrapper passes reads and seeks through; closing it leaves the stream readable.
  auto inner = std::make_shared<BytesReader>("xyz");
  auto body = seekableNoopReadCloser(inner);
  EXPECT_TRUE(body->Seekable());
  ASSERT_EQ(body->Close(), std::nullopt);
  ASSERT_EQ(*body->Seek(1, kSeekStart), 1);
  EXPECT_EQ(*ReadAll(*body), "yz");
  // Rewinds through the wrapper and then reads the inner stream: getting all of "xyz" shows that
  // both share one position, since the read before had reached the end.
  ASSERT_EQ(*body->Seek(0, kSeekStart), 0);
  EXPECT_EQ(*ReadAll(*inner), "xyz");
}

}  // namespace
}  // namespace apiclient
