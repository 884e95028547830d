/*
 * Turns URL text into URL values and back, resolves references against a base, and keeps passwords
 * out of text meant for display. Parsing cuts the fragment first, then scheme, query, authority
 * and path, and decodes the parts with Unescape; writing goes the other way through Escape, and
 * both consult one table of escaping rules per part. Path and fragment are stored decoded, with
 * the original spelling beside them only where Escape would not reproduce it. Masking works on
 * plain text without needing a successful parse, so parse errors can use it too. The path and
 * query helpers at the end stand apart from the URL type.
 */
#include "adapter-sdk/apiclient/url.h"

#include <algorithm>
#include <array>

#include "goutils/gofmt/gofmt.h"
#include "goutils/text/text.h"

namespace apiclient::url {

namespace errors = goutils::errors;
namespace gofmt = goutils::gofmt;

namespace {

// The part of a URL a text belongs to. The values index kEscapeTables, and kFragment has to stay
// last because kModes is computed from it.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for anything that is no hex digit, so callers check with IsHex first; the decoding pass
// of Unescape relies on its checking pass for that.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Decides whether a byte must be written as %XX in the given part. Whatever no case lets through
// is escaped, which covers '%', space, control bytes and non-ASCII bytes in every mode. For
// example '/' stays as it is in a path but becomes %2F in a query component.
constexpr bool ShouldEscapeByRule(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      // Unescape refuses an escaped ASCII byte in a host, except "%25". If these were written
      // escaped, the resulting host could not be parsed again.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          // A bare '?' would start the query, so it is the one character of this group that a path
          // must escape.
          return c == '?';
        case Mode::kUserPassword:
          // Any of these left bare would end the user info or split name from password in the
          // wrong place.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Number of rows in the table, derived from the last enumerator.
constexpr std::size_t kModes = static_cast<std::size_t>(Mode::kFragment) + 1;

// ShouldEscapeByRule of every byte in every mode.
constexpr std::array<std::array<bool, 256>, kModes> EscapeTables() {
  std::array<std::array<bool, 256>, kModes> tables{};
  for (std::size_t m = 0; m < kModes; ++m) {
    for (std::size_t c = 0; c < 256; ++c) {
      tables[m][c] = ShouldEscapeByRule(static_cast<unsigned char>(c), static_cast<Mode>(m));
    }
  }
  return tables;
}
// Built at compile time, so a lookup costs two index operations and needs no initialization order.
constexpr auto kEscapeTables = EscapeTables();

// Takes an unsigned byte on purpose: a plain char may be negative for non-ASCII text and would
// index before the table.
bool ShouldEscape(unsigned char c, Mode mode) {
  return kEscapeTables[static_cast<std::size_t>(mode)][c];
}

// Writes `s` so that Unescape in the same mode gives it back, with uppercase hex digits: byte 0xE9
// becomes "%E9".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Mostly nothing needs escaping: then the text is copied as it is.
  const auto& table = kEscapeTables[static_cast<std::size_t>(mode)];
  // The table marks a space as needing escape in a query component too, so text with spaces does
  // not take this shortcut and still gets its '+'.
  const bool plain = std::none_of(s.begin(), s.end(),
                                  [&](char ch) { return table[static_cast<unsigned char>(ch)]; });
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Tested before the table, which would turn the space into "%20".
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Works in two passes: the first only validates, the second decodes. The second can therefore read
// two characters after each '%' without checking bounds or digits, and no partly decoded text is
// ever returned on failure.
errors::Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 equals the size 3, so it fails.
      // The message quotes at most three characters, fewer at the end of the text.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return errors::Fail(errors::New("invalid URL escape " + gofmt::Quote(bad)));
      }
      // In a host, percent escapes may only encode non-ASCII bytes (or "%25").
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return errors::Fail(errors::New("invalid URL escape " + gofmt::Quote(s.substr(i, 3))));
      }
      if (mode == Mode::kZone) {
        // A zone may escape only bytes it could hold as they are; a non-ASCII
        // byte, which it also holds as it is, is written escaped, so its
        // escape is taken back as well.
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // So "%41" passes because 'A' may stand in a host, "%2F" fails because '/' may not, and
        // "%25" and "%20" are let through by name.
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Mode::kHost)) {
          return errors::Fail(errors::New("invalid URL escape " + gofmt::Quote(s.substr(i, 3))));
        }
      }
      i += 3;
    } else {
      // Unescaped non-ASCII bytes are accepted in a host; only ASCII bytes are held to the table
      // here.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return errors::Fail(
            errors::New("invalid character " + gofmt::Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      // Undoes what Escape does to a space. In the other modes '+' is an ordinary character.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The cast matters: with a signed char, non-ASCII bytes would be negative and count as control
// bytes.
bool ContainsCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Splits "scheme:rest"; a text without a valid scheme has none.
errors::Status GetScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  // Both views point into `raw`. The scan stops at the first character that cannot be in a scheme,
  // so "a/b:c" has no scheme although it holds a colon, while ":c" is an error.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme has to begin with a letter; "1a:b" is therefore returned whole as the rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::New("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
      return std::nullopt;
    }
    break;
  }
  scheme = {};
  rest = raw;
  return std::nullopt;
}

