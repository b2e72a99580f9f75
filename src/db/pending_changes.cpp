// Pending changes: the replacement of one area's row and the summary that readiness, the
// server snapshot and the runtime view read.
#include "db/pending_changes.h"

#include "base/ids.h"
#include "db/pending_changes_internal.h"
#include "db/store.h"

namespace vesk::db {
namespace internal {

Status ReplacePendingChangeTx(Tx& tx, std::string_view area, std::string_view summary,
                              bool requires_restart, bool requires_start) {
  VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM pending_changes WHERE area = ?", {area}));
  VESK_RETURN_IF_ERROR(
      tx.Exec("INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) "
              "VALUES (?, ?, ?, ?, ?)",
              {RandomID(), area, summary, requires_restart, requires_start}));
  return {};
}

Result<PendingChangeSummary> PendingChangeSummaryTx(Conn& conn) {
  VESK_ASSIGN_OR_RETURN(Stmt st,
                        conn.Query("SELECT area, summary, requires_restart, requires_start FROM "
                                   "pending_changes ORDER BY rowid ASC"));
  PendingChangeSummary summary;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    summary.items.push_back(PendingChangeItem{st.Text(0), st.Text(1)});
    if (st.Int(2) == 1) summary.requires_restart = true;
    if (st.Int(3) == 1) summary.requires_start = true;
  }
  summary.has_pending_changes = !summary.items.empty();
  return summary;
}

}  // namespace internal

Result<PendingChangeSummary> GetPendingChangeSummary(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  return internal::PendingChangeSummaryTx(conn);
}

Status ClearPendingChanges(Store& store, const std::vector<std::string_view>& areas) {
  if (areas.empty()) return {};
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  for (std::string_view area : areas) {
    VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM pending_changes WHERE area = ?", {area}));
  }
  return tx.Commit();
}

void WritePendingChangeSummary(JSONWriter& w, const PendingChangeSummary& summary) {
  w.BeginObject();
  w.Field("hasPendingChanges", summary.has_pending_changes);
  w.Field("requiresRestart", summary.requires_restart);
  w.Field("requiresStart", summary.requires_start);
  w.Key("items").BeginArray();
  for (const PendingChangeItem& item : summary.items) {
    w.BeginObject();
    w.Field("area", item.area);
    w.Field("summary", item.summary);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::string EncodePendingChangeSummary(const PendingChangeSummary& summary) {
  JSONWriter w;
  WritePendingChangeSummary(w, summary);
  return w.Take();
}

}  // namespace vesk::db
