// Event snapshot records.
#include "db/event_snapshots.h"

#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "db/event_snapshots_internal.h"
#include "db/store.h"
#include "db/stored_time_internal.h"

namespace vesk::db {
namespace {

// Writes captured events to event_script_snapshots and reads them back by event type. An insert
// fills in a missing id and missing times, encodes the tokens as JSON and trims the table by age
// and then by row count before it commits. Listing decodes row by row on a plain connection.
// Capture times are stored, compared and sorted as the texts ToTS makes, so both the trimming and
// the newest-first order need those texts to sort by time.
constexpr std::string_view kSnapshotInsert =
    "INSERT INTO event_script_snapshots (id, event_type_key, occurred_at, captured_at, source, "
    "raw_line, tokens_json) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteOlder =
    "DELETE FROM event_script_snapshots WHERE captured_at < ?";
// SQLite takes OFFSET only after a LIMIT, and LIMIT -1 means no limit. With 503 rows and an offset
// of 500 this yields the three oldest; the id settles ties between equal capture times.
constexpr std::string_view kSelectSurplusIDs =
    "SELECT id FROM event_script_snapshots ORDER BY captured_at DESC, id DESC LIMIT -1 OFFSET ?";
constexpr std::string_view kDeleteByID = "DELETE FROM event_script_snapshots WHERE id = ?";
constexpr std::string_view kSelectByType =
    "SELECT id, event_type_key, occurred_at, captured_at, source, raw_line, tokens_json FROM "
    "event_script_snapshots WHERE event_type_key = ? ORDER BY captured_at DESC, id DESC LIMIT ?";

std::string EncodeSnapshotTokens(const std::optional<std::map<std::string, std::string>>& tokens) {
  // Absent tokens and an empty map stay apart in storage: "null" for the first, "{}" for the
  // second, and DecodeTokens restores the same difference.
  if (!tokens) return "null";
  JSONWriter w;
  w.BeginObject();
  for (const auto& [name, value] : *tokens) w.Field(name, value);  // std::map: byte order
  w.EndObject();
  return w.Take();
}

// A JSON object of texts; null reads as no tokens, a null member as the empty text.
Result<std::optional<std::map<std::string, std::string>>> DecodeTokens(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(JSONValue doc, ParseJSON(text));
  if (doc.is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!doc.is_object()) {
    return Fail(JSONTypeError(JSONKindName(doc), "map[string]string"));
  }
  std::map<std::string, std::string> tokens;
  for (const auto& [name, value] : doc.items()) {
    std::string text_value;
    VESK_RETURN_IF_ERROR(JSONDecode(value, "", &text_value));
    tokens.insert_or_assign(name, std::move(text_value));  // a repeated name: the last wins
  }
  return std::optional(std::move(tokens));
}

Result<EventScriptSnapshot> ScanEventScriptSnapshot(const Stmt& st) {
  EventScriptSnapshot s;
  s.id = st.Text(0);
  s.event_type_key = st.Text(1);
  s.occurred_at = internal::StoredTimeOrZero(st.Text(2));
  s.captured_at = internal::StoredTimeOrZero(st.Text(3));
  s.source = st.Text(4);
  s.raw_line = st.Text(5);
  // A row with an empty tokens text reads as an empty map, while a stored JSON null overwrites
  // this with absent tokens.
  s.tokens.emplace();
  if (std::string json = st.Text(6); !json.empty()) {
    VESK_ASSIGN_OR_RETURN(s.tokens, DecodeTokens(json));
  }
  return s;
}

}  // namespace

namespace internal {

Status TrimEventScriptSnapshotsTx(Tx& tx, Time captured_at) {
  // Nothing lies before the earliest instant; stop the subtraction from wrapping there.
  const Time cutoff = captured_at < kZeroTime + kEventSnapshotMaxAge
                          ? kZeroTime
                          : captured_at - kEventSnapshotMaxAge;
  // The age rule runs first, so the row limit counts what is left. With 510 rows of which 20 are
  // too old, 490 remain and the second step deletes nothing.
  VESK_RETURN_IF_ERROR(tx.Exec(kDeleteOlder, {ToTS(cutoff)}));
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> surplus,
                        tx.QueryTexts(kSelectSurplusIDs, {kEventSnapshotMaxRows}));
  for (const std::string& id : surplus) VESK_RETURN_IF_ERROR(tx.Exec(kDeleteByID, {id}));
  return {};
}

}  // namespace internal

Status AddEventScriptSnapshot(Store& store, EventScriptSnapshot snapshot) {
  if (snapshot.id.empty()) snapshot.id = RandomID();
  // The capture time is settled before the event time, which falls back to it.
  if (IsZeroTime(snapshot.captured_at)) snapshot.captured_at = store.Now();
  if (IsZeroTime(snapshot.occurred_at)) snapshot.occurred_at = snapshot.captured_at;
  const std::string tokens_json = EncodeSnapshotTokens(snapshot.tokens);

  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_RETURN_IF_ERROR(
      tx.Exec(kSnapshotInsert,
              {snapshot.id, snapshot.event_type_key, ToTS(snapshot.occurred_at),
               ToTS(snapshot.captured_at), snapshot.source, snapshot.raw_line, tokens_json}));
  // The cutoff follows this snapshot's own capture time, not the clock. A backdated snapshot
  // therefore survives the age rule, but the row limit can delete it at once when 500 newer ones
  // exist.
  VESK_RETURN_IF_ERROR(internal::TrimEventScriptSnapshotsTx(tx, snapshot.captured_at));
  return tx.Commit();
}

Result<std::vector<EventScriptSnapshot>> ListEventScriptSnapshots(Store& store,
                                                                  std::string_view event_type_key,
                                                                  int limit) {
  if (limit <= 0) limit = kEventSnapshotDefaultListLimit;
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectByType, {event_type_key, limit}));
  std::vector<EventScriptSnapshot> out;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    VESK_ASSIGN_OR_RETURN(EventScriptSnapshot s, ScanEventScriptSnapshot(st));
    out.push_back(std::move(s));
  }
}

}  // namespace vesk::db