// Accepts nothing at all, a lone ":" or ":" with digits. The port stays text and its numeric range
// is not looked at.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the port and decodes the host, but keeps brackets and port in the result; Hostname and
// Port take them apart later.
errors::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return errors::Fail(errors::New("missing ']' in host"));
    // What follows the bracket must be a port or nothing, so "[::1]x" fails here.
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return errors::Fail(errors::New("invalid port " + gofmt::Quote(colon_port) + " after host"));
    }
    // Three pieces with different rules: "[fe80::1%25eth0]:80" is decoded as "[fe80::1" (host),
    // "%25eth0" (zone) and "]:80" (host), which join to "[fe80::1%eth0]:80". The search ends at
    // the bracket so that only a zone inside it counts.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return errors::Fail(errors::New("invalid port " + gofmt::Quote(colon_port) + " after host"));
    }
  }
  // Reached by bracketed hosts without a zone as well as by plain ones.
  return Unescape(host, Mode::kHost);
}

// Runs on the text before decoding. '%' is let through because Unescape checks the escapes
// afterwards, and '@' because the authority is split at its last '@', so earlier ones belong to
// the user info.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits at the last '@' and parses the host first, so a bad host is reported before bad user
// info. `u.User` is set only once name and password have both decoded.
errors::Status ParseAuthority(std::string_view authority, URL& u) {
  const auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errors::New("invalid userinfo");
  Userinfo ui;
  // The first colon ends the name: "u:p:w" gives the name "u" and the password "p:w". Without a
  // colon, substr takes the whole text as the name.
  const auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  ui.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pw = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pw) return pw.error();
    ui.Password = std::move(*pw);
    // Tells "u:@h" from "u@h": the password is empty in both, but only the first is written back
    // with its colon.
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return std::nullopt;
}

errors::Status SetFragment(URL& u, std::string_view encoded) {
  auto frag = Unescape(encoded, Mode::kFragment);
  if (!frag) return frag.error();
  u.Fragment = std::move(*frag);
  // The original spelling is kept only if re-encoding would change it: "a%21" decodes to "a!",
  // which Escape writes as "a!", so "a%21" is stored. An empty RawFragment means Escape gives the
  // right text.
  u.RawFragment = Escape(u.Fragment, Mode::kFragment) == encoded ? "" : std::string(encoded);
  return std::nullopt;
}

