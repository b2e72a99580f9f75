// The audit log as every read returns it: the stored row with the views derived from its
// action and detail (actor, target, summary, detail, related player), and the JSON forms the
// API sends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace vesk::db {

// A cursor of ListAuditEvents that does not decode.
inline const ErrorKind kInvalidAuditCursor{"invalid audit cursor"};
// AuditEventByID of an id that has no row (database/sql's text).
inline const ErrorKind kAuditEventNoRows{"sql: no rows in result set"};

// Page sizes of ListAuditEvents.
inline constexpr int kAuditDefaultPageSize = 50;
inline constexpr int kAuditMaxPageSize = 200;

// One written audit row, as stored.
struct AuditRow {
  std::string id;
  std::string action;
  std::optional<std::string> actor_username;
  std::optional<std::string> paired_client_id;
  std::string detail_json;
  Time created_at{};
};

// The remembered player behind a moderation or private-message entry.
struct AuditRelatedPlayer {
  std::string player_id;
  std::string latest_display_name;
  std::string latest_platform_id;  // omitted from JSON when empty
  bool last_known_online = false;
};

struct AuditEventRecord {
  std::string id;
  Time occurred_at{};
  std::string actor_type;  // "event_definition", "owner_user", "paired_client" or "system"
  std::string actor_label;
  std::string action;
  std::string target;  // omitted from JSON when empty
  std::optional<AuditRelatedPlayer> related_player;
  std::string summary;
  std::string detail;  // omitted from JSON when empty
};

// One page of the log, newest first; next_cursor is empty on the last page.
struct AuditListResponse {
  std::vector<AuditEventRecord> items;
  std::string next_cursor;  // omitted from JSON when empty
};

void WriteJSON(JSONWriter& w, const AuditRelatedPlayer& player);
void WriteJSON(JSONWriter& w, const AuditEventRecord& event);
void WriteJSON(JSONWriter& w, const AuditListResponse& page);

}  // namespace vesk::db
