// Player look-ups: player, player_exists, player_online and player_banned resolve a name or id
// against the run's snapshot of the player roster, which the script backend supplies. The
// snapshot is loaded at the first look-up that needs it and kept for the rest of the run
// segment, so every look-up and the $players token of one segment agree.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "script/specs.h"
#include "script/value.h"

namespace vesk::script {

struct ScriptExecState;
class ScriptBuiltinBackend;

std::span<const ScriptBuiltinBinding> PlayerBuiltinBindings();

// The run's roster (the backend's successful answer), loaded once and kept in the run state.
// "<label>: player lookup is unavailable" without a run state or backend; "<label>: <the
// answer's errorMessage>" when the load failed, which is not kept, so the next look-up asks
// again.
Result<ScriptValue> PlayerRosterSnapshot(ScriptExecState* state, std::string_view label);

// The backend's answer to the roster request as the run keeps it: the kept roster when there
// is one, else `backend`'s answer, kept when it succeeded. `getLivePlayerRoster` answers with
// it, so that a script that asks in a loop, or in its functions, costs the game one request.
ScriptValue RunRoster(ScriptExecState& state, ScriptBuiltinBackend& backend);

// resolvePlayerIdentity's answer from a roster answer (RunRoster, GetLivePlayerRoster) and the
// query: {ok: true, action: "resolvePlayerIdentity", query (trimmed), matched, ambiguous,
// liveDataStatus, liveDataSummary, refreshedAtUtc, and the matched row's identity members
// (historyPlayerId, playerId, canonicalPlayerId, displayName, latestPlatformId, as the row has
// them)}; a roster that failed gives "player_roster_unavailable", "The player roster could not
// be loaded.". The blank query is refused before (RefuseBlankPlayer).
ScriptValue ResolveIdentityInRoster(const ScriptValue& roster, std::string_view query);

// The roster row that `reference` (its text form, trimmed) names: the first row with an
// identifier (playerId, canonicalPlayerId, historyPlayerId, latestPlatformId) equal to it
// under simple case folding, else the one row with that displayName; null when no row or
// several rows share the name. A blank reference is null without loading anything.
Result<ScriptValue> ResolvePlayerRecord(ScriptExecState* state, std::string_view label,
                                        const ScriptValue& reference);

// The row of roster row objects that `query` (trimmed) names, by the rule above; nullptr when
// none does, `ambiguous` when two or more rows share the display name and no identifier
// matched. A blank query names nobody and is not ambiguous.
struct RosterMatch {
  const ScriptValue* row = nullptr;
  bool ambiguous = false;
};
RosterMatch MatchRosterIdentity(std::span<const ScriptValue> rows, std::string_view query);

}  // namespace vesk::script
