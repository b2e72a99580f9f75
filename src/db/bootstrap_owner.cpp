// The bootstrap owner: the permanent first owner among the enabled owners, its recorded
// choice, resolution, recovery and the reconciliation after owner changes.
#include "db/bootstrap_owner.h"

#include "auth/permissions.h"
#include "base/json.h"
#include "db/bootstrap_owner_internal.h"
#include "db/roles_internal.h"
#include "db/sessions_internal.h"
#include "db/users_internal.h"

namespace vesk::db {
namespace internal {

// Reads one value from server_settings on the caller's connection. A missing row comes back as
// kNotFound, which BootstrapOwnerStatusTx and ReconcileBootstrapOwnerTx take to mean that nothing
// is recorded, while they pass other errors on.
Result<std::string> ServerSettingTx(Conn& conn, std::string_view key) {
  VESK_ASSIGN_OR_RETURN(Stmt st,
                        conn.Query("SELECT value FROM server_settings WHERE key = ?", {key}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kNotFound);
  return st.Text(0);
}

// Writes in one upsert, so callers need not know whether the key already has a row. The conflict
// clause relies on key being unique in the table.
Status PutServerSettingTx(Conn& conn, std::string_view key, std::string_view value, Time now) {
  VESK_RETURN_IF_ERROR(conn.Exec(
      "INSERT INTO server_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) "
      "DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, ToTS(now)}));
  return {};
}

Status DeleteServerSettingTx(Conn& conn, std::string_view key) {
  VESK_RETURN_IF_ERROR(conn.Exec("DELETE FROM server_settings WHERE key = ?", {key}));
  return {};
}

// Works out the state from the enabled owners and the recorded id, and writes nothing. A recorded
// id counts only while it belongs to an enabled owner. With owners A and B and "C" recorded, the
// state is unresolved; with A alone it resolves to A whatever is recorded.
Result<BootstrapOwnerState> BootstrapOwnerStatusTx(Conn& conn) {
  VESK_ASSIGN_OR_RETURN(std::vector<UserRecord> owners,
                        ListUsersByRoleTx(conn, auth::kOwnerRoleID));
  BootstrapOwnerState state;
  for (UserRecord& u : owners) {
    if (u.is_enabled) state.candidates.push_back(std::move(u));
  }
  state.enabled_owner_count = static_cast<int64_t>(state.candidates.size());
  std::string stored;
  if (auto v = ServerSettingTx(conn, kSettingBootstrapOwnerUserID); v) {
    stored = *v;
  } else if (!IsError(v.error(), kNotFound)) {
    // Only a missing row may pass as "no choice yet". Carrying on after a failed read could report
    // a recorded owner as unresolved.
    return Fail(v.error());
  }
  state.required = true;
  state.resolved = false;
  // Points into state.candidates, so that vector must not change until the id and record have been
  // copied out below.
  const UserRecord* chosen = nullptr;
  for (const UserRecord& c : state.candidates) {
    if (c.id == stored) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr && state.candidates.size() == 1) chosen = &state.candidates.front();
  if (chosen != nullptr) {
    state.resolved = true;
    state.required = false;
    state.bootstrap_owner_user_id = chosen->id;
    state.bootstrap_owner = *chosen;
  }
  return state;
}

// A guard to run before an owner change, in the same transaction, so that the change rests on the
// state just checked.
Status EnsureBootstrapOwnerResolvedForOwnerMutationTx(Conn& conn) {
  VESK_ASSIGN_OR_RETURN(BootstrapOwnerState state, BootstrapOwnerStatusTx(conn));
  if (!state.resolved) return Fail(kBootstrapOwnerResolutionRequired);
  return {};
}

// Brings the recorded choice in line with the owners as they now stand, so it has to run after the
// owner change and in its transaction. A sole enabled owner is recorded, a choice that still holds
// is kept, and a stale one is cleared.
Status ReconcileBootstrapOwnerTx(Conn& conn, Time now) {
  VESK_ASSIGN_OR_RETURN(BootstrapOwnerState state, BootstrapOwnerStatusTx(conn));
  if (state.candidates.size() == 1) {
    VESK_RETURN_IF_ERROR(
        PutServerSettingTx(conn, kSettingBootstrapOwnerUserID, state.candidates[0].id, now));
    VESK_RETURN_IF_ERROR(
        PutServerSettingTx(conn, kSettingBootstrapOwnerResolvedAt, ToTS(now), now));
    return {};
  }
  std::string stored;
  if (auto v = ServerSettingTx(conn, kSettingBootstrapOwnerUserID); v) {
    stored = *v;
  } else if (!IsError(v.error(), kNotFound)) {
    return Fail(v.error());
  }
  for (const UserRecord& c : state.candidates) {
    // The recorded owner is still enabled, so its rows stay as they are, including the time of the
    // choice.
    if (c.id == stored) return {};
  }
  // Reached with no enabled owner, or with several of whom none is the recorded one. The three
  // rows go together so that no time or name outlives the choice it describes.
  VESK_RETURN_IF_ERROR(DeleteServerSettingTx(conn, kSettingBootstrapOwnerUserID));
  VESK_RETURN_IF_ERROR(DeleteServerSettingTx(conn, kSettingBootstrapOwnerResolvedAt));
  VESK_RETURN_IF_ERROR(DeleteServerSettingTx(conn, kSettingBootstrapOwnerResolvedBy));
  return {};
}

}  // namespace internal

namespace {

// Writes the id, time and name of the choice with one shared timestamp. It does not commit, so the
// three rows stand or fall with the caller's transaction.
Status RecordBootstrapOwnerTx(Conn& conn, std::string_view user_id, std::string_view by, Time now) {
  VESK_RETURN_IF_ERROR(
      internal::PutServerSettingTx(conn, internal::kSettingBootstrapOwnerUserID, user_id, now));
  VESK_RETURN_IF_ERROR(internal::PutServerSettingTx(
      conn, internal::kSettingBootstrapOwnerResolvedAt, ToTS(now), now));
  VESK_RETURN_IF_ERROR(
      internal::PutServerSettingTx(conn, internal::kSettingBootstrapOwnerResolvedBy, by, now));
  return {};
}

}  // namespace

Result<BootstrapOwnerState> BootstrapOwnerStatus(Store& store) {
  // Computed in a transaction that is never committed: it writes nothing.
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  return internal::BootstrapOwnerStatusTx(tx);
}

// Settles the choice among several enabled owners. If the state is already resolved, it is
// returned unchanged, the target is not looked at and no audit entry is written.
Result<BootstrapOwnerState> ResolveBootstrapOwner(Store& store, std::string_view target_user_id,
                                                  const SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(BootstrapOwnerState state, internal::BootstrapOwnerStatusTx(tx));
  if (state.resolved) return state;
  VESK_ASSIGN_OR_RETURN(UserRecord target, internal::LoadUserRecordTx(tx, target_user_id));
  // The target must already be an enabled owner, since this path promotes nobody;
  // RecoverBootstrapOwner does that.
  if (target.role_id != auth::kOwnerRoleID || !target.is_enabled) {
    return Fail(kBootstrapOwnerTargetInvalid);
  }
  Time now = store.Now();
  VESK_RETURN_IF_ERROR(RecordBootstrapOwnerTx(tx, target.id, actor.user.username, now));
  VESK_RETURN_IF_ERROR(InsertAuditTx(
      tx, now, "bootstrap_owner.resolve", actor.user.username, actor.paired_client_id,
      JSONValue{{"bootstrapOwnerUserId", target.id}, {"bootstrapOwner", target.username}}));
  // Recomputed inside the transaction so that the answer includes the new choice, and before the
  // commit so that a failed read leaves nothing saved.
  VESK_ASSIGN_OR_RETURN(state, internal::BootstrapOwnerStatusTx(tx));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return state;
}

// Makes the target an enabled owner whatever its role was, then records it as the choice. Like
// ResolveBootstrapOwner it does nothing once the state is resolved, but it also works when no
// enabled owner is left.
Result<BootstrapOwnerRecovery> RecoverBootstrapOwner(Store& store, std::string_view target_user_id,
                                                     const SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  BootstrapOwnerRecovery result;
  VESK_ASSIGN_OR_RETURN(result.state, internal::BootstrapOwnerStatusTx(tx));
  if (result.state.resolved) return result;
  VESK_ASSIGN_OR_RETURN(UserRecord target, internal::LoadUserRecordTx(tx, target_user_id));
  // Collected before the revocation below, because afterwards these sessions would no longer be
  // listed as active.
  VESK_ASSIGN_OR_RETURN(result.revoked_session_ids, internal::ActiveSessionIDsTx(tx, target.id));
  Time now = store.Now();
  VESK_RETURN_IF_ERROR(tx.Exec(
      "UPDATE users SET role_id = ?, role_name = ?, is_enabled = 1, updated_at = ? WHERE id = ?",
      {auth::kOwnerRoleID, "Owner", ToTS(now), target.id}));
  VESK_RETURN_IF_ERROR(
      internal::RevokeUserSessionsTx(tx, target.id, now, internal::kReasonBootstrapOwnerRecovered));
  VESK_RETURN_IF_ERROR(RecordBootstrapOwnerTx(tx, target.id, actor.user.username, now));
  VESK_RETURN_IF_ERROR(InsertAuditTx(
      tx, now, "bootstrap_owner.recover", actor.user.username, actor.paired_client_id,
      JSONValue{{"bootstrapOwnerUserId", target.id}, {"bootstrapOwner", target.username}}));
  VESK_ASSIGN_OR_RETURN(result.state, internal::BootstrapOwnerStatusTx(tx));
  VESK_RETURN_IF_ERROR(tx.Commit());
  // Runs only after the commit, so a recovery that failed earlier never gets here.
  internal::ForgetRolePermissions();
  return result;
}

}  // namespace vesk::db
