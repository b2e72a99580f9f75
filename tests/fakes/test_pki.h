// A certificate authority for tests and the server certificates it signs, as PEM texts, so the
// fakes serve real TLS that a client checks against the authority alone.
#pragma once

#include <string>

namespace vesk::testing {

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  // A new self-signed authority (P-256, valid from an hour ago for a year).
  explicit TestAuthority(const char* common_name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // A server certificate for `common_name` with subjectAltName `san`
  // (e.g. "IP:127.0.0.1,DNS:localhost"), signed by this authority.
  IssuedCert Issue(const char* common_name, const char* san, long serial) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string ca_pem_;
};

}  // namespace vesk::testing
