/*
 * Pins the permission catalogue and the built-in roles derived from it. The owner and admin
 * expectations are computed from the catalogue, while those for moderator and viewer are written
 * out. A new key therefore reaches the first two by itself, but the fixed counts here must be
 * changed by hand.
 */
#include "auth/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace vesk::auth {
namespace {

TEST(PermissionCatalogTest, HasThirtyNineKeysInCatalogueOrder) {
  auto catalog = PermissionCatalog();
  ASSERT_EQ(catalog.size(), 39u);
  EXPECT_EQ(catalog.front().key, "server.view");
  EXPECT_EQ(catalog.front().category, "Server");
  // An index in the middle catches a key inserted or moved between the two ends, which the front
  // and back checks would miss.
  EXPECT_EQ(catalog[14].key, "players.view_sensitive");
  EXPECT_EQ(catalog.back().key, "files.copy");
  EXPECT_EQ(catalog.back().category, "Files");
  std::set<std::string> categories;
  for (const auto& d : catalog) categories.insert(d.category);
  EXPECT_EQ(categories, (std::set<std::string>{"Server", "Chat", "Console", "Configuration",
                                               "Players", "Users", "Roles", "Events", "Scheduler",
                                               "Backups", "Audit", "Logs", "Discord", "Files"}));
  // Callers may change their copy.
  catalog[0].key = "changed";
  // A second call must still give the original key, so the edit above may not reach any shared
  // catalogue.
  EXPECT_EQ(PermissionCatalog()[0].key, "server.view");
}

TEST(PermissionCatalogTest, KnownKeysAreSortedByBytes) {
  auto keys = KnownPermissionKeys();
  ASSERT_EQ(keys.size(), 39u);
  EXPECT_EQ(keys[0], "audit.view");
  EXPECT_EQ(keys[1], "backups.create");
  EXPECT_EQ(keys[2], "backups.delete");
  EXPECT_EQ(keys.back(), "users.view");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(BuiltInRolesTest, PermissionMapsMatchTheCatalogue) {
  auto roles = BuiltInRoles();
  ASSERT_EQ(roles.size(), 4u);
  std::set<std::string> all;
  for (const auto& d : PermissionCatalog()) all.insert(d.key);

  // Reduces a map to its set of keys, so the comparisons below ignore order; a key stored as false
  // is reported here instead of passing as granted.
  auto granted = [](const PermissionMap& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) {
      EXPECT_TRUE(v) << k;  // built-in maps hold only granted keys
      out.insert(k);
    }
    return out;
  };
  EXPECT_EQ(granted(roles["owner"]), all);

  std::set<std::string> admin = all;
  admin.erase("roles.edit");
  admin.erase("audit.view");
  EXPECT_EQ(granted(roles["admin"]), admin);
  // All 39 keys less the two erased above leave 37.
  EXPECT_EQ(roles["admin"].size(), 37u);

  EXPECT_EQ(
      granted(roles["moderator"]),
      (std::set<std::string>{"server.view", "chat.view", "chat.send", "console.view",
                             "players.view", "players.kick", "players.ban", "players.unban",
                             "events.view", "scheduler.view", "backups.view", "backups.create"}));
  EXPECT_EQ(
      granted(roles["viewer"]),
      (std::set<std::string>{"server.view", "chat.view", "console.view", "config.view",
                             "players.view", "events.view", "scheduler.view", "backups.view"}));
  // Matters most for the two written-out roles: a key misspelt alike in the role and in the
  // expected set would pass the comparisons above, but not this lookup.
  for (const auto& [id, m] : roles) {
    for (const auto& [k, v] : m) EXPECT_TRUE(IsKnownPermission(k)) << id << " " << k;
  }
}

TEST(BuiltInRolesTest, NamesAndAccountKeys) {
  EXPECT_EQ(BuiltInRoleName("owner"), "Owner");
  EXPECT_EQ(BuiltInRoleName("admin"), "Admin");
  EXPECT_EQ(BuiltInRoleName("moderator"), "Moderator");
  EXPECT_EQ(BuiltInRoleName("viewer"), "Viewer");
  // Lookup goes by the exact lower-case id, so the display name "Owner" finds nothing.
  EXPECT_FALSE(BuiltInRoleName("Owner").has_value());
  EXPECT_FALSE(IsBuiltInRole("staff"));
  EXPECT_EQ(AccountManagementKeys().size(), 7u);
  for (const auto& k : AccountManagementKeys()) EXPECT_TRUE(IsKnownPermission(k)) << k;
}

}  // namespace
}  // namespace vesk::auth
