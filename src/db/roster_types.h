// The player roster as the players endpoints and the scripts' player look-ups see it: live
// players enriched with what is remembered about them, then remembered players and banned
// ids, each with the moderation actions the caller may take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"

namespace vesk::db {

// Row kinds and freshness values.
inline constexpr std::string_view kRosterRowLiveOrRemembered = "live_or_remembered";
inline constexpr std::string_view kRosterRowBannedOnly = "banned_only";
inline constexpr std::string_view kRosterFreshLive = "live";
inline constexpr std::string_view kRosterFreshHistoryOnly = "history_only";
inline constexpr std::string_view kRosterFreshBannedOnly = "banned_only";

struct PlayerRosterActions {
  bool can_kick = false;
  bool can_ban = false;
  bool can_unban = false;
};

struct PlayerRosterRow {
  std::string player_id;          // the live id for live rows, else the remembered id
  std::string history_player_id;  // the remembered id matched to a live row, when different
  std::string display_name;
  std::string row_kind;   // kRosterRowLiveOrRemembered or kRosterRowBannedOnly
  std::string freshness;  // kRosterFreshLive, kRosterFreshHistoryOnly or kRosterFreshBannedOnly
  bool is_online = false;
  bool is_banned = false;
  bool has_history_detail = false;
  std::string latest_platform_id;
  std::string latest_ip;
  std::optional<int64_t> level;
  std::optional<double> ping;        // live rows only
  std::optional<double> location_x;  // live rows only
  std::optional<double> location_y;  // live rows only
  std::optional<Time> first_seen_at;
  std::optional<Time> last_seen_at;
  bool last_known_online = false;
  std::string ban_subject_id;  // the id to unban, when banned
  PlayerRosterActions actions;
};

struct PlayerRosterListResponse {
  std::vector<PlayerRosterRow> items;  // an empty list when there are none
  std::string live_data_status;        // "fresh" or "unavailable"
  std::string live_data_summary;       // left out of the JSON form when empty
  Time refreshed_at = kZeroTime;
};

void WriteJSON(JSONWriter& w, const PlayerRosterActions& actions);
void WriteJSON(JSONWriter& w, const PlayerRosterRow& row);
void WriteJSON(JSONWriter& w, const PlayerRosterListResponse& response);

}  // namespace vesk::db
