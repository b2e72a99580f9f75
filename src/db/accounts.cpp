// Owner setup (bootstrap token, first owner), login and password change.
#include "auth/password.h"
#include "auth/permissions.h"
#include "auth/username.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/accounts_internal.h"
#include "db/store.h"

namespace vesk::db {
namespace {

// Disabled owners don't count here, so a server whose owners are all disabled reports that
// bootstrap is required.
constexpr std::string_view kCountEnabledOwners =
    "SELECT COUNT(*) FROM users WHERE role_id = 'owner' AND is_enabled = 1";

// Keeps the hash beside AuthUser rather than in it, so it can't travel into the session or its
// JSON.
struct UserWithHash {
  AuthUser user;
  std::string password_hash;
};

// An unknown name and a disabled account fail with the same error, so the caller can't tell which
// it was.
Result<UserWithHash> LoadUserByUsername(Conn& conn, std::string_view username) {
  VESK_ASSIGN_OR_RETURN(
      Stmt st, conn.Query("SELECT id, username, password_hash, role_id, role_name, is_enabled "
                          "FROM users WHERE normalized_username = ?",
                          {auth::NormalizeUsername(username)}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kInvalidCredentials);
  if (st.Int(5) != 1) return Fail(kInvalidCredentials);
  UserWithHash out;
  // The enabled flag is the literal true because disabled rows were refused above.
  out.user = AuthUser{st.Text(0), st.Text(1), st.Text(3), st.Text(4), true};
  out.password_hash = st.Text(2);
  return out;
}

}  // namespace

Result<SetupState> Store::SetupStatus() {
  VESK_ASSIGN_OR_RETURN(Conn conn, Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t owners, conn.QueryInt(kCountEnabledOwners));
  if (owners > 0) {
    return SetupState{"login_available", "Log in with an owner account to manage this server.",
                      false};
  }
  return SetupState{"owner_bootstrap_required",
                    "Enter the startup bootstrap token to create the first owner account.", true};
}

// With an enabled owner the stored hash is cleared and the result has an empty token and made
// false. Otherwise each call makes a fresh token and stores only its hash, so the returned value
// is the one place the plain token can be read.
Result<OwnerBootstrapToken> Store::EnsureOwnerBootstrapToken() {
  VESK_ASSIGN_OR_RETURN(Conn conn, Acquire());
  VESK_ASSIGN_OR_RETURN(int64_t owners, conn.QueryInt(kCountEnabledOwners));
  if (owners > 0) {
    VESK_RETURN_IF_ERROR(SetMetaTx(conn, kMetaOwnerBootstrapToken, ""));
    return OwnerBootstrapToken{};
  }
  // Upper case is part of the hashed form: InitializeOwner trims and upper-cases what it is given,
  // so " ab12 " is hashed as "AB12".
  std::string token = ToUpper(RandomID().substr(0, 12));
  VESK_RETURN_IF_ERROR(SetMetaTx(conn, kMetaOwnerBootstrapToken, HashToken(token)));
  return OwnerBootstrapToken{token, true};
}

// The checks, the new owner, the audit entry and the clearing of the token share one transaction;
// a return before Commit leaves none of them committed.
Status Store::InitializeOwner(std::string_view bootstrap_token, std::string_view username,
                              std::string_view password) {
  VESK_ASSIGN_OR_RETURN(Tx tx, Begin());
  // Counts disabled owners too, unlike kCountEnabledOwners.
  VESK_ASSIGN_OR_RETURN(int64_t owners,
                        tx.QueryInt("SELECT COUNT(*) FROM users WHERE role_id = 'owner'"));
  if (owners > 0) return Fail(kOwnerAlreadyInitialized);
  VESK_ASSIGN_OR_RETURN(std::string stored, MetaValueTx(tx, kMetaOwnerBootstrapToken));
  // An empty value is the cleared state, meaning no token is outstanding.
  if (TrimSpace(stored).empty()) return Fail(kBootstrapTokenInvalid);
  std::string given = HashToken(ToUpper(TrimSpace(bootstrap_token)));
  if (!ConstantTimeEqual(given, stored)) return Fail(kBootstrapTokenInvalid);
  // Hashed only once the token has matched, so a wrong token doesn't cost a password hash.
  VESK_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(password));
  Time now = Now();
  std::string ts = ToTS(now);
  // The username also serves as the row's id, and one timestamp fills both time columns.
  VESK_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO users (id, username, normalized_username, password_hash, role_id, role_name, "
      "is_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, 'owner', 'Owner', 1, ?, ?)",
      {username, username, auth::NormalizeUsername(username), hash, ts, ts}));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "owner.initialize", username, kInternalPairedClientID,
                                     JsonValue{{"username", username}}));
  // Makes the token single-use; it is cleared together with the insert that used it.
  VESK_RETURN_IF_ERROR(SetMetaTx(tx, kMetaOwnerBootstrapToken, ""));
  return tx.Commit();
}

// The internal paired client must be active before the user is even looked up, and the session is
// issued for that client.
Result<AuthSession> Store::LoginOwner(std::string_view username, std::string_view password) {
  VESK_ASSIGN_OR_RETURN(PairedClient client, RequireActivePairedClient(kInternalPairedClientID));
  UserWithHash found;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, Acquire());
    VESK_ASSIGN_OR_RETURN(found, LoadUserByUsername(conn, TrimSpace(username)));
  }
  // bcrypt runs with the connection released.
  if (!auth::CheckPassword(found.password_hash, password)) return Fail(kInvalidCredentials);
  return IssueSession("auth.login", found.user, client);
}

// Replaces the caller's password and revokes their sessions in one transaction, returning the ids
// of those that were active so that their live connections can be closed.
Result<std::vector<std::string>> Store::ChangeOwnerPassword(std::string_view current_password,
                                                            std::string_view new_password,
                                                            const SessionContext& caller) {
  VESK_ASSIGN_OR_RETURN(Tx tx, Begin());
  {
    VESK_ASSIGN_OR_RETURN(
        Stmt st,
        tx.Query("SELECT password_hash, is_enabled FROM users WHERE id = ?", {caller.user.id}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    // The order matters: the columns are read only if there is a row, and the password is checked
    // only for an enabled user.
    if (!row || st.Int(1) != 1 || !auth::CheckPassword(st.Text(0), current_password)) {
      return Fail(kInvalidCredentials);
    }
  }
  VESK_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(new_password));
  VESK_RETURN_IF_ERROR(
      tx.Exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, caller.user.id}));
  Time now = Now();
  // Collected before the revocation, after which these sessions would no longer count as active.
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> revoked,
                        internal::ActiveSessionIDsTx(tx, caller.user.id));
  VESK_RETURN_IF_ERROR(
      internal::RevokeUserSessionsTx(tx, caller.user.id, now, internal::kReasonPasswordChanged));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "auth.password_changed", caller.user.username,
                                     caller.paired_client_id,
                                     JsonValue{{"userId", caller.user.id}}));
  // The ids are handed back only after a successful commit, so a failure never reports sessions as
  // revoked.
  VESK_RETURN_IF_ERROR(tx.Commit());
  return revoked;
}

}  // namespace vesk::db
