/*
 * Answers which permission keys exist and what the built-in roles grant, from constant tables. The
 * catalogue table feeds the key lists, the known-key test and the owner and admin maps, so a key
 * added there reaches both roles by itself; the moderator and viewer maps come from their own
 * lists and must be extended by hand. Granted works on any permission map, not just the built-in
 * ones.
 */
#include "auth/permissions.h"

#include <algorithm>
#include <array>

namespace vesk::auth {
namespace {

struct CatalogEntry {
  std::string_view key;
  std::string_view category;
};

// The size must match the rows: one row too many does not compile, but one too few leaves an entry
// with an empty key at the end, which would count as known and be granted to owner and admin.
constexpr std::array<CatalogEntry, 39> kCatalog = {{
    {"server.view", "Server"},
    {"server.start", "Server"},
    {"server.stop", "Server"},
    {"server.restart", "Server"},
    {"server.save", "Server"},
    {"install.run", "Server"},
    {"install.update", "Server"},
    {"chat.view", "Chat"},
    {"chat.send", "Chat"},
    {"console.view", "Console"},
    {"console.command", "Console"},
    {"config.view", "Configuration"},
    {"config.edit", "Configuration"},
    {"players.view", "Players"},
    {"players.view_sensitive", "Players"},
    {"players.kick", "Players"},
    {"players.ban", "Players"},
    {"players.unban", "Players"},
    {"users.view", "Users"},
    {"users.create", "Users"},
    {"users.edit", "Users"},
    {"users.enable", "Users"},
    {"users.disable", "Users"},
    {"roles.view", "Roles"},
    {"roles.edit", "Roles"},
    {"events.view", "Events"},
    {"events.manage", "Events"},
    {"events.develop", "Events"},
    {"scheduler.view", "Scheduler"},
    {"scheduler.manage", "Scheduler"},
    {"backups.view", "Backups"},
    {"backups.create", "Backups"},
    {"backups.manage", "Backups"},
    {"backups.delete", "Backups"},
    {"audit.view", "Audit"},
    {"logs.view", "Logs"},
    {"discord.view", "Discord"},
    {"discord.send", "Discord"},
    {"files.copy", "Files"},
}};

// Nothing checks these keys against the catalogue: a misspelt one would be granted to the role
// while IsKnownPermission denies that it exists.
constexpr std::array<std::string_view, 12> kModeratorKeys = {
    "server.view",  "chat.view",      "chat.send",    "console.view",
    "players.view", "players.kick",   "players.ban",  "players.unban",
    "events.view",  "scheduler.view", "backups.view", "backups.create"};

constexpr std::array<std::string_view, 8> kViewerKeys = {
    "server.view",  "chat.view",   "console.view",   "config.view",
    "players.view", "events.view", "scheduler.view", "backups.view"};

}  // namespace

std::vector<PermissionDefinition> PermissionCatalog() {
  std::vector<PermissionDefinition> out;
  out.reserve(kCatalog.size());
  for (const auto& e : kCatalog) out.push_back({std::string(e.key), std::string(e.category)});
  return out;
}

std::vector<std::string> KnownPermissionKeys() {
  std::vector<std::string> out;
  out.reserve(kCatalog.size());
  for (const auto& e : kCatalog) out.emplace_back(e.key);
  // The catalogue is grouped by category, not sorted: "install.run" comes after "server.save"
  // there, but before it here.
  std::sort(out.begin(), out.end());
  return out;
}

bool IsKnownPermission(std::string_view key) {
  return std::any_of(kCatalog.begin(), kCatalog.end(),
                     [&](const CatalogEntry& e) { return e.key == key; });
}

std::map<std::string, PermissionMap> BuiltInRoles() {
  PermissionMap owner;
  PermissionMap admin;
  for (const auto& e : kCatalog) {
    owner.emplace(e.key, true);
    // Admin gets 37 of the 39 keys. The two left out are absent rather than stored as false, which
    // Granted treats alike. A new key goes to admin unless it is excluded here.
    if (e.key != "roles.edit" && e.key != "audit.view") admin.emplace(e.key, true);
  }
  PermissionMap moderator;
  for (auto k : kModeratorKeys) moderator.emplace(k, true);
  PermissionMap viewer;
  for (auto k : kViewerKeys) viewer.emplace(k, true);
  std::map<std::string, PermissionMap> roles;
  roles.emplace(std::string(kOwnerRoleID), std::move(owner));
  roles.emplace(std::string(kAdminRoleID), std::move(admin));
  roles.emplace(std::string(kModeratorRoleID), std::move(moderator));
  roles.emplace(std::string(kViewerRoleID), std::move(viewer));
  return roles;
}

const std::vector<std::string>& AccountManagementKeys() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> keys = {"users.view",   "users.create",  "users.edit",
                                                "users.enable", "users.disable", "roles.view",
                                                "roles.edit"};
  return keys;
}

std::optional<std::string> BuiltInRoleName(std::string_view role_id) {
  // The match is exact and case-sensitive: "owner" gives "Owner", while "Owner" itself gives
  // nullopt.
  if (role_id == kOwnerRoleID) return "Owner";
  if (role_id == kAdminRoleID) return "Admin";
  if (role_id == kModeratorRoleID) return "Moderator";
  if (role_id == kViewerRoleID) return "Viewer";
  return std::nullopt;
}

bool IsBuiltInRole(std::string_view role_id) { return BuiltInRoleName(role_id).has_value(); }

bool Granted(const PermissionMap& permissions, std::string_view key) {
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string.
  auto it = permissions.find(key);
  return it != permissions.end() && it->second;
}

}  // namespace vesk::auth
