// Strict JSON reading and writing bound to records through descriptors.
//
// Types that bind:
//   std::string, bool, int, int64_t (and the other integer types), double,
//   std::vector<T>, std::array<T, N>, std::map<std::string, V>,
//   std::shared_ptr<T> / std::unique_ptr<T> (absent = null),
//   std::optional<T> (nullopt = null; keeps absent apart from empty),
//   Value (a value of any kind), RawMessage (exact source text),
//   and records with a descriptor (below).
//
// A record is described once, beside its struct, by an ADL-visible function:
//
//   struct ScanData { std::string Target; std::shared_ptr<ResultData> Result; };
//   inline const goutils::json::Record<ScanData>& JsonRecord(const ScanData*) {
//     static const auto r = goutils::json::Record<ScanData>("state.ScanData")
//         .Field("Target", &ScanData::Target, "target,omitempty", "in")
//         .Field("Result", &ScanData::Result, "result", "out")
//         .Describe("TargetDesc", [](const ScanData&) { return std::string("..."); });
//     return r;
//   }
//
// That one table drives reading, writing and TypeOf<T>() for the model generator.
// A JSON tag "-" leaves the member unbound; a tag without a key (or none)
// uses the program name as key; ",omitempty" leaves the member out when it is
// false, 0, "", absent or an empty list or map (records are always written).
//
// Reading (Unmarshal, ValidatedText): the whole input is validated first
// (exactly one value with only white space around it; no byte-order mark, no
// leading zeros, no control characters in strings; nesting deeper than
// kMaxDepth is an error, found without recursion). Then it is bound: keys match members by exact
// JSON key first, else under simple case folding; unknown keys are skipped;
// a duplicate key binds over the earlier value (into a record, map or pointer
// member it merges into what the earlier value filled); in a map each key
// gets a fresh value; null empties pointers, maps, lists, optionals and
// Values, makes a RawMessage hold "null", and leaves text, bool, number and
// record members as they were. A value of the wrong kind, or a fraction,
// exponent or out-of-range number for an integer, is an error, but the other
// members are still filled and the first such error is returned at the end.
// Strings keep their bytes (escapes decoded, invalid UTF-8 kept as it is,
// lone surrogate escapes become U+FFFD, surrogate pairs combine).
//
// Error texts: syntax errors read like "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value",
// "unexpected end of JSON input", "exceeded max depth"; binding errors like
// "json: cannot unmarshal string into record field ScanData.target of type
// bool" (the top-level record's short name and the path of JSON keys).
//
// Writing (Marshal, MarshalIndent): members in declaration order, map keys in
// byte order, \u003c \u003e \u0026 \u2028 \u2029 escapes, \" \\ \n \r \t,
// other controls as \u00XX, each invalid UTF-8 byte as \ufffd; numbers as
// the shortest text that reads back to the same double (exponent form below
// 1e-6 and from 1e21 on); NaN and infinities fail ("json: unsupported value:
// NaN"). A RawMessage is validated, compacted (strings kept byte for byte
// apart from the < > & U+2028 U+2029 escapes) and laid out with the rest; an
// invalid one fails, an empty one is written as null. Nesting deeper than
// kMaxDepth (a cycle of shared records) fails instead of running forever.
//
// All functions are thread-safe; TypeInfos are built on first use under a lock.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/json/type_info.h"

namespace goutils::json {

inline constexpr int kMaxDepth = 10000;

// A value of any kind. Numbers are doubles, objects maps from text to values.
struct Value;
namespace detail {
struct Reader;
// Where a value lies in a text: offsets of its first byte and of the byte
// after its last.
struct Span {
  std::size_t begin, end;
};
}  // namespace detail
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;
struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i)
      : v(static_cast<double>(i)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  friend bool operator==(const Value&, const Value&) = default;
};

// The exact source text of one JSON value, from its first to its last byte
// ("null" when read as null). An empty text is written as null. The text
// never changes once made, so copies share it.
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string_view text) : RawMessage(text, false) {}

  std::string_view text() const { return {text_.get(), size_}; }
  // Whether the text was read from a checked JSON text, so that it is known
  // to be one valid value and is written without being checked again.
  bool checked() const { return checked_; }
  friend bool operator==(const RawMessage& a, const RawMessage& b) { return a.text() == b.text(); }

 private:
  friend struct detail::Reader;
  // One allocation holds the count and the bytes.
  RawMessage(std::string_view text, bool checked) : size_(text.size()), checked_(checked) {
    if (text.empty()) return;
    auto bytes = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    text_ = std::move(bytes);
  }

  std::shared_ptr<const char[]> text_;
  std::size_t size_ = 0;
  bool checked_ = false;
};

