/*
 * Turns the managed settings into a REST or RCON client, and the errors of either channel into
 * answers or a capability state. Building a client stops at the first failure, so a caller may
 * hold an error from the settings load, from the channel's readiness or from a later request. That
 * is why the mappers test the settings sentinel beside their channel's own. Their checks run from
 * top to bottom, the first match wins, and the last return takes whatever is left.
 */
#include "api/game_clients.h"

#include <string>

#include "api/response.h"
#include "db/managed_settings.h"
#include "games/palworld/settings_file.h"

namespace vesk::api {

Result<palworld::RESTClient> RestClient(ApiContext& ctx) {
  // The load below dereferences the store, so this test must come first; its sentinel later maps
  // to a 409, not a 502.
  if (!ctx.store) return Fail(palworld::kManagedSettingsUnavailable);
  VESK_ASSIGN_OR_RETURN(palworld::ManagedSettingsDocument doc,
                        db::GetManagedSettingsDocument(*ctx.store));
  return palworld::RESTClientFromSettings(doc.values);
}

Result<palworld::RCONClient> RCONClient(ApiContext& ctx) {
  if (!ctx.store) return Fail(palworld::kManagedSettingsUnavailable);
  VESK_ASSIGN_OR_RETURN(palworld::ManagedSettingsDocument doc,
                        db::GetManagedSettingsDocument(*ctx.store));
  return palworld::RCONClientFromSettings(doc.values);
}

// Matches four sentinels and nothing else: a settings load that fails with some other error gives
// false, even though no command reached the game.
bool IsRCONUnavailableError(const Error& err) {
  return IsError(err, palworld::kManagedSettingsUnavailable) ||
         IsError(err, palworld::kRCONUnavailable) ||
         IsError(err, palworld::kRCONAuthorizationFailed) ||
         IsError(err, palworld::kRCONRequestFailed);
}

http::Response WriteRESTActionError(const Error& err, std::string_view action) {
  if (IsError(err, palworld::kRestUnavailable) ||
      IsError(err, palworld::kManagedSettingsUnavailable)) {
    return ErrorResponse(409, "rest_api_unavailable",
                         "The managed Palworld REST API is not ready yet.");
  }
  if (IsError(err, palworld::kRestAuthorizationFailed)) {
    return ErrorResponse(502, "rest_api_auth_failed",
                         "The managed Palworld REST API credentials were rejected.");
  }
  if (IsError(err, palworld::kLivePlayerNotFound)) {
    return ErrorResponse(404, "player_not_found",
                         "The requested live player is no longer available.");
  }
  // The action becomes part of the error code, so callers pass a code-shaped word: "kick" gives
  // "rest_api_kick_failed".
  return ErrorResponse(502, "rest_api_" + std::string(action) + "_failed",
                       "The managed Palworld REST API request could not be completed.");
}

http::Response WriteRCONActionError(const Error& err, std::string_view action) {
  if (IsError(err, palworld::kRCONUnavailable) ||
      IsError(err, palworld::kManagedSettingsUnavailable)) {
    return ErrorResponse(409, "rcon_unavailable",
                         "The managed Palworld RCON channel is not ready yet.");
  }
  if (IsError(err, palworld::kRCONAuthorizationFailed)) {
    return ErrorResponse(502, "rcon_auth_failed",
                         "The managed Palworld RCON credentials were rejected.");
  }
  return ErrorResponse(502, "rcon_" + std::string(action) + "_failed",
                       "The managed Palworld RCON request could not be completed.");
}

db::CapabilityState MapRCONCapabilityError(const Error& err,
                                           std::string_view misconfigured_summary) {
  if (IsError(err, palworld::kRCONAuthorizationFailed)) {
    return {"unavailable", "RCON credentials were rejected by the running server.", ""};
  }
  if (IsError(err, palworld::kRCONUnavailable) ||
      IsError(err, palworld::kManagedSettingsUnavailable)) {
    return {"misconfigured", std::string(misconfigured_summary), ""};
  }
  // A failed request lands here, as does a settings load error without a sentinel above; the other
  // two states leave the detail empty.
  return {"unavailable", "RCON is configured but not reachable right now.", err.message()};
}

}  // namespace vesk::api
