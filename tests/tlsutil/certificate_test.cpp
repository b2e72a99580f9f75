#include "tlsutil/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "base/ids.h"
#include "support/faulty_fs.h"
#include "support/temp_dir.h"

namespace vesk::tlsutil {
namespace {

using vesk::testing::ReadAll;
using vesk::testing::TempDir;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

std::string Der(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string EntryText(X509_NAME* name, int index, int* type = nullptr) {
  X509_NAME_ENTRY* e = X509_NAME_get_entry(name, index);
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  if (type) *type = ASN1_STRING_type(s);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::time_t AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Calendar arithmetic happens on the local clock; pin it to UTC for exact expectations.
class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(GenerateSelfSignedTest, CertificateProperties) {
  UtcZone utc;
  // A leap day: five calendar years later there is no 29 February, so it rolls to 1 March.
  const Time created =
      FromUnixNanos(int64_t{Utc(2028, 2, 29, 12, 30, 15)} * 1000000000 + 123456789);
  auto pair = GenerateSelfSigned(created);
  ASSERT_TRUE(pair) << pair.error().message();
  X509Ptr cert = ParsePem(pair->certificate_pem);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Serial: the creation instant in Unix nanoseconds.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* serial_dec = BN_bn2dec(serial);
  EXPECT_EQ(std::string(serial_dec), std::to_string(UnixNanos(created)));
  OPENSSL_free(serial_dec);
  BN_free(serial);

  // Subject and issuer: O before CN, both printable strings.
  for (X509_NAME* name : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 0))),
              NID_organizationName);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 1))),
              NID_commonName);
    int type = 0;
    EXPECT_EQ(EntryText(name, 0, &type), "VESK");
    EXPECT_EQ(type, V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(EntryText(name, 1), "vesk-server");
  }

  EXPECT_EQ(AsnTime(X509_get0_notBefore(cert.get())), Utc(2028, 2, 29, 11, 30, 15));
  EXPECT_EQ(AsnTime(X509_get0_notAfter(cert.get())), Utc(2033, 3, 1, 12, 30, 15));
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_UTCTIME);

  // Extensions in crypto/x509's order, nothing else (no key identifiers).
  const int want_nids[] = {NID_key_usage, NID_ext_key_usage, NID_basic_constraints,
                           NID_subject_alt_name};
  const bool want_critical[] = {true, false, true, false};
  ASSERT_EQ(X509_get_ext_count(cert.get()), 4);
  for (int i = 0; i < 4; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), want_nids[i]) << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(ext) == 1, want_critical[i]) << i;
  }
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t{XKU_SSL_SERVER});
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName))),
            "localhost");
  GENERAL_NAMES_free(sans);

  // RSA 2048, signed with SHA-256 by its own key.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);

  EXPECT_EQ(pair->private_key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
}

