#include "adapter-sdk/apiclient/proxy_env.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "goutils/text/text.h"

namespace apiclient::http {

namespace {

// The variable `name`, when it is set (also to an empty value).
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> FirstSet(const char* lower, const char* upper) {
  if (auto v = Env(lower)) return v;
  return Env(upper);
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// An IP address as 16 bytes (IPv4 in the first 4), or none.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
};

// Dotted-quad IPv4 into out[0..3]: four decimal parts of 0 to 255 without
// leading zeros.
bool ParseIPv4(std::string_view text, std::uint8_t* out) {
  int part = 0;
  for (std::size_t i = 0; part < 4; ++part) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    if (part < 3) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    } else if (i != text.size()) {
      return false;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form into out[0..15]: groups of up to four hex digits, one
// "::" at most, an IPv4 address as the last 32 bits.
bool ParseIPv6(std::string_view text, std::uint8_t* out) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;        // bytes written
  int gap = -1;             // where "::" stands
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (text.starts_with(":")) {
    return false;
  }
  while (i < text.size()) {
    if (n == 16) return false;
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && HexValue(text[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(HexValue(text[i]));
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      // The rest is an IPv4 address.
      if (n > 12 || !ParseIPv4(text.substr(start), bytes.data() + n)) return false;
      n += 4;
      i = text.size();
      break;
    }
    if (i == start) return false;
    bytes[n++] = static_cast<std::uint8_t>(value >> 8);
    bytes[n++] = static_cast<std::uint8_t>(value & 0xff);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;
      gap = static_cast<int>(n);
      ++i;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0) {
    if (n != 16) return false;
  } else {
    if (n == 16) return false;
    const std::size_t tail = n - static_cast<std::size_t>(gap);
    std::array<std::uint8_t, 16> full{};
    for (std::size_t k = 0; k < static_cast<std::size_t>(gap); ++k) full[k] = bytes[k];
    for (std::size_t k = 0; k < tail; ++k) full[16 - tail + k] = bytes[static_cast<std::size_t>(gap) + k];
    bytes = full;
  }
  std::memcpy(out, bytes.data(), 16);
  return true;
}

std::optional<Address> ParseIP(std::string_view text, bool v6) {
  Address a;
  a.v6 = v6;
  if (!(v6 ? ParseIPv6(text, a.bytes.data()) : ParseIPv4(text, a.bytes.data()))) return std::nullopt;
  return a;
}

// Whether the first `bits` bits of two addresses of one family agree (all
// bits when `bits` is 0 or too large).
bool PrefixMatches(const Address& a, const Address& b, unsigned bits) {
  const unsigned all = a.v6 ? 128 : 32;
  if (bits == 0 || bits > all) bits = all;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool EntryMatches(std::string_view host, const std::optional<Address>& host_ip,
                  std::string_view entry) {
  if (host_ip) {
    unsigned bits = 0;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      const std::string digits(entry.substr(slash + 1));
      bits = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
      entry = entry.substr(0, slash);
    }
    const auto listed = ParseIP(entry, host_ip->v6);
    return listed && PrefixMatches(*host_ip, *listed, bits);
  }
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return goutils::text::EqualFoldASCII(entry, host);
  // A sub-domain: "www.example.com" for "example.com", never "nonexample.com".
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         goutils::text::EqualFoldASCII(entry, host.substr(host.size() - entry.size()));
}

}  // namespace

bool NoProxyMatches(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  std::optional<Address> host_ip;
  if (host.front() == '[') {
    const auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(1, end - 1);
    host_ip = ParseIP(host, true);
    if (!host_ip) return false;
  } else if (host.find(':') != std::string_view::npos) {
    host_ip = ParseIP(host, true);
    if (!host_ip) return false;
  } else if (auto v4 = ParseIP(host, false)) {
    host_ip = v4;
  } else if (host.back() == '.') {
    host.remove_suffix(1);
  }
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (Blank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < no_proxy.size() && !Blank(no_proxy[i]) && no_proxy[i] != ',') ++i;
    if (i > start && EntryMatches(host, host_ip, no_proxy.substr(start, i - start))) return true;
  }
  return false;
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  // The upper-case HTTP_PROXY is not read: a CGI program gets it from the
  // client's "Proxy:" header.
  env.http_proxy = Env("http_proxy");
  env.https_proxy = FirstSet("https_proxy", "HTTPS_PROXY");
  env.all_proxy = FirstSet("all_proxy", "ALL_PROXY").value_or("");
  env.no_proxy = FirstSet("no_proxy", "NO_PROXY").value_or("");
  return env;
}

std::string ProxyEnvironment::ProxyFor(std::string_view scheme, std::string_view host) const {
  if (NoProxyMatches(host, no_proxy)) return "";
  // A variable of the scheme's own that is set, even to nothing, wins.
  const std::optional<std::string>& own = scheme == "https" ? https_proxy : http_proxy;
  return own ? *own : all_proxy;
}

}  // namespace apiclient::http
