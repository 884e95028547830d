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
//
// Reading (Unmarshal): the whole input is exactly one value with only white
// space around it; keys match members by exact JSON name first, else ignoring
// case (simple folding); unknown keys are skipped; a duplicate key binds over
// the earlier value; null empties references, maps, lists, optionals, Values
// and RawMessages and leaves other members as they were; a wrong JSON kind, an
// integer member given a fraction, exponent or out-of-range number fails;
// strings keep their bytes (escapes decoded, lone surrogates become U+FFFD).
// Nesting deeper than kMaxDepth is an error, never a stack overflow.
//
// Writing (Marshal, MarshalIndent): members in declaration order, omitempty as
// tagged, record-valued members never omitted, map keys in byte order,
// \u003c \u003e \u0026 \u2028 \u2029 escapes, invalid UTF-8 bytes as \ufffd,
// RawMessage compacted and re-laid out.
//
// All functions are thread-safe; descriptors are built on first use under a lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/json/type_info.h"

namespace goutils::json {

inline constexpr int kMaxDepth = 10000;

// A value of any kind. Numbers are doubles, objects maps from text to values.
struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;
struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(int i) : v(static_cast<double>(i)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  friend bool operator==(const Value&, const Value&) = default;
};

// The exact source text of one JSON value ("null" when read as null).
// An empty text is written as null.
struct RawMessage {
  std::string text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// Checks that `text` is exactly one JSON value with only white space around it.
errors::Status Validate(std::string_view text);

// Reads the one JSON document `text` into `target` by the reading rules above.
template <class T>
errors::Status Unmarshal(std::string_view text, T& target);

// Reads the first JSON value of `text` into `target`; what follows the value is
// left unread and is no error. `consumed` (when given) receives the number of
// bytes up to the end of the value. Empty or cut-off input is an error.
template <class T>
errors::Status UnmarshalPrefix(std::string_view text, T& target, std::size_t* consumed = nullptr);

// Compact JSON, no trailing line feed.
template <class T>
errors::Result<std::string> Marshal(const T& value);

// Indented JSON: empty prefix, two blanks per level, no trailing line feed.
template <class T>
errors::Result<std::string> MarshalIndent(const T& value);

// Appends `s` as a JSON string (with quotes) by the writing rules above.
void AppendQuoted(std::string& out, std::string_view s);

// The static description of T.
template <class T>
const TypeInfo& TypeOf();

// Record descriptor builder; see the example at the top of this file.
template <class R>
class Record;

}  // namespace goutils::json

#include "goutils/json/json_impl.h"  // IWYU pragma: export
