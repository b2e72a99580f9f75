// The system's two channels to the running game: a client of its HTTP API and of its RCON port,
// each built anew for every use from the current managed settings file (so an edit of ports,
// password or enable flags takes effect at the next use), and the capability states their
// failures map to.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/server_snapshot_types.h"
#include "games/palworld/rcon.h"
#include "games/palworld/rest.h"

namespace vesk::db {
class Store;
}

namespace vesk::control {

// The managed settings document's values through RESTClientFromSettings / RCONClientFromSettings.
// A settings load failure is returned unchanged ("managed settings unavailable" without a
// record); settings that fail the channel's readiness test give its "unavailable" sentinel.
Result<palworld::RESTClient> RestClient(db::Store& store);
Result<palworld::RCONClient> RCONClient(db::Store& store);

// Every failure to get a command through to the game over RCON: not configured, rejected
// password, or a request failure. A forced stop falls back to ending the process on these.
bool IsRCONUnavailableError(const Error& err);

// The "rcon" capability entry for a failure: a rejected password is "unavailable", settings
// that are not ready are "misconfigured" with `misconfigured_summary`, anything else is
// "unavailable" with the failure's text as detail.
db::CapabilityState MapRCONCapabilityError(const Error& err,
                                           std::string_view misconfigured_summary);

}  // namespace vesk::control
