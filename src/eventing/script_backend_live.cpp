// The live server state of the store backend: the supervisor's snapshot, the managed settings
// and the backup catalogue in one object that scripts read through the server-state tokens.
#include <type_traits>
#include <utility>
#include <variant>

#include "base/text.h"
#include "db/backups.h"
#include "db/managed_settings.h"
#include "db/store.h"
#include "eventing/catalog_globals.h"
#include "eventing/script_backend_store.h"
#include "games/palworld/settings_catalog.h"
#include "games/palworld/settings_file.h"
#include "script/value_shorthand.h"

namespace vesk::eventing {

using script::Num;
using script::ScriptObjectEntry;
using script::ScriptValue;
using script::Str;

namespace {

// Overwrites the member `key` the object was built with.
void Set(std::vector<ScriptObjectEntry>& object, std::string_view key, ScriptValue value) {
  for (ScriptObjectEntry& entry : object) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  object.emplace_back(std::string(key), std::move(value));
}

}  // namespace

ScriptValue ManagedConfigValue(const palworld::ManagedSettingsValues& values) {
  // The settings record's own member table: every member, typed as the record holds it.
  std::vector<ScriptObjectEntry> members;
  members.reserve(palworld::internal::kManagedSettingCount);
  for (const palworld::internal::SettingDescriptor& spec : palworld::internal::SettingSpecs()) {
    if (IsScriptHiddenSetting(spec.json_name)) continue;
    ScriptValue value = std::visit(
        [&values](auto member) {
          const auto& field = values.*member;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, bool>) {
            return ScriptValue::FromBool(field);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return ScriptValue::FromString(field);
          } else {
            return ScriptValue::FromNumber(static_cast<double>(field));
          }
        },
        spec.field);
    members.emplace_back(std::string(spec.json_name), std::move(value));
  }
  return ScriptValue::FromObject(std::move(members));
}

ScriptValue StoreScriptBuiltinBackend::LiveServerState(const ContextPtr& /*ctx*/) {
  // Every source that cannot be read leaves its keys as they start; nothing fails.
  std::vector<ScriptObjectEntry> object = {
      {"status", Str("unknown")},          {"startedAt", ScriptValue::Null()},
      {"stoppedAt", ScriptValue::Null()},  {"serverName", ScriptValue::Null()},
      {"maxPlayers", ScriptValue::Null()}, {"config", ScriptValue::Null()},
      {"backup", ScriptValue::Null()},     {"backupCount", Num(0)},
  };
  applyRuntimeState(object);
  applyManagedSettings(object);
  applyBackupState(object);
  return ScriptValue::FromObject(std::move(object));
}

void StoreScriptBuiltinBackend::applyRuntimeState(std::vector<ScriptObjectEntry>& object) const {
  AttachedCapability<RuntimeSnapshotProvider> runtime =
      RuntimeCapability<RuntimeSnapshotProvider>();
  if (!runtime.capability) return;
  const RuntimeStatusSnapshot snapshot = runtime.capability->Snapshot();
  if (std::string_view status = TrimSpace(snapshot.status); !status.empty()) {
    Set(object, "status", Str(status));
  }
  if (snapshot.started_at)
    Set(object, "startedAt", Str(FormatRFC3339Seconds(*snapshot.started_at)));
  // The supervisor keeps the last exit while a new process runs: stoppedAt may be the older.
  if (snapshot.last_exit_at) {
    Set(object, "stoppedAt", Str(FormatRFC3339Seconds(*snapshot.last_exit_at)));
  }
}

void StoreScriptBuiltinBackend::applyManagedSettings(std::vector<ScriptObjectEntry>& object) const {
  if (!store_) return;
  // Also seeds a missing settings file from the game's defaults, or repairs missing keys.
  Result<palworld::ManagedSettingsDocument> doc = db::GetManagedSettingsDocument(*store_);
  if (!doc) return;
  const palworld::ManagedSettingsValues& values = doc->values;
  if (std::string_view name = TrimSpace(values.ServerName); !name.empty()) {
    Set(object, "serverName", Str(name));
  }
  if (values.ServerPlayerMaxNum > 0) {
    Set(object, "maxPlayers", Num(static_cast<double>(values.ServerPlayerMaxNum)));
  }
  Set(object, "config", ManagedConfigValue(values));
}

void StoreScriptBuiltinBackend::applyBackupState(std::vector<ScriptObjectEntry>& object) const {
  if (!store_) return;
  Result<db::BackupListResponse> list = db::ListBackups(*store_);
  if (!list) return;
  Set(object, "backupCount", Num(static_cast<double>(list->items.size())));
  if (list->items.empty()) return;
  // The newest by creation time; of equal times the one listed first.
  const db::BackupRecordSummary* newest = &list->items.front();
  for (const db::BackupRecordSummary& record : list->items) {
    if (record.created_at > newest->created_at) newest = &record;
  }
  // The catalogue never knows of a backup being written: the API's busy flag does.
  AttachedCapability<BackupBusyProvider> busy = BackupCapability<BackupBusyProvider>();
  const bool in_progress = busy.capability && busy.capability->BackupInProgress();
  Set(object, "backup",
      ScriptValue::FromObject({
          {"last", Str(FormatRFC3339Seconds(newest->created_at))},
          {"status", Str(TrimSpace(newest->status))},
          {"name", Str(TrimSpace(newest->name))},
          {"kind", Str(TrimSpace(newest->kind))},
          {"backupId", Str(TrimSpace(newest->backup_id))},
          {"totalSizeBytes", Num(static_cast<double>(newest->total_size_bytes))},
          {"warningCount", Num(static_cast<double>(newest->warning_count))},
          {"inProgress", ScriptValue::FromBool(in_progress)},
      }));
}

}  // namespace vesk::eventing
