// The managed server's stored startup arguments, the document built from them with the
// public port of the game settings, and the revision-checked save.
#include "db/managed_startup_args.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/managed_settings.h"
#include "db/managed_startup_args_internal.h"
#include "db/pending_changes_internal.h"
#include "db/store.h"

namespace vesk::db {
namespace internal {
namespace {

// json.Unmarshal into []string: null is no list, an element null stays "".
Result<std::vector<std::string>> DecodeExtraArguments(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(JSONValue value, ParseJSON(text));
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return Fail(JSONTypeError(JSONKindName(value), "[]string"));
  }
  out.reserve(value.size());
  for (const JSONValue& element : value) {
    std::string arg;
    VESK_RETURN_IF_ERROR(JSONDecode(element, "extra startup argument", &arg));
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

Result<palworld::ManagedStartupArgsValues> LoadManagedStartupArgsValuesTx(Conn& conn) {
  VESK_ASSIGN_OR_RETURN(
      Stmt st,
      conn.Query(
          "SELECT public_lobby_enabled, extra_arguments_json FROM startup_arguments LIMIT 1"));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  palworld::ManagedStartupArgsValues values;
  if (!row) return values;
  values.public_lobby = st.Int(0) == 1;
  std::string json = st.Text(1);
  if (TrimSpace(json).empty()) return values;
  VESK_ASSIGN_OR_RETURN(values.extra_arguments, DecodeExtraArguments(json));
  return palworld::NormalizeManagedStartupArgsValues(values);
}

Result<palworld::ManagedStartupArgsDocument> BuildManagedStartupArgsDocument(
    Store& store, const std::optional<ManagedServerRecord>& record) {
  if (!record) return Fail(palworld::kManagedStartupArgsUnavailable);
  palworld::ManagedStartupArgsValues values;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(values, LoadManagedStartupArgsValuesTx(conn));
  }  // the connection is free again before the settings file is read
  std::optional<int64_t> public_port;
  auto settings = GetManagedSettingsDocument(store);
  if (settings) {
    public_port = settings->values.PublicPort;
  } else if (!IsError(settings.error(), palworld::kManagedSettingsUnavailable) &&
             !IsError(settings.error(), palworld::kManagedSettingsRepairRequired)) {
    return Fail(settings.error());
  }
  return palworld::BuildManagedStartupArgsDocument(record->managed_paths.executable_path,
                                                   public_port, values);
}

}  // namespace internal

namespace {

constexpr std::string_view kReplaceStartupArgs =
    "INSERT INTO startup_arguments (id, public_lobby_enabled, extra_arguments_json, updated_at) "
    "VALUES ('default', ?, ?, ?)";

// The normalised extra arguments as stored: a JSON array of texts, "[]" when there are none.
std::string EncodeExtraArguments(const std::vector<std::string>& args) {
  JSONWriter w;
  w.BeginArray();
  for (const std::string& arg : args) w.String(arg);
  w.EndArray();
  return w.Take();
}

// Checks the save against the stored values and writes it; false when the proposal equals
// what is stored (nothing written). Everything runs in `tx`, so the comparison with the base
// revision still holds when the row is replaced.
Result<bool> SaveManagedStartupArgsTx(Tx& tx, Time now, const internal::ManagedServerRecord& record,
                                      const palworld::ManagedStartupArgsUpdateInput& input,
                                      bool active, const SessionContext& caller) {
  VESK_ASSIGN_OR_RETURN(palworld::ManagedStartupArgsValues stored,
                        internal::LoadManagedStartupArgsValuesTx(tx));
  const std::string current = palworld::ManagedStartupArgsRevision(stored);
  std::string_view base = TrimSpace(input.base_revision);
  if (base.empty() || base != current) {
    return Fail(palworld::kManagedStartupArgsRevisionConflict);
  }
  palworld::ManagedStartupArgsValues next =
      palworld::NormalizeManagedStartupArgsValues(input.values);
  VESK_RETURN_IF_ERROR(palworld::ValidateManagedStartupArgsValues(next));
  if (palworld::ManagedStartupArgsRevision(next) == current) return false;

  VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM startup_arguments"));
  VESK_RETURN_IF_ERROR(
      tx.Exec(kReplaceStartupArgs,
              {next.public_lobby, EncodeExtraArguments(next.extra_arguments), ToTS(now)}));
  VESK_RETURN_IF_ERROR(internal::ReplacePendingChangeTx(
      tx, kPendingAreaRuntimeArgs,
      active ? kManagedStartupArgsSavedRunningSummary : kManagedStartupArgsSavedStoppedSummary,
      active, !active));
  nlohmann::ordered_json detail = {
      {"publicLobby", next.public_lobby},
      {"extraArgCount", static_cast<int64_t>(next.extra_arguments.size())},
      {"managedServerId", record.managed_server_id}};
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "managed_startup_args.saved", caller.user.username,
                                     caller.paired_client_id, detail));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return true;
}

}  // namespace

Result<palworld::ManagedStartupArgsDocument> GetManagedStartupArgsDocument(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecord(store));
  return internal::BuildManagedStartupArgsDocument(store, record);
}

Result<palworld::ManagedStartupArgsDocument> ApplyManagedStartupArgs(
    Store& store, const palworld::ManagedStartupArgsUpdateInput& input, bool active,
    const SessionContext& caller) {
  std::optional<internal::ManagedServerRecord> record;
  {
    VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
    VESK_ASSIGN_OR_RETURN(record, internal::LoadManagedServerRecordTx(tx));
    if (!record) return Fail(palworld::kManagedStartupArgsUnavailable);
    VESK_RETURN_IF_ERROR(SaveManagedStartupArgsTx(tx, store.Now(), *record, input, active, caller));
  }  // an unchanged save rolls back its read-only transaction here
  // Built after the connection is free again: the document reads the game settings file. A
  // failure here is reported although the save is stored.
  return internal::BuildManagedStartupArgsDocument(store, record);
}

}  // namespace vesk::db
