// Arbitrary URL references, queries and Content-Type values: no crash, no
// hang; a parsed URL always writes without control characters, and so does
// its resolution against a base (a raw query may keep blanks, which the
// transport refuses); path cleaning is idempotent; the
// form encoding writes only its own alphabet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapter-sdk/apiclient/media_type.h"
#include "adapter-sdk/apiclient/url.h"

namespace {

bool HasCtl(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace url = apiclient::url;
  static const url::URL base = *url::Parse("https://user:pw@h.example:8443/base/path/?q=1#f");

  if (auto u = url::Parse(in)) {
    const std::string text = u->String();
    if (HasCtl(text) || HasCtl(u->Redacted())) std::abort();
    (void)u->Hostname();
    (void)u->Port();
    url::URL joined = *u;
    joined.Path = url::JoinPath({base.Path, u->Path});
    const std::string resolved = base.ResolveReference(joined).String();
    if (HasCtl(resolved)) std::abort();
    if (!url::Parse(resolved)) std::abort();
  }
  const std::string clean = url::CleanPath(in);
  if (url::CleanPath(clean) != clean) std::abort();
  (void)url::MaskPassword(in);

  const std::string encoded = url::EncodeValues(url::ParseQuery(in));
  for (char c : encoded) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~' || c == '%' || c == '+' || c == '=' || c == '&';
    if (!ok) std::abort();
  }
  if (auto mt = apiclient::ParseMediaType(in)) {
    for (char c : mt->type) {
      if (c >= 'A' && c <= 'Z') std::abort();  // always lower case
    }
  }
  return 0;
}
