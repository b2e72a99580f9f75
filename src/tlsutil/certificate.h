// The server's self-signed TLS identity: made once in the data directory, then reused; its
// SHA-256 fingerprint lets clients recognise it without a certificate authority.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/fs.h"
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

struct CertificateOptions {
  // Where the two files are read and written; the operating system's file system when null.
  std::shared_ptr<FileSystem> fs;
};

// Creates "server-cert.pem" and "server-key.pem" when the certificate file cannot be looked
// up, then loads the pair (the key must match the certificate) and computes the fingerprint.
// A failed write answers its error and leaves what was written: a partial certificate, or a
// certificate without its key, never loads as a pair, so later starts fail until the operator
// removes the certificate file.
Result<ServerIdentity> EnsureServerCertificate(const std::string& cert_path,
                                               const std::string& key_path,
                                               const CertificateOptions& options = {});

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
