/*
 * Hashes and checks passwords through the C library's crypt functions. Both paths end in RunCrypt:
 * hashing hands it a fresh salt as the setting, checking hands it the stored hash. NUL bytes are
 * refused first, since the C strings would end at them.
 */
#include "auth/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/ids.h"

namespace vesk::auth {
namespace {

constexpr size_t kMaxPasswordBytes = 72;

// crypt_rn over a heap buffer (struct crypt_data is ~32 KiB); nullptr on failure.
bool RunCrypt(const std::string& phrase, const std::string& setting, std::string* out) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* res = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (res == nullptr || res[0] != '$') return false;
  *out = res;
  return true;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return Fail(kPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) return Fail(kPasswordHasNul);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in (nullptr, 0), libcrypt draws the salt from the system's random
  // source. Cost 10 means 2^10 = 1024 rounds.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    return Failf("bcrypt: generate salt: {}", std::strerror(errno));
  }
  std::string out;
  if (!RunCrypt(std::string(password), salt, &out)) {
    return Failf("bcrypt: hash password: {}", std::strerror(errno));
  }
  return out;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.find('\0') != std::string_view::npos) return false;
  if (hash.find('\0') != std::string_view::npos) return false;
  std::string out;
  // bcrypt reads version, cost and salt from the front of the stored hash, so the right password
  // reproduces the whole text.
  if (!RunCrypt(std::string(password), std::string(hash), &out)) return false;
  return ConstantTimeEqual(out, hash);
}

}  // namespace vesk::auth
