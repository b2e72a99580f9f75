// Owner setup (bootstrap token, first owner), login and password change. bcrypt (about 70 ms)
// never runs while the connection is held, so that other requests are not kept waiting: hashes
// are made before the transaction begins, and a password is checked against a hash read
// beforehand, which the transaction then confirms is still the stored one.
#include "db/owner.h"

#include "auth/password.h"
#include "auth/username.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/owner_internal.h"
#include "db/roles_internal.h"
#include "db/sessions.h"
#include "db/sessions_internal.h"

namespace vesk::db {
namespace {

constexpr std::string_view kCountEnabledOwners =
    "SELECT COUNT(*) FROM users WHERE role_id = 'owner' AND is_enabled = 1";

struct UserWithHash {
  AuthUser user;
  std::string password_hash;
};

Result<UserWithHash> LoadUserByUsername(Conn& conn, std::string_view username) {
  VESK_ASSIGN_OR_RETURN(
      Stmt st, conn.Query("SELECT id, username, password_hash, role_id, role_name, is_enabled "
                          "FROM users WHERE normalized_username = ?",
                          {auth::NormalizeUsername(username)}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kInvalidCredentials);
  if (st.Int(5) != 1) return Fail(kInvalidCredentials);
  UserWithHash out;
  out.user = AuthUser{st.Text(0), st.Text(1), st.Text(3), st.Text(4), true};
  out.password_hash = st.Text(2);
  return out;
}

// The stored password hash of an enabled user; kInvalidCredentials for a missing or
// disabled row.
Result<std::string> EnabledUserPasswordHash(Conn& conn, std::string_view user_id) {
  VESK_ASSIGN_OR_RETURN(
      Stmt st, conn.Query("SELECT password_hash, is_enabled FROM users WHERE id = ?", {user_id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row || st.Int(1) != 1) return Fail(kInvalidCredentials);
  return st.Text(0);
}

}  // namespace

namespace internal {

Result<std::vector<std::string>> CommitPasswordChange(Store& store, const SessionContext& caller,
                                                      std::string_view checked_hash,
                                                      std::string_view new_hash) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(std::string stored, EnabledUserPasswordHash(tx, caller.user.id));
  // Changed meanwhile (another password change or a user update): the current password was
  // checked against a hash that is no longer the account's.
  if (stored != checked_hash) return Fail(kInvalidCredentials);
  VESK_RETURN_IF_ERROR(
      tx.Exec("UPDATE users SET password_hash = ? WHERE id = ?", {new_hash, caller.user.id}));
  Time now = store.Now();
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> revoked, ActiveSessionIDsTx(tx, caller.user.id));
  VESK_RETURN_IF_ERROR(RevokeUserSessionsTx(tx, caller.user.id, now, kReasonPasswordChanged));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "auth.password_changed", caller.user.username,
                                     caller.paired_client_id,
                                     JSONValue{{"userId", caller.user.id}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  return revoked;
}

}  // namespace internal

Result<SetupState> SetupStatus(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t owners, conn.QueryInt(kCountEnabledOwners));
  if (owners > 0) {
    return SetupState{"login_available", "Log in with an owner account to manage this server.",
                      false};
  }
  return SetupState{"owner_bootstrap_required",
                    "Enter the startup bootstrap token to create the first owner account.", true};
}

Result<OwnerBootstrapToken> EnsureOwnerBootstrapToken(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t owners, conn.QueryInt(kCountEnabledOwners));
  if (owners > 0) {
    VESK_RETURN_IF_ERROR(SetMetaTx(conn, kMetaOwnerBootstrapToken, ""));
    return OwnerBootstrapToken{};
  }
  std::string token = ToUpper(RandomID().substr(0, 12));
  VESK_RETURN_IF_ERROR(SetMetaTx(conn, kMetaOwnerBootstrapToken, HashToken(token)));
  return OwnerBootstrapToken{token, true};
}

Status InitializeOwner(Store& store, std::string_view bootstrap_token, std::string_view username,
                       std::string_view password) {
  // Hashed before the transaction; a hashing failure is reported where the hash is needed,
  // after the owner and token checks, so that those refusals keep their precedence.
  Result<std::string> hash = auth::HashPassword(password);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // Counted as the setup status and the start's token count them: with every owner disabled
  // the token printed at start and the status that asks for it lead here, so this step takes
  // them.
  VESK_ASSIGN_OR_RETURN(
      int64_t owners,
      tx.QueryInt("SELECT COUNT(*) FROM users WHERE role_id = 'owner' AND is_enabled = 1"));
  if (owners > 0) return Fail(kOwnerAlreadyInitialized);
  VESK_ASSIGN_OR_RETURN(std::string stored, MetaValueTx(tx, kMetaOwnerBootstrapToken));
  if (TrimSpace(stored).empty()) return Fail(kBootstrapTokenInvalid);
  std::string given = HashToken(ToUpper(TrimSpace(bootstrap_token)));
  if (!ConstantTimeEqual(given, stored)) return Fail(kBootstrapTokenInvalid);
  if (!hash) return Fail(hash.error());
  // A disabled account may hold the name (or the id the name becomes).
  VESK_ASSIGN_OR_RETURN(int64_t same_name,
                        tx.QueryInt("SELECT COUNT(*) FROM users WHERE id = ? OR username = ? OR "
                                    "normalized_username = ?",
                                    {username, username, auth::NormalizeUsername(username)}));
  if (same_name > 0) return Fail(kUsernameExists);
  Time now = store.Now();
  std::string ts = ToTS(now);
  VESK_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO users (id, username, normalized_username, password_hash, role_id, role_name, "
      "is_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, 'owner', 'Owner', 1, ?, ?)",
      {username, username, auth::NormalizeUsername(username), *hash, ts, ts}));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "owner.initialize", username, kInternalPairedClientID,
                                     JSONValue{{"username", username}}));
  VESK_RETURN_IF_ERROR(SetMetaTx(tx, kMetaOwnerBootstrapToken, ""));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  return {};
}

Result<AuthSession> LoginOwner(Store& store, std::string_view username, std::string_view password) {
  VESK_ASSIGN_OR_RETURN(PairedClient client,
                        RequireActivePairedClient(store, kInternalPairedClientID));
  UserWithHash found;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(found, LoadUserByUsername(conn, TrimSpace(username)));
  }
  // bcrypt runs with the connection released.
  if (!auth::CheckPassword(found.password_hash, password)) return Fail(kInvalidCredentials);
  return IssueSession(store, "auth.login", found.user, client);
}

Result<std::vector<std::string>> ChangeOwnerPassword(Store& store,
                                                     std::string_view current_password,
                                                     std::string_view new_password,
                                                     const SessionContext& caller) {
  std::string checked_hash;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(checked_hash, EnabledUserPasswordHash(conn, caller.user.id));
  }
  // Both bcrypt steps run with the connection released.
  if (!auth::CheckPassword(checked_hash, current_password)) return Fail(kInvalidCredentials);
  VESK_ASSIGN_OR_RETURN(std::string new_hash, auth::HashPassword(new_password));
  return internal::CommitPasswordChange(store, caller, checked_hash, new_hash);
}

}  // namespace vesk::db
