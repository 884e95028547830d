// Matches log output against a template (test helper): "{time}" stands for a
// console time stamp such as "2024-11-21 09:05:07.0420 UTC", "{*}" for any run
// of characters within one line; everything else is literal.
#pragma once

#include <cctype>
#include <string_view>

namespace sdktest {

namespace detail {
// Length of the time stamp at the front of `s`, or 0.
inline std::size_t TimeLength(std::string_view s) {
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.dddd ";
  if (s.size() <= shape.size()) return 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return 0;
  }
  std::size_t n = shape.size();
  while (n < s.size() && s[n] != ' ' && s[n] != '\n' && s[n] != '"') ++n;
  return n > shape.size() ? n : 0;
}
}  // namespace detail

inline bool Matches(std::string_view text, std::string_view tmpl) {
  while (!tmpl.empty()) {
    if (tmpl.starts_with("{time}")) {
      const std::size_t n = detail::TimeLength(text);
      if (n == 0) return false;
      text.remove_prefix(n);
      tmpl.remove_prefix(6);
    } else if (tmpl.starts_with("{*}")) {
      tmpl.remove_prefix(3);
      for (std::size_t i = 0;; ++i) {
        if (Matches(text.substr(i), tmpl)) return true;
        if (i == text.size() || text[i] == '\n') return false;
      }
    } else {
      if (text.empty() || text.front() != tmpl.front()) return false;
      text.remove_prefix(1);
      tmpl.remove_prefix(1);
    }
  }
  return text.empty();
}

}  // namespace sdktest
