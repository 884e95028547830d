// libFuzzer target for the JSON reader and writer: validation, binding into a
// Value and into a small record (also from one check and with the text given
// back as it is read), the round trip Value -> text -> Value, and raw values
// written with and without a second check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/json/json.h"
#include "goutils/text/text.h"

namespace {

namespace json = goutils::json;

struct Item {
  std::string Id;
  bool Done = false;
  std::int64_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::shared_ptr<Item>> Children;
  std::optional<int> Small;
  json::RawMessage Raw;
  json::Value Any;
};
const json::Record<Item>& JsonRecord(const Item*) {
  static const auto r = json::Record<Item>("fuzz.Item")
                            .Field("Id", &Item::Id, "id,omitempty", "")
                            .Field("Done", &Item::Done, "done", "")
                            .Field("Count", &Item::Count, "count,omitempty", "")
                            .Field("Ratio", &Item::Ratio, "ratio,omitempty", "")
                            .Field("Tags", &Item::Tags, "tags,omitempty", "")
                            .Field("Children", &Item::Children, "children,omitempty", "")
                            .Field("Small", &Item::Small, "small", "")
                            .Field("Raw", &Item::Raw, "raw,omitempty", "")
                            .Field("Any", &Item::Any, "any", "");
  return r;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// The escaping rules applied one rune at a time, which the writer's block
// scans and fast paths must match byte for byte.
std::string ReferenceQuote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    const auto d = goutils::text::DecodeRune(s);
    const auto c = static_cast<unsigned char>(s[0]);
    if (d.rune == goutils::text::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = !json::Validate(text).has_value();

  const std::string quoted = ReferenceQuote(text);
  Check(json::Marshal(std::string(text)).value() == quoted);
  std::string appended;
  json::AppendQuoted(appended, text);
  Check(appended == quoted);

  json::Value v;
  const auto verr = json::Unmarshal(text, v);
  // Only numbers out of range may fail binding into a Value after validation.
  Check(!valid || !verr || verr->Text().find("cannot unmarshal number") != std::string::npos);
  if (!verr) {
    for (const bool indent : {false, true}) {
      auto out = indent ? json::MarshalIndent(v) : json::Marshal(v);
      Check(out.has_value());
      Check(!json::Validate(*out).has_value());
      json::Value back;
      Check(!json::Unmarshal(*out, back).has_value());
      // Invalid UTF-8 is written as U+FFFD escapes, which read back as the
      // character itself; from then on the round trip is exact.
      auto again = indent ? json::MarshalIndent(back) : json::Marshal(back);
      Check(again.has_value());
      if (out->find("\\ufffd") == std::string::npos) {
        Check(back == v);
        Check(*again == *out);
      } else {
        json::Value third;
        Check(!json::Unmarshal(*again, third).has_value());
        Check(third == back);
      }
    }
  }

  Item item;
  const auto ierr = json::Unmarshal(text, item);
  Check(valid || ierr.has_value());
  // Read from one check, and with the text given back as it is read: the same.
  {
    Item checked, released;
    std::string copy(text);
    const json::ValidatedText once(copy);
    const auto cerr = once.Unmarshal(checked);
    const auto rerr = once.UnmarshalReleasing(released, copy);
    for (const auto* err : {&cerr, &rerr}) {
      Check(err->has_value() == ierr.has_value());
      if (*err) Check((*err)->Text() == ierr->Text());
    }
    const auto a = json::Marshal(item);
    for (const Item* other : {&checked, &released}) {
      const auto b = json::Marshal(*other);
      Check(a.has_value() == b.has_value());
      if (a) Check(*a == *b);
    }
  }
  auto written = json::Marshal(item);
  if (written) {
    Item again;
    Check(!json::Unmarshal(*written, again).has_value());
    auto rewritten = json::Marshal(again);
    Check(rewritten.has_value());
    if (written->find("\\ufffd") == std::string::npos) {
      Check(*rewritten == *written);
    } else {
      Item third;
      Check(!json::Unmarshal(*rewritten, third).has_value());
      Check(json::Marshal(third).value() == *rewritten);
    }
  }

  // A raw value read from a checked text is written without a second check,
  // exactly as the checking writer lays out the same text.
  if (valid) {
    json::RawMessage read;
    Check(!json::Unmarshal(text, read).has_value());
    Check(read.checked());
    const json::RawMessage copy(std::string(read.text()));
    for (const bool indent : {false, true}) {
      const auto fast = indent ? json::MarshalIndent(read) : json::Marshal(read);
      const auto slow = indent ? json::MarshalIndent(copy) : json::Marshal(copy);
      Check(fast.has_value() && slow.has_value() && *fast == *slow);
    }
  }

  std::size_t consumed = 0;
  json::Value prefix;
  if (!json::UnmarshalPrefix(text, prefix, &consumed)) Check(consumed <= size);
  return 0;
}
