// Remembered players as the store keeps them: the summary rows of `players` and
// `player_history`, the names a player was seen under, the roster records, and the JSON forms
// the players endpoints send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"

namespace vesk::db {

// Page sizes of ListPlayerHistory.
inline constexpr int kPlayerHistoryDefaultPageSize = 50;
inline constexpr int kPlayerHistoryMaxPageSize = 200;

// One change of a remembered player, applied alike to `players` and `player_history`.
struct PlayerSummaryUpsert {
  std::string player_id;     // row key (trimmed); an empty id changes nothing
  std::string display_name;  // empty keeps the stored name (a new row takes the id)
  std::string platform_id;
  bool set_platform_id = false;  // a blank platform id still keeps the stored one
  std::string ip;
  bool set_ip = false;  // a blank address clears the stored one
  std::optional<int64_t> level;
  bool set_level = false;  // an absent level clears the stored one
  bool online = false;
  std::optional<std::string> moderation_action;  // present: the new last action (blank: none)
  Time seen_at = kZeroTime;                      // last_seen_at and updated_at
};

// One row of `player_history` as the players endpoints show it.
struct PlayerHistorySummary {
  std::string player_id;
  std::string latest_display_name;
  std::string latest_platform_id;  // left out of the JSON form when empty
  Time first_seen_at = kZeroTime;
  Time last_seen_at = kZeroTime;
  bool last_known_online = false;
};

// One name a player was seen under, with the last time it was seen.
struct PriorNameRecord {
  std::string display_name;
  Time observed_at = kZeroTime;
};

// The summary with every name of the player, newest first (the current name included).
// Note: the operation that reads it has the same name (see players.h); outside this header
// name the type as `struct PlayerHistoryDetail`, as with `struct stat` and stat().
struct PlayerHistoryDetail : PlayerHistorySummary {
  std::vector<PriorNameRecord> prior_names;  // an empty list, never left out
};

struct PlayerHistoryListResponse {
  std::vector<PlayerHistorySummary> items;
  std::string next_cursor;  // empty on the last page; left out of the JSON form then
};

struct PlayerHistoryDetailResponse {
  PlayerHistoryDetail player;
};

// One row of `players` for the roster builder (not sent as JSON). Texts are trimmed where
// noted; NULL reads as empty.
struct PlayerRosterRecord {
  std::string player_id;
  std::string latest_display_name;
  std::string latest_platform_id;  // trimmed
  std::string latest_ip;           // trimmed
  std::optional<int64_t> latest_level;
  Time first_seen_at = kZeroTime;
  Time last_seen_at = kZeroTime;
  bool last_known_online = false;
  std::string last_moderation_action;  // trimmed
};

void WriteJSON(JSONWriter& w, const PlayerHistorySummary& summary);
void WriteJSON(JSONWriter& w, const PriorNameRecord& name);
void WriteJSON(JSONWriter& w, const PlayerHistoryDetail& detail);
void WriteJSON(JSONWriter& w, const PlayerHistoryListResponse& page);
void WriteJSON(JSONWriter& w, const PlayerHistoryDetailResponse& response);

}  // namespace vesk::db
