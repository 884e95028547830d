// Errorf: an error made from a Go-verb format. When the format holds %w and its
// operand is an Error, that error becomes the cause; otherwise there is none.
#pragma once

#include <optional>
#include <type_traits>

#include "goutils/errors/errors.h"
#include "goutils/gofmt/gofmt.h"

namespace goutils::errors {

namespace detail {
template <class A>
void PickCause(int want, int& index, const A& a, std::optional<Error>& out) {
  if (index++ == want) {
    if constexpr (std::is_same_v<std::decay_t<A>, Error>) out = a;
  }
}
}  // namespace detail

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string text = gofmt::Sprintf(format, args...);
  const int want = gofmt::WrapOperandIndex(format);
  std::optional<Error> cause;
  if constexpr (sizeof...(A) > 0) {
    if (want >= 0) {
      int index = 0;
      (detail::PickCause(want, index, args, cause), ...);
    }
  }
  if (cause) return Error::WithCause(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace goutils::errors
