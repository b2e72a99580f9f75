// The permission catalogue, the built-in roles and their permission maps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::auth {

struct PermissionDefinition {
  std::string key;
  std::string category;
};

// Permission key -> granted. A key is granted when present with the value true. Keys are
// kept in byte order, which is also the order the JSON form writes them in.
using PermissionMap = std::map<std::string, bool, std::less<>>;

inline constexpr std::string_view kOwnerRoleID = "owner";
inline constexpr std::string_view kAdminRoleID = "admin";
inline constexpr std::string_view kModeratorRoleID = "moderator";
inline constexpr std::string_view kViewerRoleID = "viewer";

// The 39 entries in catalogue order; a fresh copy on each call.
std::vector<PermissionDefinition> PermissionCatalog();
// The 39 keys in ascending byte order.
std::vector<std::string> KnownPermissionKeys();
bool IsKnownPermission(std::string_view key);
// The four built-in roles, id -> map of granted keys (each true); fresh maps on each call.
std::map<std::string, PermissionMap> BuiltInRoles();
// The seven account-management keys that the owner role always holds.
const std::vector<std::string>& AccountManagementKeys();
// Display name of a built-in role id ("Owner", "Admin", "Moderator", "Viewer").
std::optional<std::string> BuiltInRoleName(std::string_view role_id);
bool IsBuiltInRole(std::string_view role_id);
// True when the map grants `key`.
bool Granted(const PermissionMap& permissions, std::string_view key);

}  // namespace vesk::auth
