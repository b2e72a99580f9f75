// Operations of the accounts code that run on a held connection or inside the caller's
// transaction. Shared by the session, role, user, owner and start-up code of the store.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/account_types.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// Revoke reasons (sessions.revoke_reason).
inline constexpr std::string_view kReasonSessionRevoked = "session_revoked";
inline constexpr std::string_view kReasonRefreshExpired = "refresh_expired";
inline constexpr std::string_view kReasonPasswordChanged = "password_changed";
inline constexpr std::string_view kReasonUserUpdated = "user_updated";
inline constexpr std::string_view kReasonRoleUpdated = "role_updated";
inline constexpr std::string_view kReasonRoleDeleted = "role_deleted";
inline constexpr std::string_view kReasonBootstrapOwnerRecovered = "bootstrap_owner_recovered";

// Keys of the recorded bootstrap-owner choice (table server_settings).
inline constexpr std::string_view kSettingBootstrapOwnerUserID = "auth.bootstrap_owner_user_id";
inline constexpr std::string_view kSettingBootstrapOwnerResolvedAt =
    "auth.bootstrap_owner_resolved_at";
inline constexpr std::string_view kSettingBootstrapOwnerResolvedBy =
    "auth.bootstrap_owner_resolved_by";

// ---- permissions of roles
Result<PermissionMap> ParsePermissions(std::string_view text);
std::string EncodePermissions(const PermissionMap& permissions);
// Adds the seven account-management keys.
void AddAccountManagementKeys(PermissionMap& permissions);
Result<PermissionMap> PermissionsForRoleTx(Conn& conn, std::string_view role_id);
Result<PermissionMap> ValidateRolePermissions(const PermissionMap& permissions,
                                              std::string_view role_id);

// ---- sessions
Result<PairedClient> RequireActivePairedClientTx(Conn& conn, std::string_view id);
Result<std::vector<std::string>> ActiveSessionIDsTx(Conn& conn, std::string_view user_id);
// Revokes the user's unrevoked sessions with `reason`.
Status RevokeUserSessionsTx(Conn& conn, std::string_view user_id, Time now,
                            std::string_view reason);
Result<AuthSession> CreateSessionTx(Tx& tx, const Clock& clock, const AuthUser& user,
                                    const PairedClient& client);
Result<AuthSession> RotateSessionTx(Tx& tx, const Clock& clock, std::string_view session_id,
                                    std::string_view audit_action, const AuthUser& user,
                                    const PairedClient& client);

// ---- roles
Result<RoleRecord> LoadRoleRecordTx(Conn& conn, std::string_view id);
Result<bool> RoleNameExistsTx(Conn& conn, std::string_view name, std::string_view excluded_id);
Result<std::vector<std::string>> ActiveSessionIDsForRoleTx(Conn& conn, std::string_view role_id);

// ---- users
Result<UserRecord> LoadUserRecordTx(Conn& conn, std::string_view id);
// The stored password hash and the record.
Result<std::pair<std::string, UserRecord>> LoadUserRecordWithPasswordTx(Conn& conn,
                                                                        std::string_view id);
Result<std::vector<UserRecord>> ListUsersByRoleTx(Conn& conn, std::string_view role_id);
Result<bool> UserExistsByNormalizedUsernameTx(Conn& conn, std::string_view normalized,
                                              std::string_view excluded_id);
Status EnsureAnotherEnabledOwnerTx(Conn& conn, std::string_view user_id);

// ---- bootstrap owner
Result<BootstrapOwnerState> BootstrapOwnerStatusTx(Conn& conn);
Status EnsureBootstrapOwnerResolvedForOwnerMutationTx(Conn& conn);
Status ReconcileBootstrapOwnerTx(Conn& conn, Time now);
// kNotFound when the key has no row.
Result<std::string> ServerSettingTx(Conn& conn, std::string_view key);
Status PutServerSettingTx(Conn& conn, std::string_view key, std::string_view value, Time now);
Status DeleteServerSettingTx(Conn& conn, std::string_view key);

// ---- access-control start-up
Status SeedBuiltInRolesTx(Conn& conn, Time now);
Status BackfillUserRBACColumnsTx(Conn& conn, Time now);
Status EnsureNormalizedUsernameIndexTx(Conn& conn);

}  // namespace vesk::db::internal
