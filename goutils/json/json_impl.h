// Template machinery behind json.h: the reader and writer cursors, the
// per-type read/write/empty/describe operations, Record<R> and TypeOf<T>.
// Include json.h, not this file.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/json/buffer.h"
#include "goutils/json/scan.h"
#include "goutils/json/type_info.h"
#include "goutils/platform/platform.h"

namespace goutils::json {

template <class T>
const TypeInfo& TypeOf();

namespace detail {

// ---------------------------------------------------------------- type traits

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept HasRecord = requires {
  JsonRecord(static_cast<const T*>(nullptr));
};

// ------------------------------------------------------------------- reading

// The JSON keys from the top of a read to the value being bound, for the
// text of a binding error. Pushed and popped for every member, so the common
// step stays inline and storage grows only past the deepest nesting so far.
class KeyPath {
 public:
  void push_back(std::string_view key) {
    if (size_ == keys_.size()) {
      keys_.push_back(key);
    } else {
      keys_[size_] = key;
    }
    ++size_;
  }
  void pop_back() { --size_; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::string_view operator[](std::size_t i) const { return keys_[i]; }

 private:
  std::vector<std::string_view> keys_;
  std::size_t size_ = 0;
};

// A cursor over text that Validate accepted, so it never checks syntax
// again. It also carries the first binding error and the key path leading to
// the value being bound, for that error's text.
struct Reader {
  const char* p = nullptr;
  const char* end = nullptr;
  std::optional<errors::Error> err;
  std::string root;  // short name of the top-level record, if any
  KeyPath path;      // JSON keys from the top to the current value
  std::string key;   // decoded key of the current member (reused)
  // How many more list elements, map entries and members of generic values
  // the read may build (see UnmarshalPrefix); `max_values` is the whole budget.
  std::size_t values_left = kUnlimitedValues;
  std::size_t max_values = kUnlimitedValues;
  bool over_budget = false;

  // The start of the text and the spans of the large members of its
  // top-level value (see ValidatedText), which SkipValue jumps over.
  const char* begin = nullptr;
  const Span* members = nullptr;
  std::size_t member_count = 0;

  void SkipWS() { p = SkipSpace(p, end); }
  // The first byte of the value at the cursor (white space skipped).
  char Peek() {
    SkipWS();
    return *p;
  }
  // Decodes the string at the cursor into `out` (its old content replaced).
  void ReadString(std::string& out);
  // Decodes the key at the cursor into `key`, passes the colon and the white
  // space after it.
  void ReadKey();
  // The same for a key that is only compared: a view of the source text when
  // the key holds no escapes, else of `key`.
  std::string_view ReadKeyView();
  // The number literal at the cursor.
  std::string_view ReadNumber();
  // Passes the value at the cursor and returns its source text.
  std::string_view SkipValue();
  // Passes the value at the cursor and returns a copy of its text, known to
  // be valid.
  RawMessage Raw() { return RawMessage(SkipValue(), true); }
  // Records a binding error (only the first one is kept) for a JSON value
  // described by `what` ("string", "number 1.5") that does not fit `type`.
  void TypeError(std::string_view what, const TypeInfo& type);
  // Reports the value at the cursor as not fitting `type` and passes it.
  void Mismatch(const TypeInfo& type);
  // Passes the white space after a member or element; true when the
  // enclosing object or array continues (a comma was passed).
  bool Next() {
    SkipWS();
    const char c = *p++;
    SkipWS();
    if (release_at != nullptr && p - release_at >= kReleaseStep) Release();
    return c == ',';
  }
  // Start of the text not yet given back to the system, when the read gives
  // back what it has passed (UnmarshalReleasing); null otherwise. Every view
  // of the text is dropped by the time the cursor reaches the next member or
  // element, and raw values are copied, so what lies before it is not read
  // again.
  char* release_at = nullptr;
  static constexpr std::ptrdiff_t kReleaseStep = std::ptrdiff_t{4} << 20;
  // Gives back the whole pages of the text passed since the last time.
  void Release() {
    platform::ReleaseMemory(release_at, static_cast<std::size_t>(p - release_at));
    release_at = const_cast<char*>(p);
  }
  // Spends one value of the budget before an element or member is built;
  // false once it is spent, with the budget error in place of any other, and
  // the caller then passes the value without building it.
  bool TakeValue() {
    if (values_left == 0) {
      if (!over_budget) OverBudget();
      return false;
    }
    --values_left;
    return true;
  }
  void OverBudget();
};

void ReadValue(Reader& r, Value& out);
void ReadBool(Reader& r, bool& out, const TypeInfo& type);
void ReadDouble(Reader& r, double& out, const TypeInfo& type);
void ReadFloat(Reader& r, float& out, const TypeInfo& type);
// Integer literal parse; false when the literal is a fraction, has an
// exponent or does not fit.
bool ParseInt64(std::string_view lit, std::int64_t& out);
bool ParseUint64(std::string_view lit, std::uint64_t& out);
// Checks that `text` is one JSON value. With `whole` only white space may
// follow it; otherwise `consumed` gets the offset just past the value.
// With `members` (for a whole text) the spans of the arrays and objects of at
// least kLargeMember bytes directly inside the top-level value are added there.
inline constexpr std::size_t kLargeMember = std::size_t{64} << 10;
errors::Status ValidateValue(std::string_view text, bool whole, std::size_t* consumed,
                             std::vector<Span>* members = nullptr);
// ------------------------------------------------------------------- writing

struct Writer {
  Buffer out;
  bool indent = false;
  int depth = 0;
  std::optional<errors::Error> err;

