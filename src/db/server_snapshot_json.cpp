// JSON of the readiness, capability and snapshot documents: members in their fixed order, the
// optional ones left out when empty or absent.
#include "base/json_writer.h"
#include "base/platform.h"
#include "db/server_snapshot_types.h"

namespace vesk::db {
namespace {

// An empty string and a missing value look the same in the output: a detail of "" writes no member
// at all, so a reader must take an absent key as empty. Use it just for members the document may
// lack; a text that has to appear even when empty goes through Field directly.
void OptionalText(JSONWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Field(key, value);
}

// Presence hangs on the optional alone, so a held time is written whatever its value. ToTS turns
// it into text, the same conversion the session code applies to times it stores.
void WriteOptionalTime(JSONWriter& w, std::string_view key, const std::optional<Time>& value) {
  if (value) w.Field(key, ToTS(*value));
}

// Tests whether a value is held, not whether it is nonzero: an exit code of 0 writes
// "lastExitCode":0, while an empty optional writes nothing.
void WriteOptionalInt(JSONWriter& w, std::string_view key, const std::optional<int64_t>& value) {
  if (value) w.Field(key, *value);
}

// Writes one complete object as a value, so inside another object the caller must have written the
// key just before.
void WriteCapabilityState(JSONWriter& w, const CapabilityState& state) {
  w.BeginObject();
  w.Field("status", state.status);
  w.Field("summary", state.summary);
  OptionalText(w, "detail", state.detail);
  w.EndObject();
}

void WriteManagedPathStatus(JSONWriter& w, const ManagedPathStatus& status) {
  w.BeginObject();
  w.Field("installRootExists", status.install_root_exists);
  w.Field("steamCmdRootExists", status.steam_cmd_root_exists);
  w.Field("steamCmdExecutableExists", status.steam_cmd_executable_exists);
  w.EndObject();
}

void WriteServerSummary(JSONWriter& w, const ServerSummary& server) {
  w.BeginObject();
  w.Field("managedServerId", server.managed_server_id);
  w.Field("displayName", server.display_name);
  w.Field("installMode", server.install_mode);
  // The enum goes out as its name rather than its number, so reordering the enumerators leaves the
  // JSON unchanged.
  w.Field("platformTarget", PlatformName(server.platform_target));
  w.EndObject();
}

}  // namespace

void WriteReadinessSnapshot(JSONWriter& w, const ReadinessSnapshot& readiness) {
  w.BeginObject();
  w.Field("overall", readiness.overall);
  // The array is opened before the loop and closed after it regardless of the count, so a
  // readiness without checks still yields "checks":[] and a reader can iterate without testing for
  // the key.
  w.Key("checks").BeginArray();
  // Checks keep the order of the vector; nothing is sorted or filtered here.
  for (const ReadinessCheck& check : readiness.checks) {
    w.BeginObject();
    w.Field("key", check.key);
    w.Field("status", check.status);
    w.Field("summary", check.summary);
    OptionalText(w, "detail", check.detail);
    w.EndObject();
  }
  w.EndArray();
  const ReadinessNextAction& next = readiness.next_action;
  w.Key("nextAction").BeginObject();
  w.Field("kind", next.kind);
  w.Field("title", next.title);
  w.Field("description", next.description);
  OptionalText(w, "primaryActionLabel", next.primary_action_label);
  w.EndObject();
  w.EndObject();
}

// Runs the object writer on a fresh JSONWriter, so the standalone text and the object nested in
// the server snapshot share one definition and can't drift apart.
std::string EncodeReadinessSnapshot(const ReadinessSnapshot& readiness) {
  JSONWriter w;
  WriteReadinessSnapshot(w, readiness);
  return w.Take();
}

// Every state is written even if it was never filled in; a default one comes out with an empty
// status and summary and no detail.
void WriteCapabilitySnapshot(JSONWriter& w, const CapabilitySnapshot& capabilities) {
  w.BeginObject();
  w.Key("processControl");
  WriteCapabilityState(w, capabilities.process_control);
  w.Key("restApi");
  WriteCapabilityState(w, capabilities.rest_api);
  w.Key("settingsFile");
  WriteCapabilityState(w, capabilities.settings_file);
  w.Key("managedLogs");
  WriteCapabilityState(w, capabilities.managed_logs);
  w.Key("saveFiles");
  WriteCapabilityState(w, capabilities.save_files);
  w.Key("backupAccess");
  WriteCapabilityState(w, capabilities.backup_access);
  w.Key("rcon");
  WriteCapabilityState(w, capabilities.rcon);
  w.EndObject();
}

std::string EncodeCapabilitySnapshot(const CapabilitySnapshot& capabilities) {
  JSONWriter w;
  WriteCapabilitySnapshot(w, capabilities);
  return w.Take();
}

void WriteManagedUE4SSStatus(JSONWriter& w, const ManagedUE4SSStatus& status) {
  w.BeginObject();
  w.Field("supportStatus", status.support_status);
  w.Field("installState", status.install_state);
  w.Field("summary", status.summary);
  OptionalText(w, "detail", status.detail);
  OptionalText(w, "targetRoot", status.target_root);
  OptionalText(w, "lastKnownActionRecommendation", status.last_known_action_recommendation);
  // A plain bool has no absent state, so false is written too, while the source tag, asset name
  // and time after it may be missing.
  w.Field("managedByVesk", status.managed_by_vesk);
  OptionalText(w, "managedSourceTag", status.managed_source_tag);
  OptionalText(w, "managedAssetName", status.managed_asset_name);
  WriteOptionalTime(w, "lastManagedAt", status.last_managed_at);
  w.EndObject();
}

// Plain fields are always present and the optional ones drop out singly. A default snapshot
// therefore still has status, the flags and the attempt count, but no pid, times or exit code.
void WriteRuntimeSnapshot(JSONWriter& w, const RuntimeSnapshot& runtime) {
  w.BeginObject();
  w.Field("status", runtime.status);
  WriteOptionalInt(w, "pid", runtime.pid);
  WriteOptionalTime(w, "startedAt", runtime.started_at);
  WriteOptionalTime(w, "lastExitAt", runtime.last_exit_at);
  WriteOptionalInt(w, "lastExitCode", runtime.last_exit_code);
  OptionalText(w, "lastExitSummary", runtime.last_exit_summary);
  w.Field("pendingRestartRequired", runtime.pending_restart_required);
  w.Field("pendingStartOnlyChanges", runtime.pending_start_only_changes);
  w.Field("keepAliveEnabled", runtime.keep_alive_enabled);
  w.Field("intentionalStopActive", runtime.intentional_stop_active);
  OptionalText(w, "intentionalStopBy", runtime.intentional_stop_by);
  WriteOptionalTime(w, "intentionalStopAt", runtime.intentional_stop_at);
  OptionalText(w, "autoRestartState", runtime.auto_restart_state);
  // Written even at 0, unlike the state and summary texts around it, which vanish when empty.
  w.Field("autoRestartAttemptCount", runtime.auto_restart_attempt_count);
  WriteOptionalTime(w, "lastAutoRestartAt", runtime.last_auto_restart_at);
  WriteOptionalTime(w, "nextAutoRestartAt", runtime.next_auto_restart_at);
  OptionalText(w, "autoRestartSummary", runtime.auto_restart_summary);
  w.EndObject();
}

void WriteDashboardSnapshot(JSONWriter& w, const DashboardSnapshot& dashboard) {
  w.BeginObject();
  WriteOptionalInt(w, "uptimeSeconds", dashboard.uptime_seconds);
  w.Field("playersOnline", dashboard.players_online);
  WriteOptionalInt(w, "maxPlayers", dashboard.max_players);
  WriteOptionalInt(w, "fps", dashboard.fps);
  // The value is a double, so it is tested here instead of going through WriteOptionalInt: that
  // call would compile by converting the optional, and would cut 16.6 to 16.
  if (dashboard.frame_time_ms) w.Field("frameTimeMs", *dashboard.frame_time_ms);
  w.EndObject();
}

// Opens and closes no object itself. Each key must be followed by exactly one value, which the
// writer called next supplies, so a key and its call have to be moved or removed together. Members
// a caller adds afterwards need keys other than these.
void WriteServerSnapshotMembers(JSONWriter& w, const ServerSnapshotResponse& snapshot) {
  w.Key("server");
  WriteServerSummary(w, snapshot.server);
  w.Key("managedPaths");
  WriteManagedPathConfigDraft(w, snapshot.managed_paths);
  w.Key("managedPathStatus");
  WriteManagedPathStatus(w, snapshot.managed_path_status);
  w.Key("ue4ss");
  WriteManagedUE4SSStatus(w, snapshot.ue4ss);
  w.Key("startupArgs");
  palworld::WriteManagedStartupArgsDocument(w, snapshot.startup_args);
  w.Key("readiness");
  WriteReadinessSnapshot(w, snapshot.readiness);
  w.Key("capabilities");
  WriteCapabilitySnapshot(w, snapshot.capabilities);
  w.Key("runtime");
  WriteRuntimeSnapshot(w, snapshot.runtime);
  w.Key("dashboard");
  WriteDashboardSnapshot(w, snapshot.dashboard);
  w.Key("pendingChanges");
  WritePendingChangeSummary(w, snapshot.pending_changes);
}

// Supplies the braces that the member writer leaves out, giving a complete object with nothing
// added.
void WriteServerSnapshotResponse(JSONWriter& w, const ServerSnapshotResponse& snapshot) {
  w.BeginObject();
  WriteServerSnapshotMembers(w, snapshot);
  w.EndObject();
}

std::string EncodeServerSnapshotResponse(const ServerSnapshotResponse& snapshot) {
  JSONWriter w;
  WriteServerSnapshotResponse(w, snapshot);
  return w.Take();
}

}  // namespace vesk::db
