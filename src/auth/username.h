// User-name and password rules shared by the accounts code and the API.
#pragma once

#include <string>
#include <string_view>

namespace vesk::auth {

// The form under which names are stored and compared: white space trimmed, lower case.
std::string NormalizeUsername(std::string_view name);
// Empty when the name is acceptable, else the message to show.
std::string ValidateUsername(std::string_view name);
// Empty when the password is acceptable, else the first rule it breaks: at least 10 bytes, then
// one ASCII upper-case letter, one ASCII lower-case letter and one ASCII digit. The password is
// judged as sent (never trimmed); letters outside ASCII count for no class.
std::string ValidatePassword(std::string_view password);

}  // namespace vesk::auth
