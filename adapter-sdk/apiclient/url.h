// URL references: parsing, writing, RFC 3986 §5.2 resolution, lexical path
// joining, query parsing and form encoding.
//
// The parser accepts almost any text: a bare word is a relative reference and
// the empty text an empty reference. It rejects control characters, malformed
// percent escapes, a leading colon (missing protocol scheme), a colon in the
// first segment of a relative path, bad ports and bad host characters.
// All functions are pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace apiclient::url {

// User name and optional password of a URL (decoded).
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A parsed URL reference. Path and Fragment are decoded; RawPath and
// RawFragment keep the original encoding when it differs from the default
// one; RawQuery is kept encoded as it was.
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest of "scheme:rest" when rest does not start with '/'
  std::optional<Userinfo> User;
  std::string Host;  // host or host:port
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;    // "scheme:/path": no "//" authority
  bool ForceQuery = false;  // a '?' with an empty query
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  // Sets Path from an encoded text, keeping RawPath when the encoding
  // differs from the default one.
  goutils::errors::Status SetPath(std::string_view encoded);
  // The path in its encoded form.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The whole reference as a URL text.
  std::string String() const;
  // Like String, with any password replaced by "***", also one that the
  // parser took for part of the path or the opaque text (see MaskPassword).
  std::string Redacted() const;
  // The reference `ref` resolved against this URL (RFC 3986 §5.2).
  URL ResolveReference(const URL& ref) const;
  // The host without a port (and without IPv6 brackets).
  std::string Hostname() const;
  std::string Port() const;
};

// Parses `raw` as a URL reference. The error reads `parse "<raw>": <cause>`
// with any password in `raw` masked.
goutils::errors::Result<URL> Parse(std::string_view raw);

// Masks the password of a URL text that may not parse: "scheme://user:pw@"
// becomes "scheme://user:***@", and so do malformed forms such as
// "scheme:/user:pw@", "scheme//user:pw@", "scheme:\\user:pw@" and "user:pw@".
// Texts without a password are returned as they are.
std::string MaskPassword(std::string_view raw);

// Lexical path cleaning and joining (slash-separated).
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with one slash and cleans the result; all
// empty elements give the empty text.
std::string JoinPath(const std::vector<std::string_view>& elems);

// Percent escaping in the form encoding: letters, digits and -_.~ stay, a
// blank becomes '+', every other byte %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s);
goutils::errors::Result<std::string> QueryUnescape(std::string_view s);

// Query values: key to values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses a query text; pairs that cannot be read are dropped.
Values ParseQuery(std::string_view query);
// The form encoding: keys in ascending byte order, key=value pairs joined by
// '&', both escaped with QueryEscape. Empty values give the empty text.
std::string EncodeValues(const Values& values);

}  // namespace apiclient::url
