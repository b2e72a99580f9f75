// Owner set-up and login: the setup status, the one-time bootstrap token, the first owner,
// login and the password change. bcrypt never runs while the store's connection is held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/account_types.h"
#include "db/store.h"

namespace vesk::db {

Result<SetupState> SetupStatus(Store& store);
// A new token while no enabled owner exists (only its hash is stored), else none.
Result<OwnerBootstrapToken> EnsureOwnerBootstrapToken(Store& store);
Status InitializeOwner(Store& store, std::string_view bootstrap_token, std::string_view username,
                       std::string_view password);
Result<AuthSession> LoginOwner(Store& store, std::string_view username, std::string_view password);
// Returns the ids of every session of the caller that was revoked (the caller's own too).
// kInvalidCredentials also when the stored hash changed while the current password was
// being checked.
Result<std::vector<std::string>> ChangeOwnerPassword(Store& store,
                                                     std::string_view current_password,
                                                     std::string_view new_password,
                                                     const SessionContext& caller);

}  // namespace vesk::db
