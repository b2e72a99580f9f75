// The API's two channels to the running game: a client of its HTTP API and of its RCON port,
// each built anew for every use from the current managed settings file (so an edit of ports,
// password or enable flags takes effect at the next use), and the answers and capability states
// their failures map to. A failure's own text never reaches an error body.
#pragma once

#include <string_view>

#include "api/context.h"
#include "base/error.h"
#include "db/server_snapshot_types.h"
#include "games/palworld/rcon.h"
#include "games/palworld/rest.h"
#include "http/message.h"

namespace vesk::api {

// The managed settings document's values through RESTClientFromSettings / RCONClientFromSettings.
// A settings load failure is returned unchanged ("managed settings unavailable" without a
// record); settings that fail the channel's readiness test give its "unavailable" sentinel.
Result<palworld::RESTClient> RestClient(ApiContext& ctx);
Result<palworld::RCONClient> RCONClient(ApiContext& ctx);

// Every failure to get a command through to the game over RCON: not configured, rejected
// password, or a request failure. A forced stop falls back to ending the process on these.
bool IsRCONUnavailableError(const Error& err);

// 409 "rest_api_unavailable", 502 "rest_api_auth_failed", 404 "player_not_found", else 502
// "rest_api_<action>_failed".
http::Response WriteRESTActionError(const Error& err, std::string_view action);
// 409 "rcon_unavailable", 502 "rcon_auth_failed", else 502 "rcon_<action>_failed".
http::Response WriteRCONActionError(const Error& err, std::string_view action);

// The "rcon" capability entry for a failure: a rejected password is "unavailable", settings
// that are not ready are "misconfigured" with `misconfigured_summary`, anything else is
// "unavailable" with the failure's text as detail.
db::CapabilityState MapRCONCapabilityError(const Error& err,
                                           std::string_view misconfigured_summary);

}  // namespace vesk::api
