// JSON forms of audit entries, in the field order the API sends.
#include "db/audit_types.h"

namespace vesk::db {

// Writes an audit page, its entries and their related players as nested JSON objects on one shared
// writer. Each overload closes the object it opened, so the outer one can carry on after the call.
// Most optional values are tested first and left out when empty.
void WriteJSON(JSONWriter& w, const AuditRelatedPlayer& player) {
  w.BeginObject()
      .Field("playerId", player.player_id)
      .Field("latestDisplayName", player.latest_display_name);
  if (!player.latest_platform_id.empty()) w.Field("latestPlatformId", player.latest_platform_id);
  w.Field("lastKnownOnline", player.last_known_online).EndObject();
}

void WriteJSON(JSONWriter& w, const AuditEventRecord& event) {
  w.BeginObject()
      .Field("id", event.id)
      .Field("occurredAt", ToTS(event.occurred_at))
      .Field("actorType", event.actor_type)
      .Field("actorLabel", event.actor_label)
      .Field("action", event.action);
  if (!event.target.empty()) w.Field("target", event.target);
  if (event.related_player) {
    // The key goes first, so that the nested object becomes its value.
    w.Key("relatedPlayer");
    WriteJSON(w, *event.related_player);
  }
  w.Field("summary", event.summary);
  if (!event.detail.empty()) w.Field("detail", event.detail);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const AuditListResponse& page) {
  w.BeginObject().Key("items").BeginArray();
  // An empty page still sends items as [].
  for (const auto& event : page.items) WriteJSON(w, event);
  w.EndArray();
  if (!page.next_cursor.empty()) w.Field("nextCursor", page.next_cursor);
  w.EndObject();
}

}  // namespace vesk::db
