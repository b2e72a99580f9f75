// Steps of the player writes that run inside a caller's transaction; shared by the player
// operations and the game-event ledger's projection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/players_types.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// The text as given, or NULL (nullopt) when it is blank after trimming.
std::optional<std::string> NullIfBlank(std::string_view s);

// The two tables that hold the same summary row of a player. The statements of each are
// constants: a table is chosen, never named by a caller's text.
enum class PlayerTable { kPlayers, kPlayerHistory };

// Inserts or updates the row of `change.player_id` in one table (see PlayerSummaryUpsert for
// what each field does). An id that is blank after trimming changes nothing.
Status UpsertPlayerSummaryRowTx(Tx& tx, PlayerTable table, const PlayerSummaryUpsert& change);

// The same change in `players`, then in `player_history`.
Status UpsertPlayerSummaryTx(Tx& tx, const PlayerSummaryUpsert& change);

// Records that the player was seen under `display_name` at `seen_at_ts` (a stored time text):
// a new pair starts with both times, a known pair moves its last_seen_at (even backwards).
Status UpsertPlayerNameHistoryTx(Tx& tx, std::string_view player_id, std::string_view display_name,
                                 std::string_view seen_at_ts);

}  // namespace vesk::db::internal
