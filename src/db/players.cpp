// Remembered players: the summary upsert shared with the ledger, the live observation,
// moderation, and the reads of the history, the detail, the summary and the roster records.
#include "db/players.h"

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "base/text.h"
#include "db/players_internal.h"

namespace vesk::db {
namespace {

using internal::NullIfBlank;
using internal::PlayerTable;

// The statements of one summary table. Both tables have the same ten columns.
struct PlayerTableSQL {
  std::string_view count;
  std::string_view update;
  std::string_view insert;
  // Everyone online except the ids of a JSON list (one bound parameter, so the text stays
  // constant whatever the number of ids).
  std::string_view mark_offline_except;
};

// In the updates, NULL for the display name or the platform id keeps the stored value; the
// address, level and moderation action take their new value (NULL included) when their flag
// is 1.
constexpr PlayerTableSQL kPlayersSQL{
    .count = "SELECT COUNT(*) FROM players WHERE player_id = ?",
    .update =
        "UPDATE players SET latest_display_name = COALESCE(?, latest_display_name), "
        "latest_platform_id = COALESCE(?, latest_platform_id), latest_ip = CASE WHEN ? THEN ? "
        "ELSE latest_ip END, latest_level = CASE WHEN ? THEN ? ELSE latest_level END, "
        "last_known_online = ?, last_seen_at = ?, last_moderation_action = CASE WHEN ? THEN ? "
        "ELSE last_moderation_action END, updated_at = ? WHERE player_id = ?",
    .insert =
        "INSERT INTO players (player_id, latest_display_name, latest_platform_id, latest_ip, "
        "latest_level, last_known_online, first_seen_at, last_seen_at, last_moderation_action, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    .mark_offline_except =
        "UPDATE players SET last_known_online = 0, updated_at = ? WHERE last_known_online <> 0 "
        "AND player_id NOT IN (SELECT value FROM json_each(?))",
};

constexpr PlayerTableSQL kPlayerHistorySQL{
    .count = "SELECT COUNT(*) FROM player_history WHERE player_id = ?",
    .update =
        "UPDATE player_history SET latest_display_name = COALESCE(?, latest_display_name), "
        "latest_platform_id = COALESCE(?, latest_platform_id), latest_ip = CASE WHEN ? THEN ? "
        "ELSE latest_ip END, latest_level = CASE WHEN ? THEN ? ELSE latest_level END, "
        "last_known_online = ?, last_seen_at = ?, last_moderation_action = CASE WHEN ? THEN ? "
        "ELSE last_moderation_action END, updated_at = ? WHERE player_id = ?",
    .insert =
        "INSERT INTO player_history (player_id, latest_display_name, latest_platform_id, "
        "latest_ip, latest_level, last_known_online, first_seen_at, last_seen_at, "
        "last_moderation_action, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    .mark_offline_except =
        "UPDATE player_history SET last_known_online = 0, updated_at = ? WHERE "
        "last_known_online <> 0 AND player_id NOT IN (SELECT value FROM json_each(?))",
};

const PlayerTableSQL& SQLFor(PlayerTable table) {
  return table == PlayerTable::kPlayers ? kPlayersSQL : kPlayerHistorySQL;
}

constexpr std::string_view kUpsertNameHistory =
    "INSERT INTO player_name_history (player_id, display_name, first_seen_at, last_seen_at) "
    "VALUES (?, ?, ?, ?) ON CONFLICT (player_id, display_name) DO UPDATE SET last_seen_at = "
    "excluded.last_seen_at";
// Moderation of an id never seen names it after itself; a pair already there is a failure.
constexpr std::string_view kInsertNameHistory =
    "INSERT INTO player_name_history (player_id, display_name, first_seen_at, last_seen_at) "
    "VALUES (?, ?, ?, ?)";

constexpr std::string_view kNewestIDByPlatform =
    "SELECT player_id FROM players WHERE latest_platform_id = ? ORDER BY last_seen_at DESC, "
    "player_id ASC LIMIT 1";
// Candidates of the name match, newest first; the platform id and the moderation action are
// tested for blankness by the caller (Unicode white space, as every other trim).
constexpr std::string_view kIDsByDisplayNameNoCase =
    "SELECT player_id, latest_platform_id, last_moderation_action FROM players WHERE "
    "latest_display_name = ? COLLATE NOCASE AND latest_platform_id IS NOT NULL ORDER BY "
    "last_seen_at DESC, player_id ASC";

constexpr std::string_view kCountPlayers = "SELECT COUNT(*) FROM players WHERE player_id = ?";

constexpr std::string_view kSelectHistoryPage =
    "SELECT player_id, latest_display_name, latest_platform_id, first_seen_at, last_seen_at, "
    "last_known_online FROM player_history ORDER BY last_seen_at DESC, player_id ASC LIMIT ?";
constexpr std::string_view kSelectHistoryPageAfter =
    "SELECT player_id, latest_display_name, latest_platform_id, first_seen_at, last_seen_at, "
    "last_known_online FROM player_history WHERE last_seen_at < ? OR (last_seen_at = ? AND "
    "player_id > ?) ORDER BY last_seen_at DESC, player_id ASC LIMIT ?";
constexpr std::string_view kSelectHistoryByID =
    "SELECT player_id, latest_display_name, latest_platform_id, first_seen_at, last_seen_at, "
    "last_known_online FROM player_history WHERE player_id = ?";
constexpr std::string_view kSelectNames =
    "SELECT display_name, last_seen_at FROM player_name_history WHERE player_id = ? ORDER BY "
    "last_seen_at DESC, display_name COLLATE NOCASE ASC";
constexpr std::string_view kSelectRosterRecords =
    "SELECT player_id, latest_display_name, latest_platform_id, latest_ip, latest_level, "
    "first_seen_at, last_seen_at, last_known_online, last_moderation_action FROM players ORDER "
    "BY last_seen_at DESC, player_id ASC";

Arg NullableInt(const std::optional<int64_t>& v) { return v ? Arg(*v) : Arg(nullptr); }

// The trimmed action, NULL when blank.
std::optional<std::string> ModerationValue(const std::optional<std::string>& action) {
  if (!action) return std::nullopt;
  return NullIfBlank(TrimSpace(*action));
}

// The newest remembered player with this platform id; "" when none.
Result<std::string> FirstIDByPlatformTx(Tx& tx, std::string_view platform_id) {
  VESK_ASSIGN_OR_RETURN(Stmt st, tx.Query(kNewestIDByPlatform, {platform_id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::string();
  return std::string(TrimSpace(st.Text(0)));
}

// The one remembered player with a platform id and no moderation action whose name equals
// `display_name` ignoring ASCII letter case; "" when there is none or more than one.
Result<std::string> UniqueIDByDisplayNameWithPlatformTx(Tx& tx, std::string_view display_name) {
  VESK_ASSIGN_OR_RETURN(Stmt st, tx.Query(kIDsByDisplayNameNoCase, {display_name}));
  std::string found;
  int matches = 0;
  while (matches < 2) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    if (TrimSpace(st.Text(1)).empty() || !TrimSpace(st.Text(2)).empty()) continue;
    if (++matches == 1) found = std::string(TrimSpace(st.Text(0)));
  }
  if (matches != 1) return std::string();
  return found;
}

// The id under which a live player is remembered (all inputs trimmed, display name and live
// id not empty).
Result<std::string> ResolveObservationIDTx(Tx& tx, const std::string& live_id,
                                           const std::string& user_id,
                                           const std::string& display_name) {
  if (!user_id.empty()) {
    VESK_ASSIGN_OR_RETURN(std::string id, FirstIDByPlatformTx(tx, user_id));
    if (!id.empty()) return id;
  }
  if (!display_name.empty()) {
    VESK_ASSIGN_OR_RETURN(std::string id, UniqueIDByDisplayNameWithPlatformTx(tx, display_name));
    if (!id.empty()) return id;
  }
  return live_id;
}

// Every online row of both tables whose id is not in `keep` goes offline. The ids come from
// decoded JSON (the game's player list), so they are valid UTF-8 and survive the JSON list.
Status MarkOfflineExceptTx(Tx& tx, const std::vector<std::string>& keep, std::string_view now_ts) {
  JSONWriter ids;
  ids.BeginArray();
  for (const auto& id : keep) ids.String(id);
  ids.EndArray();
  for (PlayerTable table : {PlayerTable::kPlayers, PlayerTable::kPlayerHistory}) {
    VESK_RETURN_IF_ERROR(tx.Exec(SQLFor(table).mark_offline_except, {now_ts, ids.str()}));
  }
  return {};
}

// The six columns of the history selects.
Result<PlayerHistorySummary> ScanPlayerHistorySummary(const Stmt& st) {
  PlayerHistorySummary s;
  s.player_id = st.Text(0);
  s.latest_display_name = st.Text(1);
  s.latest_platform_id = std::string(TrimSpace(st.Text(2)));
  VESK_ASSIGN_OR_RETURN(s.first_seen_at, ParseStoredTime(st.Text(3)));
  VESK_ASSIGN_OR_RETURN(s.last_seen_at, ParseStoredTime(st.Text(4)));
  s.last_known_online = st.Int(5) == 1;
  return s;
}

Result<PlayerHistorySummary> SummaryByIDConn(Conn& conn, std::string_view player_id) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectHistoryByID, {TrimSpace(player_id)}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kPlayerHistoryNotFound);
  return ScanPlayerHistorySummary(st);
}

std::string EncodePlayerHistoryCursor(Time last_seen_at, std::string_view player_id) {
  std::string text = ToTS(last_seen_at);
  text += '|';
  text += player_id;
  return Base64RawURLEncode(text);
}

struct PlayerHistoryCursor {
  std::string last_seen_at;  // as written in the cursor, not trimmed
  std::string player_id;
};

Result<PlayerHistoryCursor> DecodePlayerHistoryCursor(std::string_view cursor) {
  Result<std::string> decoded = Base64RawURLDecode(TrimSpace(cursor));
  if (!decoded) return Fail(kInvalidPlayerHistoryCursor);
  const std::string& text = *decoded;
  size_t bar = text.find('|');
  if (bar == std::string::npos) return Fail(kInvalidPlayerHistoryCursor);
  PlayerHistoryCursor out{text.substr(0, bar), text.substr(bar + 1)};
  if (TrimSpace(out.last_seen_at).empty() || TrimSpace(out.player_id).empty()) {
    return Fail(kInvalidPlayerHistoryCursor);
  }
  return out;
}

}  // namespace

namespace internal {

std::optional<std::string> NullIfBlank(std::string_view s) {
  if (TrimSpace(s).empty()) return std::nullopt;
  return std::string(s);
}

Status UpsertPlayerSummaryRowTx(Tx& tx, PlayerTable table, const PlayerSummaryUpsert& change) {
  const std::string player_id(TrimSpace(change.player_id));
  if (player_id.empty()) return {};
  const std::string display_name(TrimSpace(change.display_name));
  const PlayerTableSQL& sql = SQLFor(table);
  const std::string seen_ts = ToTS(change.seen_at);
  const std::optional<std::string> platform =
      change.set_platform_id ? NullIfBlank(change.platform_id) : std::nullopt;
  const std::optional<std::string> ip = NullIfBlank(change.ip);
  const std::optional<std::string> action = ModerationValue(change.moderation_action);

  VESK_ASSIGN_OR_RETURN(int64_t count, tx.QueryInt(sql.count, {player_id}));
  if (count > 0) {
    const std::optional<std::string> name =
        display_name.empty() ? std::nullopt : std::optional<std::string>(display_name);
    VESK_RETURN_IF_ERROR(
        tx.Exec(sql.update, {name, platform, change.set_ip, ip, change.set_level,
                             NullableInt(change.level), change.online, seen_ts,
                             change.moderation_action.has_value(), action, seen_ts, player_id}));
    return {};
  }
  VESK_RETURN_IF_ERROR(
      tx.Exec(sql.insert, {player_id, display_name.empty() ? player_id : display_name, platform,
                           change.set_ip ? ip : std::nullopt,
                           change.set_level ? NullableInt(change.level) : Arg(nullptr),
                           change.online, seen_ts, seen_ts, action, seen_ts}));
  return {};
}

Status UpsertPlayerSummaryTx(Tx& tx, const PlayerSummaryUpsert& change) {
  VESK_RETURN_IF_ERROR(UpsertPlayerSummaryRowTx(tx, PlayerTable::kPlayers, change));
  return UpsertPlayerSummaryRowTx(tx, PlayerTable::kPlayerHistory, change);
}

Status UpsertPlayerNameHistoryTx(Tx& tx, std::string_view player_id, std::string_view display_name,
                                 std::string_view seen_at_ts) {
  VESK_RETURN_IF_ERROR(
      tx.Exec(kUpsertNameHistory, {player_id, display_name, seen_at_ts, seen_at_ts}));
  return {};
}

}  // namespace internal

Result<std::vector<std::string>> ObserveLivePlayers(Store& store,
                                                    const std::vector<palworld::LivePlayer>& live) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  const Time now = store.Now();
  const std::string now_ts = ToTS(now);
  std::vector<std::string> ids;
  for (const palworld::LivePlayer& player : live) {
    const std::string live_id(TrimSpace(player.player_id));
    if (live_id.empty()) continue;
    const std::string name(TrimSpace(player.name));
    const std::string user_id(TrimSpace(player.user_id));
    const std::string ip(TrimSpace(player.ip));
    const std::string display_name = name.empty() ? live_id : name;

    VESK_ASSIGN_OR_RETURN(std::string id,
                          ResolveObservationIDTx(tx, live_id, user_id, display_name));
    PlayerSummaryUpsert change;
    change.player_id = id;
    change.display_name = display_name;
    change.platform_id = user_id;
    change.set_platform_id = true;
    change.ip = ip;
    change.set_ip = true;
    change.level = player.level;
    change.set_level = true;
    change.online = true;
    change.seen_at = now;
    VESK_RETURN_IF_ERROR(internal::UpsertPlayerSummaryTx(tx, change));
    VESK_RETURN_IF_ERROR(internal::UpsertPlayerNameHistoryTx(tx, id, display_name, now_ts));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  VESK_RETURN_IF_ERROR(MarkOfflineExceptTx(tx, ids, now_ts));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return ids;
}

Status RecordPlayerModeration(Store& store, std::string_view player_id, std::string_view action) {
  const std::string id(TrimSpace(player_id));
  const std::string act(TrimSpace(action));
  if (id.empty() || act.empty()) return {};
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  const Time now = store.Now();
  VESK_ASSIGN_OR_RETURN(int64_t known, tx.QueryInt(kCountPlayers, {id}));
  PlayerSummaryUpsert change;
  change.player_id = id;
  change.online = false;
  change.moderation_action = act;
  change.seen_at = now;
  VESK_RETURN_IF_ERROR(internal::UpsertPlayerSummaryTx(tx, change));
  if (known == 0) {
    const std::string now_ts = ToTS(now);
    VESK_RETURN_IF_ERROR(tx.Exec(kInsertNameHistory, {id, id, now_ts, now_ts}));
  }
  return tx.Commit();
}

Result<PlayerHistoryListResponse> ListPlayerHistory(Store& store, std::string_view cursor,
                                                    int limit) {
  if (limit <= 0) limit = kPlayerHistoryDefaultPageSize;
  if (limit > kPlayerHistoryMaxPageSize) limit = kPlayerHistoryMaxPageSize;
  std::optional<PlayerHistoryCursor> after;
  if (!cursor.empty()) {
    VESK_ASSIGN_OR_RETURN(after, DecodePlayerHistoryCursor(cursor));
  }
  const int64_t wanted = int64_t{limit} + 1;

  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  Result<Stmt> st =
      after ? conn.Query(kSelectHistoryPageAfter,
                         {after->last_seen_at, after->last_seen_at, after->player_id, wanted})
            : conn.Query(kSelectHistoryPage, {wanted});
  if (!st) return Fail(st.error());
  PlayerHistoryListResponse page;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) break;
    VESK_ASSIGN_OR_RETURN(PlayerHistorySummary summary, ScanPlayerHistorySummary(*st));
    page.items.push_back(std::move(summary));
  }
  if (static_cast<int64_t>(page.items.size()) > limit) {
    page.items.resize(static_cast<size_t>(limit));
    page.next_cursor =
        EncodePlayerHistoryCursor(page.items.back().last_seen_at, page.items.back().player_id);
  }
  return page;
}

