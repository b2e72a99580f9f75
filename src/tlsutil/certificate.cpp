#include "tlsutil/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <vector>

#include "base/ids.h"
#include "base/owner_only.h"

namespace vesk::tlsutil {
namespace {

constexpr mode_t kCertFileMode = 0666;  // the umask narrows it, as for any created file
constexpr mode_t kKeyFileMode = 0600;
constexpr int kRsaBits = 2048;
constexpr int kValidityYears = 5;

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Calendar arithmetic on the local wall clock, normalising day overflow the way Go's time.AddDate
// does (29 February plus one year becomes 1 March).
std::time_t AddYearsLocal(std::time_t t, int years) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_year += years;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

Status AddNameEntry(X509_NAME* name, const char* field, const char* value) {
  // PrintableString, as Go's crypto/x509 encodes printable ASCII names.
  if (X509_NAME_add_entry_by_txt(name, field, V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
    return Failf("x509: add subject field {}", field);
  }
  return {};
}

Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Failf("x509: add extension {}", OBJ_nid2sn(nid));
  }
  return {};
}

std::string PemBlock(const char* name, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), name, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return BioText(bio.get());
}

struct PemEntry {
  std::string type;
  std::string der;
};

// Every PEM block of `text`, in order; text around the blocks is skipped.
std::vector<PemEntry> DecodePemBlocks(const std::string& text) {
  std::vector<PemEntry> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    std::unique_ptr<char, OpenSslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSslFree> d(data);
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
  }
  ERR_clear_error();
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "[A B]": the block types that were skipped, as Go's crypto/tls lists them.
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// Writes the private key in place like any created file, but a key file left behind by an
// earlier identity keeps its old permissions when truncated: the mode is set to owner-only
// before a single byte of the new key is written.
// Each file is written whole or not at all: into a new temporary name beside it (the key's bits
// exactly 0600 before its first byte), synced, then renamed over the name. A write that fails (a
// full disk) leaves the name as it was and removes the temporary file.
Status WriteWhole(FileSystem& fs, const std::string& path, std::string_view pem,
                  const WriteOptions& options) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file, fs.NewReplacingFile(path, options));
  VESK_RETURN_IF_ERROR(file->Append(pem));
  return file->Close();
}

}  // namespace

Result<GeneratedPair> GenerateSelfSigned(Time now) {
  PkeyPtr key(EVP_RSA_gen(kRsaBits));
  if (!key) return Failf("crypto/rsa: generate key failed");

  X509Ptr cert(X509_new());
  if (!cert) return Failf("x509: out of memory");
  X509_set_version(cert.get(), X509_VERSION_3);

  BnPtr serial(BN_new());
  const std::string serial_text = std::to_string(UnixNanos(now));
  BIGNUM* serial_raw = serial.get();
  if (BN_dec2bn(&serial_raw, serial_text.c_str()) == 0 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Failf("x509: set serial number");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  VESK_RETURN_IF_ERROR(AddNameEntry(name, "O", "VESK"));
  VESK_RETURN_IF_ERROR(AddNameEntry(name, "CN", "vesk-server"));
  X509_set_issuer_name(cert.get(), name);

  const std::time_t now_s =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now_s - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), AddYearsLocal(now_s, kValidityYears)) ==
          nullptr) {
    return Failf("x509: set validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Failf("x509: set public key");

  // Extension order and criticality as Go's crypto/x509 writes them; no key identifiers.
  VESK_RETURN_IF_ERROR(
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  VESK_RETURN_IF_ERROR(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  VESK_RETURN_IF_ERROR(AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  VESK_RETURN_IF_ERROR(AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost"));

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Failf("x509: sign certificate");

  GeneratedPair pair;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return Failf("x509: encode certificate");
  pair.certificate_pem = BioText(cert_bio.get());

  // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Failf("x509: encode private key");
  }
  pair.private_key_pem = BioText(key_bio.get());
  return pair;
}

Result<ServerIdentity> LoadKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  for (auto& block : DecodePemBlocks(cert_pem)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(std::move(block.der));
    } else {
      skipped.push_back(std::move(block.type));
    }
  }
  if (chain.empty()) {
    if (skipped.empty()) return Failf("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return Failf(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    return Failf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        TypeList(skipped));
  }

  std::string key_der;
  bool found_key = false;
  skipped.clear();
  for (auto& block : DecodePemBlocks(key_pem)) {
    if (block.type == "PRIVATE KEY" || EndsWith(block.type, " PRIVATE KEY")) {
      key_der = std::move(block.der);
      found_key = true;
      break;
    }
    skipped.push_back(std::move(block.type));
  }
  if (!found_key) {
    if (skipped.empty()) return Failf("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Failf("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Failf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        TypeList(skipped));
  }

  const auto* leaf_p = reinterpret_cast<const unsigned char*>(chain.front().data());
  X509Ptr leaf(d2i_X509(nullptr, &leaf_p, static_cast<long>(chain.front().size())));
  ERR_clear_error();
  if (!leaf) return Failf("x509: malformed certificate");

  const auto* key_p = reinterpret_cast<const unsigned char*>(key_der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &key_p, static_cast<long>(key_der.size())));
  ERR_clear_error();
  if (!key) return Failf("tls: failed to parse private key");
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf.get());
  ERR_clear_error();
  if (leaf_key == nullptr) return Failf("x509: malformed certificate public key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_get_base_id(leaf_key)) {
    return Failf("tls: private key type does not match public key type");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Failf("tls: private key does not match public key");
  }

  ServerIdentity id;
  for (const auto& der : chain) id.tls.certificate_chain_pem += PemBlock("CERTIFICATE", der);
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Failf("tls: failed to encode private key");
  }
  id.tls.private_key_pem = BioText(key_bio.get());
  id.fingerprint = Sha256Hex(chain.front());
  return id;
}

Result<ServerIdentity> EnsureServerCertificate(const std::string& cert_path,
                                               const std::string& key_path,
                                               const CertificateOptions& options) {
  FileSystem& fs = FileSystemOrDefault(options.fs);
  // Any failure of the look-up, not only a missing file, makes a new identity.
  if (!fs.Stat(cert_path)) {
    VESK_ASSIGN_OR_RETURN(GeneratedPair pair, GenerateSelfSigned(Now()));
    // The key goes first: the certificate's presence is what makes a later start reuse the
    // pair, so it appears only once both are whole. A start that fails on the way leaves no
    // certificate, and the next one makes the pair anew.
    VESK_RETURN_IF_ERROR(WriteWhole(fs, key_path, pair.private_key_pem,
                                    WriteOptions{.mode = kKeyFileMode, .exact_mode = true}));
    VESK_RETURN_IF_ERROR(
        WriteWhole(fs, cert_path, pair.certificate_pem, WriteOptions{.mode = kCertFileMode}));
  }
  // A key left readable by other accounts (copied in, made by hand) is narrowed to its owner.
  NarrowToOwnerLogged("tls", key_path);
  VESK_ASSIGN_OR_RETURN(std::string cert_pem, fs.ReadFile(cert_path));
  VESK_ASSIGN_OR_RETURN(std::string key_pem, fs.ReadFile(key_path));
  return LoadKeyPair(cert_pem, key_pem);
}

}  // namespace vesk::tlsutil
