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

constexpr std::string_view kSelectByID =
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
constexpr std::string_view kSelectAll =
    "SELECT id, action, actor_username, paired_client_id, detail_json, created_at FROM "
    "audit_events ORDER BY created_at DESC, id DESC";
constexpr std::string_view kSelectAllAfter =
    "SELECT id, action, actor_username, paired_client_id, detail_json, created_at FROM "
    "audit_events WHERE created_at < ? OR (created_at = ? AND id < ?) ORDER BY created_at DESC, "
    "id DESC";

// One row of the six columns above, with its derived views (no related player yet).
Result<AuditEventRecord> ScanAuditEventRecord(const Stmt& st) {
  AuditEventRecord event;
  event.id = st.Text(0);
  event.action = st.Text(1);
  std::string actor = st.Text(2);
  std::string client = st.Text(3);
  std::string detail_json = st.Text(4);
  VESK_ASSIGN_OR_RETURN(event.occurred_at, ParseStoredTime(st.Text(5)));
  JSONValue detail = internal::DecodeAuditDetail(detail_json);
  internal::DeriveAuditViews(event, actor, client, detail);
  return event;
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
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectByID, {TrimSpace(id)}));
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

  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  std::vector<AuditEventRecord> kept;
  {
    Result<Stmt> st = [&]() -> Result<Stmt> {
      if (after && filtered) {
        return conn.Query(kSelectAllAfter, {after->created_at, after->created_at, after->id});
      }
      if (after) {
        return conn.Query(kSelectPageAfter,
                          {after->created_at, after->created_at, after->id, wanted});
      }
      if (filtered) return conn.Query(kSelectAll);
      return conn.Query(kSelectPage, {wanted});
    }();
    if (!st) return Fail(st.error());
    while (static_cast<int64_t>(kept.size()) < wanted) {
      VESK_ASSIGN_OR_RETURN(bool row, st->Step());
      if (!row) break;
      VESK_ASSIGN_OR_RETURN(AuditEventRecord event, ScanAuditEventRecord(*st));
      if (internal::AuditMatchesPlayerFilter(event, player_filter))
        kept.push_back(std::move(event));
    }
  }  // the rows are closed before the player look-ups
  for (auto& event : kept) VESK_RETURN_IF_ERROR(LookupAuditRelatedPlayer(conn, event));

  AuditListResponse page;
  if (static_cast<int64_t>(kept.size()) > limit) {
    kept.resize(static_cast<size_t>(limit));
    page.next_cursor = internal::EncodeAuditCursor(kept.back().occurred_at, kept.back().id);
  }
  page.items = std::move(kept);
  return page;
}

}  // namespace vesk::db