Result<struct PlayerHistoryDetail> PlayerHistoryDetail(Store& store, std::string_view player_id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  struct PlayerHistoryDetail detail;
  VESK_ASSIGN_OR_RETURN(static_cast<PlayerHistorySummary&>(detail),
                        SummaryByIDConn(conn, player_id));
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectNames, {TrimSpace(player_id)}));
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    PriorNameRecord name;
    name.display_name = st.Text(0);
    VESK_ASSIGN_OR_RETURN(name.observed_at, ParseStoredTime(st.Text(1)));
    detail.prior_names.push_back(std::move(name));
  }
  return detail;
}

Result<PlayerHistorySummary> PlayerHistorySummaryByID(Store& store, std::string_view player_id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  return SummaryByIDConn(conn, player_id);
}

Result<std::vector<PlayerRosterRecord>> ListPlayerRosterRecords(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectRosterRecords));
  std::vector<PlayerRosterRecord> records;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    PlayerRosterRecord r;
    r.player_id = st.Text(0);
    r.latest_display_name = st.Text(1);
    r.latest_platform_id = std::string(TrimSpace(st.Text(2)));
    r.latest_ip = std::string(TrimSpace(st.Text(3)));
    r.latest_level = st.NullableInt(4);
    VESK_ASSIGN_OR_RETURN(r.first_seen_at, ParseStoredTime(st.Text(5)));
    VESK_ASSIGN_OR_RETURN(r.last_seen_at, ParseStoredTime(st.Text(6)));
    r.last_known_online = st.Int(7) == 1;
    r.last_moderation_action = std::string(TrimSpace(st.Text(8)));
    records.push_back(std::move(r));
  }
  return records;
}

