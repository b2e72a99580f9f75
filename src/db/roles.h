// Roles: the permission lookup of a role, and list, create, update and delete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/account_types.h"
#include "db/store.h"

namespace vesk::db {

Result<std::vector<RoleRecord>> ListRoles(Store& store);
Result<RoleRecord> CreateRole(Store& store, std::string_view id, std::string_view name,
                              const PermissionMap& permissions, const SessionContext& actor);
Result<RoleUpdateResult> UpdateRole(Store& store, std::string_view id, std::string_view name,
                                    const PermissionMap& permissions, const SessionContext& actor);
// Returns the ids of the sessions that were revoked.
Result<std::vector<std::string>> DeleteRole(Store& store, std::string_view id,
                                            std::string_view replacement_role_id,
                                            const SessionContext& actor);
// Permission map of a role, outside a transaction ("role not found" when missing).
Result<PermissionMap> PermissionsForRole(Store& store, std::string_view role_id);

}  // namespace vesk::db
