/*
 * Builds two ECDSA keys and two X.509 certificates in memory with GnuTLS, then returns both
 * certificates and the server's key as PEM text. Results of the GnuTLS calls pass through one
 * Check that keeps the first failure, so steps run in sequence and are tested at a few points. The
 * authority is built first because the server certificate takes its issuer name, authority key id
 * and signature from it. The authority's private key is never exported and is freed on return.
 */
#include "tools/corvane-sim/tls_certificates.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <string_view>

namespace corvane_sim {

namespace errors = goutils::errors;

namespace {

// A unique_ptr skips its deleter for a null handle, so a handle that was never made needs no
// special case.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

// Collects the first GnuTLS failure of a sequence of calls.
struct Check {
  int rc = GNUTLS_E_SUCCESS;
  // Set together with the first negative rc and null until then; it points to the caller's text
  // without owning it.
  const char* what = nullptr;
  void operator()(int r, const char* step) {
    // Later failures are often consequences of the first, so they must not replace it. Zero and
    // positive results count as success.
    if (rc >= 0 && r < 0) {
      rc = r;
      what = step;
    }
  }
  bool ok() const { return rc >= 0; }
  // Call only when ok() is false: before a failure `what` is null and cannot be appended to a
  // string.
  errors::Error error() const {
    return errors::New(std::string("make the TLS certificates: ") + what + ": " +
                       gnutls_strerror(rc));
  }
};

// On failure the returned handle may be null or hold no key material, so the caller tests `check`
// before using it.
Key NewKey(Check& check) {
  gnutls_x509_privkey_t k = nullptr;
  check(gnutls_x509_privkey_init(&k), "init key");
  Key key(k);
  if (check.ok()) {
    check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate key");
  }
  return key;
}

// A certificate for `key` named `common_name`, not signed yet.
Crt NewCertificate(Check& check, gnutls_x509_privkey_t key, std::string_view common_name) {
  gnutls_x509_crt_t c = nullptr;
  check(gnutls_x509_crt_init(&c), "init certificate");
  Crt crt(c);
  // The setters below need a real handle.
  if (!check.ok()) return crt;
  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial number");
  // DER integers are signed: a first byte of 0x9c would read as negative, and clearing its top bit
  // gives 0x1c.
  serial[0] &= 0x7f;  // a positive number
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_version(c, 3), "version");
  check(gnutls_x509_crt_set_serial(c, serial, sizeof serial), "serial");
  // The hour of margin lets a peer whose clock runs slightly behind accept the certificate.
  check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation time");
  check(gnutls_x509_crt_set_expiration_time(c, now + 2 * 86400), "expiration time");
  check(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned>(common_name.size())),
        "subject name");
  check(gnutls_x509_crt_set_key(c, key), "public key");
  unsigned char id[64];
  std::size_t id_size = sizeof id;
  // id_size goes in as the capacity of `id` and comes back as the length used.
  check(gnutls_x509_crt_get_key_id(c, 0, id, &id_size), "key id");
  if (check.ok()) check(gnutls_x509_crt_set_subject_key_id(c, id, id_size), "subject key id");
  return crt;
}

// The PEM text of a certificate or key; `export2` is the matching GnuTLS call.
template <typename T>
std::string ExportPem(Check& check, int (*export2)(T, gnutls_x509_crt_fmt_t, gnutls_datum_t*),
                      T object, const char* what) {
  // Starts zeroed, so a failed export yields an empty string.
  gnutls_datum_t out{};
  check(export2(object, GNUTLS_X509_FMT_PEM, &out), what);
  std::string pem(out.data ? reinterpret_cast<const char*>(out.data) : "", out.size);
  gnutls_free(out.data);
  return pem;
}

}  // namespace

errors::Result<TlsCredentials> MakeTlsCredentials() {
  Check check;
  Key ca_key = NewKey(check);
  Key server_key = NewKey(check);
  if (!check.ok()) return errors::Fail(check.error());

  Crt ca = NewCertificate(check, ca_key.get(), "corvane-sim run CA");
  if (!check.ok()) return errors::Fail(check.error());
  // A path length of 0 lets this authority sign end certificates but no further authorities.
  check(gnutls_x509_crt_set_basic_constraints(ca.get(), 1, 0), "CA constraints");
  check(gnutls_x509_crt_set_key_usage(ca.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "CA key usage");
  // Subject and issuer are the same object, which makes it self-signed. Signing comes last because
  // the signature covers the fields set above.
  check(gnutls_x509_crt_sign2(ca.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "sign CA");

  Crt server = NewCertificate(check, server_key.get(), "127.0.0.1");
  if (!check.ok()) return errors::Fail(check.error());
  const unsigned char loopback[4] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_basic_constraints(server.get(), 0, -1), "server constraints");
  check(gnutls_x509_crt_set_key_usage(server.get(), GNUTLS_KEY_DIGITAL_SIGNATURE),
        "server key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(server.get(), GNUTLS_KP_TLS_WWW_SERVER, 0),
        "server purpose");
  // An IP address entry holds the four raw bytes, not the dotted text.
  check(gnutls_x509_crt_set_subject_alt_name(server.get(), GNUTLS_SAN_IPADDRESS, loopback,
                                             sizeof loopback, GNUTLS_FSAN_APPEND),
        "address 127.0.0.1");
  // Appending keeps the address entry; 9 is the length of the name without its terminator.
  check(gnutls_x509_crt_set_subject_alt_name(server.get(), GNUTLS_SAN_DNSNAME, "localhost", 9,
                                             GNUTLS_FSAN_APPEND),
        "name localhost");
  unsigned char ca_id[64];
  std::size_t ca_id_size = sizeof ca_id;
  check(gnutls_x509_crt_get_subject_key_id(ca.get(), ca_id, &ca_id_size, nullptr), "CA key id");
  if (check.ok()) {
    check(gnutls_x509_crt_set_authority_key_id(server.get(), ca_id, ca_id_size),
          "authority key id");
  }
  check(gnutls_x509_crt_sign2(server.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0),
        "sign server certificate");
  if (!check.ok()) return errors::Fail(check.error());

  TlsCredentials out;
  out.ca_pem = ExportPem(check, gnutls_x509_crt_export2, ca.get(), "export CA");
  out.cert_pem = ExportPem(check, gnutls_x509_crt_export2, server.get(), "export certificate");
  out.key_pem = ExportPem(check, gnutls_x509_privkey_export2, server_key.get(), "export key");
  // One test covers all three exports, so partly filled credentials are never returned.
  if (!check.ok()) return errors::Fail(check.error());
  return out;
}

}  // namespace corvane_sim
