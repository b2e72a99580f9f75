// User helpers that run on a held connection or inside the caller's transaction: user rows
// and the owner protections.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/account_types.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

Result<UserRecord> LoadUserRecordTx(Conn& conn, std::string_view id);
// The stored password hash and the record.
Result<std::pair<std::string, UserRecord>> LoadUserRecordWithPasswordTx(Conn& conn,
                                                                        std::string_view id);
Result<std::vector<UserRecord>> ListUsersByRoleTx(Conn& conn, std::string_view role_id);
Result<bool> UserExistsByNormalizedUsernameTx(Conn& conn, std::string_view normalized,
                                              std::string_view excluded_id);
// kEnabledOwnerRequired unless an enabled owner other than `user_id` exists.
Status EnsureAnotherEnabledOwnerTx(Conn& conn, std::string_view user_id);

}  // namespace vesk::db::internal
