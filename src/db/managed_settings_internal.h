// The managed settings file as the store's families use it: the process-wide lock that every
// path reading, seeding, repairing or rewriting the file holds, the file held in its folder for
// one use, what the record's folders and files are to the manager, and the refresh of a record.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/held_folder.h"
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

// One use of the managed settings file (a load, a save, a refresh). Anyone who can write below
// the install root can put a link where a folder on the way to the file should be, and swap it
// with the real folder between any two calls. So the file's folder and the install root (which
// holds the defaults file, DefaultPalWorldSettings.ini) are judged against the store's data
// directory and held once (HoldManagedFolder), and everything the use does (the seed of a
// missing or blank file from the defaults, the repair of missing entries, the load, the save) is
// done through those held folders by the files' names, never by a path again. A folder refused
// on the way (one that leads outside the install root, into or around the data directory, or
// changed while it was opened) answers palworld::kManagedSettingsRepairRequired with the reason.
class HeldManagedSettings {
 public:
  // The record's settings file, seeded or repaired from the defaults file.
  // palworld::kManagedSettingsUnavailable without a settings path.
  static Result<HeldManagedSettings> Open(const ManagedSettingsLock& held, Store& store,
                                          const ManagedServerRecord& record);
  // The same for the stored record; palworld::kManagedSettingsUnavailable without one.
  static Result<HeldManagedSettings> Open(const ManagedSettingsLock& held, Store& store);

  // The document; palworld::kManagedSettingsUnavailable while the file does not exist.
  Result<palworld::ManagedSettingsDocument> Load() const;
  // The save under the input's base revision; when the file changed, the 'settings' pending
  // change (a restart while `running`, else a start) and the audit entry are written in one
  // transaction.
  Result<palworld::ManagedSettingsDocument> Apply(Store& store, const SessionContext& actor,
                                                  const palworld::ManagedSettingsUpdateInput& input,
                                                  bool running) const;

 private:
  palworld::SettingsFileAt Settings() const;
  palworld::SettingsFileAt Defaults() const;

  std::string path_;      // the record's settings path, as the documents name it
  std::string name_;      // the file's name in its folder
  std::string root_;      // the install root as the record names it
  HeldFolder folder_;     // the settings file's folder; no dir while it does not exist
  HeldFolder root_held_;  // the install root; no dir while it does not exist
};

// What the record's folders and files are to the manager now. A folder is there only where
// HoldManagedFolder holds it: one that is missing, leads outside the install root, into or
// around the store's data directory, or met a link while it was opened is not. A file is there
// when anything but a folder lies under its name in such a folder (looked at itself, a link not
// followed: what it is is the reader's to judge), unless it is one of the data directory's
// files.
struct ManagedPresence {
  bool install_root = false;
  // Why the install root may not be used although something is there; empty otherwise.
  std::string install_root_refusal;
  bool executable = false;
  bool settings_file = false;
  bool log_path = false;
  bool save_path = false;
};
ManagedPresence LookManagedPresence(Store& store, const ManagedPathConfigDraft& paths);

// A copy of the record with the existence flags measured again (LookManagedPresence) and the
// settings file, the game's HTTP API and RCON evaluated. Never fails: problems end up in the
// error texts. Takes the settings lock itself.
std::optional<ManagedServerRecord> RefreshManagedServerRecord(
    Store& store, const std::optional<ManagedServerRecord>& record);

}  // namespace vesk::db::internal
