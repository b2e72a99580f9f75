// The manager's own server settings and the intentional-stop mark (row 'default' of
// managed_server_settings), and the combined settings document with the game's settings.
#include "db/managed_server_settings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/managed_settings.h"
#include "db/managed_settings_internal.h"
#include "db/store.h"

namespace vesk::db {
namespace {

// The loader reads these columns by position, 0 to 4, so a column added or moved here must be
// matched by the indexes there.
constexpr std::string_view kSelectRow =
    "SELECT keep_alive_enabled, graceful_shutdown_wait_seconds, intentional_stop_active, "
    "intentional_stop_by, intentional_stop_at FROM managed_server_settings WHERE id = 'default'";

// An existing row has every column but its id overwritten, so a caller must pass back whatever it
// means to keep. The six placeholders follow the column list after the literal id.
constexpr std::string_view kUpsertRow =
    "INSERT INTO managed_server_settings (id, keep_alive_enabled, graceful_shutdown_wait_seconds, "
    "intentional_stop_active, intentional_stop_by, intentional_stop_at, updated_at) VALUES "
    "('default', ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET keep_alive_enabled = "
    "excluded.keep_alive_enabled, graceful_shutdown_wait_seconds = "
    "excluded.graceful_shutdown_wait_seconds, intentional_stop_active = "
    "excluded.intentional_stop_active, intentional_stop_by = excluded.intentional_stop_by, "
    "intentional_stop_at = excluded.intentional_stop_at, updated_at = excluded.updated_at";

// Without a row the struct's own defaults are the answer: keep-alive off, a 30 second wait, no
// mark. A stop time that does not parse fails the whole load, and with it any save or mark that
// starts from this read.
Result<ManagedServerSettingsRow> LoadManagedServerSettingsRowTx(Conn& conn) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectRow));
  VESK_ASSIGN_OR_RETURN(bool found, st.Step());
  ManagedServerSettingsRow row;
  if (!found) return row;
  row.keep_alive = st.Int(0) == 1;
  // Taken as stored, even when negative; the documents and the revision clamp it later.
  row.graceful_shutdown_wait_seconds = st.Int(1);
  row.intentional_stop.active = st.Int(2) == 1;
  row.intentional_stop.by = st.Text(3);
  if (std::optional<std::string> at = st.NullableText(4)) {
    VESK_ASSIGN_OR_RETURN(Time t, ParseRFC3339(*at));
    row.intentional_stop.at = t;
  }
  return row;
}

// Writes inside the caller's transaction and leaves the commit to it.
Status UpsertManagedServerSettingsTx(Tx& tx, Time now, bool keep_alive, int64_t wait_seconds,
                                     const IntentionalStopState& stop) {
  std::optional<std::string> by;
  // Trimming only decides whether the name is blank: "  " is stored as NULL, while " bob " keeps
  // its spaces.
  if (!TrimSpace(stop.by).empty()) by = stop.by;
  VESK_RETURN_IF_ERROR(tx.Exec(
      kUpsertRow, {keep_alive, wait_seconds, stop.active, by, NullableTS(stop.at), ToTS(now)}));
  return {};
}

// Raises a negative wait to 0 but sets no upper limit: -5 becomes 0, while 5000 stays 5000 and is
// left for the validation to refuse.
ManagedServerSettingsValues Clamped(ManagedServerSettingsValues values) {
  values.graceful_shutdown_wait_seconds =
      std::max<int64_t>(values.graceful_shutdown_wait_seconds, 0);
  return values;
}

// Revision and values come from the same clamped copy, so the revision handed out matches the
// values shown beside it.
ManagedServerSettingsDocument DocumentOf(const ManagedServerSettingsValues& values) {
  ManagedServerSettingsValues clamped = Clamped(values);
  return ManagedServerSettingsDocument{ManagedServerSettingsRevision(clamped), clamped};
}

// The intentional-stop mark is left out, so setting or clearing it does not make a base revision
// stale.
ManagedServerSettingsDocument DocumentOf(const ManagedServerSettingsRow& row) {
  return DocumentOf(
      ManagedServerSettingsValues{row.keep_alive, row.graceful_shutdown_wait_seconds});
}

// What a save based on `input` would store over `row`: the checks of a save, then the new
// values, or nullopt when they equal the stored ones.
Result<std::optional<ManagedServerSettingsValues>> PlanManagedServerSettingsSave(
    const ManagedServerSettingsRow& row, const ManagedServerSettingsUpdateInput& input) {
  std::string current = DocumentOf(row).revision;
  // The manager's base revision is compared untrimmed, unlike the game half's in
  // ApplyServerSettings.
  if (input.base_revision.empty() || input.base_revision != current) {
    return Fail(palworld::kManagedSettingsRevisionConflict);
  }
  // Clamping comes before validation, so an input wait of -5 is planned as 0, while 3601 is still
  // refused.
  ManagedServerSettingsValues next = Clamped(input.values);
  VESK_RETURN_IF_ERROR(ValidateManagedServerSettingsValues(next));
  // The revision covers both values, so equal revisions mean nothing to store. A stored wait of -5
  // and an input of 0 also count as equal, and the row then keeps its -5.
  if (ManagedServerSettingsRevision(next) == current) {
    return std::optional<ManagedServerSettingsValues>();
  }
  return std::optional<ManagedServerSettingsValues>(next);
}

