// bcrypt password hashing (cost 10) and checking.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::auth {

inline constexpr int kBcryptCost = 10;
inline const ErrorKind kPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};
// The C hashing interface ends a password at its first NUL byte, so such a password would be
// hashed as its prefix; it is refused instead.
inline const ErrorKind kPasswordHasNul{"bcrypt: password contains a NUL byte"};

// The bcrypt text form ("$2b$10$...") of the exact password bytes.
Result<std::string> HashPassword(std::string_view password);
// True when `password` matches `hash` ("$2a$", "$2b$" and "$2y$" forms). A malformed hash
// never matches.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace vesk::auth
