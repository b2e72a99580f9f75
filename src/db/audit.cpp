// The audit log's own operations: one entry written on its own, one entry by id, and pages
// of the log, newest first. Rows are only ever inserted (most inside the transaction of the
// change they describe, through InsertAuditTx); every read derives the views again.
#include "db/audit.h"

#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/audit_internal.h"

namespace vesk::db {
namespace {

using internal::AuditCursor;

constexpr std::string_view kAuditSelectByID =
    "SELECT id, action, actor_username, paired_client_id, detail_json, created_at FROM "
    "audit_events WHERE id = ?";

// Pages: with a cursor or not; without a player filter the engine returns at most limit + 1
// rows, with one every row may have to be read until enough match.
constexpr std::string_view kSelectPage =
    "SELECT id, action, actor_username, paired_client_id, detail_json, created_at FROM "
    "audit_events ORDER BY created_at DESC, id DESC LIMIT ?";
constexpr std::string_view kSelectPageAfter =
    "SELECT id, action, actor_username, paired_client_id, detail_json, created_at FROM "
    "audit_events WHERE created_at < ? OR (created_at = ? AND id < ?) ORDER BY created_at DESC, "
    "id DESC LIMIT ?";
constexpr std::string_view kAuditSelectAll =
    "SELECT id, action, actor_username, paired_client_id, detail_json, created_at FROM "
    "audit_events ORDER BY created_at DESC, id DESC";
constexpr std::string_view kSelectAllAfter =
    "SELECT id, action, actor_username, paired_client_id, detail_json, created_at FROM "
    "audit_events WHERE created_at < ? OR (created_at = ? AND id < ?) ORDER BY created_at DESC, "
    "id DESC";

// The six columns above as read; decoded once the connection is free where the caller can.
struct StoredAuditRow {
  std::string id, action, actor, client, detail_json, created_at;
};

StoredAuditRow ReadAuditRow(const Stmt& st) {
  return StoredAuditRow{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5)};
}

// One row with its derived views (no related player yet).
Result<AuditEventRecord> DecodeAuditRow(StoredAuditRow row) {
  AuditEventRecord event;
  event.id = std::move(row.id);
  event.action = std::move(row.action);
  VESK_ASSIGN_OR_RETURN(event.occurred_at, ParseStoredTime(row.created_at));
  JSONValue detail = internal::DecodeAuditDetail(row.detail_json);
  internal::DeriveAuditViews(event, row.actor, row.client, detail);
  return event;
}

Result<AuditEventRecord> ScanAuditEventRecord(const Stmt& st) {
  return DecodeAuditRow(ReadAuditRow(st));
}

// Attaches the remembered player named by the target of a moderation or private-message
// entry. No such player is not an error.
Status LookupAuditRelatedPlayer(Conn& conn, AuditEventRecord& event) {
  if (!internal::AuditActionHasRelatedPlayer(event.action)) return {};
  std::string_view target = TrimSpace(event.target);
  if (target.empty()) return {};
  VESK_ASSIGN_OR_RETURN(Stmt st,
                        conn.Query("SELECT player_id, latest_display_name, latest_platform_id, "
                                   "last_known_online FROM players WHERE player_id = ?",
                                   {target}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return {};
  AuditRelatedPlayer player;
  player.player_id = st.Text(0);
  player.latest_display_name = st.Text(1);
  player.latest_platform_id = std::string(TrimSpace(st.Text(2)));
  player.last_known_online = st.Int(3) == 1;
  event.related_player = std::move(player);
  return {};
}

Result<AuditEventRecord> AuditEventByIDConn(Conn& conn, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kAuditSelectByID, {TrimSpace(id)}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kAuditEventNoRows);
  VESK_ASSIGN_OR_RETURN(AuditEventRecord event, ScanAuditEventRecord(st));
  VESK_RETURN_IF_ERROR(LookupAuditRelatedPlayer(conn, event));
  return event;
}

}  // namespace

Result<AuditEventRecord> RecordAuditEvent(Store& store, std::string_view action,
                                          const JSONValue& detail, const SessionContext& actor) {
  const std::string id = RandomID();
  {
    VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
    VESK_RETURN_IF_ERROR(InsertAuditTxWithID(tx, id, store.Now(), action, actor.user.username,
                                             actor.paired_client_id, detail));
    VESK_RETURN_IF_ERROR(tx.Commit());
  }
  // The entry is stored from here on; a failing read-back is still reported.
  return AuditEventByID(store, id);
}

Result<AuditEventRecord> AuditEventByID(Store& store, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  return AuditEventByIDConn(conn, id);
}

Result<AuditListResponse> ListAuditEvents(Store& store, std::string_view cursor,
                                          std::string_view player_filter, int limit) {
  if (limit <= 0) limit = kAuditDefaultPageSize;
  if (limit > kAuditMaxPageSize) limit = kAuditMaxPageSize;
  std::optional<AuditCursor> after;
  if (!TrimSpace(cursor).empty()) {
    VESK_ASSIGN_OR_RETURN(after, internal::DecodeAuditCursor(cursor));
  }
  const bool filtered = !TrimSpace(player_filter).empty();
  const int64_t wanted = int64_t{limit} + 1;

  std::vector<AuditEventRecord> kept;
  if (!filtered) {
    // At most limit + 1 rows: read them, then decode their details with the connection free.
    std::vector<StoredAuditRow> rows;
    {
      VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
      VESK_ASSIGN_OR_RETURN(
          Stmt st, after ? conn.Query(kSelectPageAfter,
                                      {after->created_at, after->created_at, after->id, wanted})
                         : conn.Query(kSelectPage, {wanted}));
      while (static_cast<int64_t>(rows.size()) < wanted) {
        VESK_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        rows.push_back(ReadAuditRow(st));
      }
    }
    for (StoredAuditRow& row : rows) {
      VESK_ASSIGN_OR_RETURN(AuditEventRecord event, DecodeAuditRow(std::move(row)));
      kept.push_back(std::move(event));
    }
    bool related = false;
    for (const auto& event : kept)
      related = related || internal::AuditActionHasRelatedPlayer(event.action);
    if (related) {
      VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
      for (auto& event : kept) VESK_RETURN_IF_ERROR(LookupAuditRelatedPlayer(conn, event));
    }
  } else {
    // Every row may be read until enough match, so each is decoded as it is read.
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    {
      VESK_ASSIGN_OR_RETURN(
          Stmt st,
          after ? conn.Query(kSelectAllAfter, {after->created_at, after->created_at, after->id})
                : conn.Query(kAuditSelectAll));
      while (static_cast<int64_t>(kept.size()) < wanted) {
        VESK_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        VESK_ASSIGN_OR_RETURN(AuditEventRecord event, ScanAuditEventRecord(st));
        if (internal::AuditMatchesPlayerFilter(event, player_filter)) {
          kept.push_back(std::move(event));
        }
      }
    }  // the rows are closed before the player look-ups
    for (auto& event : kept) VESK_RETURN_IF_ERROR(LookupAuditRelatedPlayer(conn, event));
  }

  AuditListResponse page;
  if (static_cast<int64_t>(kept.size()) > limit) {
    kept.resize(static_cast<size_t>(limit));
    page.next_cursor = internal::EncodeAuditCursor(kept.back().occurred_at, kept.back().id);
  }
  page.items = std::move(kept);
  return page;
}

}  // namespace vesk::db
