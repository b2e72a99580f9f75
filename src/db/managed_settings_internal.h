// The managed settings file as the store's families use it: the process-wide lock that every
// path reading, seeding, repairing or rewriting the file holds, and the refresh of a record.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "db/account_types.h"
#include "db/managed_server_internal.h"
#include "games/palworld/settings_file.h"

namespace vesk::db {
class Store;
}

namespace vesk::db::internal {

// Holds the process-wide lock of the managed settings file. The bootstrap, the load, the
// revision check and the rewrite of the file run under it, so two saves cannot both pass the
// check on one revision. Take it before any transaction or connection of the store, never
// while holding one (the store's connection is taken inside it).
class ManagedSettingsLock {
 public:
  ManagedSettingsLock();
  ManagedSettingsLock(const ManagedSettingsLock&) = delete;
  ManagedSettingsLock& operator=(const ManagedSettingsLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Seeds a missing or blank settings file with the bytes of <root>/DefaultPalWorldSettings.ini,
// or adds the managed entries it lacks from there. True when the file was written.
Result<bool> BootstrapManagedSettingsFile(const ManagedSettingsLock& held,
                                          const std::optional<ManagedServerRecord>& record);

// The record's settings path after the bootstrap; palworld::kManagedSettingsUnavailable
// without a record or a settings path.
Result<std::string> ManagedSettingsPath(const ManagedSettingsLock& held, Store& store);
Result<palworld::ManagedSettingsDocument> ManagedSettingsDocumentLocked(
    const ManagedSettingsLock& held, Store& store);
Result<palworld::ManagedSettingsDocument> ApplyManagedSettingsLocked(
    const ManagedSettingsLock& held, Store& store, const SessionContext& actor,
    const palworld::ManagedSettingsUpdateInput& input, bool running);

// A copy of the record with the existence flags measured again and the settings file,
// the game's HTTP API and RCON evaluated. Never fails: problems end up in the error texts.
// Takes the settings lock itself.
std::optional<ManagedServerRecord> RefreshManagedServerRecord(
    const std::optional<ManagedServerRecord>& record);

}  // namespace vesk::db::internal
