// The server's self-signed TLS identity: made once in the data directory, then reused; its
// SHA-256 fingerprint lets clients recognise it without a certificate authority.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace vesk::tlsutil {

// What the HTTPS server needs to present the identity. Kept as PEM text so that no OpenSSL
// type leaks into the headers of the server's users.
struct ServerTlsConfig {
  std::string certificate_chain_pem;  // the certificate file's CERTIFICATE blocks, leaf first
  std::string private_key_pem;        // the key that matches the leaf
};

struct ServerIdentity {
  ServerTlsConfig tls;
  std::string fingerprint;  // lowercase hex SHA-256 of the leaf's DER bytes (64 characters)
};

// Creates "server-cert.pem" and "server-key.pem" when the certificate file cannot be looked
// up, then loads the pair (the key must match the certificate) and computes the fingerprint.
Result<ServerIdentity> EnsureServerCertificate(const std::string& cert_path,
                                               const std::string& key_path);

// The certificate and key PEM texts for a new identity created at `now`; used by
// EnsureServerCertificate and by tests that need a fresh pair without touching files.
struct GeneratedPair {
  std::string certificate_pem;
  std::string private_key_pem;
};
Result<GeneratedPair> GenerateSelfSigned(Time now);

// Loads and checks a certificate/key pair given as PEM text.
Result<ServerIdentity> LoadKeyPair(const std::string& cert_pem, const std::string& key_pem);

}  // namespace vesk::tlsutil
