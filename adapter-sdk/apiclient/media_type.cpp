/*
 * Splits a Content-Type value into a lower-cased media type and a map of its parameters.
 * ParseMediaType cuts the value at the first semicolon, has CheckType validate the front part,
 * then reads one parameter per loop round from the remainder. ConsumeToken and ConsumeValue return
 * what they read and pass the unread text back through `rest`, so the position moves forward as a
 * view into the caller's text. An error at any step discards the parameters collected so far.
 */
#include "adapter-sdk/apiclient/media_type.h"

#include <algorithm>
#include <array>

#include "goutils/text/text.h"

namespace apiclient {

namespace errors = goutils::errors;

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Separators of media types, narrower than the token rule of header names.
constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

// Starts from visible ASCII (0x21 to 0x7e) and removes the separators, so blanks, control bytes
// and bytes from 0x80 up stay false. Braces are allowed here, whereas IsTokenChar rejects them.
constexpr std::array<bool, 256> MediaTokenChars() {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : kTSpecials) table[static_cast<unsigned char>(c)] = false;
  return table;
}
constexpr std::array<bool, 256> kMediaTokenChars = MediaTokenChars();

bool IsTSpecial(unsigned char c) {
  return c != 0 && kTSpecials.find(static_cast<char>(c)) != kTSpecials.npos;
}

bool IsMediaTokenChar(unsigned char c) { return kMediaTokenChars[c]; }

void LowerInPlace(std::string& s) {
  for (char& c : s) c = goutils::text::ToLowerASCII(c);
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns an empty view, with `rest` equal to the input, when the first byte is not a token byte;
// callers treat that as a missing token.
std::string_view ConsumeToken(std::string_view v, std::string_view& rest) {
  std::size_t i = 0;
  while (i < v.size() && IsMediaTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  rest = v.substr(i);
  return v.substr(0, i);
}

// A token or a quoted string; `ok` is false when neither could be read.
std::string ConsumeValue(std::string_view v, std::string_view& rest, bool& ok) {
  ok = false;
  if (v.empty()) {
    rest = v;
    return "";
  }
  if (v[0] != '"') {
    std::string token(ConsumeToken(v, rest));
    ok = !token.empty();
    return token;
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    // A closing quote is success even with nothing before it: "" is a valid empty value, while an
    // unquoted empty value fails.
    if (c == '"') {
      rest = v.substr(i + 1);
      ok = true;
      return out;
    }
    // A backslash escapes only a separator and otherwise stands for itself: "a\"b\c" yields a"b\c.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out.push_back(v[++i]);
      continue;
    }
    // A raw line break fails like a missing closing quote: `ok` is still false and the partial
    // text is dropped.
    if (c == '\r' || c == '\n') break;
    out.push_back(c);
  }
  rest = v;
  return "";
}

// A lone token such as "text" passes; "text/" and "text/html x" do not, the latter because the
// blank ends the second token.
errors::Status CheckType(std::string_view s) {
  std::string_view rest;
  if (ConsumeToken(s, rest).empty()) return errors::New("mime: no media type");
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') return errors::New("mime: expected slash after first token");
  std::string_view after;
  if (ConsumeToken(rest.substr(1), after).empty())
    return errors::New("mime: expected token after slash");
  if (!after.empty()) return errors::New("mime: unexpected content after media subtype");
  return std::nullopt;
}

}  // namespace

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

errors::Result<MediaType> ParseMediaType(std::string_view value) {
  const auto semi = value.find(';');
  std::string type(Trim(value.substr(0, semi)));
  LowerInPlace(type);
  if (auto err = CheckType(type)) return errors::Fail(*err);
  MediaType mt;
  mt.type = std::move(type);
  // The view keeps its leading semicolon, so the first parameter is checked like the later ones.
  std::string_view v = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    // One parameter: ";" name "=" value.
    std::string_view rest = v.substr(1);
    bool ok = v[0] == ';';
    std::string name;
    std::string param_value;
    if (ok) {
      rest = TrimLeft(rest);
      std::string_view after_name;
      name.assign(ConsumeToken(rest, after_name));
      LowerInPlace(name);
      rest = TrimLeft(after_name);
      ok = !name.empty() && !rest.empty() && rest[0] == '=';
      if (ok) {
        rest = TrimLeft(rest.substr(1));
        std::string_view after_value;
        param_value = ConsumeValue(rest, after_value, ok);
        rest = after_value;
      }
    }
    if (!ok) {
      // Only a single last semicolon passes: "text/html; " parses, "text/html;;" is an error.
      if (Trim(v) == ";") break;  // a trailing semicolon is allowed
      return errors::Fail(errors::New("mime: invalid media parameter"));
    }
    // Names are already lower-cased, so "a=1; A=1" is a duplicate even though the values agree.
    if (mt.params.contains(name)) {
      return errors::Fail(errors::New("mime: duplicate parameter name"));
    }
    mt.params[name] = std::move(param_value);
    v = rest;
  }
  return mt;
}

}  // namespace apiclient
