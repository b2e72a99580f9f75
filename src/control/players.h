// The operations on the game's players and world: the roster (the game's live list recorded in
// the store and merged with the remembered players), kick, ban and unban, in-game
// announcements and the world save. Each builds its game client from the current settings and
// runs the game call with the caller's context. The game's failures come through with their
// sentinels (games/palworld rest.h and rcon.h, "managed settings unavailable"); each caller
// words them its own way.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/account_types.h"
#include "db/roster_types.h"

namespace vesk::control {

class Runtime;

// The store could not record the game's live list (nothing was published).
inline const ErrorKind kPlayerHistoryUpdateFailed{"player history could not be updated"};
// The store could not list the remembered players.
inline const ErrorKind kPlayerRosterUnavailable{"player roster could not be loaded"};
// A moderation call without a player id.
inline const ErrorKind kPlayerIDRequired{"player id is required"};
// An announcement with nothing left to send once cleaned (palworld::CleanBroadcastMessage).
inline const ErrorKind kAnnouncementRequired{"announcement message is required"};

// The roster as `viewer` may act on it. When the game's HTTP API answers, its list is recorded
// in the store, {"playersOnline":n,"type":"players.updated"} goes out and then
// "players.history_updated" for each remembered id the list named, once each, in order; the
// roster is then "fresh". When the game cannot be asked or fails, the roster holds the
// remembered players only, "unavailable" with the sentence of the failure, and nothing is
// written or published.
Result<db::PlayerRosterListResponse> ReadPlayerRoster(Runtime& rt, const ContextPtr& c,
                                                      const db::SessionContext& viewer);

enum class Moderation { kKick, kBan, kUnban };

// "kick", "ban" or "unban": the moderation record's action and the audit action's suffix.
std::string_view ModerationWord(Moderation action);

// Kick (the id is the game's live player id; palworld::kLivePlayerNotFound when no live player
// has it), ban or unban (the id is the game's user id). After the game has acted: the store
// records the action (its failure is ignored: the game's action stands), the player's summary is
// published and the audit entry "players.<word>" written ({"playerId","reason"}; unban without
// a reason). `reason` (trimmed) is not used by unban.
Status ModeratePlayer(Runtime& rt, const ContextPtr& c, Moderation action,
                      std::string_view player_id, std::string_view reason,
                      const db::SessionContext& actor);

// Broadcasts `message` in the game over RCON, cleaned as palworld::CleanBroadcastMessage does,
// and audits "server.announce" with the text sent. kAnnouncementRequired, before any client is
// built, when nothing is left to send.
Status Announce(Runtime& rt, const ContextPtr& c, std::string_view message,
                const db::SessionContext& actor);

// Asks the game to save its world (POST "/v1/api/save") and audits "server.save". Success means
// the game accepted the request; the save itself is the game's.
Status SaveWorld(Runtime& rt, const ContextPtr& c, const db::SessionContext& actor);

}  // namespace vesk::control