// Revision-checked saves run under the managed settings lock, so a combined save's check of
// this half still holds when its turn to be written comes.
Result<ManagedServerSettingsDocument> ApplyManagedServerSettingsLocked(
    const internal::ManagedSettingsLock& /*held*/, Store& store,
    const ManagedServerSettingsUpdateInput& input, const SessionContext& actor) {
  Time now = store.Now();
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(ManagedServerSettingsRow row, LoadManagedServerSettingsRowTx(tx));
  VESK_ASSIGN_OR_RETURN(std::optional<ManagedServerSettingsValues> next,
                        PlanManagedServerSettingsSave(row, input));
  // Nothing has been written at this point, so the transaction is left without a commit and no
  // audit entry is made.
  if (!next) return DocumentOf(row);
  // The mark just read goes back in unchanged, because the upsert would otherwise overwrite its
  // columns.
  VESK_RETURN_IF_ERROR(UpsertManagedServerSettingsTx(
      tx, now, next->keep_alive, next->graceful_shutdown_wait_seconds, row.intentional_stop));
  nlohmann::ordered_json detail = {
      {"keepAlive", next->keep_alive},
      {"gracefulShutdownWaitSeconds", next->graceful_shutdown_wait_seconds}};
  // The audit entry shares the transaction with the row: if it cannot be inserted, the function
  // returns before the commit.
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "managed_server_settings.saved", actor.user.username,
                                     actor.paired_client_id, detail));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return DocumentOf(*next);
}

}  // namespace

// Hashes the exact JSON text, so renaming or reordering the written fields changes every revision
// and makes those that clients hold conflict.
std::string ManagedServerSettingsRevision(const ManagedServerSettingsValues& values) {
  JSONWriter w;
  WriteManagedServerSettingsValues(w, Clamped(values));
  return Sha256Hex(w.str());
}

Status ValidateManagedServerSettingsValues(const ManagedServerSettingsValues& values) {
  // Both ends are allowed: 0 and 3600 pass, 3601 fails. The message spells the limit out, so it
  // must change together with the constant.
  if (values.graceful_shutdown_wait_seconds < 0 ||
      values.graceful_shutdown_wait_seconds > kMaxGracefulShutdownWaitSeconds) {
    return Fail(WithDetail(palworld::kManagedSettingsInvalid,
                           "graceful shutdown wait must be between 0 and 3600 seconds"));
  }
  return {};
}

Result<ManagedServerSettingsRow> LoadManagedServerSettingsRow(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  return LoadManagedServerSettingsRowTx(conn);
}

Result<ManagedServerSettingsDocument> GetManagedServerSettingsDocument(Store& store) {
  VESK_ASSIGN_OR_RETURN(ManagedServerSettingsRow row, LoadManagedServerSettingsRow(store));
  return DocumentOf(row);
}

Result<ManagedServerSettingsDocument> ApplyManagedServerSettings(
    Store& store, const ManagedServerSettingsUpdateInput& input, const SessionContext& actor) {
  // The lock is taken here and passed on as proof that it is held; the combined save, which
  // already has it, calls the inner function directly.
  internal::ManagedSettingsLock held;
  return ApplyManagedServerSettingsLocked(held, store, input, actor);
}

Result<ServerSettingsDocument> GetServerSettingsDocument(Store& store) {
  ServerSettingsDocument out;
  VESK_ASSIGN_OR_RETURN(out.palworld, GetManagedSettingsDocument(store));
  VESK_ASSIGN_OR_RETURN(out.managed_server, GetManagedServerSettingsDocument(store));
  return out;
}

