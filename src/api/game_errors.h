// The answers that failures of the game's two channels (its HTTP API and its RCON port,
// control/game_clients.h) map to. A failure's own text never reaches an error body.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace vesk::api {

// 409 "rest_api_unavailable", 502 "rest_api_auth_failed", 404 "player_not_found", else 502
// "rest_api_<action>_failed".
http::Response WriteRESTActionError(const Error& err, std::string_view action);
// 409 "rcon_unavailable", 502 "rcon_auth_failed", else 502 "rcon_<action>_failed".
http::Response WriteRCONActionError(const Error& err, std::string_view action);

}  // namespace vesk::api