// Expects the part before '#'. Each step shortens `rest`: scheme, then query, then authority; what
// remains is the path. The query goes before the authority and path so that a '/' or ':' inside it
// cannot be mistaken for theirs.
errors::Result<URL> ParseNoFragment(std::string_view raw) {
  if (ContainsCtl(raw)) return errors::Fail(errors::New("invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view scheme, rest;
  if (auto err = GetScheme(raw, scheme, rest)) return errors::Fail(*err);
  u.Scheme = goutils::text::ToLowerASCII(scheme);

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, as in "mailto:x", the rest is kept undecoded and no host or path is set.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.Opaque.assign(rest);
      return u;
    }
    // "cache_object:foo/bar" must not be read as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return errors::Fail(errors::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = ParseAuthority(authority, u)) return errors::Fail(*err);
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  if (auto err = u.SetPath(rest)) return errors::Fail(*err);
  return u;
}

// Tells whether a stored spelling may be written as it stands. It is looser than the table, since
// the listed characters are legal even where Escape would encode them. A '%' passes without a look
// at its digits; the callers run Unescape next, which checks them.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Merges a reference path into a base path and removes dot segments.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full.assign(base);
  } else if (ref[0] != '/') {
    // The base loses everything after its last slash: "/a/b" with "c" gives "/a/c". A base without
    // a slash contributes nothing.
    const auto slash = base.rfind('/');
    full.assign(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full.append(ref);
  } else {
    full.assign(ref);
  }
  if (full.empty()) return "";

  // Starts with a slash of its own, which makes every non-empty result rooted. For "/a/b/../c" the
  // empty element before the first slash makes it grow as "//a", "//a/b", back to "//a", then
  // "//a/c"; the surplus slash is removed at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last element, looking past the slash `dst` starts with. When nothing is left
      // above, ".." has no effect and the next element is added without a separator.
      const std::string str = dst.substr(1);
      const auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst.append(elem);
      first = false;
    }
  }
  // A final dot segment names a folder, so its slash is kept: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// With `redact`, a password that is set shows as "***" even if empty; the user name stays
// readable.
std::string UserinfoString(const Userinfo& ui, bool redact) {
  std::string s = Escape(ui.Username, Mode::kUserPassword);
  if (ui.PasswordSet) {
    s.push_back(':');
    s += redact ? std::string("***") : Escape(ui.Password, Mode::kUserPassword);
  }
  return s;
}

// Puts the parts together in the order the parser takes them off. The opaque part replaces
// authority and path, while query and fragment follow in either case.
std::string Write(const URL& u, bool redact) {
  std::string buf;
  if (!u.Scheme.empty()) {
    buf += u.Scheme;
    buf.push_back(':');
  }
  if (!u.Opaque.empty()) {
    buf += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.User) {
      if (!(u.OmitHost && u.Host.empty() && !u.User)) {
        // A URL with just a scheme is written as "http:", without slashes that nothing would
        // follow.
        if (!u.Host.empty() || !u.Path.empty() || u.User) buf += "//";
        if (u.User) {
          buf += UserinfoString(*u.User, redact);
          buf.push_back('@');
        }
        if (!u.Host.empty()) buf += Escape(u.Host, Mode::kHost);
      }
    }
    const std::string path = u.EscapedPath();
    // Keeps a rootless path from running into the host: "h" and "a" give "//h/a".
    if (!path.empty() && path[0] != '/' && !u.Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A first segment holding a colon would read as a scheme.
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) buf += "./";
    }
    buf += path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) {
    buf.push_back('?');
    buf += u.RawQuery;
  }
  if (!u.Fragment.empty()) {
    buf.push_back('#');
    buf += u.EscapedFragment();
  }
  return buf;
}

}  // namespace

// Stores the decoded path, plus the given spelling if Escape would write it differently: "/a%2Fb"
// gives Path "/a/b" and RawPath "/a%2Fb", so the escaped slash is not lost. On a bad escape both
// fields keep their old values.
errors::Status URL::SetPath(std::string_view encoded) {
  auto p = Unescape(encoded, Mode::kPath);
  if (!p) return p.error();
  Path = std::move(*p);
  RawPath = Escape(Path, Mode::kPath) == encoded ? "" : std::string(encoded);
  return std::nullopt;
}

// RawPath is only a hint: it is used if it is well formed and still decodes to Path. Code that
// changes Path alone thus gets the new path encoded, not the old spelling.
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn the asterisk into "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

// Follows the same rule as EscapedPath, with RawFragment as the hint.
std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    auto f = Unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

