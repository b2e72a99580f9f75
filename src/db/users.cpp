// User records and the user operations (create, update, delete) with the owner protections.
// A new password is hashed before the transaction begins: bcrypt (about 70 ms) never runs
// while the connection is held.
#include "db/users.h"

#include <optional>

#include "auth/password.h"
#include "auth/permissions.h"
#include "auth/username.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/bootstrap_owner_internal.h"
#include "db/roles_internal.h"
#include "db/sessions_internal.h"
#include "db/users_internal.h"

namespace vesk::db {
namespace internal {
namespace {

// Reads user records and carries out their creation, update and deletion. The queries share one
// column list and one scanner, so each record comes with its count of unrevoked sessions. Each
// mutation runs its checks, its writes and its audit entry in one transaction, so an early return
// undoes them together. The helpers take that transaction, because asking the store for the
// connection again would wait forever.
constexpr std::string_view kUserColumns =
    "SELECT u.id, u.username, u.normalized_username, u.role_id, u.role_name, u.is_enabled, "
    "u.created_at, u.updated_at, COUNT(s.id) FILTER (WHERE s.revoked_at IS NULL)";
// The left join keeps users without sessions; COUNT(s.id) skips the NULL it yields, so they show
// 0.
constexpr std::string_view kUserFrom = " FROM users u LEFT JOIN sessions s ON s.user_id = u.id ";
constexpr std::string_view kUserGroup =
    " GROUP BY u.id, u.username, u.normalized_username, u.role_id, u.role_name, u.is_enabled, "
    "u.created_at, u.updated_at";
// The id settles ties between names that differ only in case, which keeps the order stable.
constexpr std::string_view kUserOrder = " ORDER BY u.username COLLATE NOCASE ASC, u.id ASC";

// The password hash goes after the nine shared columns, so it is column 9 and the indexes 0 to 8
// that ScanUserRecord reads stay the same with or without it. It must join the GROUP BY as well,
// being a plain column beside an aggregate.
std::string UserQuery(std::string_view where, bool with_password, bool ordered) {
  std::string sql(kUserColumns);
  if (with_password) sql += ", u.password_hash";
  sql += kUserFrom;
  sql += where;
  sql += kUserGroup;
  if (with_password) sql += ", u.password_hash";
  if (ordered) sql += kUserOrder;
  return sql;
}

// The indexes follow the order of kUserColumns, so a column added or moved there must be changed
// here too. An unreadable timestamp fails the scan instead of reading as zero.
Result<UserRecord> ScanUserRecord(const Stmt& st) {
  UserRecord u;
  u.id = st.Text(0);
  u.username = st.Text(1);
  u.normalized_username = st.Text(2);
  u.role_id = st.Text(3);
  u.role_name = st.Text(4);
  u.is_enabled = st.Int(5) == 1;
  VESK_ASSIGN_OR_RETURN(u.created_at, ParseStoredTime(st.Text(6)));
  VESK_ASSIGN_OR_RETURN(u.updated_at, ParseStoredTime(st.Text(7)));
  u.active_session_count = st.Int(8);
  return u;
}

// One row that fails to step or scan fails the whole list; no partial result is returned. No rows
// gives an empty vector.
Result<std::vector<UserRecord>> ScanUsers(Stmt& st) {
  std::vector<UserRecord> users;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    VESK_ASSIGN_OR_RETURN(UserRecord u, ScanUserRecord(st));
    users.push_back(std::move(u));
  }
  return users;
}

}  // namespace

Result<UserRecord> LoadUserRecordTx(Conn& conn, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(UserQuery("WHERE u.id = ?", false, false), {id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kUserNotFound);
  return ScanUserRecord(st);
}

// Keeps the hash beside the record, not in it, so that a UserRecord handed to callers does not
// carry it.
Result<std::pair<std::string, UserRecord>> LoadUserRecordWithPasswordTx(Conn& conn,
                                                                        std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(UserQuery("WHERE u.id = ?", true, false), {id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kUserNotFound);
  VESK_ASSIGN_OR_RETURN(UserRecord u, ScanUserRecord(st));
  return std::make_pair(st.Text(9), std::move(u));
}

Result<std::vector<UserRecord>> ListUsersByRoleTx(Conn& conn, std::string_view role_id) {
  VESK_ASSIGN_OR_RETURN(Stmt st,
                        conn.Query(UserQuery("WHERE u.role_id = ?", false, true), {role_id}));
  return ScanUsers(st);
}

// Leaves out excluded_id so that a user being updated does not clash with their own row.
Result<bool> UserExistsByNormalizedUsernameTx(Conn& conn, std::string_view normalized,
                                              std::string_view excluded_id) {
  VESK_ASSIGN_OR_RETURN(
      Stmt st, conn.Query("SELECT 1 FROM users WHERE normalized_username = ? AND id <> ? LIMIT 1",
                          {normalized, excluded_id}));
  return st.Step();
}

// Counts enabled owners other than user_id, whatever that user's own state. With owners A and B
// both enabled, asking for A counts 1 and passes; with B disabled it counts 0 and fails. It must
// run before the change it guards is written.
Status EnsureAnotherEnabledOwnerTx(Conn& conn, std::string_view user_id) {
  VESK_ASSIGN_OR_RETURN(
      int64_t count,
      conn.QueryInt("SELECT COUNT(*) FROM users WHERE role_id = ? AND is_enabled = 1 AND id <> ?",
                    {auth::kOwnerRoleID, user_id}));
  if (count == 0) return Fail(kEnabledOwnerRequired);
  return {};
}

}  // namespace internal

Result<std::vector<UserRecord>> ListUsers(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(internal::UserQuery("", false, true)));
  return internal::ScanUsers(st);
}

Result<UserRecord> CreateUser(Store& store, std::string_view username, std::string_view password,
                              std::string_view role_id, const SessionContext& actor) {
  // A hashing failure is reported where the hash is needed, after the name and role checks.
  Result<std::string> hash = auth::HashPassword(password);
  // The connection is held from here to the commit, so no other thread of this process can take
  // the name between the check and the insert.
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  std::string name(TrimSpace(username));
  std::string normalized = auth::NormalizeUsername(name);
  VESK_ASSIGN_OR_RETURN(bool taken, internal::UserExistsByNormalizedUsernameTx(tx, normalized, ""));
  if (taken) return Fail(kUsernameExists);
  // The name is copied from the role into the user row, so an unknown role has to fail before the
  // insert.
  VESK_ASSIGN_OR_RETURN(RoleRecord role, internal::LoadRoleRecordTx(tx, TrimSpace(role_id)));
  if (!hash) return Fail(hash.error());
  Time now = store.Now();
  std::string ts = ToTS(now);
  UserRecord user;
  user.id = RandomID();
  user.username = name;
  user.normalized_username = normalized;
  user.role_id = role.id;
  user.role_name = role.name;
  user.is_enabled = true;
  user.created_at = now;
  user.updated_at = now;
  VESK_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO users (id, username, normalized_username, password_hash, role_id, role_name, "
      "is_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
      {user.id, user.username, normalized, *hash, user.role_id, user.role_name, ts, ts}));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "users.create", actor.user.username,
                                     actor.paired_client_id,
                                     JSONValue{{"userId", user.id},
                                               {"username", user.username},
                                               {"roleId", user.role_id},
                                               {"roleName", user.role_name}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  // Comes after the commit, so a creation that was rolled back does not reach it.
  internal::ForgetRolePermissions();
  return user;
}

Result<UserUpdateResult> UpdateUser(Store& store, std::string_view user_id,
                                    const SessionContext& actor, std::string_view username,
                                    std::string_view password, std::string_view role_id,
                                    bool is_enabled) {
  // A password that is blank after trimming means "keep the current one". Trimming serves only
  // this test: " x " is hashed with its spaces.
  const bool password_changed = !TrimSpace(password).empty();
  // Hashed before the transaction; a hashing failure is reported after the other checks.
  std::optional<Result<std::string>> new_hash;
  if (password_changed) new_hash.emplace(auth::HashPassword(password));
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(auto loaded, internal::LoadUserRecordWithPasswordTx(tx, user_id));
  auto& [current_hash, target] = loaded;
  std::string name(TrimSpace(username));
  std::string normalized = auth::NormalizeUsername(name);
  // The target's own id is excluded, so an update that keeps the username passes.
  VESK_ASSIGN_OR_RETURN(bool taken,
                        internal::UserExistsByNormalizedUsernameTx(tx, normalized, target.id));
  if (taken) return Fail(kUsernameExists);
  if (actor.user.id == target.id && !is_enabled) return Fail(kCannotDisableOwnAccount);
  VESK_ASSIGN_OR_RETURN(RoleRecord role, internal::LoadRoleRecordTx(tx, TrimSpace(role_id)));

  // Both flags compare the stored role with the requested one, before anything is written; the
  // owner checks below and the reconciling after the update depend on them.
  const bool was_owner = target.role_id == auth::kOwnerRoleID;
  const bool becomes_owner = role.id == auth::kOwnerRoleID;
  // Only turning an enabled owner off needs this check; one already disabled was not counted among
  // the enabled owners.
  if (was_owner && target.is_enabled && !is_enabled) {
    VESK_RETURN_IF_ERROR(internal::EnsureAnotherEnabledOwnerTx(tx, target.id));
  }
  // Taking the role away requires another enabled owner even when the target is disabled. For a
  // sole enabled owner A this fails; with a second enabled owner B it passes.
  if (was_owner && !becomes_owner) {
    VESK_RETURN_IF_ERROR(internal::EnsureBootstrapOwnerResolvedForOwnerMutationTx(tx));
    VESK_RETURN_IF_ERROR(internal::EnsureAnotherEnabledOwnerTx(tx, target.id));
  }
  // Granting the role cannot lower the number of owners, so only the bootstrap check applies.
  if (!was_owner && becomes_owner) {
    VESK_RETURN_IF_ERROR(internal::EnsureBootstrapOwnerResolvedForOwnerMutationTx(tx));
  }
  // The UPDATE sets every listed column, so the stored hash is written back when no new password
  // was given.
  std::string hash = current_hash;
  if (new_hash) {
    if (!*new_hash) return Fail(new_hash->error());
    hash = **new_hash;
  }
  Time now = store.Now();
  VESK_RETURN_IF_ERROR(tx.Exec(
      "UPDATE users SET username = ?, normalized_username = ?, password_hash = ?, role_id = ?, "
      "role_name = ?, is_enabled = ?, updated_at = ? WHERE id = ?",
      {name, normalized, hash, role.id, role.name, is_enabled, ToTS(now), target.id}));
  UserUpdateResult result;
  // Collected before the revocation, since afterwards these sessions no longer count as active.
  VESK_ASSIGN_OR_RETURN(result.revoked_session_ids, internal::ActiveSessionIDsTx(tx, target.id));
  // Happens on each successful update, even one that changes only the username, so the user has to
  // log in again.
  VESK_RETURN_IF_ERROR(
      internal::RevokeUserSessionsTx(tx, target.id, now, internal::kReasonUserUpdated));
  // Runs after the UPDATE so that it sees the new role and state. It also covers an owner who was
  // already disabled and stays so.
  if (was_owner && (!is_enabled || !becomes_owner)) {
    VESK_RETURN_IF_ERROR(internal::ReconcileBootstrapOwnerTx(tx, now));
  }
  // The target still holds the values loaded before the update, which is where previousUsername
  // comes from.
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "users.update", actor.user.username,
                                     actor.paired_client_id,
                                     JSONValue{{"userId", target.id},
                                               {"previousUsername", target.username},
                                               {"username", name},
                                               {"roleId", role.id},
                                               {"roleName", role.name},
                                               {"isEnabled", is_enabled},
                                               {"passwordChanged", password_changed}}));
  // Reloaded inside the transaction, so the returned record shows the new values and a session
  // count taken after the revocation.
  VESK_ASSIGN_OR_RETURN(result.user, internal::LoadUserRecordTx(tx, target.id));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  return result;
}

