// User-name rules shared by the accounts code and the API.
#pragma once

#include <string>
#include <string_view>

namespace vesk::auth {

// The form under which names are stored and compared: white space trimmed, lower case.
std::string NormalizeUsername(std::string_view name);
// Empty when the name is acceptable, else the message to show.
std::string ValidateUsername(std::string_view name);

}  // namespace vesk::auth
