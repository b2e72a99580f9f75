/*
 * Builds X.509 certificates with OpenSSL in memory and hands them out as PEM text. The constructor
 * makes a self-signed P-256 authority and keeps its key and certificate; each Issue call makes a
 * new key and a leaf certificate signed with that kept key. Both go through the same steps: fill
 * in the basic fields, set the issuer, add extensions, then sign.
 */
#include "fakes/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace vesk::testing {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PemOfCert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

std::string PemOfKey(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

// Parses `value` in OpenSSL's config syntax. The context supplies both certificates because "hash"
// is computed from the subject's key and "keyid" is read from the issuer. A refused value aborts
// the process.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    std::fprintf(stderr, "test certificate extension refused: %s\n", value);
    std::abort();
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer, which the caller must free.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

}  // namespace

struct TestAuthority::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestAuthority::TestAuthority(const char* common_name) : impl_(new Impl) {
  impl_->key = EVP_EC_gen("P-256");
  impl_->cert = NewCert(impl_->key, common_name, 1);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue's "keyid:always" copies this identifier, so the authority must carry it.
  AddExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  ca_pem_ = PemOfCert(impl_->cert);
}

TestAuthority::~TestAuthority() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

IssuedCert TestAuthority::Issue(const char* common_name, const char* san, long serial) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = NewCert(key, common_name, serial);
  X509_set_issuer_name(leaf, X509_get_subject_name(impl_->cert));
  AddExt(leaf, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(leaf, impl_->cert, NID_key_usage, "critical,digitalSignature");
  AddExt(leaf, impl_->cert, NID_ext_key_usage, "serverAuth");
  AddExt(leaf, impl_->cert, NID_subject_alt_name, san);
  AddExt(leaf, impl_->cert, NID_authority_key_identifier, "keyid:always");
  // The signature covers every field and extension, so signing comes last.
  X509_sign(leaf, impl_->key, EVP_sha256());
  IssuedCert out{PemOfCert(leaf), PemOfKey(key)};
  X509_free(leaf);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vesk::testing
