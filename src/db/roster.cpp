// The player roster builder and the sentence for an unreadable live list.
#include "db/roster.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace vesk::db {
namespace {

// Merges live players with remembered player records into one sorted roster and writes it as JSON.
// BuildPlayerRosterResponse first indexes the records, then turns live players into rows, matching
// each to a record by id, platform id or name. Records that no live row used follow as history or
// banned-only rows, with older aliases dropped. Two sets carry what the live pass did into the
// history pass, so the live pass has to run first. The index holds pointers into the caller's
// record vector, which must stay alive and unchanged while the roster is built.
constexpr std::string_view kPermKick = "players.kick";
constexpr std::string_view kPermBan = "players.ban";
constexpr std::string_view kPermUnban = "players.unban";
constexpr std::string_view kActionBan = "ban";
constexpr std::string_view kUnknownBannedPlayer = "Unknown banned player";

// Names are matched trimmed and lower-cased (Unicode simple mapping).
std::string NameKey(std::string_view name) { return ToLower(TrimSpace(name)); }

// The records by id, by platform id (the most recently seen one) and by name (only names
// that belong to exactly one record with a platform id).
class RosterIndex {
 public:
  // Relies on the records coming newest first: try_emplace keeps the first record stored for a
  // platform id, so the latest one wins. A record without a platform id is reachable by id alone,
  // because the loop moves on before the platform and name steps.
  explicit RosterIndex(const std::vector<PlayerRosterRecord>& records) {
    std::unordered_set<std::string> ambiguous;
    for (const PlayerRosterRecord& r : records) {
      by_id_[r.player_id] = &r;
      std::string platform(TrimSpace(r.latest_platform_id));
      if (platform.empty()) continue;
      by_platform_.try_emplace(std::move(platform), &r);
      std::string key = NameKey(r.latest_display_name);
      // The ambiguous set remembers names already thrown out. With three different players named
      // "Bob", the second erases the entry and the third is stopped here; without the set the
      // third would be added again and look unique.
      if (key.empty() || ambiguous.contains(key)) continue;
      auto [it, added] = by_name_.try_emplace(key, &r);
      // The same player id appearing twice under one name is no conflict, so the entry stays.
      if (!added && it->second->player_id != r.player_id) {
        by_name_.erase(it);
        ambiguous.insert(std::move(key));
      }
    }
  }

  const PlayerRosterRecord* ByID(const std::string& id) const { return Find(by_id_, id); }
  const PlayerRosterRecord* ByPlatform(const std::string& id) const {
    return Find(by_platform_, id);
  }
  const PlayerRosterRecord* ByName(const std::string& key) const { return Find(by_name_, key); }

  // A record without platform id and moderation action that only repeats the name of one
  // record with a platform id is an older alias of that record.
  // Answers the target's id, or "" when the record is no alias.
  std::string AliasTarget(const PlayerRosterRecord& r) const {
    // A record with a moderation action is kept apart even when its name matches, so a ban on it
    // still gets its own row instead of vanishing into the target.
    if (!TrimSpace(r.latest_platform_id).empty() || !TrimSpace(r.last_moderation_action).empty()) {
      return "";
    }
    // A blank name finds nothing here, since the constructor never stores an empty name key.
    const PlayerRosterRecord* target = ByName(NameKey(r.latest_display_name));
    if (target == nullptr || target->player_id == r.player_id) return "";
    return target->player_id;
  }

