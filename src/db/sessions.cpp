// Sessions and access tokens: issue, authenticate, refresh with rotation, logout.
#include "db/sessions.h"

#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/roles.h"
#include "db/roles_internal.h"
#include "db/sessions_internal.h"

namespace vesk::db {
namespace {

// A paired client's id and label columns, and its first-paired and last-used times in the
// columns `first_col` and `first_col + 1`.
Status ReadPairedClientColumns(const Stmt& st, int id_col, int label_col, int first_col,
                               PairedClient* out) {
  out->id = st.Text(id_col);
  out->label = st.Text(label_col);
  VESK_ASSIGN_OR_RETURN(out->first_paired_at, ParseStoredTime(st.Text(first_col)));
  if (auto last = st.NullableText(first_col + 1)) {
    VESK_ASSIGN_OR_RETURN(Time t, ParseStoredTime(*last));
    out->last_used_at = t;
  }
  return {};
}

}  // namespace

namespace internal {

Result<PairedClient> RequireActivePairedClientTx(Conn& conn, std::string_view id) {
  if (TrimSpace(id).empty()) return Fail(kPairedClientRequired);
  VESK_ASSIGN_OR_RETURN(
      Stmt st, conn.Query("SELECT id, label, first_paired_at, last_used_at, revoked_at FROM "
                          "paired_clients WHERE id = ?",
                          {id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kPairedClientNotFound);
  PairedClient client;
  VESK_RETURN_IF_ERROR(ReadPairedClientColumns(st, 0, 1, 2, &client));
  if (auto revoked = st.NullableText(4)) {
    VESK_ASSIGN_OR_RETURN(Time t, ParseStoredTime(*revoked));
    client.revoked_at = t;
    return Fail(kPairedClientRevoked);
  }
  return client;
}

Result<std::vector<std::string>> ActiveSessionIDsTx(Conn& conn, std::string_view user_id) {
  return conn.QueryTexts("SELECT id FROM sessions WHERE user_id = ? AND revoked_at IS NULL",
                         {user_id});
}

Status RevokeUserSessionsTx(Conn& conn, std::string_view user_id, Time now,
                            std::string_view reason) {
  VESK_RETURN_IF_ERROR(conn.Exec(
      "UPDATE sessions SET revoked_at = ?, revoke_reason = ? WHERE user_id = ? AND revoked_at "
      "IS NULL",
      {ToTS(now), reason, user_id}));
  return {};
}

Result<AuthSession> CreateSessionTx(Tx& tx, const Clock& clock, const AuthUser& user,
                                    const PairedClient& client) {
  VESK_ASSIGN_OR_RETURN(PermissionMap permissions, PermissionsForRoleTx(tx, user.role_id));
  AuthSession s;
  s.session_id = RandomID();
  s.access_token = RandomID();
  s.access_token_expires_at = clock.Now() + kAccessTokenLifetime;
  s.refresh_token = RandomID();
  s.refresh_token_expires_at = clock.Now() + kRefreshTokenLifetime;
  std::string created = ToTS(clock.Now());
  VESK_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO sessions (id, paired_client_id, user_id, access_token_hash, "
      "access_expires_at, refresh_token_hash, refresh_expires_at, created_at) VALUES (?, ?, ?, "
      "?, ?, ?, ?, ?)",
      {s.session_id, client.id, user.id, HashToken(s.access_token), ToTS(s.access_token_expires_at),
       HashToken(s.refresh_token), ToTS(s.refresh_token_expires_at), created}));
  VESK_RETURN_IF_ERROR(
      tx.Exec("UPDATE paired_clients SET last_used_at = ? WHERE id = ?", {created, client.id}));
  s.paired_client_id = client.id;
  s.user = user;
  s.permissions = std::move(permissions);
  return s;
}

Result<AuthSession> RotateSessionTx(Tx& tx, const Clock& clock, std::string_view session_id,
                                    std::string_view audit_action, const AuthUser& user,
                                    const PairedClient& client) {
  VESK_ASSIGN_OR_RETURN(PermissionMap permissions, PermissionsForRoleTx(tx, user.role_id));
  AuthSession s;
  s.session_id = std::string(session_id);
  s.access_token = RandomID();
  s.access_token_expires_at = clock.Now() + kAccessTokenLifetime;
  s.refresh_token = RandomID();
  s.refresh_token_expires_at = clock.Now() + kRefreshTokenLifetime;
  VESK_RETURN_IF_ERROR(tx.Exec(
      "UPDATE sessions SET access_token_hash = ?, access_expires_at = ?, refresh_token_hash = ?, "
      "refresh_expires_at = ?, revoked_at = NULL, revoke_reason = NULL WHERE id = ?",
      {HashToken(s.access_token), ToTS(s.access_token_expires_at), HashToken(s.refresh_token),
       ToTS(s.refresh_token_expires_at), session_id}));
  Time now = clock.Now();
  VESK_RETURN_IF_ERROR(
      tx.Exec("UPDATE paired_clients SET last_used_at = ? WHERE id = ?", {ToTS(now), client.id}));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, audit_action, user.username, client.id,
                                     JSONValue{{"sessionId", s.session_id}}));
  s.paired_client_id = client.id;
  s.user = user;
  s.permissions = std::move(permissions);
  return s;
}

}  // namespace internal