  void Newline() {
    // A line feed and the indentation in one copy for the usual depths.
    static constexpr std::string_view kBreak =
        "\n                                                                ";
    const std::size_t n = static_cast<std::size_t>(depth) * 2 + 1;
    if (n <= kBreak.size()) {
      out.append(kBreak.data(), n);
    } else {
      out += '\n';
      out.append(n - 1, ' ');
    }
  }
  void Fail(errors::Error e) {
    if (!err) err = std::move(e);
  }
  // Opens an object or array; false (with an error) when nesting is too deep,
  // which also stops a cycle of shared records from running forever.
  bool Open(char c);
  void Close(char c, bool any) {
    --depth;
    if (any && indent) Newline();
    out += c;
  }
  // Starts a member or element after `any` earlier ones.
  void Element(bool any) {
    if (any) out += ',';
    if (indent) Newline();
  }
  void Colon() {
    if (indent) {
      out += ": ";
    } else {
      out += ':';
    }
  }
};

void WriteDouble(Writer& w, double d);
void WriteFloat(Writer& w, float f);
// Validates `raw`, then writes it compacted and laid out at the writer's depth,
// in one pass; an invalid value writes nothing and fails the writer.
void WriteRaw(Writer& w, std::string_view raw);
// The same for a raw value known to be valid (read from a checked text),
// without checking it again.
void WriteCheckedRaw(Writer& w, std::string_view raw);
// The body of a string of a raw value: only < > & U+2028 U+2029 are escaped.
void AppendRawStringBody(Buffer& out, std::string_view body);
// AppendQuoted into the writer's buffer.
void AppendQuoted(Buffer& out, std::string_view s);
void WriteValue(Writer& w, const Value& v);
template <Integer T>
void WriteInt(Writer& w, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// --------------------------------------------------------------- type names

// Printed names of integer types: C++ int is "int", 64-bit integers "int64".
template <Integer T>
constexpr const char* IntegerName() {
  if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, unsigned>)
    return "uint";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

// ------------------------------------------------------------ TypeOf registry

// Every TypeInfo lives in a slot that is allocated once and never freed.
// Filling happens under one process-wide recursive lock; a type met again
// while it is being filled (a record reaching itself through a pointer, list
// or map) is returned as it stands, its kind and name already set. When the
// outermost TypeOf call has filled everything it reached, the printed texts
// of those types are derived again from the finished structure, and only
// then do they become visible to other threads, all together.
struct TypeSlot {
  TypeInfo info;
  std::atomic<bool> ready{false};
  bool filling = false;
};
std::recursive_mutex& TypeMutex();
void BeginFill(TypeSlot* slot);
void EndFill();

template <class T>
void FillInfo(TypeInfo& info);

// ---------------------------------------------------------------- fields

template <class R>
struct FieldBase {
  std::string name;
  std::string json_tag;
  std::string state_tag;
  std::string key;     // JSON key
  std::string quoted;  // key as written: in quotes, escaped
  bool omitempty = false;
  bool skip = false;  // JSON tag "-": not bound
  const TypeInfo& (*type)() = nullptr;

  virtual ~FieldBase() = default;
  virtual void Read(Reader& r, R& obj) const = 0;
  virtual void Write(Writer& w, const R& obj) const = 0;
  virtual bool Empty(const R& obj) const = 0;
};

template <class T>
void Read(Reader& r, T& v);
template <class T>
void Write(Writer& w, const T& v);
template <class T>
bool IsEmpty(const T& v);

template <class R, class M>
struct FieldOf final : FieldBase<R> {
  M R::*member;
  explicit FieldOf(M R::*m) : member(m) {}
  void Read(Reader& r, R& obj) const override { detail::Read(r, obj.*member); }
  void Write(Writer& w, const R& obj) const override { detail::Write(w, obj.*member); }
  bool Empty(const R& obj) const override { return detail::IsEmpty(obj.*member); }
};

// --------------------------------------------------- description functions

template <class F>
struct FnTraits : FnTraits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class Ret, class... A>
struct FnTraits<Ret (*)(A...)> {
  using Result = Ret;
  using Args = std::tuple<A...>;
};
template <class Ret, class... A>
struct FnTraits<Ret (*)(A...) noexcept> : FnTraits<Ret (*)(A...)> {};
template <class Ret, class... A>
struct FnTraits<Ret(A...)> : FnTraits<Ret (*)(A...)> {};
template <class C, class Ret, class... A>
struct FnTraits<Ret (C::*)(A...) const> : FnTraits<Ret (*)(A...)> {};
template <class C, class Ret, class... A>
struct FnTraits<Ret (C::*)(A...) const noexcept> : FnTraits<Ret (*)(A...)> {};
template <class C, class Ret, class... A>
struct FnTraits<Ret (C::*)(A...)> : FnTraits<Ret (*)(A...)> {};
template <class C, class Ret, class... A>
struct FnTraits<Ret (C::*)(A...) noexcept> : FnTraits<Ret (*)(A...)> {};

template <class T>
std::string ResultName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>)
    return "string";
  else if constexpr (std::is_same_v<U, bool> || std::is_floating_point_v<U> || Integer<U> ||
                     HasRecord<U> || IsVector<U>::value || IsStringMap<U>::value ||
                     IsSharedPtr<U>::value || IsUniquePtr<U>::value || IsOptional<U>::value ||
                     IsStdArray<U>::value || std::is_same_v<U, Value> ||
                     std::is_same_v<U, RawMessage>)
    return TypeOf<U>().text;
  else if constexpr (std::is_pointer_v<U>)
    return "*" + ResultName<std::remove_pointer_t<U>>();
  else if constexpr (std::is_same_v<U, std::string_view>)
    return "string_view";
  else
    return "unknown";
}

template <class T>
struct ResultNames {
  static std::vector<std::string> Get() { return {ResultName<T>()}; }
};
template <>
struct ResultNames<void> {
  static std::vector<std::string> Get() { return {}; }
};
template <class... T>
struct ResultNames<std::tuple<T...>> {
  static std::vector<std::string> Get() { return {ResultName<T>()...}; }
};
template <class A, class B>
struct ResultNames<std::pair<A, B>> {
  static std::vector<std::string> Get() { return {ResultName<A>(), ResultName<B>()}; }
};

// A description function as declared; the parts that need TypeOf are
// resolved when the record's TypeInfo is filled.
struct PendingDescription {
  std::string name;
  bool on_pointer = false;
  int parameter_count = 0;
  std::vector<std::string> (*results)() = nullptr;
  std::function<std::string()> call;
};

// Parses a JSON tag: key (empty = program name), omitempty, "-".
void ParseJSONTag(std::string_view program_name, std::string_view tag, std::string& key,
                  bool& omitempty, bool& skip);
// Index of the field matching `key`: an exact match first, else one equal
// under simple case folding; -1 when none. `keys` are the fields' JSON keys
// (nullptr for fields that are not bound).
int MatchKey(std::string_view key, const std::string* const* keys, std::size_t n);

}  // namespace detail

// ------------------------------------------------------------------ Record

template <class R>
class Record {
 public:
  // `name` is the record's printed name ("state.ScanData"); empty for an
  // anonymous record, which prints as "struct { ... }".
  explicit Record(std::string name) : name_(std::move(name)) {}

