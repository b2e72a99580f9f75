// The documents that tell the operator what state the managed server is in: readiness with its
// checks and next action, the capability states, the UE4SS status, the path status and the
// server snapshot that bundles them. The API fills the snapshot's runtime and dashboard parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/platform.h"
#include "base/time.h"
#include "db/managed_server_types.h"
#include "db/pending_changes.h"
#include "games/palworld/startup_args.h"

namespace vesk::db {

struct ReadinessCheck {
  std::string key;
  std::string status;  // "pass", "warn" or "fail"
  std::string summary;
  std::string detail;  // left out when empty

  bool operator==(const ReadinessCheck&) const = default;
};

struct ReadinessNextAction {
  std::string kind;
  std::string title;
  std::string description;
  std::string primary_action_label;  // "primaryActionLabel", left out when empty

  bool operator==(const ReadinessNextAction&) const = default;
};

struct ReadinessSnapshot {
  std::string overall;
  std::vector<ReadinessCheck> checks;
  ReadinessNextAction next_action;  // "nextAction"

  bool operator==(const ReadinessSnapshot&) const = default;
};

struct CapabilityState {
  std::string status;  // "available", "reduced", "misconfigured" or "unavailable"
  std::string summary;
  std::string detail;  // left out when empty

  bool operator==(const CapabilityState&) const = default;
};

struct CapabilitySnapshot {
  CapabilityState process_control;  // "processControl"
  CapabilityState rest_api;         // "restApi"
  CapabilityState settings_file;    // "settingsFile"
  CapabilityState managed_logs;     // "managedLogs"
  CapabilityState save_files;       // "saveFiles"
  CapabilityState backup_access;    // "backupAccess"
  CapabilityState rcon;             // "rcon"

  bool operator==(const CapabilitySnapshot&) const = default;
};

struct ManagedUE4SSStatus {
  std::string support_status;                    // "supportStatus"
  std::string install_state;                     // "installState"
  std::string summary;                           // "summary"
  std::string detail;                            // left out when empty
  std::string target_root;                       // "targetRoot", left out when empty
  std::string last_known_action_recommendation;  // left out when empty
  bool managed_by_vesk = false;                  // "managedByVesk", always written
  std::string managed_source_tag;                // left out when empty
  std::string managed_asset_name;                // left out when empty
  std::optional<Time> last_managed_at;           // "lastManagedAt", left out when absent

  bool operator==(const ManagedUE4SSStatus&) const = default;
};

struct ManagedPathStatus {
  bool install_root_exists = false;          // "installRootExists"
  bool steam_cmd_root_exists = false;        // "steamCmdRootExists"
  bool steam_cmd_executable_exists = false;  // "steamCmdExecutableExists"

  bool operator==(const ManagedPathStatus&) const = default;
};

struct ServerSummary {
  std::string managed_server_id;                // "managedServerId"
  std::string display_name;                     // "displayName"
  std::string install_mode;                     // "installMode"
  Platform platform_target = Platform::kOther;  // "platformTarget", by its GOOS name

  bool operator==(const ServerSummary&) const = default;
};

// The runtime view. The store writes a stopped server with the pending-change flags; the API
// replaces it with the live state.
struct RuntimeSnapshot {
  std::string status;
  std::optional<int64_t> pid;
  std::optional<Time> started_at;
  std::optional<Time> last_exit_at;
  std::optional<int64_t> last_exit_code;
  // How the game server last ended when no stop or restart asked for it; left out when empty.
  std::string last_exit_summary;
  bool pending_restart_required = false;
  bool pending_start_only_changes = false;
  bool keep_alive_enabled = false;
  bool intentional_stop_active = false;
  std::string intentional_stop_by;  // left out when empty
  std::optional<Time> intentional_stop_at;
  std::string auto_restart_state;  // left out when empty
  int64_t auto_restart_attempt_count = 0;
  std::optional<Time> last_auto_restart_at;
  std::optional<Time> next_auto_restart_at;
  std::string auto_restart_summary;  // left out when empty

  bool operator==(const RuntimeSnapshot&) const = default;
};

// Filled by the API from the game's HTTP API.
struct DashboardSnapshot {
  std::optional<int64_t> uptime_seconds;
  int64_t players_online = 0;  // always written
  std::optional<int64_t> max_players;
  std::optional<int64_t> fps;
  std::optional<double> frame_time_ms;

  bool operator==(const DashboardSnapshot&) const = default;
};

struct ServerSnapshotResponse {
  ServerSummary server;
  ManagedPathConfigDraft managed_paths;
  ManagedPathStatus managed_path_status;
  ManagedUE4SSStatus ue4ss;
  palworld::ManagedStartupArgsDocument startup_args;
  ReadinessSnapshot readiness;
  CapabilitySnapshot capabilities;
  RuntimeSnapshot runtime;
  DashboardSnapshot dashboard;
  PendingChangeSummary pending_changes;
};

void WriteReadinessSnapshot(JSONWriter& w, const ReadinessSnapshot& readiness);
std::string EncodeReadinessSnapshot(const ReadinessSnapshot& readiness);
void WriteCapabilitySnapshot(JSONWriter& w, const CapabilitySnapshot& capabilities);
std::string EncodeCapabilitySnapshot(const CapabilitySnapshot& capabilities);
void WriteManagedUE4SSStatus(JSONWriter& w, const ManagedUE4SSStatus& status);
void WriteRuntimeSnapshot(JSONWriter& w, const RuntimeSnapshot& runtime);
void WriteDashboardSnapshot(JSONWriter& w, const DashboardSnapshot& dashboard);
// The snapshot's members inside an object the caller opened (the API adds its own after them).
void WriteServerSnapshotMembers(JSONWriter& w, const ServerSnapshotResponse& snapshot);
void WriteServerSnapshotResponse(JSONWriter& w, const ServerSnapshotResponse& snapshot);
std::string EncodeServerSnapshotResponse(const ServerSnapshotResponse& snapshot);

}  // namespace vesk::db
