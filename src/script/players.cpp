/*
 * Finds players by identifier or display name in the live roster. The built-ins go through
 * ResolvePlayerRecord, which gets the roster from PlayerRosterSnapshot and leaves the choice of
 * row to MatchRosterIdentity. ResolveIdentityInRoster applies the same matcher to a roster its
 * caller already holds and describes the match as an object. The shared state is roster_snapshot
 * in the run state: RunRoster fills it after a successful backend answer, and both it and
 * PlayerRosterSnapshot read it before asking again.
 */
#include "script/players.h"

#include "base/text.h"
#include "script/backend.h"
#include "script/backend_builtins.h"
#include "script/runtime.h"
#include "script/wrappers.h"

namespace vesk::script {
namespace {

using Args = std::span<const ScriptValue>;

// Row members compared as identifiers, in this order.
constexpr std::string_view kPlayerIdentityKeys[] = {"playerId", "canonicalPlayerId",
                                                    "historyPlayerId", "latestPlatformId"};

// Trims and folds the row's side but trims nothing from `reference`, so the caller passes it
// trimmed. A row without the member does not match.
bool MemberEquals(const ScriptValue& row, std::string_view member, std::string_view reference) {
  const ScriptValue* value = row.Find(member);
  return value != nullptr && EqualFold(TrimSpace(value->String()), reference);
}

// The truthiness of one member of the row the reference names; false when none.
Result<ScriptValue> PlayerBooleanProperty(ScriptExecState* state, std::string_view label,
                                          std::string_view member, const ScriptValue& reference) {
  // An unknown player arrives here as a null row, not as an error; the early return is for a
  // roster that could not be loaded.
  VESK_ASSIGN_OR_RETURN(ScriptValue row, ResolvePlayerRecord(state, label, reference));
  const ScriptValue* value = row.Find(member);
  return ScriptValue::FromBool(value != nullptr && value->Truthy());
}

Result<ScriptValue> EvalPlayer(ScriptExecState* state, Args args) {
  // args[0] is read without a count check, here and in the three functions below, so each must be
  // called with at least one argument.
  return ResolvePlayerRecord(state, "player", args[0]);
}

Result<ScriptValue> EvalPlayerExists(ScriptExecState* state, Args args) {
  // A display name shared by two rows also resolves to null, so the answer is false although both
  // players are in the roster.
  VESK_ASSIGN_OR_RETURN(ScriptValue row, ResolvePlayerRecord(state, "player_exists", args[0]));
  return ScriptValue::FromBool(!row.IsNull());
}

Result<ScriptValue> EvalPlayerOnline(ScriptExecState* state, Args args) {
  return PlayerBooleanProperty(state, "player_online", "isOnline", args[0]);
}

Result<ScriptValue> EvalPlayerBanned(ScriptExecState* state, Args args) {
  return PlayerBooleanProperty(state, "player_banned", "isBanned", args[0]);
}

constexpr ScriptBuiltinBinding kPlayerBindings[] = {
    {"player", nullptr, EvalPlayer},
    {"player_exists", nullptr, EvalPlayerExists},
    {"player_online", nullptr, EvalPlayerOnline},
    {"player_banned", nullptr, EvalPlayerBanned},
};

}  // namespace

std::span<const ScriptBuiltinBinding> PlayerBuiltinBindings() { return kPlayerBindings; }

Result<ScriptValue> PlayerRosterSnapshot(ScriptExecState* state, std::string_view label) {
  if (state == nullptr) return Failf("{}: player lookup is unavailable", label);
  // Tested before the backend is required, so a look-up after a successful load does not depend on
  // one.
  if (state->roster_snapshot) return *state->roster_snapshot;
  RequiredBackend required = RequireBackend(state, label);
  if (!required.ok) return Failf("{}: player lookup is unavailable", label);
  ScriptValue roster = RunRoster(*state, *required.backend);
  // RunRoster hands a failed answer back as an ordinary value. Whether it filled roster_snapshot
  // is what tells success from failure here.
  if (!state->roster_snapshot) {
    return Failf("{}: {}", label, WrapperResultString("errorMessage", roster));
  }
  return roster;
}

ScriptValue RunRoster(ScriptExecState& state, ScriptBuiltinBackend& backend) {
  if (state.roster_snapshot) return *state.roster_snapshot;
  // Blocks the run until the backend answers, or the run's deadline or shutdown ends the call.
  ScriptValue roster;
  {
    // The inner block ends the call context's lifetime as soon as the answer is in, before the
    // clock step below.
    RunCallContext ctx(&state);
    roster = backend.GetLivePlayerRoster(ctx.get());
  }
  ReadRunClockSoon(&state);
  // An answer that is not an object, or has no truthy "ok", counts as failed: it is returned as it
  // came but not stored.
  const ScriptValue* ok = roster.IsObject() ? roster.Find("ok") : nullptr;
  if (ok != nullptr && ok->Truthy()) state.roster_snapshot = roster;
  return roster;
}

Result<ScriptValue> ResolvePlayerRecord(ScriptExecState* state, std::string_view label,
                                        const ScriptValue& reference) {
  const std::string text = reference.String();
  // `wanted` is a view into `text`, so `text` has to stay a named local until the match is done.
  const std::string_view wanted = TrimSpace(text);
  if (wanted.empty()) return ScriptValue::Null();
  VESK_ASSIGN_OR_RETURN(ScriptValue roster, PlayerRosterSnapshot(state, label));
  const ScriptValue* items = roster.Find("items");
  if (items == nullptr || !items->IsArray()) return ScriptValue::Null();

  // match.row points into the local `roster`; the return copies the row out before that roster is
  // destroyed.
  RosterMatch match = MatchRosterIdentity(items->Items(), wanted);
  return match.row != nullptr ? *match.row : ScriptValue::Null();
}

ScriptValue ResolveIdentityInRoster(const ScriptValue& roster, std::string_view query) {
  constexpr std::string_view kAction = "resolvePlayerIdentity";
  const ScriptValue* ok = roster.IsObject() ? roster.Find("ok") : nullptr;
  if (ok == nullptr || !ok->Truthy()) {
    return ScriptFailureResult(kAction, "player_roster_unavailable",
                               "The player roster could not be loaded.");
  }
  const std::string_view wanted = TrimSpace(query);
  // A loaded roster without an "items" array is not a failure: `match` keeps its defaults and the
  // answer says matched false, ambiguous false.
  const ScriptValue* items = roster.Find("items");
  RosterMatch match;
  if (items != nullptr && items->IsArray()) match = MatchRosterIdentity(items->Items(), wanted);
  // Gives an empty string for a member the roster lacks, so the result has the same status keys
  // whatever the backend sent.
  auto member = [&roster](std::string_view name) {
    const ScriptValue* value = roster.Find(name);
    return value != nullptr ? *value : ScriptValue::FromString("");
  };
  std::vector<ScriptObjectEntry> result = {
      {"ok", ScriptValue::FromBool(true)},
      {"action", ScriptValue::FromString(kAction)},
      {"query", ScriptValue::FromString(wanted)},
      {"matched", ScriptValue::FromBool(match.row != nullptr)},
      {"ambiguous", ScriptValue::FromBool(match.ambiguous)},
      {"liveDataStatus", member("liveDataStatus")},
      {"liveDataSummary", member("liveDataSummary")},
      {"refreshedAtUtc", member("refreshedAtUtc")},
  };
  if (match.row != nullptr) {
    // Members the row lacks are left out, not written as empty. Without a match, the object ends
    // at refreshedAtUtc.
    for (std::string_view key :
         {"historyPlayerId", "playerId", "canonicalPlayerId", "displayName", "latestPlatformId"}) {
      if (const ScriptValue* value = match.row->Find(key)) {
        result.emplace_back(std::string(key), *value);
      }
    }
  }
  return ScriptValue::FromObject(std::move(result));
}

// The row in the answer points into `rows`, which must outlive it. For example, for query "42", a
// first row with displayName "42" is noted as a name match, but a second row with playerId "42"
// still wins and `ambiguous` stays false.
RosterMatch MatchRosterIdentity(std::span<const ScriptValue> rows, std::string_view query) {
  RosterMatch match;
  const std::string_view wanted = TrimSpace(query);
  if (wanted.empty()) return match;
  // An identifier match wins at once, even over a name match in an earlier row; a display
  // name shared by two rows names nobody.
  const ScriptValue* named = nullptr;
  int name_matches = 0;
  for (const ScriptValue& row : rows) {
    if (!row.IsObject()) continue;
    for (std::string_view key : kPlayerIdentityKeys) {
      if (MemberEquals(row, key, wanted)) {
        // The first row with an equal identifier is taken without looking for another, so a
        // duplicate identifier further on is not reported as ambiguous.
        match.row = &row;
        return match;
      }
    }
    if (MemberEquals(row, "displayName", wanted)) {
      // The scan goes on after a name match, since a later row may still match by identifier or
      // share the name.
      named = &row;
      ++name_matches;
    }
  }
  // With two name matches `named` holds the later row, so it is used just for a count of exactly
  // one; otherwise `row` stays null.
  if (name_matches == 1) match.row = named;
  match.ambiguous = name_matches > 1;
  return match;
}

}  // namespace vesk::script
