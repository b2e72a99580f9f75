// Operator accounts over the users table. A new password is hashed before the transaction
// begins, and a hashing failure is reported where the check order needs the hash.
#include "db/operators.h"

#include <optional>

#include "auth/password.h"
#include "auth/permissions.h"
#include "auth/username.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/bootstrap_owner_internal.h"
#include "db/operators_internal.h"
#include "db/roles_internal.h"
#include "db/sessions_internal.h"
#include "db/store.h"
#include "db/users_internal.h"

namespace vesk::db {
namespace {

// The role name is stored in the users row beside the role id, and kUpdateOperator does not
// rewrite it, so changing this text alters only accounts created afterwards.
constexpr std::string_view kOwnerRoleName = "Owner";

// NOCASE folds only ASCII letters; the id settles ties, so names that differ only in such case
// keep a stable order.
constexpr std::string_view kListOperators =
    "SELECT id, username, role_id, role_name, is_enabled, created_at FROM users WHERE role_id = ? "
    "ORDER BY username COLLATE NOCASE ASC, id ASC";
// The role is part of the condition, so a user with another role counts as not found and can be
// neither updated nor deleted through here. password_hash comes last, at index 6, behind the six
// columns ScanOperatorAccount reads.
constexpr std::string_view kLoadOperator =
    "SELECT id, username, role_id, role_name, is_enabled, created_at, password_hash FROM users "
    "WHERE id = ? AND role_id = ?";
// Nine columns but eight parameters: is_enabled is the literal 1, which CreateOperator mirrors in
// the account it returns.
constexpr std::string_view kInsertOperator =
    "INSERT INTO users (id, username, normalized_username, password_hash, role_id, role_name, "
    "is_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)";
// Writes the hash and the enabled flag every time, so an unchanged password needs its old hash
// passed in. The role is not checked here; that rests on LoadOperatorAccountTx having run in the
// same transaction.
constexpr std::string_view kUpdateOperator =
    "UPDATE users SET username = ?, normalized_username = ?, password_hash = ?, is_enabled = ?, "
    "updated_at = ? WHERE id = ?";

// The six columns id, username, role_id, role_name, is_enabled, created_at.
Result<OperatorAccount> ScanOperatorAccount(const Stmt& st) {
  OperatorAccount a;
  a.id = st.Text(0);
  a.username = st.Text(1);
  a.role_id = st.Text(2);
  a.role_name = st.Text(3);
  a.is_enabled = st.Int(4) == 1;
  // A stored time that does not parse fails the row, and with it the whole ListOperators call.
  VESK_ASSIGN_OR_RETURN(a.created_at, ParseStoredTime(st.Text(5)));
  return a;
}

}  // namespace

namespace internal {

// Returns the password hash beside the account, not inside it, so code that passes on or
// serialises an OperatorAccount does not carry it along.
Result<std::pair<OperatorAccount, std::string>> LoadOperatorAccountTx(Conn& conn,
                                                                      std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kLoadOperator, {id, auth::kOwnerRoleID}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kOperatorNotFound);
  VESK_ASSIGN_OR_RETURN(OperatorAccount account, ScanOperatorAccount(st));
  return std::make_pair(std::move(account), st.Text(6));
}

}  // namespace internal

Result<std::vector<OperatorAccount>> ListOperators(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kListOperators, {auth::kOwnerRoleID}));
  std::vector<OperatorAccount> list;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    VESK_ASSIGN_OR_RETURN(OperatorAccount a, ScanOperatorAccount(st));
    list.push_back(std::move(a));
  }
  return list;
}

