// Media-type parsing of a Content-Type value.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "goutils/errors/errors.h"

namespace apiclient {

struct MediaType {
  std::string type;                           // "type/subtype", lower case, no parameters
  std::map<std::string, std::string> params;  // parameter names in lower case
};

// Parses "type/subtype; name=value; ...". The media type is the part before
// the first semicolon, trimmed and lower-cased; it must be a token,
// optionally followed by a slash and a second token. Only well-formed
// name=value parameters may follow (a trailing semicolon is allowed), and no
// parameter name may occur twice (names compare without regard to case).
goutils::errors::Result<MediaType> ParseMediaType(std::string_view value);

namespace detail {
// The token characters: visible ASCII but the separators. A table, as header
// names are checked character by character on every answer.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{}")) table[c] = false;
  return table;
}();
}  // namespace detail

// True for the bytes that may appear in an HTTP token (header names, methods).
inline bool IsTokenChar(unsigned char c) { return detail::kTokenChars[c]; }
// True for a non-empty text of token bytes only.
bool IsToken(std::string_view s);

}  // namespace apiclient
