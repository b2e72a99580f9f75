// Remembered players: every player seen on the managed game server, written by the live
// player list, by moderation and (through the ledger) by the mod's lifecycle events, and read
// as a paged history, one player's detail or summary, and the roster records. Every write
// changes `players`, then `player_history`, in one transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/players_types.h"
#include "db/store.h"
#include "games/palworld/rest.h"

namespace vesk::db {

// Records the game's current player list and returns the remembered ids, once each, in the
// order first seen. Each live player is stored under the id remembered for its platform id,
// else under the one remembered player with a platform id and no moderation action whose
// name matches (ASCII letter case ignored), else under its live id; earlier entries of the
// list are visible to later ones. Every other online player goes offline.
Result<std::vector<std::string>> ObserveLivePlayers(Store& store,
                                                    const std::vector<palworld::LivePlayer>& live);

// Records a kick, ban or unban: the player goes offline with the action as its last one; an
// unknown id gets rows named after itself. A blank id or action does nothing.
Status RecordPlayerModeration(Store& store, std::string_view player_id, std::string_view action);

// One page of player_history, most recently seen first (ties by id ascending). A limit of 0
// or less means 50, above 200 means 200. kInvalidPlayerHistoryCursor for a cursor that does
// not decode to "<last seen>|<id>"; a cursor that is not base64 gives the decoder's error.
Result<PlayerHistoryListResponse> ListPlayerHistory(Store& store, std::string_view cursor,
                                                    int limit);

// One player's summary with every name it was seen under; kPlayerHistoryNotFound for an
// unknown id. (The result type is `struct PlayerHistoryDetail`.)
Result<struct PlayerHistoryDetail> PlayerHistoryDetail(Store& store, std::string_view player_id);

// One player's summary; kPlayerHistoryNotFound for an unknown id.
Result<PlayerHistorySummary> PlayerHistorySummaryByID(Store& store, std::string_view player_id);

// Every row of `players`, most recently seen first (ties by id ascending).
Result<std::vector<PlayerRosterRecord>> ListPlayerRosterRecords(Store& store);

}  // namespace vesk::db