Result<PairedClient> RequireActivePairedClient(Store& store, std::string_view paired_client_id) {
  if (TrimSpace(paired_client_id).empty()) return Fail(kPairedClientRequired);
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  return internal::RequireActivePairedClientTx(conn, paired_client_id);
}

Result<AuthSession> IssueSession(Store& store, std::string_view audit_action, const AuthUser& user,
                                 const PairedClient& client) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(AuthSession s, internal::CreateSessionTx(tx, store.clock(), user, client));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, store.Now(), audit_action, user.username, client.id,
                                     JSONValue{{"sessionId", s.session_id}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return s;
}

namespace {

// What an access token's row said: the session, its user, its paired client and its role's
// stored permissions.
struct SessionRow {
  bool session_revoked = false;
  bool client_revoked = false;
  bool role_found = false;
  int64_t enabled = 0;
  std::string session_id;
  std::string paired_client_id;
  std::string expires_text;
  AuthUser user;
  std::string permissions_text;
};

// The rows of the access tokens seen since the file last changed, with the stamp they were
// read at: a row changes only with a write, and every authenticated request reads one. A hit
// holds the connection only for the stamp (one step of a kept statement, which sees other
// processes' commits too) and takes no exclusive lock; any write (of any row, by any process)
// empties the memo at the next read. Tokens that match no row are not kept, and the memo
// starts over past kMaxRows.
class SessionMemo {
 public:
  static constexpr size_t kMaxRows = 4096;
  static SessionMemo& Instance() {
    static SessionMemo memo;
    return memo;
  }
  std::optional<SessionRow> Find(const ChangeStamp& stamp, const std::string& hash) {
    std::shared_lock lock(mu_);
    if (stamp.changes < 0 || !(stamp == stamp_)) return std::nullopt;
    auto it = rows_.find(hash);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(const ChangeStamp& stamp, const std::string& hash, const SessionRow& row) {
    std::unique_lock lock(mu_);
    if (!(stamp == stamp_) || rows_.size() >= kMaxRows) {
      rows_.clear();
      stamp_ = stamp;
    }
    rows_.insert_or_assign(hash, row);
  }

 private:
  std::shared_mutex mu_;
  ChangeStamp stamp_;                                 // guarded by mu_
  std::unordered_map<std::string, SessionRow> rows_;  // guarded by mu_
};

// Reads the token's row, holding the connection only for one step of one kept statement and
// the copy of its columns; false when no session has the token.
Result<bool> ReadSessionRow(Store& store, const std::string& hash, SessionRow& out) {
  VESK_ASSIGN_OR_RETURN(ChangeStamp now, store.CurrentStamp());
  if (std::optional<SessionRow> kept = SessionMemo::Instance().Find(now, hash)) {
    out = std::move(*kept);
    return true;
  }
  ChangeStamp stamp;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(stamp, conn.Stamp());
    VESK_ASSIGN_OR_RETURN(
        Stmt st,
        conn.Query(
            "SELECT s.id, s.paired_client_id, s.access_expires_at, s.revoked_at IS NOT NULL, "
            "u.id, u.username, u.role_id, u.role_name, u.is_enabled, "
            "p.revoked_at IS NOT NULL, r.id IS NOT NULL, r.permissions "
            "FROM sessions s JOIN users u ON u.id = s.user_id "
            "JOIN paired_clients p ON p.id = s.paired_client_id "
            "LEFT JOIN roles r ON r.id = u.role_id "
            "WHERE s.access_token_hash = ?",
            {hash}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return false;
    out.session_revoked = st.Int(3) != 0;
    out.client_revoked = st.Int(9) != 0;
    if (!out.session_revoked && !out.client_revoked) {
      out.session_id = st.Text(0);
      out.paired_client_id = st.Text(1);
      out.expires_text = st.Text(2);
      out.user = AuthUser{st.Text(4), st.Text(5), st.Text(6), st.Text(7), false};
      out.enabled = st.Int(8);
      out.role_found = st.Int(10) != 0;
      out.permissions_text = st.Text(11);
    }
  }
  // What was read belongs to the stamp taken before it, whatever was written since.
  SessionMemo::Instance().Keep(stamp, hash, out);
  return true;
}

}  // namespace

// Runs on every authenticated request: the row comes from the memo while nothing was written
// (here or by another process), else from the connection (held briefly). The checks, the time
// parse and the permission map (parsed once per role and stored text) come after the
// connection is free again.
Result<SessionContext> AuthenticateAccessToken(Store& store, std::string_view access_token) {
  std::string hash = HashToken(access_token);
  SessionRow r;
  VESK_ASSIGN_OR_RETURN(bool found, ReadSessionRow(store, hash, r));
  if (!found) return Fail(kSessionNotFound);
  if (r.session_revoked) return Fail(kSessionNotFound);
  if (r.client_revoked) return Fail(kPairedClientRevoked);
  VESK_ASSIGN_OR_RETURN(Time expires, ParseStoredTime(r.expires_text));
  if (store.Now() > expires) return Fail(kSessionExpired);
  if (r.enabled != 1) return Fail(kSessionNotFound);
  if (!r.role_found) return Fail(kRoleNotFound);
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const PermissionMap> permissions,
                        internal::RolePermissions(r.user.role_id, r.permissions_text));
  SessionContext ctx;
  ctx.session_id = std::move(r.session_id);
  ctx.paired_client_id = std::move(r.paired_client_id);
  ctx.user = std::move(r.user);
  ctx.user.is_enabled = true;
  ctx.permissions = SharedPermissions(std::move(permissions));
  return ctx;
}

Result<AuthSession> RefreshSession(Store& store, std::string_view refresh_token) {
  std::string hash = HashToken(refresh_token);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  std::string session_id;
  AuthUser user;
  PairedClient client;
  std::optional<Time> expired_at;
  {
    VESK_ASSIGN_OR_RETURN(
        Stmt st,
        tx.Query("SELECT s.id, s.paired_client_id, s.refresh_expires_at, s.revoked_at, u.id, "
                 "u.username, u.role_id, u.role_name, u.is_enabled, p.label, p.first_paired_at, "
                 "p.last_used_at, p.revoked_at "
                 "FROM sessions s JOIN users u ON u.id = s.user_id "
                 "JOIN paired_clients p ON p.id = s.paired_client_id "
                 "WHERE s.refresh_token_hash = ?",
                 {hash}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(kSessionNotFound);
    if (!st.IsNull(3)) return Fail(kSessionNotFound);
    if (!st.IsNull(12)) return Fail(kPairedClientRevoked);
    session_id = st.Text(0);
    VESK_ASSIGN_OR_RETURN(Time expires, ParseStoredTime(st.Text(2)));
    Time now = store.Now();
    if (now > expires) {
      expired_at = now;
    } else {
      user = AuthUser{st.Text(4), st.Text(5), st.Text(6), st.Text(7), st.Int(8) == 1};
      if (!user.is_enabled) return Fail(kSessionNotFound);
      VESK_RETURN_IF_ERROR(ReadPairedClientColumns(st, 1, 9, 10, &client));
    }
  }
  // The read statement is finished before anything is written or committed.
  if (expired_at) {
    // The one refusal that keeps a write: the session ends for good.
    VESK_RETURN_IF_ERROR(
        tx.Exec("UPDATE sessions SET revoked_at = ?, revoke_reason = ? WHERE id = ?",
                {ToTS(*expired_at), internal::kReasonRefreshExpired, session_id}));
    VESK_RETURN_IF_ERROR(tx.Commit());
    return Fail(kSessionExpired);
  }
  VESK_ASSIGN_OR_RETURN(AuthSession s, internal::RotateSessionTx(tx, store.clock(), session_id,
                                                                 "auth.refresh", user, client));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return s;
}

Result<std::string> LogoutSession(Store& store, std::string_view refresh_token) {
  std::string hash = HashToken(refresh_token);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  std::string session_id;
  std::string paired_client_id;
  {
    VESK_ASSIGN_OR_RETURN(Stmt st,
                          tx.Query("SELECT id, paired_client_id, revoked_at FROM sessions WHERE "
                                   "refresh_token_hash = ?",
                                   {hash}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row || !st.IsNull(2)) return Fail(kSessionNotFound);
    session_id = st.Text(0);
    paired_client_id = st.Text(1);
  }
  Time now = store.Now();
  VESK_RETURN_IF_ERROR(tx.Exec("UPDATE sessions SET revoked_at = ?, revoke_reason = ? WHERE id = ?",
                               {ToTS(now), internal::kReasonSessionRevoked, session_id}));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "auth.logout", "", paired_client_id,
                                     JSONValue{{"sessionId", session_id}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return session_id;
}

}  // namespace vesk::db