Result<OperatorAccount> CreateOperator(Store& store, std::string_view username,
                                       std::string_view password, const SessionContext& caller) {
  const std::string name(TrimSpace(username));
  if (name.empty()) return Fail(kOperatorNotFound);
  // Hashed before Begin so the transaction does not stay open during the work. The result is only
  // kept here: with a taken name and a password that cannot be hashed, the caller gets
  // kOperatorUsernameExists.
  Result<std::string> hash = auth::HashPassword(password);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  const std::string normalized = auth::NormalizeUsername(name);
  VESK_ASSIGN_OR_RETURN(bool taken, internal::UserExistsByNormalizedUsernameTx(tx, normalized, ""));
  if (taken) return Fail(kOperatorUsernameExists);
  if (!hash) return Fail(hash.error());
  // One clock reading serves created_at, updated_at, the audit entry and the returned account.
  const Time now = store.Now();
  const std::string ts = ToTS(now);
  OperatorAccount account;
  account.id = RandomID();
  account.username = name;
  account.role_id = std::string(auth::kOwnerRoleID);
  account.role_name = std::string(kOwnerRoleName);
  account.is_enabled = true;
  account.created_at = now;
  VESK_RETURN_IF_ERROR(tx.Exec(kInsertOperator, {account.id, account.username, normalized, *hash,
                                                 account.role_id, account.role_name, ts, ts}));
  VESK_RETURN_IF_ERROR(InsertAuditTx(
      tx, now, "operators.create", caller.user.username, caller.paired_client_id,
      JSONValue{{"operatorId", account.id}, {"username", name}, {"roleId", account.role_id}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  return account;
}

Result<OperatorUpdateResult> UpdateOperator(Store& store, std::string_view operator_id,
                                            std::string_view username, std::string_view password,
                                            bool is_enabled, const SessionContext& caller) {
  // A blank password means keep the current one. Only this test trims: " pw " is hashed with its
  // spaces.
  const bool password_changed = !TrimSpace(password).empty();
  // Empty means no new password; otherwise it holds the hash or the hashing error until the other
  // checks have passed.
  std::optional<Result<std::string>> new_hash;
  if (password_changed) new_hash.emplace(auth::HashPassword(password));

  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(auto loaded, internal::LoadOperatorAccountTx(tx, operator_id));
  // These are references into `loaded`. The account keeps its old values until after the commit,
  // because the comparisons and the audit entry's previousUsername need them.
  auto& [account, current_hash] = loaded;
  const std::string name(TrimSpace(username));
  if (name.empty()) return Fail(kOperatorNotFound);
  // Checked ahead of the remaining-owner test, so a sole owner disabling their own account gets
  // this error and not that one.
  if (caller.user.id == account.id && !is_enabled) return Fail(kOperatorCannotDisableSelf);
  const std::string normalized = auth::NormalizeUsername(name);
  const bool renamed = name != account.username;  // exact: a change of letter case is a rename
  if (renamed) {
    // The account's own id goes with the check, since a new spelling may normalise to the name
    // this very row already holds.
    VESK_ASSIGN_OR_RETURN(bool taken,
                          internal::UserExistsByNormalizedUsernameTx(tx, normalized, account.id));
    if (taken) return Fail(kOperatorUsernameExists);
  }
  // Only the step from enabled to disabled takes an owner away; saving an already disabled account
  // as disabled needs no other owner.
  if (account.is_enabled && !is_enabled) {
    VESK_RETURN_IF_ERROR(internal::EnsureAnotherEnabledOwnerTx(tx, account.id));
  }
  std::string hash = current_hash;
  if (new_hash) {
    if (!*new_hash) return Fail(new_hash->error());
    hash = **new_hash;
  }
  const Time now = store.Now();
  VESK_RETURN_IF_ERROR(
      tx.Exec(kUpdateOperator, {name, normalized, hash, is_enabled, ToTS(now), account.id}));

  OperatorUpdateResult result;
  // Saving identical values with a blank password still updates the row and writes an audit entry,
  // but leaves the sessions alone. Re-enabling an account counts as a change too.
  if (renamed || password_changed || is_enabled != account.is_enabled) {
    // The ids are read before the revocation, after which these sessions would no longer be
    // active. The caller's own sessions get no exception when they edit their own account.
    VESK_ASSIGN_OR_RETURN(result.revoked_session_ids, internal::ActiveSessionIDsTx(tx, account.id));
    VESK_RETURN_IF_ERROR(
        internal::RevokeUserSessionsTx(tx, account.id, now, internal::kReasonOperatorUpdated));
  }
  // A disabled owner may have been the recorded bootstrap owner, or may leave a single one.
  if (!is_enabled) VESK_RETURN_IF_ERROR(internal::ReconcileBootstrapOwnerTx(tx, now));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "operators.update", caller.user.username,
                                     caller.paired_client_id,
                                     JSONValue{{"operatorId", account.id},
                                               {"previousUsername", account.username},
                                               {"username", name},
                                               {"isEnabled", is_enabled},
                                               {"passwordChanged", password_changed}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  // Only the name and the enabled flag need patching, as the update changes no other field the
  // account carries.
  result.account = std::move(account);
  result.account.username = name;
  result.account.is_enabled = is_enabled;
  return result;
}

Result<std::vector<std::string>> DeleteOperator(Store& store, std::string_view operator_id,
                                                const SessionContext& caller) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(auto loaded, internal::LoadOperatorAccountTx(tx, operator_id));
  const OperatorAccount& account = loaded.first;
  if (caller.user.id == account.id) return Fail(kOperatorCannotDeleteSelf);
  // A disabled account is not counted among the enabled owners, so it can be deleted without these
  // checks.
  if (account.is_enabled) {
    VESK_RETURN_IF_ERROR(internal::EnsureBootstrapOwnerResolvedForOwnerMutationTx(tx));
    VESK_RETURN_IF_ERROR(internal::EnsureAnotherEnabledOwnerTx(tx, account.id));
  }
  // Collected while the session rows still exist; the deletes below remove them.
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> sessions,
                        internal::ActiveSessionIDsTx(tx, account.id));
  // Must precede the sessions delete: the subquery finds the tickets through those rows and would
  // match nothing once they are gone.
  VESK_RETURN_IF_ERROR(tx.Exec(
      "DELETE FROM ws_tickets WHERE session_id IN (SELECT id FROM sessions WHERE user_id = ?)",
      {account.id}));
  VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM sessions WHERE user_id = ?", {account.id}));
  VESK_RETURN_IF_ERROR(
      tx.Exec("DELETE FROM pairing_codes WHERE created_by_user_id = ?", {account.id}));
  VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM users WHERE id = ?", {account.id}));
  const Time now = store.Now();
  // Runs after the user row is deleted, so it judges the owners that remain.
  VESK_RETURN_IF_ERROR(internal::ReconcileBootstrapOwnerTx(tx, now));
  // The username is recorded because the users row can no longer supply it.
  VESK_RETURN_IF_ERROR(
      InsertAuditTx(tx, now, "operators.delete", caller.user.username, caller.paired_client_id,
                    JSONValue{{"operatorId", account.id}, {"username", account.username}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  // Reached only after a successful commit; a delete that fails earlier rolls back and skips it.
  internal::ForgetRolePermissions();
  return sessions;
}

void WriteJSON(JSONWriter& w, const OperatorAccount& account) {
  w.BeginObject()
      .Field("id", account.id)
      .Field("username", account.username)
      .Field("roleId", account.role_id)
      .Field("roleName", account.role_name)
      .Field("isEnabled", account.is_enabled)
      .Field("createdAt", ToTS(account.created_at))
      .EndObject();
}

}  // namespace vesk::db
