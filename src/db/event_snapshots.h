// Event snapshots: a copy of each dispatched event with the "$" tokens scripts saw, so that
// operators can preview scripts against recent real events. Kept in event_script_snapshots,
// bounded at every insert to 72 hours before the newest capture and to the newest 500 rows.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vesk::db {

class Store;

inline constexpr Duration kEventSnapshotMaxAge = std::chrono::hours(72);
inline constexpr int kEventSnapshotMaxRows = 500;
inline constexpr int kEventSnapshotDefaultListLimit = 20;

struct EventScriptSnapshot {
  std::string id;  // a new random id when empty
  std::string event_type_key;
  Time occurred_at = kZeroTime;  // the capture time when zero
  Time captured_at = kZeroTime;  // the store's current time when zero
  std::string source;
  std::string raw_line;
  // The event's tokens by name; absent is stored as the JSON null.
  std::optional<std::map<std::string, std::string>> tokens;
};

// Stores one snapshot and trims the table, in one transaction: snapshots captured more than
// 72 hours before this one's capture time, then all but the newest 500 (by capture time,
// then id) over every event type.
Status AddEventScriptSnapshot(Store& store, EventScriptSnapshot snapshot);

// The snapshots of one event type (compared exactly, not trimmed), newest first (capture
// time, then id, descending), at most `limit` (20 when 0 or below; no upper bound). Stored
// tokens that are not a JSON object of texts fail the whole list.
Result<std::vector<EventScriptSnapshot>> ListEventScriptSnapshots(Store& store,
                                                                  std::string_view event_type_key,
                                                                  int limit);

}  // namespace vesk::db
