// Map helpers.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "goutils/text/text.h"

namespace goutils::mapx {

// A new map holding the values of `in` under their keys lower-cased by simple
// Unicode case mapping; `in` is not changed. When two keys lower-case to the
// same text, the one that comes later in `in`'s order wins.
template <class V>
std::map<std::string, V> LowerStringKeys(const std::map<std::string, V>& in) {
  std::map<std::string, V> out;
  for (const auto& [key, value] : in) out.insert_or_assign(text::ToLower(key), value);
  return out;
}

// As above; an absent map yields a new empty map.
template <class V>
std::map<std::string, V> LowerStringKeys(const std::optional<std::map<std::string, V>>& in) {
  if (!in) return {};
  return LowerStringKeys(*in);
}

}  // namespace goutils::mapx
