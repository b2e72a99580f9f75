// Where a backup may be written and what it holds. The configured destination folders become
// resolved folders, each judged usable or not; the managed server's paths become the files and
// folders to pack, with a coverage summary for the operator. Everything is computed afresh from
// the managed-server record and the file system on each call: nothing is cached.
//
// A judgement on a path holds only for the moment it is made (another program can exchange a
// folder and a link in between), so what a backup reads and writes is held, not named: each
// source folder is judged and opened once (base/held_folder.h) and packed through its
// descriptor, and each destination folder is held the same way for the copy of the archive and
// again for the removal of one.
//
// Paths follow the platform's rules (base/path.h): lexical cleaning and byte-exact comparison.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/held_folder.h"
#include "db/backups.h"
#include "db/managed_server_types.h"

namespace vesk::db {
class Store;
}

namespace vesk::control {

// Why a destination cannot be used; the texts are shown to operators as they stand.
inline const ErrorKind kBackupDestinationBlank{"backup destination is required"};
inline const ErrorKind kBackupRootNotConfigured{"managed backup path is not configured yet"};
inline const ErrorKind kBackupDestinationOutsideRoot{
    "relative backup destinations must stay inside the managed backup root"};
inline const ErrorKind kBackupDestinationOverlap{
    "backup destinations cannot point at or contain managed save, settings, or log paths"};
inline const ErrorKind kBackupDestinationDataDir{
    "backup destinations cannot point at or inside the server's data directory"};
inline const ErrorKind kBackupDestinationSystemFolder{
    "backup destinations cannot point at or inside /proc, /sys, or /dev"};

// What a destination folder is called where one is refused while it is held.
inline constexpr std::string_view kBackupDestinationLabel = "backup destination";

// One configured destination after resolution.
struct BackupDestination {
  std::string configured_path;  // the configured text, trimmed
  std::string resolved_path;    // the cleaned folder; empty when resolution failed
  std::optional<Error> validation_error;
};

// One file or folder to pack, held, and its name in the archive ("/"-separated).
struct BackupSource {
  // Where the source was found to lie, as judged (HoldManagedFolder): the folder `dir` holds, or
  // the file `file` names in it.
  std::string path;
  std::string archive_root;
  // The source folder, or the folder that holds the source file, open since it was judged.
  std::shared_ptr<Directory> dir;
  std::string file;  // the source file's name in `dir`; empty when the source is `dir` itself
};

struct BackupSources {
  std::vector<BackupSource> sources;  // saved-data root, then settings, then logs
  db::BackupCoverageSummary coverage;
  // Why the saved data may not be backed up at all (the coverage is then "unavailable"): the
  // saved-data root or the save folder leads outside the install root, into or around the data
  // directory, or into /proc, /sys or /dev, or changed while it was opened.
  std::optional<Error> refusal;
  // Folders no archive walk enters, by device and inode: the managed backup root and the
  // destinations as they were held, whatever name they are met by (a writer of the game's
  // folders can rename them, or exchange them with a link, while the walk runs), so that no
  // archive ever holds earlier archives.
  std::vector<FileInfo> skip_items;
  // Whether `info` is one of `skip_items`.
  bool Skipped(const FileInfo& info) const;
  // The managed log folder as it was held (none when it is missing or refused): a file in it with
  // another name elsewhere (a hard link: anyone's file linked in, the database's journal) is no
  // log and is never packed.
  std::vector<FileInfo> log_folders;
  // The data directory as the kernel knows it when the sources were held: none of its folders
  // or files, under whatever name, goes into an archive.
  ProtectedItems protect;
};

// Whether `child` is `parent` itself or lies below it (both trimmed; an empty one: false; one
// absolute and one relative: false).
bool PathContains(std::string_view parent, std::string_view child);

// The folder a configured destination names: an absolute path cleaned, else the text joined to
// the managed backup root `root`, which it must not leave.
Result<std::string> ResolveBackupDestinationPath(std::string_view root,
                                                 std::string_view configured);

// One element per folder text, in order, each with its failure when it cannot be used: a
// destination at or inside the managed save, settings or log path, or containing one, is
// refused, except one at or below the managed backup root that contains none of them (the
// derived layout keeps that root inside the save path). The same rules then judge where the
// folder really leads (JudgeDestinationTarget). Fails only when the managed paths cannot be
// read.
Result<std::vector<BackupDestination>> ResolveBackupDestinations(
    db::Store& store, FileSystem& fs, const std::vector<std::string>& folders);
// The same over given managed paths, by the paths' text alone.
std::vector<BackupDestination> ResolveBackupDestinations(const db::ManagedPathConfigDraft& paths,
                                                         const std::vector<std::string>& folders);

// Why a resolved destination folder cannot be used once every link on its way is resolved (its
// missing rest taken as written): one at or inside the server's data directory (each of
// `data_dirs`, already resolved) or /proc, /sys or /dev, or one that meets the managed save,
// settings or log path, resolved the same way, as ResolveBackupDestinations refuses them.
std::optional<Error> JudgeDestinationTarget(FileSystem& fs, const db::ManagedPathConfigDraft& paths,
                                            const std::string& resolved,
                                            const std::vector<std::string>& data_dirs);

// The destination folder `resolved` (as ResolveBackupDestinations resolved it), held to write an
// archive into: resolved once where it leads and opened there with no link followed on the way,
// missing folders made on the way (never through a link), then judged by what was opened: never
// at or inside the data directory or /proc, /sys or /dev (by its identity as well), and never
// meeting the managed save, settings or log path where it was found (JudgeDestinationTarget). A
// folder that holds the data directory may receive archives. kManagedFolderRefused when a link
// appears on the way meanwhile.
Result<std::unique_ptr<Directory>> HoldBackupDestination(db::Store& store, FileSystem& fs,
                                                         const std::string& resolved,
                                                         const ProtectedItems& protect);

// `settings` with "resolvedDestinations" and "resolvedDestinationPath" filled from its
// destination folders ("available" or "misconfigured" with the failure as detail).
Result<db::BackupSettingsResponse> ValidateBackupSettings(db::Store& store, FileSystem& fs,
                                                          db::BackupSettingsResponse settings);

// The sources and the coverage: the saved-data root (the save path's parent folder), then the
// settings path and the log path when they lie outside it and exist, each judged by where it
// leads and held there (HoldManagedFolder: the saved-data root, the save folder, the log folder,
// the settings file's folder), so that the archive is built from what was judged. A refused
// saved-data root or save folder makes the coverage "unavailable" with the reason; a refused
// settings or log path, "reduced". The managed backup root and `destinations` (resolved
// folders) that exist are held to join `skip_items`; a run adds the destinations it holds.
Result<BackupSources> ResolveBackupSources(db::Store& store, FileSystem& fs,
                                           const std::vector<std::string>& destinations = {});
// The same over given managed paths.
BackupSources ResolveBackupSources(const db::ManagedPathConfigDraft& paths, FileSystem& fs,
                                   const std::vector<std::string>& destinations = {});

}  // namespace vesk::control
