/*
 * Maps REST and RCON failures to fixed texts and keeps the underlying error beside the answer
 * where the status alone explains too little. Both functions test sentinels in order and end in a
 * 502 that takes any error not matched before. WithCause attaches the error to the 502 answers;
 * the 409 and 404 answers go out without it.
 */
#include "api/game_errors.h"

#include <string>

#include "api/response.h"
#include "games/palworld/rcon.h"
#include "games/palworld/rest.h"
#include "games/palworld/settings_file.h"

namespace vesk::api {

http::Response WriteRESTActionError(const Error& err, std::string_view action) {
  if (IsError(err, palworld::kRestUnavailable) ||
      IsError(err, palworld::kManagedSettingsUnavailable)) {
    return ErrorResponse(409, "rest_api_unavailable",
                         "The managed Palworld REST API is not ready yet.");
  }
  if (IsError(err, palworld::kRestAuthorizationFailed)) {
    return WithCause(ErrorResponse(502, "rest_api_auth_failed",
                                   "The managed Palworld REST API credentials were rejected."),
                     err);
  }
  // REST has this extra case because a player can leave between being listed and being acted on;
  // it is checked before the catch-all, which would make it a 502.
  if (IsError(err, palworld::kLivePlayerNotFound)) {
    return ErrorResponse(404, "player_not_found",
                         "The requested live player is no longer available.");
  }
  return WithCause(ErrorResponse(502, "rest_api_" + std::string(action) + "_failed",
                                 "The managed Palworld REST API request could not be completed."),
                   err);
}

http::Response WriteRCONActionError(const Error& err, std::string_view action) {
  if (IsError(err, palworld::kRCONUnavailable) ||
      IsError(err, palworld::kManagedSettingsUnavailable)) {
    return ErrorResponse(409, "rcon_unavailable",
                         "The managed Palworld RCON channel is not ready yet.");
  }
  if (IsError(err, palworld::kRCONAuthorizationFailed)) {
    return WithCause(ErrorResponse(502, "rcon_auth_failed",
                                   "The managed Palworld RCON credentials were rejected."),
                     err);
  }
  // For the action "save" the code is "rcon_save_failed".
  return WithCause(ErrorResponse(502, "rcon_" + std::string(action) + "_failed",
                                 "The managed Palworld RCON request could not be completed."),
                   err);
}

}  // namespace vesk::api