 private:
  using Map = std::unordered_map<std::string, const PlayerRosterRecord*>;
  static const PlayerRosterRecord* Find(const Map& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  }
  Map by_id_;
  Map by_platform_;
  Map by_name_;
};

// The remembered record of a live player, or nullptr.
const PlayerRosterRecord* MatchRecord(const RosterIndex& index, const std::string& row_id,
                                      const palworld::LivePlayer& live) {
  // Matching goes from the strongest evidence to the weakest: id, then platform id, then name. An
  // id hit that is only an alias is swapped for its target, so the live row gets the history of
  // the record with the platform id.
  if (const PlayerRosterRecord* r = index.ByID(row_id)) {
    std::string target = index.AliasTarget(*r);
    if (!target.empty()) {
      if (const PlayerRosterRecord* t = index.ByID(target)) return t;
    }
    return r;
  }
  std::string user_id(TrimSpace(live.user_id));
  if (!user_id.empty()) {
    if (const PlayerRosterRecord* r = index.ByPlatform(user_id)) return r;
  }
  // The name decides last, and only when a single record with a platform id bears it; a shared
  // name matches nobody rather than the wrong player.
  std::string name = NameKey(live.name);
  if (!name.empty()) {
    if (const PlayerRosterRecord* r = index.ByName(name)) return r;
  }
  return nullptr;
}

// The first text that is not blank, trimmed.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  // Returns an owned copy, so the result does not depend on how long the viewed texts live.
  for (std::string_view t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Live values win, and the record fills in a blank name, platform id or address. Level, ping and
// location come from the live list alone, so an absent level stays absent even if the record
// remembers one.
PlayerRosterRow LiveRow(const std::string& row_id, const palworld::LivePlayer& live,
                        const PlayerRosterRecord* record, const SessionContext& session) {
  PlayerRosterRow row;
  row.player_id = row_id;
  row.display_name = FirstNonBlank(
      {live.name, record ? std::string_view(record->latest_display_name) : "", row_id});
  row.row_kind = kRosterRowLiveOrRemembered;
  row.freshness = kRosterFreshLive;
  row.is_online = true;
  row.has_history_detail = true;
  row.last_known_online = true;
  row.is_banned = record != nullptr && record->last_moderation_action == kActionBan;
  row.latest_platform_id = TrimSpace(live.user_id);
  if (row.latest_platform_id.empty() && record) row.latest_platform_id = record->latest_platform_id;
  row.latest_ip = TrimSpace(live.ip);
  if (row.latest_ip.empty() && record) row.latest_ip = record->latest_ip;
  row.level = live.level;
  row.ping = live.ping;
  row.location_x = live.location_x;
  row.location_y = live.location_y;
  if (record) {
    // Set when the match came through an alias, platform id or name. For example, live id "old"
    // matched to record "new" gives playerId "old" and historyPlayerId "new".
    if (record->player_id != row_id) row.history_player_id = record->player_id;
    row.first_seen_at = record->first_seen_at;
    row.last_seen_at = record->last_seen_at;
  }
  if (row.is_banned) row.ban_subject_id = row_id;
  row.actions.can_kick = session.Has(kPermKick);
  // Ban and unban exclude each other: the ban state picks which one may be offered, and the
  // session's permission then decides whether it is.
  row.actions.can_ban = session.Has(kPermBan) && !row.is_banned;
  row.actions.can_unban = session.Has(kPermUnban) && row.is_banned;
  return row;
}

// Builds the row of a player who is not in the live list. is_online and can_kick keep their false
// defaults, because there is nobody to kick, and ping and location stay absent.
PlayerRosterRow HistoryRow(const std::string& row_id, const PlayerRosterRecord& record,
                           const SessionContext& session) {
  const bool banned = record.last_moderation_action == kActionBan;
  // The record that moderation creates for an id never seen.
  const bool banned_only = banned && TrimSpace(record.latest_platform_id).empty() &&
                           EqualFold(TrimSpace(record.latest_display_name), row_id);
  PlayerRosterRow row;
  row.player_id = row_id;
  // A banned-only record bears its own id as its name, so a fixed label is shown instead. For
  // example, id "p1" with name "P1", no platform id and a ban counts as banned only, because the
  // comparison ignores case.
  row.display_name = banned_only ? std::string(kUnknownBannedPlayer)
                                 : FirstNonBlank({record.latest_display_name, row_id});
  row.row_kind = banned_only ? kRosterRowBannedOnly : kRosterRowLiveOrRemembered;
  row.freshness = banned_only ? kRosterFreshBannedOnly : kRosterFreshHistoryOnly;
  row.is_banned = banned;
  row.has_history_detail = !banned_only;
  row.latest_platform_id = record.latest_platform_id;
  row.latest_ip = record.latest_ip;
  row.level = record.latest_level;
  row.first_seen_at = record.first_seen_at;
  row.last_seen_at = record.last_seen_at;
  row.last_known_online = record.last_known_online;
  if (banned) row.ban_subject_id = row_id;
  row.actions.can_ban = !banned && session.Has(kPermBan);
  row.actions.can_unban = banned && session.Has(kPermUnban);
  return row;
}

// Online first, then banned, then most recently seen (none counts as the earliest instant),
// then by lower-cased name in byte order. Rows equal in all four may come in any order.
void SortRows(std::vector<PlayerRosterRow>& rows) {
  // Holds the lower-cased name next to its row, so it is computed once per row and not in each
  // comparison.
  struct Keyed {
    std::string name_key;
    PlayerRosterRow row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) {
    // The key has to be taken before the row is moved from, in the next statement.
    std::string key = ToLower(row.display_name);
    keyed.push_back({std::move(key), std::move(row)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.row.is_online != b.row.is_online) return a.row.is_online;
    if (a.row.is_banned != b.row.is_banned) return a.row.is_banned;
    // Times sort in descending order, so the minimum value puts rows that were never seen after
    // those with a time.
    const Time ta = a.row.last_seen_at.value_or(Time::min());
    const Time tb = b.row.last_seen_at.value_or(Time::min());
    if (ta != tb) return ta > tb;
    return a.name_key < b.name_key;
  });
  rows.clear();
  for (auto& k : keyed) rows.push_back(std::move(k.row));
}

}  // namespace

PlayerRosterListResponse BuildPlayerRosterResponse(const std::vector<PlayerRosterRecord>& records,
                                                   const std::vector<palworld::LivePlayer>& live,
                                                   std::string_view live_data_status,
                                                   const SessionContext& session,
                                                   std::string_view live_data_summary, Time now) {
  const RosterIndex index(records);
  std::vector<PlayerRosterRow> rows;
  std::unordered_set<std::string> row_ids;       // every row produced so far
  std::unordered_set<std::string> used_by_live;  // records matched to a live row

  for (const palworld::LivePlayer& player : live) {
    std::string row_id(TrimSpace(player.player_id));
    // Blank ids are skipped, and of repeated live ids the first one wins.
    if (row_id.empty() || row_ids.contains(row_id)) continue;
    const PlayerRosterRecord* record = MatchRecord(index, row_id, player);
    // Stores the record's own id, not the live id. If live "old" was matched to record "new", this
    // entry keeps "new" from appearing again as an offline row.
    if (record) used_by_live.insert(record->player_id);
    rows.push_back(LiveRow(row_id, player, record, session));
    // The id is moved away here, so this must stay after LiveRow, which still reads it.
    row_ids.insert(std::move(row_id));
  }

  for (const PlayerRosterRecord& record : records) {
    std::string row_id(TrimSpace(record.player_id));
    if (row_id.empty() || used_by_live.contains(record.player_id)) continue;
    std::string target = index.AliasTarget(record);
    // An older alias gets no row of its own, whether its target is online or not; the target
    // stands for both.
    if (!target.empty() && target != row_id) continue;
    // Catches a record whose id already has a row though the record itself was not matched, such
    // as an alias whose id is the live one.
    if (row_ids.contains(row_id)) continue;
    rows.push_back(HistoryRow(row_id, record, session));
    row_ids.insert(std::move(row_id));
  }

  SortRows(rows);
  PlayerRosterListResponse response;
  response.items = std::move(rows);
  response.live_data_status = TrimSpace(live_data_status);
  if (response.live_data_status.empty()) response.live_data_status = "fresh";
  response.live_data_summary = TrimSpace(live_data_summary);
  response.refreshed_at = now;
  return response;
}

// Any failure other than the two named REST errors gets the general sentence, so the result is
// never empty.
std::string PlayersLiveDataSummary(const Error& err) {
  if (IsError(err, palworld::kRestUnavailable)) {
    return "Live player refresh is unavailable because the managed Palworld REST API is not "
           "ready yet. Showing retained player history only.";
  }
  if (IsError(err, palworld::kRestAuthorizationFailed)) {
    return "Live player refresh is unavailable because the managed Palworld REST API rejected "
           "the configured admin password. Showing retained player history only.";
  }
  return "Live player refresh is currently unavailable. Showing retained player history only.";
}

// ---- JSON forms.

void WriteJSON(JSONWriter& w, const PlayerRosterActions& actions) {
  w.BeginObject()
      .Field("canKick", actions.can_kick)
      .Field("canBan", actions.can_ban)
      .Field("canUnban", actions.can_unban)
      .EndObject();
}

// Empty texts and absent optionals are left out of the object. The optionals are tested for
// presence, not value, so a level or ping of 0 is still written.
void WriteJSON(JSONWriter& w, const PlayerRosterRow& row) {
  w.BeginObject().Field("playerId", row.player_id);
  if (!row.history_player_id.empty()) w.Field("historyPlayerId", row.history_player_id);
  w.Field("displayName", row.display_name)
      .Field("rowKind", row.row_kind)
      .Field("freshness", row.freshness)
      .Field("isOnline", row.is_online)
      .Field("isBanned", row.is_banned)
      .Field("hasHistoryDetail", row.has_history_detail);
  if (!row.latest_platform_id.empty()) w.Field("latestPlatformId", row.latest_platform_id);
  if (!row.latest_ip.empty()) w.Field("latestIp", row.latest_ip);
  if (row.level) w.Field("level", *row.level);
  if (row.ping) w.Field("ping", *row.ping);
  if (row.location_x) w.Field("locationX", *row.location_x);
  if (row.location_y) w.Field("locationY", *row.location_y);
  if (row.first_seen_at) w.Field("firstSeenAt", ToTS(*row.first_seen_at));
  if (row.last_seen_at) w.Field("lastSeenAt", ToTS(*row.last_seen_at));
  w.Field("lastKnownOnline", row.last_known_online);
  if (!row.ban_subject_id.empty()) w.Field("banSubjectId", row.ban_subject_id);
  // The key must come directly before the nested call, which writes the object that becomes its
  // value.
  w.Key("actions");
  WriteJSON(w, row.actions);
  w.EndObject();
}

// The items array is written even when there are no rows, so a reader finds an empty list and not
// a missing field.
void WriteJSON(JSONWriter& w, const PlayerRosterListResponse& response) {
  w.BeginObject().Key("items").BeginArray();
  for (const auto& row : response.items) WriteJSON(w, row);
  w.EndArray().Field("liveDataStatus", response.live_data_status);
  if (!response.live_data_summary.empty()) w.Field("liveDataSummary", response.live_data_summary);
  w.Field("refreshedAt", ToTS(response.refreshed_at)).EndObject();
}

}  // namespace vesk::db
