// Users: list, create, update and delete, with the owner protections. bcrypt never runs
// while the store's connection is held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/account_types.h"
#include "db/store.h"

namespace vesk::db {

Result<std::vector<UserRecord>> ListUsers(Store& store);
Result<UserRecord> CreateUser(Store& store, std::string_view username, std::string_view password,
                              std::string_view role_id, const SessionContext& actor);
// All fields are written; pass the current values for fields that do not change. A blank
// password keeps the current one. Every update revokes all the user's sessions.
Result<UserUpdateResult> UpdateUser(Store& store, std::string_view user_id,
                                    const SessionContext& actor, std::string_view username,
                                    std::string_view password, std::string_view role_id,
                                    bool is_enabled);
// Returns the ids of the user's sessions that were still unrevoked (now deleted).
Result<std::vector<std::string>> DeleteUser(Store& store, std::string_view user_id,
                                            const SessionContext& actor);

}  // namespace vesk::db
