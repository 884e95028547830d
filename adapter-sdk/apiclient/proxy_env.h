// The proxy of a request, chosen from the environment by libcurl's own rules,
// so that the transport knows which connection failed: it names the proxy
// ("proxyconnect tcp: ...") when the proxy is what could not be reached.
//
// The transport hands libcurl the proxy chosen here (none as an empty text)
// and an empty no-proxy list, so that libcurl does exactly what was chosen.
//
// Private to the transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace apiclient::http {

struct ProxyEnvironment {
  // Set, even to an empty text, they win over all_proxy.
  std::optional<std::string> http_proxy;   // http_proxy (the upper-case name is never read for http)
  std::optional<std::string> https_proxy;  // https_proxy, else HTTPS_PROXY
  std::string all_proxy;    // all_proxy, else ALL_PROXY
  std::string no_proxy;     // no_proxy, else NO_PROXY

  // The variables of this process now.
  static ProxyEnvironment FromProcess();

  // The proxy for a request with `scheme` ("http" or "https") to `host`
  // (a name, an IPv4 address, or an IPv6 address with or without brackets),
  // or an empty text for a direct connection.
  std::string ProxyFor(std::string_view scheme, std::string_view host) const;
};

// Whether `host` is listed in `no_proxy`: "*" lists every host; else a list
// separated by commas or blanks of names (matched with their sub-domains, a
// leading or trailing dot ignored, regardless of case) and of IP addresses,
// each optionally with a prefix length ("10.0.0.0/8", "::1").
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

}  // namespace apiclient::http
