// The player roster builder: merges the game's live player list with the remembered players
// (ListPlayerRosterRecords). Pure: no store access and no failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/account_types.h"
#include "db/players_types.h"
#include "db/roster_types.h"
#include "games/palworld/rest.h"

namespace vesk::db {

// Builds the roster at `now` from the records (newest first, as ListPlayerRosterRecords
// answers) and the live list. Only the session's permissions "players.kick", "players.ban"
// and "players.unban" are read; an empty session (scripts) may take no action. A blank status
// reads "fresh".
PlayerRosterListResponse BuildPlayerRosterResponse(const std::vector<PlayerRosterRecord>& records,
                                                   const std::vector<palworld::LivePlayer>& live,
                                                   std::string_view live_data_status,
                                                   const SessionContext& session,
                                                   std::string_view live_data_summary, Time now);

// The sentence shown when the live list could not be read, chosen by the REST failure the
// error wraps.
std::string PlayersLiveDataSummary(const Error& err);

}  // namespace vesk::db
