// The managed-server record as the store's own families use it: the full row with the fields a
// refresh fills, its loading and the path rules. Shared by the record, its settings file,
// readiness, the install choice and the startup-argument code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/managed_server_types.h"
#include "db/sqlite.h"

namespace vesk::db {
class Store;
}

namespace vesk::db::internal {

// One row of managed_server, plus what a refresh learns from the file system and the game's
// settings file (never stored).
struct ManagedServerRecord {
  std::string managed_server_id;
  std::string display_name;
  std::string install_mode;
  ManagedPathConfigDraft managed_paths;
  std::string install_channel;
  std::string ue4ss_managed_source_tag;
  std::string ue4ss_managed_asset_name;
  std::string ue4ss_managed_asset_id;
  std::optional<Time> ue4ss_last_applied_at;
  std::string quento_server_instance_id;
  bool executable_exists = false;
  bool settings_file_exists = false;
  bool log_path_exists = false;
  bool save_path_exists = false;
  bool rest_configured = false;
  std::string last_validation_status;
  // Filled by the refresh only.
  std::string settings_error;
  std::string rest_error;
  bool rcon_configured = false;
  std::string rcon_error;

  bool operator==(const ManagedServerRecord&) const = default;
};

// The stored record with canonical paths; nullopt when the table is empty. An unreadable
// UE4SS applied-at time is returned as the error.
Result<std::optional<ManagedServerRecord>> LoadManagedServerRecordTx(Conn& conn);
Result<std::optional<ManagedServerRecord>> LoadManagedServerRecord(Store& store);

// A copy whose paths went through NormalizeManagedPaths with the stored mode.
ManagedServerRecord CanonicalizeManagedServerRecord(ManagedServerRecord record);

// The paths to store for an install mode: the root trimmed (else the attach draft's, trimmed),
// the five derived paths, the SteamCMD root when not blank (for a new install, else the folder
// "SteamCMD" beside the root) and the outbox override as given.
ManagedPathConfigDraft NormalizeManagedPaths(std::string_view install_mode,
                                             const std::optional<ExistingInstallDraft>& attach,
                                             const ManagedPathConfigDraft& paths);

// Settles what an adoption proposed once it has come about: the pending repair of a log or save
// folder that was missing goes once `refreshed` (the record as RefreshManagedServerRecord gives
// it) finds the folder, and once no repair of the adoption is pending and the settings file and
// both folders are there, the status "valid_with_repairs" becomes "valid", in the store and in
// `refreshed`. Nothing is written when nothing is to settle, nor after the record was replaced.
Status SettleAdoptionRepairs(Store& store, ManagedServerRecord& refreshed);

// The paths that follow from an install root, used as given.
ManagedPathConfigDraft DerivedManagedPaths(std::string_view install_root);

// The outbox layout of a record: the trimmed override, else the folder under the UE4SS mods.
QuentoOutboxLayout QuentoOutboxLayoutForRecord(const ManagedServerRecord& record);
// <root>/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox ("Linux" for "Win64" on any
// platform but Windows).
std::string DerivedQuentoOutboxRoot(std::string_view install_root, Platform platform);

}  // namespace vesk::db::internal
