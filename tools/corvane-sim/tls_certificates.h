// Certificates made for one run of the simulator's HTTPS mode: a fresh
// certificate authority and a server certificate it signed for 127.0.0.1 and
// localhost. Nothing is read from or written to disk here.
#pragma once

#include <string>

#include "goutils/errors/errors.h"

namespace corvane_sim {

struct TlsCredentials {
  std::string ca_pem;    // the CA certificate clients trust
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// ECDSA P-256 keys, SHA-256 signatures, valid from an hour ago for two days.
goutils::errors::Result<TlsCredentials> MakeTlsCredentials();

}  // namespace corvane_sim
