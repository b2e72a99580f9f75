// The roster built-ins' half of the store backend: the game's live list recorded into the
// player history, merged with what is remembered, and turned into script values.
#include <utility>

#include "base/text.h"
#include "db/account_types.h"
#include "db/managed_settings.h"
#include "db/players.h"
#include "db/roster.h"
#include "db/store.h"
#include "eventing/script_backend_store.h"
#include "games/palworld/rest.h"
#include "games/palworld/settings_file.h"
#include "script/players.h"
#include "script/value_shorthand.h"

namespace vesk::eventing {

using script::Bool;
using script::Num;
using script::PlayerRosterUnavailable;
using script::ScriptObjectEntry;
using script::ScriptValue;
using script::Str;

namespace {

// Reads the managed settings again on each call, so a changed address or password counts from the
// next roster on. A failed read and settings no client can be built from both come back as an
// error, which loadRoster turns into the roster's summary text.
Result<palworld::RESTClient> RESTClientFromStore(db::Store& store) {
  VESK_ASSIGN_OR_RETURN(palworld::ManagedSettingsDocument doc,
                        db::GetManagedSettingsDocument(store));
  return palworld::RESTClientFromSettings(doc.values);
}

// Leaves the key out for a missing or zero time, so a script finds no member rather than a null or
// a meaningless early date.
void AddTime(std::vector<ScriptObjectEntry>& object, std::string_view key,
             const std::optional<Time>& t) {
  if (t && !IsZeroTime(*t)) object.emplace_back(std::string(key), Str(ToTS(*t)));
}

}  // namespace

// One load's result in two forms: `rows` has one entry for each of `response.items`, at the same
// index. GetLivePlayerRoster moves the rows out and still reads the response afterwards.
struct StoreScriptBuiltinBackend::LoadedRoster {
  db::PlayerRosterListResponse response;
  std::vector<ScriptValue> rows;  // the response's rows as script values, in roster order
};

// The canonical id is the history id when there is one, else the player id. With history " h1 "
// and player "p1" the object gets historyPlayerId "h1" and canonicalPlayerId "h1"; with a blank
// history it gets no historyPlayerId and canonicalPlayerId "p1". playerId and displayName are
// written even when empty.
void AddRowIdentityFields(std::vector<ScriptObjectEntry>& object, const db::PlayerRosterRow& row) {
  const std::string_view history = TrimSpace(row.history_player_id);
  const std::string_view id = TrimSpace(row.player_id);
  if (!history.empty()) object.emplace_back("historyPlayerId", Str(history));
  object.emplace_back("playerId", Str(id));
  object.emplace_back("canonicalPlayerId", Str(history.empty() ? id : history));
  object.emplace_back("displayName", Str(TrimSpace(row.display_name)));
  if (std::string_view platform = TrimSpace(row.latest_platform_id); !platform.empty()) {
    object.emplace_back("latestPlatformId", Str(platform));
  }
}

ScriptValue RosterRowValue(const db::PlayerRosterRow& row) {
  // No IP address and no moderation actions: scripts do not see them.
  std::vector<ScriptObjectEntry> object;
  // The most members a row can have: 5 from the identity fields, 6 that are always written, then
  // the ban subject, 2 times, level, ping and 2 coordinates. A new member should raise the number,
  // though a low one costs only a reallocation.
  object.reserve(18);
  AddRowIdentityFields(object, row);
  object.emplace_back("rowKind", Str(TrimSpace(row.row_kind)));
  object.emplace_back("freshness", Str(TrimSpace(row.freshness)));
  object.emplace_back("isOnline", Bool(row.is_online));
  object.emplace_back("isBanned", Bool(row.is_banned));
  object.emplace_back("hasHistoryDetail", Bool(row.has_history_detail));
  object.emplace_back("lastKnownOnline", Bool(row.last_known_online));
  if (std::string_view ban = TrimSpace(row.ban_subject_id); !ban.empty()) {
    object.emplace_back("banSubjectId", Str(ban));
  }
  AddTime(object, "firstSeenAtUtc", row.first_seen_at);
  AddTime(object, "lastSeenAtUtc", row.last_seen_at);
  // These four test for presence, not for value: a ping or a coordinate of 0 is still written.
  if (row.level) object.emplace_back("level", Num(static_cast<double>(*row.level)));
  if (row.ping) object.emplace_back("ping", Num(*row.ping));
  if (row.location_x) object.emplace_back("locationX", Num(*row.location_x));
  if (row.location_y) object.emplace_back("locationY", Num(*row.location_y));
  return ScriptValue::FromObject(std::move(object));
}

// Asks the game first, records its answer into the history, and only then reads the history, so
// players seen for the first time are already among the records. It fails only without a store or
// when one of the two history steps fails.
Result<StoreScriptBuiltinBackend::LoadedRoster> StoreScriptBuiltinBackend::loadRoster(
    const ContextPtr& ctx) {
  if (!store_) return Fail(Error("no store"));
  std::vector<palworld::LivePlayer> live;
  std::string status = "fresh";
  std::string summary;
  // The game's HTTP API being off, misconfigured or down is no failure: the roster answers from
  // history, with the reason.
  Result<std::vector<palworld::LivePlayer>> listed = Fail(Error("not asked"));
  // Both branches replace the "not asked" placeholder, so the summary below carries a real reason.
  if (Result<palworld::RESTClient> client = RESTClientFromStore(*store_); client) {
    listed = client->ListPlayers(ctx ? ctx : Context::Background());
  } else {
    listed = Fail(client.error());
  }
  if (listed) {
    live = std::move(*listed);
    VESK_RETURN_IF_ERROR(db::ObserveLivePlayers(*store_, live));
  } else {
    // `live` stays empty here and nothing is recorded: an unanswered request must not pass for an
    // empty server in the player history.
    status = "unavailable";
    summary = db::PlayersLiveDataSummary(listed.error());
  }
  VESK_ASSIGN_OR_RETURN(std::vector<db::PlayerRosterRecord> records,
                        db::ListPlayerRosterRecords(*store_));
  LoadedRoster roster;
  // An empty caller: scripts may take no moderation action.
  roster.response = db::BuildPlayerRosterResponse(records, live, status, db::SessionContext{},
                                                  summary, store_->Now());
  roster.rows.reserve(roster.response.items.size());
  for (const db::PlayerRosterRow& row : roster.response.items) {
    roster.rows.push_back(RosterRowValue(row));
  }
  return roster;
}

// A failed load loses its error text and gives the fixed unavailable result. A silent game API is
// not such a failure: the result is then still ok, with liveDataStatus "unavailable" and the
// reason in liveDataSummary.
ScriptValue StoreScriptBuiltinBackend::GetLivePlayerRoster(const ContextPtr& ctx) {
  Result<LoadedRoster> roster = loadRoster(ctx);
  if (!roster) return PlayerRosterUnavailable();
  const db::PlayerRosterListResponse& response = roster->response;
  // Counted before the rows are moved into "items" below.
  const double count = static_cast<double>(roster->rows.size());
  return ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str("getLivePlayerRoster")},
      {"count", Num(count)},
      {"liveDataStatus", Str(TrimSpace(response.live_data_status))},
      {"liveDataSummary", Str(TrimSpace(response.live_data_summary))},
      {"refreshedAtUtc", Str(ToTS(response.refreshed_at))},
      {"items", ScriptValue::FromArray(std::move(roster->rows))},
  });
}

}  // namespace vesk::eventing
