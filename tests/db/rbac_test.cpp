// Access-control start-up: role seeding, user migration and the one-time session drop.
#include <gtest/gtest.h>

#include "db/roles.h"
#include "db/sessions.h"
#include "db/tickets.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

// The fixture has already opened the store once, so its first start is over when a test body
// begins. Tests change the tables and then call Restart() to run the start-up steps again on the
// same file.
class RBACStartupTest : public testing::DbStoreTest {
 protected:
  // Opens the store again and returns the error text, or "" on success.
  std::string Restart() {
    // The old store is closed and released before the file is opened again.
    if (store_) (void)store_->Close();
    store_.reset();
    // The hour makes times written by this start differ from those of earlier ones.
    clock_->Advance(std::chrono::hours(1));
    auto s = Store::Open(DbPath(), "fp", "", Options());
    if (!s) {
      // Look at the file as it was left.
      auto again = Database::Open(DbPath());
      EXPECT_TRUE(again.has_value());
      // After a refused start store_ stays null and raw_ holds the file. A test has to release
      // raw_ and get a good Restart() before it uses the store again.
      raw_ = std::move(*again);
      return s.error().message();
    }
    store_ = *s;
    return "";
  }
  std::unique_ptr<Database> raw_;
};

TEST_F(RBACStartupTest, FirstStartSeedsRolesAndLaterStartsKeepEdits) {
  auto roles = ListRoles(*store_);
  ASSERT_TRUE(roles.has_value());
  ASSERT_EQ(roles->size(), 4u);
  EXPECT_EQ((*roles)[1].permissions, auth::BuiltInRoles()["admin"]);
  // Both marks hold the time of the first start as their value.
  EXPECT_EQ(store_->MetaValue("rbac_builtin_roles_seeded").value(), ToTS(testing::DbTestStart()));
  EXPECT_EQ(store_->MetaValue("rbac_migration_complete").value(), ToTS(testing::DbTestStart()));

  InsertUser("o1", "Boss", "owner");
  InsertUser("a1", "Ann", "admin");
  // Kept to show that the owner role is repaired in place and not deleted and created again.
  std::string created = QueryText("SELECT created_at FROM roles WHERE id = 'owner'");
  Exec("UPDATE roles SET name = 'Root', permissions = '{}' WHERE id = 'owner'");
  Exec("UPDATE users SET role_name = 'Root' WHERE id = 'o1'");
  Exec("UPDATE roles SET name = 'Staff' WHERE id = 'admin'");
  Exec("UPDATE users SET role_name = 'Staff' WHERE id = 'a1'");
  Exec("DELETE FROM roles WHERE id = 'viewer'");
  // A fixed old time, so any write to Ann's row during the restart would show.
  Exec("UPDATE users SET updated_at = '2026-02-28T10:00:00Z' WHERE id = 'a1'");

  ASSERT_EQ(Restart(), "");
  // Owner is the role whose edits do not last: its name and its emptied permissions are restored,
  // and its user's role name follows. The renamed admin role and the deleted viewer role stay as
  // they were edited.
  EXPECT_EQ(QueryText("SELECT name || '|' || created_at FROM roles WHERE id = 'owner'"),
            "Owner|" + created);
  auto owner = PermissionsForRole(*store_, "owner");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->size(), 39u);
  EXPECT_EQ(QueryText("SELECT role_name FROM users WHERE id = 'o1'"), "Owner");
  EXPECT_EQ(QueryText("SELECT name FROM roles WHERE id = 'admin'"), "Staff");
  EXPECT_EQ(QueryText("SELECT role_name || '|' || updated_at FROM users WHERE id = 'a1'"),
            "Staff|2026-02-28T10:00:00Z");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roles WHERE id = 'viewer'"), 0);
}

TEST_F(RBACStartupTest, OnlyTheFirstStartDropsSessionsAndTickets) {
  InsertUser("o1", "Boss", "owner");
  AuthSession s = Issue("o1");
  SessionContext ctx;
  ctx.session_id = s.session_id;
  ctx.paired_client_id = s.paired_client_id;
  ASSERT_TRUE(IssueWSTicket(*store_, ctx).has_value());

  ASSERT_EQ(Restart(), "");
  // The migration mark was set by the first start, so the session survives and its token still
  // works an hour later.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_TRUE(AuthenticateAccessToken(*store_, s.access_token).has_value());

  // A mark of blanks counts as not set, so the next start runs the one-time step again, drops
  // sessions and tickets, and writes a new mark.
  Exec("UPDATE meta SET value = ' ' WHERE key = 'rbac_migration_complete'");
  ASSERT_EQ(Restart(), "");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ws_tickets"), 0);
  EXPECT_EQ(store_->MetaValue("rbac_migration_complete").value(), ToTS(clock_->Now()));
}