// Checks that `text` is exactly one JSON value with only white space around
// it; the error says what is wrong (see the texts above).
errors::Status Validate(std::string_view text);
// The same check; `offset` gets where a fault lies: the index of the offending
// byte, or the text's length when the text ends too early (or is valid).
errors::Status Validate(std::string_view text, std::size_t& offset);

// Reads the one JSON document `text` into `target` by the reading rules above.
template <class T>
errors::Status Unmarshal(std::string_view text, T& target);

// A JSON text checked once by the reading rules (one value, white space
// around it, nesting limit), then read into any number of targets without
// being checked again.
// Holds a view: `text` must outlive this object and every read from it.
class ValidatedText {
 public:
  explicit ValidatedText(std::string_view text);

  // The syntax error when the text is not exactly one JSON value.
  const errors::Status& Syntax() const { return syntax_; }
  // Reads the text into `target` as Unmarshal(text, target) does: the syntax
  // error untouched, else the first binding error.
  template <class T>
  errors::Status Unmarshal(T& target) const;
  // The same as the last read of `text`, the string this object checked:
  // the memory of the text is given back to the system as the read passes
  // it, so that a large text and the records made from it do not stand in
  // memory together. Afterwards the text reads as zeros in part.
  template <class T>
  errors::Status UnmarshalReleasing(T& target, std::string& text) const;

 private:
  std::string_view text_;
  errors::Status syntax_;
  // The large arrays and objects directly inside the top-level value, in
  // text order, noted by the check: a read that passes one of them unbound
  // jumps over it instead of scanning it again.
  std::vector<detail::Span> members_;
};

// No bound on what a read builds.
inline constexpr std::size_t kUnlimitedValues = static_cast<std::size_t>(-1);

// Reads the first JSON value of `text` into `target`; what follows the value is
// left unread and is no error. `consumed` (when given) receives the number of
// bytes up to the end of the value. Empty input, input of only white space and
// input cut off inside the value give "unexpected end of JSON input".
//
// `max_values` bounds the memory the read builds from a text of unknown
// origin: each element of a list, entry of a map and member or element of a
// Value spends one, whatever its type (a record in a list counts once). Past
// the budget the rest is passed without being built and the read fails with
// "json: the text holds more than N values" (N = max_values), which takes the
// place of any other binding error; what was built before stays in `target`.
template <class T>
errors::Status UnmarshalPrefix(std::string_view text, T& target, std::size_t* consumed = nullptr,
                               std::size_t max_values = kUnlimitedValues);

// Compact JSON, no trailing line feed. Fails for NaN or infinite numbers, an
// invalid RawMessage and nesting deeper than kMaxDepth.
template <class T>
errors::Result<std::string> Marshal(const T& value);

// Indented JSON: every member and element on its own line, two blanks per
// level, `"key": value`, empty objects and lists as {} and [], no trailing
// white space and no trailing line feed (callers add it).
template <class T>
errors::Result<std::string> MarshalIndent(const T& value);

// MarshalIndent handed to `write` in pieces of about `piece` bytes as it is
// produced, so that a large document never stands in memory whole. The
// first error of `write` is returned (the rest is not handed over), else a
// marshal error, which comes after the pieces before it were handed over.
// `write` is called on the calling thread; what it throws passes through.
inline constexpr std::size_t kPieceSize = std::size_t{4} << 20;
template <class T>
errors::Status MarshalIndentTo(const T& value,
                               const std::function<errors::Status(std::string_view)>& write,
                               std::size_t piece = kPieceSize);

// Appends `s` as a JSON string (with quotes) by the writing rules above.
void AppendQuoted(std::string& out, std::string_view s);

// The static description of T, built once on first use and never freed; the
// same object for every call. std::optional<T> is described as T.
template <class T>
const TypeInfo& TypeOf();

// Record descriptor builder; see the example at the top of this file.
template <class R>
class Record;

}  // namespace goutils::json

#include "goutils/json/json_impl.h"  // IWYU pragma: export
