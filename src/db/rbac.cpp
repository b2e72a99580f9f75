// Access-control start-up, run inside Open: built-in roles, user-row migration, the unique
// user-name index, bootstrap-owner reconciliation and the one-time session drop.
#include <map>

#include "auth/permissions.h"
#include "auth/username.h"
#include "base/text.h"
#include "db/bootstrap_owner_internal.h"
#include "db/rbac_internal.h"
#include "db/roles_internal.h"

namespace vesk::db {
namespace internal {

// The owner role is written at every call, while the other built-in roles are inserted only as
// long as the seeded mark is blank. A moderator role that was renamed or deleted after the first
// start therefore stays that way.
Status SeedBuiltInRolesTx(Conn& conn, Time now) {
  VESK_ASSIGN_OR_RETURN(std::string seeded_mark, MetaValueTx(conn, kMetaRBACBuiltinRolesSeeded));
  const bool seeded = !TrimSpace(seeded_mark).empty();
  const std::string ts = ToTS(now);
  for (auto& [id, permissions] : auth::BuiltInRoles()) {
    std::string name = *auth::BuiltInRoleName(id);
    if (id == auth::kOwnerRoleID) {
      PermissionMap owner = permissions;
      AddAccountManagementKeys(owner);
      // The owner role returns to its built-in name and permissions at every start.
      VESK_RETURN_IF_ERROR(conn.Exec(
          "INSERT INTO roles (id, name, permissions, created_at, updated_at) VALUES (?, ?, ?, ?, "
          "?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, permissions = "
          "excluded.permissions, updated_at = excluded.updated_at",
          {id, name, EncodePermissions(owner), ts, ts}));
    } else if (!seeded) {
      // A row that already has this id keeps its name and permissions, even on the seeding run.
      VESK_RETURN_IF_ERROR(conn.Exec(
          "INSERT INTO roles (id, name, permissions, created_at, updated_at) VALUES (?, ?, ?, ?, "
          "?) ON CONFLICT(id) DO NOTHING",
          {id, name, EncodePermissions(permissions), ts, ts}));
    }
  }
  // The mark is set after the whole loop, so an insert that fails leaves it blank and the next
  // start seeds again.
  if (!seeded) VESK_RETURN_IF_ERROR(SetMetaTx(conn, kMetaRBACBuiltinRolesSeeded, ts));
  // Only users whose role row exists get its name: a deleted built-in role leaves its
  // users' stored name as it is instead of failing the start on a NULL name.
  VESK_RETURN_IF_ERROR(conn.Exec(
      "UPDATE users SET role_name = (SELECT r.name FROM roles r WHERE r.id = users.role_id) "
      "WHERE role_id IN ('owner', 'admin', 'moderator', 'viewer') "
      "AND EXISTS (SELECT 1 FROM roles r WHERE r.id = users.role_id)"));
  return {};
}

// Reads every user first, then rewrites each row with its normalized name and with blank role and
// time fields filled in. It needs the role rows, so it runs after the seeding.
Status BackfillUserRBACColumnsTx(Conn& conn, Time now) {
  struct Row {
    std::string id, username, role_id, role_name, created_at, updated_at, normalized;
  };
  std::vector<Row> rows;
  {
    // The inner block ends the SELECT before the loop below updates the same table.
    VESK_ASSIGN_OR_RETURN(
        Stmt st,
        conn.Query("SELECT id, username, role_id, role_name, created_at, updated_at FROM users"));
    std::map<std::string, std::string> seen;  // normalized name -> user id
    while (true) {
      VESK_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      Row r{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), ""};
      r.normalized = auth::NormalizeUsername(r.username);
      auto [it, inserted] = seen.emplace(r.normalized, r.id);
      // Two users whose names normalize alike stop the start here, with the name in the error,
      // before the unique index could refuse them.
      if (!inserted && it->second != r.id) {
        return Failf("rbac migration found conflicting usernames that differ only by case: {}",
                     r.username);
      }
      rows.push_back(std::move(r));
    }
  }
  const std::string now_ts = ToTS(now);
  for (const Row& r : rows) {
    std::string role_id(TrimSpace(r.role_id));
    // A user without a role becomes an owner. Two users with blank roles thus give two owners, and
    // the owner check at the end passes.
    if (role_id.empty()) role_id = std::string(auth::kOwnerRoleID);
    std::string role_name(TrimSpace(r.role_name));
    if (role_name.empty()) {
      if (auto builtin = auth::BuiltInRoleName(role_id)) {
        role_name = *builtin;
      } else {
        // A role id that is not built in must have a row; otherwise kRoleNotFound fails the start.
        VESK_ASSIGN_OR_RETURN(RoleRecord role, LoadRoleRecordTx(conn, role_id));
        role_name = role.name;
      }
    }
    std::string updated_at = r.updated_at;
    if (TrimSpace(updated_at).empty()) {
      // A blank update time falls back to the creation time, then to now. A stored time is kept,
      // so this rewrite does not look like a change to the user.
      updated_at = TrimSpace(r.created_at).empty() ? now_ts : r.created_at;
    }
    VESK_RETURN_IF_ERROR(conn.Exec(
        "UPDATE users SET normalized_username = ?, role_id = ?, role_name = ?, updated_at = ? "
        "WHERE id = ?",
        {r.normalized, role_id, role_name, updated_at, r.id}));
  }
  VESK_ASSIGN_OR_RETURN(int64_t users, conn.QueryInt("SELECT COUNT(*) FROM users"));
  VESK_ASSIGN_OR_RETURN(
      int64_t owners,
      conn.QueryInt("SELECT COUNT(*) FROM users WHERE role_id = ?", {auth::kOwnerRoleID}));
  // An empty users table passes, as on a fresh install. The count comes after the updates, so it
  // includes the users just made owners.
  if (users > 0 && owners == 0) {
    return Fail(
        Error("rbac migration found users but no owner accounts; manual repair is required"));
  }
  return {};
}

// Must follow the backfill: the index cannot be created while two rows share a normalized name.
Status EnsureNormalizedUsernameIndexTx(Conn& conn) {
  VESK_RETURN_IF_ERROR(
      conn.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_normalized_username ON "
                "users(normalized_username)"));
  return {};
}

Status EnsureRBACReady(Store& store) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  Time now = store.Now();
  VESK_RETURN_IF_ERROR(SeedBuiltInRolesTx(tx, now));
  VESK_RETURN_IF_ERROR(BackfillUserRBACColumnsTx(tx, now));
  VESK_RETURN_IF_ERROR(EnsureNormalizedUsernameIndexTx(tx));
  VESK_RETURN_IF_ERROR(ReconcileBootstrapOwnerTx(tx, now));
  // The mark is committed together with the deletions below, so sessions are dropped once and
  // later starts keep them.
  VESK_ASSIGN_OR_RETURN(std::string done, MetaValueTx(tx, kMetaRBACMigrationComplete));
  if (TrimSpace(done).empty()) {
    // First start with access control: every client logs in again under its role.
    VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM ws_tickets"));
    VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM sessions"));
    VESK_RETURN_IF_ERROR(SetMetaTx(tx, kMetaRBACMigrationComplete, ToTS(now)));
  }
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  return {};
}

}  // namespace internal
}  // namespace vesk::db