  // Declares a member. `json_tag` is like "serverUrl,omitempty" ("-" = not
  // bound, empty key = the program name); `state_tag` like "in,sensitive".
  template <class M>
  Record&& Field(std::string name, M R::*member, std::string json_tag, std::string state_tag) && {
    AddField(std::move(name), member, std::move(json_tag), std::move(state_tag));
    return std::move(*this);
  }
  template <class M>
  Record& Field(std::string name, M R::*member, std::string json_tag, std::string state_tag) & {
    AddField(std::move(name), member, std::move(json_tag), std::move(state_tag));
    return *this;
  }

  // A description function with the record as receiver: `fn(const R&, ...)`.
  template <class F>
  Record&& Describe(std::string name, F fn) && {
    AddDescription<false>(std::move(name), std::move(fn));
    return std::move(*this);
  }
  template <class F>
  Record& Describe(std::string name, F fn) & {
    AddDescription<false>(std::move(name), std::move(fn));
    return *this;
  }
  // A description function with a pointer to the record as receiver:
  // `fn(R*, ...)` or `fn(R&, ...)`; looked up after the value ones.
  template <class F>
  Record&& DescribePointer(std::string name, F fn) && {
    AddDescription<true>(std::move(name), std::move(fn));
    return std::move(*this);
  }
  template <class F>
  Record& DescribePointer(std::string name, F fn) & {
    AddDescription<true>(std::move(name), std::move(fn));
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<std::shared_ptr<const detail::FieldBase<R>>>& fields() const { return fields_; }
  const std::vector<detail::PendingDescription>& descriptions() const { return descriptions_; }
  // Index of the bound field for `key` (exact, then case-insensitive); -1 if none.
  int Find(std::string_view key) const { return detail::MatchKey(key, keys_.data(), keys_.size()); }
  // The same, trying the field at `hint` first: members mostly come in the
  // order they are declared in, so the one after the last found is likely.
  int Find(std::string_view key, std::size_t hint) const {
    if (distinct_keys_ && hint < keys_.size() && keys_[hint] != nullptr && *keys_[hint] == key) {
      return static_cast<int>(hint);
    }
    return Find(key);
  }

 private:
  template <class M>
  void AddField(std::string name, M R::*member, std::string json_tag, std::string state_tag) {
    auto f = std::make_shared<detail::FieldOf<R, M>>(member);
    f->name = std::move(name);
    f->json_tag = std::move(json_tag);
    f->state_tag = std::move(state_tag);
    detail::ParseJSONTag(f->name, f->json_tag, f->key, f->omitempty, f->skip);
    f->quoted.clear();
    AppendQuoted(f->quoted, f->key);
    f->type = &TypeOf<M>;
    // The field lives on the heap, so its key stays where it is when the
    // Record is moved or the list grows.
    if (!f->skip) {
      for (const std::string* k : keys_) {
        if (k != nullptr && *k == f->key) distinct_keys_ = false;
      }
    }
    keys_.push_back(f->skip ? nullptr : &f->key);
    fields_.push_back(std::move(f));
  }

  template <bool kOnPointer, class F>
  void AddDescription(std::string name, F fn) {
    using Traits = detail::FnTraits<F>;
    using Args = typename Traits::Args;
    using Ret = typename Traits::Result;
    static_assert(std::tuple_size_v<Args> >= 1,
                  "a description function takes the record as its first parameter");
    using First = std::remove_cvref_t<std::tuple_element_t<0, Args>>;
    if constexpr (kOnPointer) {
      static_assert(
          std::is_same_v<First, R*> || std::is_same_v<First, const R*> || std::is_same_v<First, R>,
          "a pointer-receiver description function takes R* or R& first");
    } else {
      static_assert(std::is_same_v<First, R>,
                    "a description function takes the record (const R& or R) first");
    }
    detail::PendingDescription d;
    d.name = std::move(name);
    d.on_pointer = kOnPointer;
    d.parameter_count = static_cast<int>(std::tuple_size_v<Args>) - 1;
    d.results = &detail::ResultNames<Ret>::Get;
    if constexpr (std::tuple_size_v<Args> == 1 && std::is_same_v<Ret, std::string>) {
      d.call = [fn]() -> std::string {
        R record{};
        if constexpr (std::is_pointer_v<First>) {
          return fn(&record);
        } else {
          return fn(record);
        }
      };
    }
    descriptions_.push_back(std::move(d));
  }

  std::string name_;
  std::vector<std::shared_ptr<const detail::FieldBase<R>>> fields_;
  std::vector<const std::string*> keys_;
  // No two bound fields share a key: an exact match found anywhere is the
  // one Find would give.
  bool distinct_keys_ = true;
  std::vector<detail::PendingDescription> descriptions_;
};

namespace detail {

template <class R>
const Record<R>& RecordOf() {
  return JsonRecord(static_cast<const R*>(nullptr));
}

template <class R>
std::string ShortName() {
  const std::string& n = RecordOf<R>().name();
  const auto dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(dot + 1);
}

// ------------------------------------------------------------- read / write

template <class R>
void ReadRecord(Reader& r, R& obj) {
  const Record<R>& rec = RecordOf<R>();
  ++r.p;  // '{'
  r.SkipWS();
  if (*r.p == '}') {
    ++r.p;
    return;
  }
  const auto& fields = rec.fields();
  std::size_t expected = 0;  // the field after the last one found
  do {
    const int i = rec.Find(r.ReadKeyView(), expected);
    if (i < 0) {
      r.SkipValue();
      continue;
    }
    expected = static_cast<std::size_t>(i) + 1;
    const auto& f = *fields[static_cast<std::size_t>(i)];
    r.path.push_back(f.key);
    f.Read(r, obj);
    r.path.pop_back();
  } while (r.Next());
}

template <class T>
void Read(Reader& r, T& v) {
  const char c = r.Peek();
  if constexpr (std::is_same_v<T, Value>) {
    ReadValue(r, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v = r.Raw();
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      r.p += 4;
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Read(r, *v);
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    using E = typename T::element_type;
    if (c == 'n') {
      r.p += 4;
      v.reset();
      return;
    }
    if (!v) {
      if constexpr (IsSharedPtr<T>::value) {
        v = std::make_shared<E>();
      } else {
        v = std::make_unique<E>();
      }
    }
    Read(r, *v);
  } else {
    if (c == 'n') {  // null: leaves text, bool, numbers and records as they are
      r.p += 4;
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) v.clear();
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return r.Mismatch(TypeOf<T>());
      r.ReadString(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      ReadBool(r, v, TypeOf<T>());
    } else if constexpr (std::is_same_v<T, double>) {
      ReadDouble(r, v, TypeOf<T>());
    } else if constexpr (std::is_same_v<T, float>) {
      ReadFloat(r, v, TypeOf<T>());
    } else if constexpr (Integer<T>) {
      if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(TypeOf<T>());
      const std::string_view lit = r.ReadNumber();
      bool ok;
      if constexpr (std::is_signed_v<T>) {
        std::int64_t x = 0;
        ok = ParseInt64(lit, x) && x >= std::numeric_limits<T>::min() &&
             x <= std::numeric_limits<T>::max();
        if (ok) v = static_cast<T>(x);
      } else {
        std::uint64_t x = 0;
        ok = ParseUint64(lit, x) && x <= std::numeric_limits<T>::max();
        if (ok) v = static_cast<T>(x);
      }
      if (!ok) r.TypeError(std::string("number ").append(lit), TypeOf<T>());
    } else if constexpr (IsVector<T>::value) {
      if (c != '[') return r.Mismatch(TypeOf<T>());
      v.clear();
      ++r.p;
      r.SkipWS();
      if (*r.p == ']') {
        ++r.p;
        return;
      }
      do {
        if (!r.TakeValue()) {
          r.SkipValue();
          continue;
        }
        v.emplace_back();
        Read(r, v.back());
      } while (r.Next());
    } else if constexpr (IsStdArray<T>::value) {
      if (c != '[') return r.Mismatch(TypeOf<T>());
      ++r.p;
      r.SkipWS();
      std::size_t i = 0;
      if (*r.p == ']') {
        ++r.p;
      } else {
        do {
          if (i < v.size()) {
            Read(r, v[i]);
          } else {
            r.SkipValue();  // elements beyond the array's size are dropped
          }
          ++i;
        } while (r.Next());
      }
      for (; i < v.size(); ++i) v[i] = typename T::value_type{};
    } else if constexpr (IsStringMap<T>::value) {
      if (c != '{') return r.Mismatch(TypeOf<T>());
      ++r.p;
      r.SkipWS();
      if (*r.p == '}') {
        ++r.p;
        return;
      }
      do {
        std::string key(r.ReadKeyView());
        if (!r.TakeValue()) {
          r.SkipValue();
          continue;
        }
        // Documents are mostly written with sorted keys: try the end first.
        // The value is read in its place; a key met again gets a fresh one,
        // replacing what the earlier one held.
        const std::size_t had = v.size();
        const auto at = v.try_emplace(v.end(), std::move(key));
        if (v.size() == had) at->second = typename T::mapped_type{};
        r.path.push_back(at->first);
        Read(r, at->second);
        r.path.pop_back();
      } while (r.Next());
    } else if constexpr (HasRecord<T>) {
      if (c != '{') return r.Mismatch(TypeOf<T>());
      ReadRecord(r, v);
    } else {
      static_assert(sizeof(T) == 0,
                    "type cannot be bound to JSON: give it a JsonRecord descriptor");
    }
  }
}

template <class R>
void WriteRecord(Writer& w, const R& obj) {
  if (!w.Open('{')) return;
  bool any = false;
  for (const auto& f : RecordOf<R>().fields()) {
    if (f->skip || (f->omitempty && f->Empty(obj))) continue;
    w.Element(any);
    w.out += f->quoted;
    w.Colon();
    f->Write(w, obj);
    any = true;
  }
  w.Close('}', any);
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    WriteValue(w, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.text().empty()) {
      w.out += "null";
    } else {
      if (v.checked()) {
        WriteCheckedRaw(w, v.text());
      } else {
        WriteRaw(w, v.text());
      }
    }
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    if (!v) {
      w.out += "null";
    } else {
      Write(w, *v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(w.out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    WriteDouble(w, v);
  } else if constexpr (std::is_same_v<T, float>) {
    WriteFloat(w, v);
  } else if constexpr (Integer<T>) {
    WriteInt(w, v);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    if (!w.Open('[')) return;
    bool any = false;
    for (const auto& e : v) {
      w.Element(any);
      Write(w, e);
      if (w.err) break;
      any = true;
    }
    w.Close(']', any);
  } else if constexpr (IsStringMap<T>::value) {
    if (!w.Open('{')) return;
    bool any = false;
    for (const auto& [key, value] : v) {  // std::map orders keys bytewise
      w.Element(any);
      AppendQuoted(w.out, key);
      w.Colon();
      Write(w, value);
      if (w.err) break;
      any = true;
    }
    w.Close('}', any);
  } else if constexpr (HasRecord<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be bound to JSON: give it a JsonRecord descriptor");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text().empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsStdArray<T>::value) {
    return v.size() == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return false;  // records are never left out
  }
}

// ------------------------------------------------------------------ TypeInfo

template <class T>
void FillInfo(TypeInfo& info) {
  if constexpr (std::is_same_v<T, std::string>) {
    info.text = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    info.text = "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    info.text = "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    info.text = "float32";
  } else if constexpr (Integer<T>) {
    info.text = IntegerName<T>();
  } else if constexpr (std::is_same_v<T, Value>) {
    info.text = "interface {}";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    info.kind = Kind::kList;
    info.text = "json.RawMessage";
    info.elem = &TypeOf<std::uint8_t>();
  } else if constexpr (IsVector<T>::value) {
    info.kind = Kind::kList;
    info.elem = &TypeOf<typename T::value_type>();
    info.text = "[]" + info.elem->text;
  } else if constexpr (IsStdArray<T>::value) {
    info.kind = Kind::kArray;
    info.length = std::tuple_size_v<T>;
    info.elem = &TypeOf<typename T::value_type>();
    info.text = "[" + std::to_string(std::tuple_size_v<T>) + "]" + info.elem->text;
  } else if constexpr (IsStringMap<T>::value) {
    info.kind = Kind::kMap;
    info.key = &TypeOf<std::string>();
    info.elem = &TypeOf<typename T::mapped_type>();
    info.text = "map[string]" + info.elem->text;
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    info.kind = Kind::kPointer;
    info.elem = &TypeOf<typename T::element_type>();
    info.text = "*" + info.elem->text;
  } else if constexpr (HasRecord<T>) {
    const Record<T>& rec = RecordOf<T>();
    info.kind = Kind::kRecord;
    info.anonymous = rec.name().empty();
    info.text = rec.name();  // set before the fields, which may lead back here
    std::vector<FieldInfo> fields;
    for (const auto& f : rec.fields()) {
      fields.push_back(FieldInfo{f->name, f->json_tag, f->state_tag, &f->type()});
    }
    std::vector<DescriptionFn> value_fns, pointer_fns;
    for (const auto& d : rec.descriptions()) {
      DescriptionFn fn{d.name, d.on_pointer, d.parameter_count, d.results(), d.call};
      (d.on_pointer ? pointer_fns : value_fns).push_back(std::move(fn));
    }
    for (auto& fn : pointer_fns) value_fns.push_back(std::move(fn));
    info.descriptions = std::move(value_fns);
    info.fields = std::move(fields);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be bound to JSON: give it a JsonRecord descriptor");
  }
}

template <class T>
errors::Status UnmarshalValidated(std::string_view text, T& target,
                                  std::size_t max_values = kUnlimitedValues,
                                  char* release = nullptr,
                                  const std::vector<Span>* members = nullptr) {
  Reader r;
  r.release_at = release;
  r.begin = text.data();
  if (members != nullptr) {
    r.members = members->data();
    r.member_count = members->size();
  }
  r.values_left = r.max_values = max_values;
  r.p = text.data();
  r.end = text.data() + text.size();
  if constexpr (HasRecord<T>) r.root = ShortName<T>();
  Read(r, target);
  if (r.err) return r.err;
  return std::nullopt;
}

template <class T>
errors::Result<std::string> MarshalWith(const T& value, bool indent) {
  Writer w;
  w.indent = indent;
  Write(w, value);
  if (w.err) return errors::Fail(*w.err);
  return w.out.Take();
}

}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsOptional<U>::value) {
    return TypeOf<typename U::value_type>();  // optional is transparent
  } else if constexpr (!std::is_same_v<T, U>) {
    return TypeOf<U>();
  } else {
    static detail::TypeSlot* const slot = new detail::TypeSlot();  // never freed
    if (slot->ready.load(std::memory_order_acquire)) return slot->info;
    std::lock_guard<std::recursive_mutex> lock(detail::TypeMutex());
    if (slot->ready.load(std::memory_order_relaxed) || slot->filling) return slot->info;
    detail::BeginFill(slot);
    detail::FillInfo<U>(slot->info);
    detail::EndFill();
    return slot->info;
  }
}

template <class T>
errors::Status ValidatedText::Unmarshal(T& target) const {
  if (syntax_) return syntax_;
  return detail::UnmarshalValidated(text_, target, kUnlimitedValues, nullptr, &members_);
}

template <class T>
errors::Status ValidatedText::UnmarshalReleasing(T& target, std::string& text) const {
  if (syntax_) return syntax_;
  if (text.data() != text_.data() || text.size() != text_.size()) return Unmarshal(target);
  return detail::UnmarshalValidated(text_, target, kUnlimitedValues, text.data(), &members_);
}

template <class T>
errors::Status Unmarshal(std::string_view text, T& target) {
  return ValidatedText(text).Unmarshal(target);
}

template <class T>
errors::Status UnmarshalPrefix(std::string_view text, T& target, std::size_t* consumed,
                               std::size_t max_values) {
  std::size_t n = 0;
  if (auto err = detail::ValidateValue(text, false, &n)) return err;
  if (consumed != nullptr) *consumed = n;
  return detail::UnmarshalValidated(text.substr(0, n), target, max_values);
}

template <class T>
errors::Result<std::string> Marshal(const T& value) {
  return detail::MarshalWith(value, false);
}

template <class T>
errors::Result<std::string> MarshalIndent(const T& value) {
  return detail::MarshalWith(value, true);
}

template <class T>
errors::Status MarshalIndentTo(const T& value,
                               const std::function<errors::Status(std::string_view)>& write,
                               std::size_t piece) {
  detail::Writer w;
  w.indent = true;
  w.out.StreamTo(write, piece);
  detail::Write(w, value);
  if (auto err = w.out.Finish()) return err;
  if (w.err) return w.err;
  return std::nullopt;
}

}  // namespace goutils::json