TEST(EnsureServerCertificateTest, CreatesOnceThenReuses) {
  TempDir tmp;
  const std::string cert_path = tmp.Sub("server-cert.pem");
  const std::string key_path = tmp.Sub("server-key.pem");
  mode_t old_umask = ::umask(0);
  const std::time_t before = std::time(nullptr);
  auto first = EnsureServerCertificate(cert_path, key_path);
  const std::time_t after = std::time(nullptr);
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().message();

  EXPECT_EQ(FileMode(cert_path), 0666u);
  EXPECT_EQ(FileMode(key_path), 0600u);
  const std::string cert_pem = ReadAll(cert_path);
  const std::string key_pem = ReadAll(key_path);
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(cert_pem.find("-----BEGIN", 1), std::string::npos);  // one block
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

  // Fingerprint: lowercase hex SHA-256 of the DER certificate.
  X509Ptr cert = ParsePem(cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(first->fingerprint, Sha256Hex(Der(cert.get())));
  EXPECT_EQ(first->fingerprint.size(), 64u);
  EXPECT_EQ(first->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(first->tls.certificate_chain_pem.empty());
  EXPECT_FALSE(first->tls.private_key_pem.empty());

  // Serial and validity follow the real clock: valid from an hour before it was made (the key
  // takes seconds to make on a loaded machine, so "made" is the span of the call).
  const std::time_t not_before = AsnTime(X509_get0_notBefore(cert.get()));
  EXPECT_GE(not_before, before - 3600);
  EXPECT_LE(not_before, after - 3600);

  auto second = EnsureServerCertificate(cert_path, key_path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(ReadAll(cert_path), cert_pem);
  EXPECT_EQ(ReadAll(key_path), key_pem);

  // Removing the certificate makes a new pair.
  ASSERT_EQ(std::remove(cert_path.c_str()), 0);
  auto third = EnsureServerCertificate(cert_path, key_path);
  ASSERT_TRUE(third);
  EXPECT_NE(third->fingerprint, first->fingerprint);
  EXPECT_NE(ReadAll(key_path), key_pem);
}

// A private key of another algorithm, as PKCS #8 PEM.
std::string EcKeyPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST(EnsureServerCertificateTest, LeftoverKeyFileBecomesOwnerOnly) {
  // A key file of an earlier identity with wider permissions: the new key must not be
  // written into it as it stands.
  TempDir tmp;
  const std::string key_path = tmp.Write("server-key.pem", "old key");
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  auto got = EnsureServerCertificate(tmp.Sub("server-cert.pem"), key_path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(FileMode(key_path), 0600u);
  EXPECT_EQ(ReadAll(key_path).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
}

TEST(EnsureServerCertificateTest, BrokenPairsFail) {
  auto other = GenerateSelfSigned(Now());
  auto mine = GenerateSelfSigned(Now());
  ASSERT_TRUE(other && mine);
  const std::string foo_block = "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n";
  struct Case {
    const char* name;
    bool write_cert;
    std::string cert;  // "" with write_cert: a certificate whose key no case offers
    bool write_key;
    std::string key;
    std::string want_error;  // a part of the error text
  };
  const Case cases[] = {
      {"certificate without key", true, "", false, "", "server-key.pem"},
      {"key of another certificate", true, "", true, other->private_key_pem,
       "tls: private key does not match public key"},
      {"certificate file without PEM", true, "garbage", true, other->private_key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"key file without PEM", true, "", true, "garbage",
       "tls: failed to find any PEM data in key input"},
      {"switched files", true, other->private_key_pem, true, other->certificate_pem,
       "PEM inputs may have been switched"},
      {"certificate file with another block", true, foo_block + other->private_key_pem, true,
       other->private_key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [FOO RSA PRIVATE KEY]"},
      {"key file with a certificate only", true, "", true, other->certificate_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key file without a key block", true, "", true, other->certificate_pem + foo_block,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE FOO]"},
      {"key of another algorithm", true, "", true, EcKeyPem(),
       "tls: private key type does not match public key type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string cert_path = tmp.Sub("server-cert.pem");
    const std::string key_path = tmp.Sub("server-key.pem");
    if (c.write_cert) {
      tmp.Write("server-cert.pem", c.cert.empty() ? mine->certificate_pem : c.cert);
    }
    if (c.write_key) tmp.Write("server-key.pem", c.key);
    auto got = EnsureServerCertificate(cert_path, key_path);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want_error), std::string::npos) << got.error().message();
    // The key is never regenerated while the certificate exists.
    if (!c.write_key) {
      struct stat st {};
      EXPECT_NE(::stat(key_path.c_str(), &st), 0);
    }
  }
}

// A write that breaks while the identity is made (a full disk) answers its error and leaves
// nothing a later start cannot use: each file is put in place whole or not at all, the
// certificate last, so the next start with room makes a new pair, with no one removing anything.
TEST(EnsureServerCertificateTest, FailedWriteLeavesNothingALaterStartCannotUse) {
  using vesk::testing::FaultyFileSystem;
  using vesk::testing::FsFault;
  using vesk::testing::FsOp;
  auto earlier = GenerateSelfSigned(Now());
  ASSERT_TRUE(earlier);
  struct Case {
    const char* name;
    FsFault fault;
    std::string old_key;     // a key file of an earlier identity, if any
    std::string want_start;  // the error's start; "C" and "K" for the two paths
    std::string want_end;
  };
  const Case cases[] = {
      {"certificate cut short",
       {.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 200, .path_contains = "server-cert.pem"},
       earlier->private_key_pem,
       "write C.tmp-",
       ": no space left on device"},
      {"certificate written, close fails",
       {.op = FsOp::kClose, .path_contains = "server-cert.pem"},
       "",
       "close C.tmp-",
       ": input/output error"},
      {"certificate not renamed into place",
       {.op = FsOp::kRename, .errnum = EIO, .path_contains = "server-cert.pem"},
       "",
       "rename C.tmp-",
       ": input/output error"},
      {"key cut short",
       {.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 200, .path_contains = "server-key.pem"},
       earlier->private_key_pem,
       "write K.tmp-",
       ": no space left on device"},
      {"key file cannot be opened",
       {.op = FsOp::kOpenWrite, .errnum = EACCES, .path_contains = "server-key.pem"},
       earlier->private_key_pem,
       "open K.tmp-",
       ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string cert_path = tmp.Sub("server-cert.pem");
    const std::string key_path = tmp.Sub("server-key.pem");
    auto paths = [&](std::string text) {
      for (size_t at; (at = text.find(" C")) != std::string::npos;) {
        text.replace(at + 1, 1, cert_path);
      }
      for (size_t at; (at = text.find(" K")) != std::string::npos;) {
        text.replace(at + 1, 1, key_path);
      }
      return text;
    };
    if (!c.old_key.empty()) tmp.Write("server-key.pem", c.old_key);
    auto fs = std::make_shared<FaultyFileSystem>();
    fs->Inject(c.fault);

    auto got = EnsureServerCertificate(cert_path, key_path, {fs});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(paths(c.want_start))) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(c.want_end)) << got.error().message();
    // No certificate, no temporary file; a key of an earlier identity is as it was, or the new
    // key is whole and the owner's only.
    struct stat st {};
    EXPECT_NE(::stat(cert_path.c_str(), &st), 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      names.push_back(e.path().filename());
    }
    for (const std::string& name : names) EXPECT_EQ(name, "server-key.pem");
    if (::stat(key_path.c_str(), &st) == 0) {
      const std::string key = ReadAll(key_path);
      if (key != c.old_key) {
        EXPECT_EQ(FileMode(key_path), 0600u);
        EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
        EXPECT_TRUE(key.ends_with("-----END RSA PRIVATE KEY-----\n"));
      }
    }

    auto next = EnsureServerCertificate(cert_path, key_path);
    ASSERT_TRUE(next) << next.error().message();
    auto again = EnsureServerCertificate(cert_path, key_path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->fingerprint, next->fingerprint);
  }
}

TEST(LoadKeyPairTest, FingerprintOfFirstCertificateOfChain) {
  auto a = GenerateSelfSigned(Now());
  auto b = GenerateSelfSigned(Now());
  ASSERT_TRUE(a && b);
  auto id = LoadKeyPair(a->certificate_pem + b->certificate_pem, a->private_key_pem);
  ASSERT_TRUE(id) << id.error().message();
  X509Ptr leaf = ParsePem(a->certificate_pem);
  EXPECT_EQ(id->fingerprint, Sha256Hex(Der(leaf.get())));
}

}  // namespace
}  // namespace vesk::tlsutil