// Shows the password in clear; Redacted is the form for messages and logs.
std::string URL::String() const { return Write(*this, false); }
namespace {

// Masks, in the text of a URL without a host, every run from a ':' to the last
// '@' before the next ':': where no host was found, a user-info part may have
// ended up anywhere in the path, for instance after a malformed base URL was
// taken as a relative path and joined with a request path.
std::string MaskEveryUserinfo(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;) {
    const std::size_t next = text.find(':', colon + 1);
    // Searching only up to the next colon ties an '@' to the nearest colon before it: "x:y:z@h"
    // becomes "x:y:***@h". The '@' found may also lie before `colon`, which the next test rules
    // out.
    const std::size_t at = text.substr(0, next).rfind('@');
    if (at != std::string_view::npos && at > colon) {
      out.append(text.substr(done, colon + 1 - done));
      out += "***";
      // Copying resumes at the '@' itself, so it stays in the output.
      done = at;
    }
    colon = next;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

// A URL that parsed can still show a password where the parser did not see
// user information ("http:/u:pw@h" has it in its path): the written text is
// masked by the rule for texts as well, and a URL without a host by the
// broader rule of MaskEveryUserinfo.
std::string URL::Redacted() const {
  // A password the parser did split off is already "***" here, and masking it again yields the
  // same text.
  std::string text = MaskPassword(Write(*this, true));
  return Host.empty() ? MaskEveryUserinfo(text) : text;
}

URL URL::ResolveReference(const URL& ref) const {
  URL out = ref;
  if (ref.Scheme.empty()) out.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute URI or a network-path reference: only dot segments go.
    (void)out.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return out;
  }
  if (!ref.Opaque.empty()) {
    out.User.reset();
    out.Host.clear();
    out.Path.clear();
    out.RawPath.clear();
    return out;
  }
  // An empty reference takes both query and fragment from the base, "#x" takes the query but keeps
  // its own fragment, and "?y" takes neither.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    out.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      out.Fragment = Fragment;
      out.RawFragment = RawFragment;
    }
  }
  // An opaque base has no path to merge with, so its opaque part is carried over whole.
  if (ref.Path.empty() && !Opaque.empty()) {
    out.Opaque = Opaque;
    out.User.reset();
    out.Host.clear();
    out.Path.clear();
    out.RawPath.clear();
    return out;
  }
  // An absolute-path or relative-path reference.
  out.Host = Host;
  out.User = User;
  (void)out.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return out;
}

// Removes port and brackets: "[::1]:80" gives "::1" and "h:80" gives "h".
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    const auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  const auto colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  const auto close = h.rfind(']');
  const auto colon = h.rfind(':');
  // A colon before the closing bracket belongs to the address, so "[::1]" has no port.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

