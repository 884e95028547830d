#include "adapter-sdk/apiclient/trust_store.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#if CORVANE_TLS_OPENSSL
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

namespace apiclient::http {

#if CORVANE_TLS_OPENSSL
namespace {

// Where libcurl looks when no file or folder is named: its built-in defaults.
struct Defaults {
  std::string ca_file;
  std::string ca_dir;
};

const Defaults& LibcurlDefaults() {
  static const Defaults defaults = [] {
    Defaults d;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return d;
    char* path = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr)
      d.ca_file = path;
    path = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr)
      d.ca_dir = path;
    curl_easy_cleanup(easy);
    return d;
  }();
  return defaults;
}

bool OpenSSLBackend() {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with("OpenSSL/");
  }();
  return openssl;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// One trust setting's store, or none when its file or folder does not load.
struct Entry {
  TrustSettings trust;
  StorePtr store;
};

// The stores made so far, one per trust setting seen (a process normally
// has one): kept for the process, as connections may use them at any time.
std::mutex stores_mu;
std::vector<Entry>& Stores() {
  static auto* stores = new std::vector<Entry>();  // never freed: used until exit
  return *stores;
}

// Loads what libcurl would load for `trust`, with the flags libcurl sets:
// an intermediate in the store may anchor a chain, and certificates of the
// store are tried before those the peer sent.
StorePtr MakeStore(const TrustSettings& trust) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  const Defaults& defaults = LibcurlDefaults();
  const std::string& file = trust.ca_file.empty() ? defaults.ca_file : trust.ca_file;
  const std::string& dir = trust.ca_dir.empty() ? defaults.ca_dir : trust.ca_dir;
  if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
  // A folder is only named here: OpenSSL reads a certificate from it when a
  // chain needs that subject.
  if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The shared store of `trust`, made on first use; null when it does not load.
X509_STORE* SharedStore(const TrustSettings& trust) {
  // Each loop's thread asks for the same store transfer after transfer.
  thread_local TrustSettings last_trust;
  thread_local X509_STORE* last_store = nullptr;
  if (last_store != nullptr && last_trust == trust) return last_store;
  std::lock_guard lock(stores_mu);
  std::vector<Entry>& stores = Stores();
  X509_STORE* found = nullptr;
  bool known = false;
  for (const Entry& e : stores) {
    if (e.trust == trust) {
      found = e.store.get();
      known = true;
      break;
    }
  }
  if (!known) {
    // Loaded under the lock: the first connections of each loop wait for one load.
    StorePtr made = MakeStore(trust);
    found = made.get();
    stores.push_back(Entry{trust, std::move(made)});
  }
  if (found != nullptr) {
    last_trust = trust;
    last_store = found;
  }
  return found;
}

// The same, or null when memory for it is short: libcurl then loads the
// file and folder itself, as without the shared store.
X509_STORE* SharedStoreOrNone(const TrustSettings& trust) noexcept {
  try {
    return SharedStore(trust);
  } catch (...) {
    return nullptr;
  }
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* store = static_cast<X509_STORE*>(user);
  // The context takes a reference of its own; the store outlives it anyway.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// libcurl reuses a connection only for a transfer whose CA file and folder
// match the ones it was made with: a connection checked against one store
// must not serve a client that trusts another. The key names both, as a
// list of folders (the form the folder option takes).
std::string ReuseKey(const TrustSettings& trust) {
  const Defaults& defaults = LibcurlDefaults();
  const std::string& file = trust.ca_file.empty() ? defaults.ca_file : trust.ca_file;
  const std::string& dir = trust.ca_dir.empty() ? defaults.ca_dir : trust.ca_dir;
  return dir + ":" + file;
}

}  // namespace
#endif  // CORVANE_TLS_OPENSSL

bool SharesTrustStore(const TrustSettings& trust) {
#if CORVANE_TLS_OPENSSL
  return OpenSSLBackend() && SharedStoreOrNone(trust) != nullptr;
#else
  (void)trust;
  return false;
#endif
}

void ConfigureTrust(CURL* easy, const TrustSettings& trust) {
#if CORVANE_TLS_OPENSSL
  if (OpenSSLBackend()) {
    if (X509_STORE* store = SharedStoreOrNone(trust)) {
      // No file for libcurl to parse; the folder option only names a key
      // (OpenSSL reads nothing when a folder is added): the context's store
      // is replaced by the shared one before the handshake.
      const std::string key = ReuseKey(trust);
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, key.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, key.c_str());
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
      return;
    }
  }
#endif
  // libcurl loads them itself (and reports a file it cannot read); a proxy
  // reached over TLS is checked against the same.
  if (!trust.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, trust.ca_file.c_str());
  }
  if (!trust.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, trust.ca_dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, trust.ca_dir.c_str());
  }
}

}  // namespace apiclient::http
