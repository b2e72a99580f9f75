// Sessions and access tokens: issue, authenticate, refresh with rotation, logout. Tokens are
// hashed exactly as passed (the API trims them first).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/account_types.h"
#include "db/store.h"

namespace vesk::db {

inline constexpr Duration kAccessTokenLifetime = std::chrono::hours(24);
inline constexpr Duration kRefreshTokenLifetime = std::chrono::hours(24 * 30);

Result<SessionContext> AuthenticateAccessToken(Store& store, std::string_view access_token);
Result<AuthSession> RefreshSession(Store& store, std::string_view refresh_token);
// Returns the id of the revoked session.
Result<std::string> LogoutSession(Store& store, std::string_view refresh_token);
Result<PairedClient> RequireActivePairedClient(Store& store, std::string_view paired_client_id);
// Issues a session inside one transaction with its audit row (login uses "auth.login").
Result<AuthSession> IssueSession(Store& store, std::string_view audit_action, const AuthUser& user,
                                 const PairedClient& client);

}  // namespace vesk::db