namespace {

using Span = std::pair<std::size_t, std::size_t>;

// The password of a user-info part that begins at `start`: from its first ':'
// to the last '@' before the first '/', '\\', '?' or '#'. With a ':' but no
// '@' before that point, the password is taken to hold such a character and
// to run to the last '@' of the text, so that it is masked even though no
// parser can split it off.
std::optional<Span> PasswordFrom(std::string_view raw, std::size_t start) {
  // Turns "not found" into the end of the text.
  const std::size_t end = std::min(raw.find_first_of("/\\?#", start), raw.size());
  const std::string_view authority = raw.substr(start, end - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Span{start + colon + 1, start + at};
  }
  const auto colon = authority.find(':');
  const auto last_at = raw.rfind('@');
  if (colon == std::string_view::npos || last_at == std::string_view::npos || last_at < end) return std::nullopt;
  return Span{start + colon + 1, last_at};
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where the password of a URL text lies, [first, second), or none, whether or
// not the text parses. The user-info part begins after an optional scheme
// (followed by ':', by slashes, or both) and any run of slashes or
// backslashes, so http:/u:pw@h, http//u:pw@h, http:\\u:pw@h and //u:pw@h
// are all masked. A scheme followed by ':' alone may as well be the
// user name ("u:pw@h"): then the user-info is also looked for from the start.
std::optional<Span> PasswordSpan(std::string_view raw) {
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  std::size_t scheme_end = 0;
  if (!raw.empty() && ((raw[0] >= 'a' && raw[0] <= 'z') || (raw[0] >= 'A' && raw[0] <= 'Z'))) {
    scheme_end = 1;
    while (scheme_end < raw.size() && IsSchemeChar(raw[scheme_end])) ++scheme_end;
  }
  std::size_t after_colon = scheme_end;
  if (scheme_end > 0 && after_colon < raw.size() && raw[after_colon] == ':') ++after_colon;
  std::size_t start = after_colon;
  while (start < raw.size() && is_slash(raw[start])) ++start;
  if (start == scheme_end) start = 0;  // no ':' and no slash: the word is no scheme
  // For "u:pw@h" the first look starts after "u:", sees "pw@h" without a colon and finds nothing;
  // the second starts at 0 and finds "pw". Slashes after the colon rule out the second reading, so
  // it is skipped then.
  if (auto span = PasswordFrom(raw, start)) return span;
  if (start > 0 && start == after_colon) return PasswordFrom(raw, 0);
  return std::nullopt;
}

// Replaces every quoted text of `cause` that shows a part of the password
// span of `raw` by "***".
std::string ScrubCause(std::string_view cause, std::string_view raw, Span span) {
  std::string out;
  std::size_t i = 0;
  while (i < cause.size()) {
    const auto open = cause.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    std::string content;
    while (close < cause.size() && cause[close] != '"') {
      // The backslash is dropped and the character after it taken literally, so an escaped quote
      // does not end the text and the content can be compared with `raw`.
      if (cause[close] == '\\' && close + 1 < cause.size()) ++close;
      content.push_back(cause[close]);
      ++close;
    }
    // Without a closing quote the remainder is copied unchanged below.
    if (close >= cause.size()) break;
    bool shows_password = false;
    if (!content.empty()) {
      for (auto pos = raw.find(content); pos != std::string_view::npos; pos = raw.find(content, pos + 1)) {
        if (pos < span.second && pos + content.size() > span.first) {
          shows_password = true;
          break;
        }
      }
    }
    out.append(cause.substr(i, open + 1 - i));
    if (shows_password) {
      out += "***";
    } else {
      out.append(cause.substr(open + 1, close - open - 1));
    }
    out.push_back('"');
    i = close + 1;
  }
  out.append(cause.substr(std::min(i, cause.size())));
  return out;
}

// The error of parsing `raw`, whose part `shown` is named in it; any password
// is masked in the URL and in the cause.
errors::Error ParseError(std::string_view raw, std::string_view shown, const errors::Error& cause) {
  const auto span = PasswordSpan(raw);
  if (!span) return errors::New("parse " + gofmt::Quote(shown) + ": " + cause.Text());
  // The shown part may end inside the password (a '#' in it): show the
  // masked text up to the first '#' after the password instead.
  std::string masked = std::string(raw.substr(0, span->first)) + "***" + std::string(raw.substr(span->second));
  if (shown.size() < raw.size()) {
    const auto hash = masked.find('#', span->first + 3);
    if (hash != std::string::npos && shown.size() <= span->second) masked.resize(hash);
    if (shown.size() > span->second) masked.resize(shown.size() - (span->second - span->first) + 3);
  }
  return errors::New("parse " + gofmt::Quote(masked) + ": " + ScrubCause(cause.Text(), raw, *span));
}

}  // namespace

// The first '#' ends everything else, so a '?' or ':' after it belongs to the fragment. An error
// before it names only that part, one in the fragment the whole text; both receive the full `raw`
// so that the password can be located.
errors::Result<URL> Parse(std::string_view raw) {
  const auto hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  auto u = ParseNoFragment(before);
  if (!u) return errors::Fail(ParseError(raw, before, u.error()));
  if (hash == std::string_view::npos) return u;
  if (auto err = SetFragment(*u, raw.substr(hash + 1))) return errors::Fail(ParseError(raw, raw, *err));
  return u;
}

std::string MaskPassword(std::string_view raw) {
  const auto span = PasswordSpan(raw);
  if (!span) return std::string(raw);
  return std::string(raw.substr(0, span->first)) + "***" + std::string(raw.substr(span->second));
}

// Shortens a path by its text alone: repeated slashes and "." go, and ".." removes the element
// before it. An empty result is written as ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  // The length of `out` that ".." may not cut into: the root slash, or the leading ".." elements
  // of a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Cuts back to the previous slash: "/a/b" has its last slash at 2 and shrinks to "/a".
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element, so none is added after it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, and nothing but empty ones gives "" rather than the "." of
// CleanPath. Since the joined text is cleaned as a whole, ".." can remove an earlier element: "a"
// and "../b" give "b".
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

errors::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}

// Reports no errors: a pair holding ';' or a bad escape is left out and the rest is kept.
// "a=1&b&a=2" gives "a" the values "1" and "2" in that order, and "b" one empty value.
Values ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

// Keys come in the iteration order of `values`, and the values of a key in list order. A key with
// an empty list writes nothing.
std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const auto& v : list) {
      // Every pair writes at least its '=', so `out` is empty only before the first one.
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace apiclient::url
