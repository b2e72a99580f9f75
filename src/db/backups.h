// Backup settings and the backup catalogue: the one settings row (id 'default') of
// backup_settings, and one backup_records row per finished backup with one backup_copies row per
// destination it was written to. The API makes the archives and the timing; the store keeps what
// they produced. Deleting and pruning remove catalogue rows only and hand back what they removed,
// so that the caller can delete the archive files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace vesk::db {

class Store;

// Used when nothing (or less than 1) is stored.
inline constexpr int64_t kDefaultBackupIntervalMinutes = 60;
inline constexpr int64_t kDefaultMaxBackups = 10;

// What a caller asks to store (JSON names as the API accepts them).
struct BackupSettingsInput {
  bool enabled = false;                          // "enabled"
  std::string destination_folder;                // "destinationFolder": the primary destination
  std::vector<std::string> destination_folders;  // "destinationFolders"
  int64_t interval_minutes = 0;                  // "intervalMinutes"; below 1 keeps the stored one
  bool delete_backups = false;                   // "deleteBackups"
  int64_t max_backups = 0;                       // "maxBackups"; below 1 keeps the stored one
};

// One destination as the API resolved it.
struct BackupDestinationStatus {
  std::string destination_folder;  // "destinationFolder"
  std::string resolved_path;       // "resolvedPath"
  std::string status;              // "status"
  std::string summary;             // "summary"
  std::string detail;              // "detail", omitted when empty
};

struct BackupSettingsResponse {
  bool enabled = false;                          // "enabled"
  std::string destination_folder;                // "destinationFolder": the first destination
  std::vector<std::string> destination_folders;  // "destinationFolders", always a list
  int64_t interval_minutes = kDefaultBackupIntervalMinutes;  // "intervalMinutes"
  bool delete_backups = true;                                // "deleteBackups"
  int64_t max_backups = kDefaultMaxBackups;                  // "maxBackups"
  std::optional<Time> last_successful_backup_at;  // "lastSuccessfulBackupAt", omitted when absent
  // Filled by the API, never by the store.
  bool backup_in_progress = false;                             // "backupInProgress"
  std::string resolved_destination_path;                       // "resolvedDestinationPath"
  std::vector<BackupDestinationStatus> resolved_destinations;  // "resolvedDestinations"
};

struct BackupCopySummary {
  std::string copy_id;             // "copyId"
  std::string destination_folder;  // "destinationFolder": as configured
  std::string resolved_path;       // "resolvedPath": the folder written
  std::string artifact_path;       // "artifactPath": the zip file
  bool available = false;          // "available"
  int64_t size_bytes = 0;          // "sizeBytes"
  std::string error;               // "error", omitted when empty
};

struct BackupRecordSummary {
  std::string backup_id;   // "backupId"
  std::string name;        // "name"
  std::string kind;        // "kind": "manual" or "scheduled"
  std::string status;      // "status": "available" or "partial" unless the writer chose one
  Time created_at{};       // "createdAt"
  std::string created_by;  // "createdBy"
  std::string primary_artifact_path;      // "primaryArtifactPath", omitted when empty
  int64_t total_size_bytes = 0;           // "totalSizeBytes": all copies, available or not
  int64_t warning_count = 0;              // "warningCount"
  std::vector<std::string> warnings;      // "warnings"
  int64_t copy_count = 0;                 // "copyCount"
  int64_t available_copy_count = 0;       // "availableCopyCount"
  std::vector<BackupCopySummary> copies;  // "copies", null when there are none
};

// Which sources a backup covers; computed by the API.
struct BackupCoverageEntry {
  std::string key;          // "key"
  std::string label;        // "label"
  std::string source_path;  // "sourcePath"
  std::string status;       // "status"
  std::string summary;      // "summary"
};
struct BackupCoverageSummary {
  std::string status;                        // "status"
  std::string summary;                       // "summary"
  std::vector<BackupCoverageEntry> entries;  // "entries"
};

struct BackupListResponse {
  BackupCoverageSummary coverage;          // "coverage", filled by the API
  std::vector<BackupRecordSummary> items;  // "items", newest first, always a list
  bool backup_in_progress = false;         // "backupInProgress", filled by the API
};

// A finished backup to record.
struct BackupSuccessInput {
  std::string name;    // empty: "Backup <UTC time>"
  std::string kind;    // empty: "manual"
  std::string status;  // empty: "available" when every copy is, else "partial"
  std::string created_by;
  std::vector<std::string> warnings;
  std::vector<BackupCopySummary> copies;
};

// What PruneBackups removed, newest first; on a failure also those removed before it, which stay
// removed.
struct [[nodiscard]] BackupPruneResult {
  std::vector<BackupRecordSummary> deleted;
  Status status;
};

// The managed server's backup path, trimmed; "" when no managed server is recorded.
Result<std::string> ManagedBackupPath(Store& store);

// The settings, or the defaults (disabled, every 60 minutes, keep 10, delete on, the managed
// backup path as the only destination) while no row exists. An unreadable last-backup time is
// an error; an unreadable destination list reads as empty.
Result<BackupSettingsResponse> GetBackupSettings(Store& store);

// Stores the settings: destinations from the input, else the stored ones, else the managed backup
// path (kBackupDestinationRequired when none); interval and maximum below 1 keep the stored
// values. The last-backup time read before is written back unchanged.
Result<BackupSettingsResponse> SaveBackupSettings(Store& store, const BackupSettingsInput& input);

// Records a finished backup and its copies and stamps the settings' last-backup time (creating the
// settings row with the current values when there is none), all in one transaction.
Result<BackupRecordSummary> RecordBackupSuccess(Store& store, const BackupSuccessInput& input);

// Every backup, newest first, with its copies.
Result<BackupListResponse> ListBackups(Store& store);
// kBackupNotFound unless a backup has the id (trimmed).
Result<BackupRecordSummary> BackupByID(Store& store, std::string_view id);
// Removes a backup's rows and returns them as they were (kBackupNotFound when unknown).
Result<BackupRecordSummary> DeleteBackup(Store& store, std::string_view id);
// Keeps the newest `keep` backups (below 0 counts as 0) and deletes the others one by one, newest
// first.
BackupPruneResult PruneBackups(Store& store, int64_t keep);

void WriteJSON(JSONWriter& w, const BackupDestinationStatus& status);
void WriteJSON(JSONWriter& w, const BackupSettingsResponse& settings);
void WriteJSON(JSONWriter& w, const BackupCopySummary& copy);
void WriteJSON(JSONWriter& w, const BackupRecordSummary& record);
void WriteJSON(JSONWriter& w, const BackupCoverageEntry& entry);
void WriteJSON(JSONWriter& w, const BackupCoverageSummary& coverage);
void WriteJSON(JSONWriter& w, const BackupListResponse& list);

// Decodes a settings body onto `out` by the JSON reader's rules (absent members and null keep the
// value).
Status DecodeBackupSettingsInput(const JSONValue& obj, BackupSettingsInput* out);

}  // namespace vesk::db
