// The transactional half of the owner family's password change, apart so that the refusal of
// a hash that changed under the check can be shown directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/account_types.h"
#include "db/store.h"

namespace vesk::db::internal {

// In one transaction: confirms that the caller's row is still enabled and still holds
// `checked_hash` (the hash the current password was checked against, with the connection
// released), else kInvalidCredentials; then stores `new_hash`, revokes every unrevoked session
// of the caller and writes the audit entry. Returns the revoked session ids.
Result<std::vector<std::string>> CommitPasswordChange(Store& store, const SessionContext& caller,
                                                      std::string_view checked_hash,
                                                      std::string_view new_hash);

}  // namespace vesk::db::internal
