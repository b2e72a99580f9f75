/*
 * Normalizes user names and checks names and passwords, giving the first broken rule as text.
 * Names are judged after trimming, as NormalizeUsername stores them: " Bob " passes and becomes
 * "bob".
 */
#include "auth/username.h"

#include "base/text.h"

namespace vesk::auth {

std::string NormalizeUsername(std::string_view name) { return ToLower(TrimSpace(name)); }

std::string ValidateUsername(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return "username is required";
  for (char c : trimmed) {
    // The test goes byte by byte, so a UTF-8 letter such as "é" (two bytes, both outside these
    // ranges) is refused.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return "username may contain only letters, numbers, underscore, dash, and dot";
  }
  return "";
}

std::string ValidatePassword(std::string_view password) {
  // size() counts bytes: five "é" make 10 and pass this rule, though not the next.
  if (password.size() < 10) return "password must be at least 10 characters";
  auto has = [&](char lo, char hi) {
    for (char c : password) {
      if (c >= lo && c <= hi) return true;
    }
    return false;
  };
  if (!has('A', 'Z')) return "password must include at least one upper-case letter";
  if (!has('a', 'z')) return "password must include at least one lower-case letter";
  if (!has('0', '9')) return "password must include at least one numeric character";
  return "";
}

}  // namespace vesk::auth
