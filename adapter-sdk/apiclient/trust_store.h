// The certificate store of TLS connections, loaded once per process.
//
// With OpenSSL, libcurl parses the CA file anew for every connection (about
// 30 ms of CPU and 0.9 MB for the system's bundle). Instead, the transport
// gives libcurl no CA file or folder and hands each new TLS context one
// shared store, made on first use from the same file and folder libcurl
// would have loaded: SSL_CERT_FILE or libcurl's default bundle, SSL_CERT_DIR
// or libcurl's default folder (whose certificates OpenSSL looks up lazily,
// by subject hash). Server and proxy connections get the same store.
//
// Private to the transport.
#pragma once

#include <curl/curl.h>

#include <string>

namespace apiclient::http {

// The trust settings of one client: the CA file and folder from the
// environment, empty for libcurl's defaults.
struct TrustSettings {
  std::string ca_file;
  std::string ca_dir;
  bool operator==(const TrustSettings&) const = default;
};

// Sets the trust options of `easy` for `trust` on a handle that verifies
// its peers: the shared store where this build of libcurl can take one and
// the file and folder load, else the file and folder themselves (so that
// libcurl reports a CA file it cannot read in its own words).
void ConfigureTrust(CURL* easy, const TrustSettings& trust);

// Whether ConfigureTrust hands libcurl a shared store (for tests).
bool SharesTrustStore(const TrustSettings& trust);

}  // namespace apiclient::http
