// Role helpers that run on a held connection or inside the caller's transaction: the stored
// permission text, role rows and the sessions of a role's users.
#pragma once

#include <memory>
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
// The stored permissions text of a role ("role not found" when there is no row).
Result<std::string> StoredPermissionsTx(Conn& conn, std::string_view role_id);
// The permission map of `role_id` given its stored permissions text, the owner's keys added.
// The result depends on nothing else, so each role's map is parsed once and shared for as
// long as its stored text stays the same: any write of the role's permissions, through the
// store or not, changes the text and is parsed anew on the next lookup. Thread-safe.
Result<std::shared_ptr<const PermissionMap>> RolePermissions(std::string_view role_id,
                                                             std::string_view text);
// The same kept entry's map as the stored text reads, without the owner's keys (what a role
// record shows).
Result<std::shared_ptr<const PermissionMap>> StoredRolePermissions(std::string_view role_id,
                                                                   std::string_view text);
// Drops every kept permission map. Call it after committing any write to the roles table or
// to a user row (its role, its existence), so each map is rebuilt from the stored text on the
// next lookup: the text comparison above already keeps a map from going stale, this also drops
// maps of deleted roles at once and keeps the memo tied to the writes that change it.
void ForgetRolePermissions();
// Whether a permission map is kept for `role_id` (for tests of the writes above).
bool RolePermissionsKept(std::string_view role_id);
Result<PermissionMap> ValidateRolePermissions(const PermissionMap& permissions,
                                              std::string_view role_id);

Result<RoleRecord> LoadRoleRecordTx(Conn& conn, std::string_view id);
Result<bool> RoleNameExistsTx(Conn& conn, std::string_view name, std::string_view excluded_id);
Result<std::vector<std::string>> ActiveSessionIDsForRoleTx(Conn& conn, std::string_view role_id);

}  // namespace vesk::db::internal