// ---- JSON forms.

void WriteJSON(JSONWriter& w, const PlayerHistorySummary& summary) {
  w.BeginObject()
      .Field("playerId", summary.player_id)
      .Field("latestDisplayName", summary.latest_display_name);
  if (!summary.latest_platform_id.empty()) w.Field("latestPlatformId", summary.latest_platform_id);
  w.Field("firstSeenAt", ToTS(summary.first_seen_at))
      .Field("lastSeenAt", ToTS(summary.last_seen_at))
      .Field("lastKnownOnline", summary.last_known_online)
      .EndObject();
}

void WriteJSON(JSONWriter& w, const PriorNameRecord& name) {
  w.BeginObject()
      .Field("displayName", name.display_name)
      .Field("observedAt", ToTS(name.observed_at))
      .EndObject();
}

void WriteJSON(JSONWriter& w, const struct PlayerHistoryDetail& detail) {
  w.BeginObject()
      .Field("playerId", detail.player_id)
      .Field("latestDisplayName", detail.latest_display_name);
  if (!detail.latest_platform_id.empty()) w.Field("latestPlatformId", detail.latest_platform_id);
  w.Field("firstSeenAt", ToTS(detail.first_seen_at))
      .Field("lastSeenAt", ToTS(detail.last_seen_at))
      .Field("lastKnownOnline", detail.last_known_online)
      .Key("priorNames")
      .BeginArray();
  for (const auto& name : detail.prior_names) WriteJSON(w, name);
  w.EndArray().EndObject();
}

void WriteJSON(JSONWriter& w, const PlayerHistoryListResponse& page) {
  w.BeginObject().Key("items").BeginArray();
  for (const auto& item : page.items) WriteJSON(w, item);
  w.EndArray();
  if (!page.next_cursor.empty()) w.Field("nextCursor", page.next_cursor);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const PlayerHistoryDetailResponse& response) {
  w.BeginObject().Key("player");
  WriteJSON(w, response.player);
  w.EndObject();
}

}  // namespace vesk::db
