// Session helpers that run on a held connection or inside the caller's transaction; shared by
// the owner, role, user and bootstrap-owner families, which revoke sessions as part of their
// changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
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
inline constexpr std::string_view kReasonOperatorUpdated = "operator_updated";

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

}  // namespace vesk::db::internal