Result<std::vector<std::string>> DeleteUser(Store& store, std::string_view user_id,
                                            const SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(UserRecord target, internal::LoadUserRecordTx(tx, user_id));
  if (actor.user.id == target.id) return Fail(kCannotDeleteOwnAccount);
  const bool is_owner = target.role_id == auth::kOwnerRoleID;
  // A disabled owner can be deleted without these checks, as the number of enabled owners does not
  // change.
  if (is_owner && target.is_enabled) {
    VESK_RETURN_IF_ERROR(internal::EnsureBootstrapOwnerResolvedForOwnerMutationTx(tx));
    VESK_RETURN_IF_ERROR(internal::EnsureAnotherEnabledOwnerTx(tx, target.id));
  }
  // Read before the rows are deleted; this list is the caller's only way to learn which sessions
  // ended.
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> sessions,
                        internal::ActiveSessionIDsTx(tx, target.id));
  // Must come before the sessions are deleted: the subquery finds the tickets through them and
  // would match nothing afterwards.
  VESK_RETURN_IF_ERROR(tx.Exec(
      "DELETE FROM ws_tickets WHERE session_id IN (SELECT id FROM sessions WHERE user_id = ?)",
      {target.id}));
  VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM sessions WHERE user_id = ?", {target.id}));
  VESK_RETURN_IF_ERROR(
      tx.Exec("DELETE FROM pairing_codes WHERE created_by_user_id = ?", {target.id}));
  // The user row goes last, after the rows that refer to it.
  VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM users WHERE id = ?", {target.id}));
  Time now = store.Now();
  // Runs for a disabled owner too, and after the delete, so that it sees the users who remain.
  if (is_owner) VESK_RETURN_IF_ERROR(internal::ReconcileBootstrapOwnerTx(tx, now));
  // The row is gone by now, so the entry is built from the record loaded at the start.
  VESK_RETURN_IF_ERROR(InsertAuditTx(
      tx, now, "users.delete", actor.user.username, actor.paired_client_id,
      JSONValue{{"userId", target.id}, {"username", target.username}, {"roleId", target.role_id}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  return sessions;
}

}  // namespace vesk::db
