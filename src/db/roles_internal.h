// Role helpers that run on a held connection or inside the caller's transaction: the stored
// permission text, role rows and the sessions of a role's users.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/account_types.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

Result<PermissionMap> ParsePermissions(std::string_view text);
std::string EncodePermissions(const PermissionMap& permissions);
// Adds the seven account-management keys.
void AddAccountManagementKeys(PermissionMap& permissions);
Result<PermissionMap> PermissionsForRoleTx(Conn& conn, std::string_view role_id);
Result<PermissionMap> ValidateRolePermissions(const PermissionMap& permissions,
                                              std::string_view role_id);

Result<RoleRecord> LoadRoleRecordTx(Conn& conn, std::string_view id);
Result<bool> RoleNameExistsTx(Conn& conn, std::string_view name, std::string_view excluded_id);
Result<std::vector<std::string>> ActiveSessionIDsForRoleTx(Conn& conn, std::string_view role_id);

}  // namespace vesk::db::internal