Result<ServerSettingsDocument> ApplyServerSettings(Store& store, const SessionContext& actor,
                                                   const ServerSettingsUpdateInput& input,
                                                   bool running) {
  // Declared first and so destroyed last: the lock outlives the held settings file and covers both
  // writes.
  internal::ManagedSettingsLock held;
  // The game's file is held once for the check and the save.
  VESK_ASSIGN_OR_RETURN(internal::HeldManagedSettings settings,
                        internal::HeldManagedSettings::Open(held, store));
  // Both halves are checked before either is written: a refused manager half must not leave
  // the game's file rewritten.
  VESK_ASSIGN_OR_RETURN(palworld::ManagedSettingsDocument game, settings.Load());
  std::string_view base = TrimSpace(input.palworld.base_revision);
  if (base.empty() || base != game.revision) {
    return Fail(palworld::kManagedSettingsRevisionConflict);
  }
  // The game values are validated here, ahead of the manager's checks, while nothing has been
  // written yet.
  VESK_RETURN_IF_ERROR(palworld::ValidateManagedSettings(input.palworld.values));
  {
    VESK_ASSIGN_OR_RETURN(ManagedServerSettingsRow row, LoadManagedServerSettingsRow(store));
    // Only the error matters here and the plan is dropped; the real save plans again inside its
    // own transaction. A mark set in between cannot upset this check, since it leaves the revision
    // as it was.
    VESK_RETURN_IF_ERROR(PlanManagedServerSettingsSave(row, input.managed_server));
  }

  ServerSettingsDocument out;
  // The game half goes first, and if it fails the function returns with the manager's row
  // untouched.
  VESK_ASSIGN_OR_RETURN(out.palworld, settings.Apply(store, actor, input.palworld, running));
  VESK_ASSIGN_OR_RETURN(out.managed_server,
                        ApplyManagedServerSettingsLocked(held, store, input.managed_server, actor));
  return out;
}

Result<IntentionalStopState> SetIntentionalStopState(Store& store,
                                                     const IntentionalStopState& state) {
  Time now = store.Now();
  // Read and write in one transaction, so a settings save at the same moment is not undone.
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(ManagedServerSettingsRow row, LoadManagedServerSettingsRowTx(tx));
  // A negative stored wait is written back as 0, which leaves the revision the same because that
  // is computed from the clamped value.
  VESK_RETURN_IF_ERROR(UpsertManagedServerSettingsTx(
      tx, now, row.keep_alive, std::max<int64_t>(row.graceful_shutdown_wait_seconds, 0), state));
  VESK_RETURN_IF_ERROR(tx.Commit());
  // The row was read before the upsert, so it still holds the previous mark.
  return row.intentional_stop;
}

// This text is also the input of the revision hash, so field names and order are more than
// presentation.
void WriteManagedServerSettingsValues(JSONWriter& w, const ManagedServerSettingsValues& values) {
  w.BeginObject();
  w.Field("keepAlive", values.keep_alive);
  w.Field("gracefulShutdownWaitSeconds", values.graceful_shutdown_wait_seconds);
  w.EndObject();
}

void WriteManagedServerSettingsDocument(JSONWriter& w, const ManagedServerSettingsDocument& doc) {
  w.BeginObject();
  w.Field("revision", doc.revision);
  w.Key("values");
  WriteManagedServerSettingsValues(w, doc.values);
  w.EndObject();
}

void WriteServerSettingsDocument(JSONWriter& w, const ServerSettingsDocument& doc) {
  w.BeginObject();
  w.Key("palworld");
  palworld::WriteManagedSettingsDocument(w, doc.palworld);
  w.Key("managedServer");
  WriteManagedServerSettingsDocument(w, doc.managed_server);
  w.EndObject();
}

std::string EncodeServerSettingsDocument(const ServerSettingsDocument& doc) {
  JSONWriter w;
  WriteServerSettingsDocument(w, doc);
  return w.Take();
}

// Fills `out` in place and checks no ranges; that happens on saving. In a freshly made input an
// absent wait stays 0, not the row default of 30.
Status DecodeManagedServerSettingsUpdateInput(const nlohmann::ordered_json& obj,
                                              ManagedServerSettingsUpdateInput* out) {
  return DecodeObject(obj, "managed server settings update", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "baseRevision", &out->base_revision));
    // Each match is applied in turn to the same `out`, so a later one replaces just the members it
    // carries.
    for (const JSONValue* values : JSONFields(obj, "values")) {
      if (values->is_null()) continue;
      if (!values->is_object()) {
        return Fail(Error("managed server settings values must be a JSON object"));
      }
      VESK_RETURN_IF_ERROR(JSONGet(*values, "keepAlive", &out->values.keep_alive));
      VESK_RETURN_IF_ERROR(JSONGet(*values, "gracefulShutdownWaitSeconds",
                                   &out->values.graceful_shutdown_wait_seconds));
    }
    return {};
  });
}

// Each half goes to its own decoder, and the first error ends the decoding, possibly with `out`
// partly filled.
Status DecodeServerSettingsUpdateInput(const nlohmann::ordered_json& obj,
                                       ServerSettingsUpdateInput* out) {
  return DecodeObject(obj, "server settings update", [&]() -> Status {
    for (const JSONValue* part : JSONFields(obj, "palworld")) {
      VESK_RETURN_IF_ERROR(palworld::DecodeManagedSettingsUpdateInput(*part, &out->palworld));
    }
    for (const JSONValue* part : JSONFields(obj, "managedServer")) {
      VESK_RETURN_IF_ERROR(DecodeManagedServerSettingsUpdateInput(*part, &out->managed_server));
    }
    return {};
  });
}

}  // namespace vesk::db
