#include "adapter-sdk/apiclient/http.h"

#include <algorithm>
#include <utility>

#include "adapter-sdk/apiclient/media_type.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/text/text.h"

namespace apiclient::http {

namespace errors = goutils::errors;

namespace {

// Whether CanonicalHeaderKey leaves `key` as it is.
bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (char c : key) {
    // A key with a byte no token may hold is never rewritten, so it counts as canonical. In "a b"
    // the lower-case 'a' gives false before the blank is reached, so false does not prove that the
    // key will change.
    if (!IsTokenChar(static_cast<unsigned char>(c))) return true;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// `key` in canonical form: `key` itself when it is, else `buffer` holding it.
// Lookups mostly name fields in canonical form, and then make no copy.
std::string_view CanonicalView(std::string_view key, std::string& buffer) {
  // The result points into `key` or `buffer`, so both must outlive it.
  if (IsCanonical(key)) return key;
  buffer = CanonicalHeaderKey(key);
  return buffer;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  if (IsCanonical(key)) return std::string(key);
  // Needed although IsCanonical looked for such bytes too: it stops at the first letter of wrong
  // case and may not have seen a bad one further on.
  for (char c : key) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // "x-api-KEY" becomes "X-Api-Key": a letter is upper case at the start and after '-', lower
    // case elsewhere.
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

const std::vector<Header::Field>& Header::All() const { return fields_; }

std::vector<Header::Field>::const_iterator Header::Find(std::string_view canonical) const {
  return std::lower_bound(fields_.begin(), fields_.end(), canonical,
                          [](const Field& f, std::string_view k) { return f.first < k; });
}

std::vector<std::string>& Header::Slot(std::string canonical) {
  if (fields_.empty()) fields_.reserve(8);  // the usual handful, in one block
  auto it = fields_.begin() + (Find(canonical) - fields_.cbegin());
  if (it == fields_.end() || it->first != canonical) {
    it = fields_.emplace(it, std::move(canonical), std::vector<std::string>());
  }
  return it->second;
}

void Header::Add(std::string_view key, std::string value) {
  Slot(CanonicalHeaderKey(key)).push_back(std::move(value));
}

void Header::Set(std::string_view key, std::string value) {
  auto& values = Slot(CanonicalHeaderKey(key));
  values.clear();
  values.push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  std::string buffer;
  const std::string_view canonical = CanonicalView(key, buffer);
  auto it = Find(canonical);
  if (it == fields_.end() || it->first != canonical) return;
  fields_.erase(it);
}

std::string Header::Get(std::string_view key) const { return std::string(GetView(key)); }

std::string_view Header::GetView(std::string_view key) const {
  std::string buffer;
  const std::string_view canonical = CanonicalView(key, buffer);
  auto it = Find(canonical);
  if (it == fields_.end() || it->first != canonical || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::string buffer;
  const std::string_view canonical = CanonicalView(key, buffer);
  auto it = Find(canonical);
  if (it == fields_.end() || it->first != canonical) return {};
  return it->second;
}

bool Header::Has(std::string_view key) const {
  std::string buffer;
  const std::string_view canonical = CanonicalView(key, buffer);
  auto it = Find(canonical);
  return it != fields_.end() && it->first == canonical;
}

errors::Result<Request> NewRequest(std::string_view method, std::string_view url_text) {
  Request req;
  if (!method.empty()) {
    if (!IsToken(method)) {
      return errors::Fail(errors::New("invalid method " + goutils::gofmt::Quote(method)));
    }
    req.Method.assign(method);
  }
  auto u = url::Parse(url_text);
  if (!u) return errors::Fail(u.error());
  // "host:" means the default port.
  if (!u->Host.empty() && u->Host.back() == ':') u->Host.pop_back();
  req.URL = std::move(*u);
  return req;
}

bool IsCredentialHeader(std::string_view name) {
  // Canonicalizing first makes the match ignore case: "API-TOKEN" is found as "Api-Token".
  const std::string key = CanonicalHeaderKey(name);
  return key == "Authorization" || key == "Api-Token" || key == "Cookie" ||
         key == "Proxy-Authorization";
}

namespace {

// The port a URL names (without leading zeros), or the default one of its scheme.
std::string EffectivePort(const url::URL& u) {
  std::string port = u.Port();
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  if (!port.empty()) return port;
  const std::string scheme = goutils::text::ToLowerASCII(u.Scheme);
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  // Other schemes have no known default, so two such URLs that name no port compare as equal in
  // port.
  return "";
}

}  // namespace

bool SameOrigin(const url::URL& a, const url::URL& b) {
  using goutils::text::ToLowerASCII;
  return ToLowerASCII(a.Scheme) == ToLowerASCII(b.Scheme) &&
         ToLowerASCII(a.Hostname()) == ToLowerASCII(b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

RequestLimits RequestLimits::Effective() const {
  const RequestLimits defaults;
  // Far beyond any request, and near enough for a clock to add.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  RequestLimits out = *this;
  // The pairs hold pointers into `out`, so the loop changes the copy and leaves this object as it
  // was.
  for (auto [value, fallback] :
       {std::pair{&out.connect, defaults.connect}, std::pair{&out.idle, defaults.idle},
        std::pair{&out.request, defaults.request}}) {
    if (value->count() <= 0) *value = fallback;
    *value = std::min(*value, kLongest);
  }
  if (out.max_response_bytes <= 0) out.max_response_bytes = defaults.max_response_bytes;
  if (out.max_response_values <= 0) out.max_response_values = defaults.max_response_values;
  return out;
}

// `request` and `on` are held by reference across the suspension, so they and the client must live
// until the task ends. Do then occupies the executor's thread until it returns.
goutils::async::Task<errors::Result<std::shared_ptr<Response>>> Client::DoAsync(
    const Request& request, goutils::async::Executor& on) {
  co_await goutils::async::Resume{on};
  co_return Do(request);
}

errors::Error TransportError(const Request& request, std::string_view cause,
                             errors::ErrorKind kind) {
  // "POST" is written as "Post" at the head of the message.
  std::string method = goutils::text::ToLowerASCII(request.Method);
  if (!method.empty() && method[0] >= 'a' && method[0] <= 'z')
    method[0] = static_cast<char>(method[0] - 32);
  // The cause may quote what the server sent (libcurl's error text).
  return errors::Error(method + " " + goutils::gofmt::Quote(request.URL.Redacted()) + ": " +
                           goutils::text::EscapeControl(cause),
                       kind);
}

}  // namespace apiclient::http