TEST_F(RBACStartupTest, UserRowsAreMigrated) {
  Exec(
      "INSERT INTO roles (id, name, permissions, created_at, updated_at) VALUES ('ops', 'Ops', "
      "'{}', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  // u1 has no role, u2 has no role name and no usable times, and u3 lacks the name of a built-in
  // role.
  Exec(
      "INSERT INTO users (id, username, normalized_username, password_hash, role_id, role_name, "
      "is_enabled, created_at, updated_at) VALUES "
      "('u1', ' First ', 'n1', 'h', '  ', '', 1, '2025-01-01T00:00:00Z', ''), "
      "('u2', 'Second', 'n2', 'h', 'ops', ' ', 1, '  ', ''), "
      "('u3', 'Third', 'n3', 'h', 'moderator', '', 1, '2025-01-01T00:00:00Z', '')");
  // The mark is already set here, so filling in user rows does not depend on it.
  ASSERT_EQ(Restart(), "");
  // The normalized name is rebuilt from " First ", trimmed and in lower case, replacing n1. A
  // blank role becomes owner, and a blank updated_at is taken from created_at.
  EXPECT_EQ(QueryText("SELECT normalized_username || '|' || role_id || '|' || role_name || '|' || "
                      "updated_at FROM users WHERE id = 'u1'"),
            "first|owner|Owner|2025-01-01T00:00:00Z");
  // With created_at blank as well, updated_at falls back to the time of the start.
  EXPECT_EQ(QueryText("SELECT role_name || '|' || updated_at FROM users WHERE id = 'u2'"),
            "Ops|" + ToTS(clock_->Now()));
  EXPECT_EQ(QueryText("SELECT role_name FROM users WHERE id = 'u3'"), "Moderator");
}

TEST_F(RBACStartupTest, RefusedStarts) {
  struct Case {
    const char* name;
    // The inserts name no columns, so their nine values must follow the column order of the users
    // table. The conflicting names have different normalized values, so the conflict has to be
    // found from the usernames themselves.
    std::vector<std::string> sql;
    // Empty means the start must succeed. A conflict message quotes the username as stored, so "
    // alice" leaves two blanks after the colon.
    std::string error;
  } cases[] = {
      {"no users at all", {}, ""},
      {"only a viewer",
       {"INSERT INTO users VALUES ('v', 'Vic', 'vic', 'h', 'viewer', 'Viewer', 1, 'x', 'x')"},
       "rbac migration found users but no owner accounts; manual repair is required"},
      {"names differ by case",
       {"INSERT INTO users VALUES ('o', 'Boss', 'boss', 'h', 'owner', 'Owner', 1, 'x', 'x')",
        "INSERT INTO users VALUES ('a', 'Alice', 'alice', 'h', 'owner', 'Owner', 1, 'x', 'x')",
        "INSERT INTO users VALUES ('b', 'alice', 'alice2', 'h', 'owner', 'Owner', 1, 'x', 'x')"},
       "rbac migration found conflicting usernames that differ only by case: alice"},
      {"name with a leading blank",
       {"INSERT INTO users VALUES ('o', 'alice', 'alice', 'h', 'owner', 'Owner', 1, 'x', 'x')",
        "INSERT INTO users VALUES ('b', ' alice', 'x', 'h', 'owner', 'Owner', 1, 'x', 'x')"},
       "rbac migration found conflicting usernames that differ only by case:  alice"},
      {"custom role gone",
       {"INSERT INTO users VALUES ('o', 'Boss', 'boss', 'h', 'owner', 'Owner', 1, 'x', 'x')",
        "INSERT INTO users VALUES ('g', 'Gus', 'gus', 'h', 'ghost', '', 1, 'x', 'x')"},
       "role not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!store_) {
      ASSERT_EQ(Restart(), "");  // an earlier case left the store closed
    }
    Exec("DELETE FROM users");
    for (const auto& sql : c.sql) Exec(sql);
    // A blank mark makes this start do the one-time migration.
    Exec("UPDATE meta SET value = '' WHERE key = 'rbac_migration_complete'");
    std::string err = Restart();
    EXPECT_EQ(err, c.error);
    if (!err.empty()) {
      // Nothing of the failed start remains: the migration mark is still blank.
      auto conn = raw_->Acquire();
      ASSERT_TRUE(conn.has_value());
      auto st = conn->Query("SELECT value FROM meta WHERE key = 'rbac_migration_complete'");
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(*st->Step());
      EXPECT_EQ(st->Text(0), "");
      // The statement stopped on a row and still has its read open, so it is released before the
      // same connection deletes.
      st = Stmt();
      // Removes the users that caused the refusal; otherwise the Restart() at the top of the next
      // case would be refused too.
      auto fix = conn->Exec("DELETE FROM users");
      ASSERT_TRUE(fix.has_value());
    }
    // Closes the direct access before the next case opens the store. The connection taken from it
    // has already gone out of scope.
    raw_.reset();
  }
}

TEST_F(RBACStartupTest, DeletedBuiltInRoleWithUsersDoesNotStopTheStart) {
  InsertUser("o1", "Boss", "owner");
  InsertUser("m1", "Mo", "moderator");
  Exec("DELETE FROM roles WHERE id = 'moderator'");
  ASSERT_EQ(Restart(), "");
  // A user of a built-in role without its row keeps the role name, whereas the custom role "ghost"
  // above ends in "role not found".
  EXPECT_EQ(QueryText("SELECT role_name FROM users WHERE id = 'm1'"), "Moderator");
}

}  // namespace
}  // namespace vesk::db
