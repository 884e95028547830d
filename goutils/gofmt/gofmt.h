// Go-verb formatting: Sprintf with Go's meaning of %s %q %v %d %w, and Quote.
//
// Operands are converted to Arg by value; any type with a member
// `const std::string& Text() const` (such as errors::Error) prints its text.
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "goutils/errors/errors.h"

namespace goutils::gofmt {

// A span of time as a signed count of nanoseconds; %v prints Go's compact
// duration notation (1.5s, 2m0s, 500ms, 0s).
struct Duration {
  std::int64_t nanoseconds = 0;
};

// One formatting operand.
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kStringList, kNil };

  Kind kind;
  std::string text;               // kString, kError (the error's text)
  std::int64_t i = 0;             // kInt, kDuration (nanoseconds)
  std::uint64_t u = 0;            // kUint
  double f = 0;                   // kFloat
  bool b = false;                 // kBool
  std::vector<std::string> list;  // kStringList

  Arg(Kind k, std::string t) : kind(k), text(std::move(t)) {}

  static Arg String(std::string_view s) { return Arg(Kind::kString, std::string(s)); }
  static Arg ErrorText(std::string_view s) { return Arg(Kind::kError, std::string(s)); }
  static Arg Nil() { return Arg(Kind::kNil, {}); }
};

inline Arg ToArg(std::string_view s) { return Arg::String(s); }
inline Arg ToArg(const std::string& s) { return Arg::String(s); }
inline Arg ToArg(const char* s) { return s ? Arg::String(s) : Arg::Nil(); }
inline Arg ToArg(std::nullptr_t) { return Arg::Nil(); }
inline Arg ToArg(bool v) {
  Arg a(Arg::Kind::kBool, {});
  a.b = v;
  return a;
}
inline Arg ToArg(Duration d) {
  Arg a(Arg::Kind::kDuration, {});
  a.i = d.nanoseconds;
  return a;
}
inline Arg ToArg(const std::vector<std::string>& l) {
  Arg a(Arg::Kind::kStringList, {});
  a.list = l;
  return a;
}
template <class T>
Arg ToArg(T v) requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) {
  if constexpr (std::is_signed_v<T>) {
    Arg a(Arg::Kind::kInt, {});
    a.i = static_cast<std::int64_t>(v);
    return a;
  } else {
    Arg a(Arg::Kind::kUint, {});
    a.u = static_cast<std::uint64_t>(v);
    return a;
  }
}
template <class T>
Arg ToArg(T v) requires std::is_floating_point_v<T> {
  Arg a(Arg::Kind::kFloat, {});
  a.f = static_cast<double>(v);
  return a;
}
// Error-like values: anything with Text().
template <class E>
requires requires(const E& e) {
  { e.Text() } -> std::convertible_to<std::string_view>;
}
Arg ToArg(const E& e) { return Arg::ErrorText(e.Text()); }
inline Arg ToArg(const Arg& a) { return a; }

// Formats `format` with Go's fmt rules for the verbs %s %q %v %d %w and %%,
// without flags, width or precision: a '%' and the one character after it
// make a directive. %s and %v print a text, an error or a duration as it is,
// %q quotes it (Quote); %d and %v print an integer, %q the character of that
// code point in single quotes ('x', '\'', '\x00', '\u00ef'); %v prints any operand in
// its default form (a float as Go's shortest %g: 1.5, 1e+06, 1e-05; a list as
// "[a b]"); %w prints an error operand like %v. Anything else is written the
// way Go writes it (%!d(string=x), %!x(int=5), %!v(MISSING), %!(EXTRA
// string=x), %!(NOVERB)), never thrown; operand types are shown as string,
// int, uint, float64, bool, error, time.Duration, []string or <nil>.
std::string Format(std::string_view format, std::span<const Arg> args);

// The operands are converted into an array on the stack.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<Arg, sizeof...(A)> operands{ToArg(args)...};
  return Format(format, operands);
}

// Go's fmt.Sprint: operands' default texts concatenated, with a blank between
// two neighbours of which neither is a string.
std::string SprintArgs(std::span<const Arg> args);
template <class... A>
std::string Sprint(const A&... args) {
  const std::array<Arg, sizeof...(A)> operands{ToArg(args)...};
  return SprintArgs(operands);
}

// Go's strconv.Quote: double quotes, backslash escapes (\a \b \f \n \r \t \v \\ \"),
// control characters as \x.., other characters that are not printable by Go's
// rule as \u.... or \U........, and bytes of invalid UTF-8 as \x...
std::string Quote(std::string_view s);

// The operand index (0-based) consumed by the first %w of `format`, or -1.
int WrapOperandIndex(std::string_view format);

// Go's compact duration text: "1.5s", "2m0s", "500ms", "1h0m0s", "0s", "-1µs".
std::string DurationText(std::int64_t nanoseconds);

// Go's time.ParseDuration: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h),
// such as "300ms", "-1.5h" or "2h45m"; "0" alone needs no unit. Gives the
// nanoseconds, or Go's errors: `time: invalid duration "x"` (also for a value
// beyond the int64 range), `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
goutils::errors::Result<std::int64_t> ParseDuration(std::string_view text);

}  // namespace goutils::gofmt
