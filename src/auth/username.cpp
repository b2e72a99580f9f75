#include "auth/username.h"

#include "base/text.h"

namespace vesk::auth {

std::string NormalizeUsername(std::string_view name) { return ToLower(TrimSpace(name)); }

std::string ValidateUsername(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return "username is required";
  for (char c : trimmed) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return "username may contain only letters, numbers, underscore, dash, and dot";
  }
  return "";
}

}  // namespace vesk::auth
