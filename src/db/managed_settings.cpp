// The managed record's game settings file: bootstrap from the defaults file, the refresh of a
// record against the file system, and the store's load and save of the settings document, each
// through the file's folder held open for the use.
#include "db/managed_settings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/game_folders.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_settings_internal.h"
#include "db/pending_changes_internal.h"
#include "db/store.h"
#include "games/palworld/rcon.h"

namespace vesk::db {
namespace internal {
namespace {

constexpr mode_t kSettingsFolderMode = 0755;
// The name is looked up directly in the install root, not beside the settings file.
constexpr std::string_view kDefaultsFileName = "DefaultPalWorldSettings.ini";
constexpr std::string_view kSettingsFileMissing = "The managed settings file does not exist yet.";
constexpr std::string_view kInstallRootLabel = "install root";
constexpr std::string_view kSettingsFolderLabel = "managed settings folder";

// One for the process: every store of the process manages the same game server files.
std::mutex& ManagedSettingsMutex() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together. A std::mutex is not recursive, so a thread that already has a ManagedSettingsLock
  // must not construct another.
  static std::mutex mu;
  return mu;
}

// The game's folders: the settings are reached only through folders held here.
GameFolders Folders() { return GameFoldersMaker::Over(nullptr); }

// The store's data directory and /proc, /sys and /dev as they are now.
ProtectedItems LookProtected(Store& store) {
  // Looked up afresh on each call, so callers take one result and use it for every folder of the
  // same operation.
  return GameFoldersMaker::Over(
             nullptr, [&store] { return std::vector<std::string>{store.DataDirectory()}; })
      .LookProtectedItems();
}

// A folder on the way to the settings file that may not be used is the file's repair to make.
Result<HeldFolder> SettingsFolder(Result<HeldFolder> held) {
  // Any refusal becomes kManagedSettingsRepairRequired with the original message as its detail. A
  // folder that is merely missing is no error: it passes through with a null dir, which callers
  // must test for.
  if (!held) {
    return Fail(WithDetail(palworld::kManagedSettingsRepairRequired, held.error().message()));
  }
  return held;
}

}  // namespace

ManagedSettingsLock::ManagedSettingsLock() : lock_(ManagedSettingsMutex()) {}

// The unnamed lock parameter is proof that the caller has the mutex, which must cover the reads
// and the seeding as one step. Success does not promise a settings file: with no usable defaults
// file the object is returned as it stands, and Load then reports the state. Since a missing or
// blank file is seeded here, even callers that only want to read may cause a write.
Result<HeldManagedSettings> HeldManagedSettings::Open(const ManagedSettingsLock& /*held*/,
                                                      Store& store,
                                                      const ManagedServerRecord& record) {
  const std::string settings_path(TrimSpace(record.managed_paths.settings_path));
  if (settings_path.empty()) return Fail(palworld::kManagedSettingsUnavailable);
  HeldManagedSettings out;
  // The path is kept as the record spells it, while the name and the folder come from the trimmed
  // path.
  out.path_ = record.managed_paths.settings_path;
  out.name_ = BasePath(settings_path);
  out.root_ = std::string(TrimSpace(record.managed_paths.install_root));
  const ProtectedItems protect = LookProtected(store);
  const std::string folder_path = DirPath(settings_path);
  const ManagedFolder folder{kSettingsFolderLabel, folder_path, out.root_};
  VESK_ASSIGN_OR_RETURN(out.folder_, SettingsFolder(Folders().Hold(folder, protect)));
  // Remembers which file the text was read from, so that a blank one can be matched again before
  // it is rewritten.
  FileInfo settings_read_as;
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> settings,
                        palworld::ReadSettingsFileIfPresent(out.Settings(), &settings_read_as));
  // The install root is its own boundary here, so the same path is given as both folder and root.
  VESK_ASSIGN_OR_RETURN(out.root_held_, SettingsFolder(Folders().Hold(
                                            {kInstallRootLabel, out.root_, out.root_}, protect)));
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> defaults,
                        palworld::ReadSettingsFileIfPresent(out.Defaults()));
  if (!defaults || TrimSpace(*defaults).empty()) return out;

  // Existing text is never replaced by the defaults. Only a missing file, or one holding nothing
  // but whitespace, goes on to the seeding below.
  if (settings && !TrimSpace(*settings).empty()) {
    VESK_RETURN_IF_ERROR(palworld::RepairManagedSettingsDocument(out.Settings(), out.Defaults()));
    return out;
  }
  if (out.folder_.dir == nullptr) {
    // Made from the held install root, each missing folder where its name lies.
    VESK_ASSIGN_OR_RETURN(
        out.folder_,
        SettingsFolder(Folders().Hold(folder, protect, WhenMissing::kMake, kSettingsFolderMode)));
  }
  // A missing file is created only where its name lies; a blank one is rewritten in place, when
  // it is still the file that was read.
  std::optional<FileRead> blank;
  if (settings) blank = FileRead{*settings, settings_read_as};
  // Settings() is called anew because folder_ may just have been replaced; a value taken before
  // that would still carry the null dir.
  VESK_RETURN_IF_ERROR(palworld::SeedSettingsFile(out.Settings(), *defaults, blank));
  return out;
}

Result<HeldManagedSettings> HeldManagedSettings::Open(const ManagedSettingsLock& held,
                                                      Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, LoadManagedServerRecord(store));
  // No record gives the same error as a record with a blank settings path, so callers handle both
  // as one case.
  if (!record) return Fail(palworld::kManagedSettingsUnavailable);
  return Open(held, store, *record);
}

// The result borrows the directory and the address of folder_.protect, so it must be used before
// this object is moved or destroyed.
palworld::SettingsFileAt HeldManagedSettings::Settings() const {
  return {folder_.dir.get(), name_, path_, &folder_.protect};
}

palworld::SettingsFileAt HeldManagedSettings::Defaults() const {
  return {root_held_.dir.get(), std::string(kDefaultsFileName),
          JoinPath({root_, kDefaultsFileName}), &root_held_.protect};
}

Result<palworld::ManagedSettingsDocument> HeldManagedSettings::Load() const {
  return palworld::LoadManagedSettingsDocument(Settings());
}

// The caller keeps the ManagedSettingsLock for as long as this object is in use; nothing here
// takes it.
Result<palworld::ManagedSettingsDocument> HeldManagedSettings::Apply(
    Store& store, const SessionContext& actor, const palworld::ManagedSettingsUpdateInput& input,
    bool running) const {
  VESK_ASSIGN_OR_RETURN(palworld::ApplyManagedSettingsResult saved,
                        palworld::ApplyManagedSettings(Settings(), input));
  // An update that changes nothing leaves no pending change and no audit entry.
  if (!saved.changed) return std::move(saved.document);

  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // The last two arguments are always opposites: a running server passes true, false and a stopped
  // one false, true. This entry and the audit entry share one transaction, so they are committed
  // together.
  VESK_RETURN_IF_ERROR(ReplacePendingChangeTx(
      tx, kPendingAreaSettings,
      running ? kManagedSettingsSavedRunningSummary : kManagedSettingsSavedStoppedSummary, running,
      !running));
  nlohmann::ordered_json detail = {{"settingsPath", saved.document.settings_path}};
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, store.Now(), "managed_settings.saved", actor.user.username,
                                     actor.paired_client_id, detail));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return std::move(saved.document);
}

ManagedPresence LookManagedPresence(Store& store, const ManagedPathConfigDraft& paths) {
  const ProtectedItems protect = LookProtected(store);
  const std::string root(TrimSpace(paths.install_root));
  // Gives null alike for a blank root, a blank path, a refused folder and a missing one; only the
  // install root's refusal is kept, further down.
  auto folder = [&](std::string_view label, std::string_view path) -> std::unique_ptr<Directory> {
    if (root.empty() || TrimSpace(path).empty()) return nullptr;
    auto held = Folders().Hold({label, TrimSpace(path), root}, protect);
    return held ? std::move(held->dir) : nullptr;
  };
  auto file = [&](std::string_view label, std::string_view path) {
    const std::string trimmed(TrimSpace(path));
    if (trimmed.empty()) return false;
    std::unique_ptr<Directory> dir = folder(label, DirPath(trimmed));
    if (dir == nullptr) return false;
    // For "/srv/pal/PalServer.exe" the folder "/srv/pal" is held and "PalServer.exe" is looked up
    // in it. Lstat does not follow a link, so a link counts by its own type.
    auto info = dir->Lstat(BasePath(trimmed));
    return info && info->type != FileType::kDir && !protect.IsDataFile(*info);
  };
  // Why an install root that is there may not be used (it holds the data directory, say): the
  // operator is told that, not that it is missing.
  std::string root_refusal;
  bool root_held = false;
  // Three outcomes: held, missing (false with no refusal text) and refused (false with the
  // reason). A blank root reads as missing.
  if (!root.empty()) {
    auto held = Folders().Hold({kInstallRootLabel, root, root}, protect);
    root_held = held && held->dir != nullptr;
    if (!held) root_refusal = held.error().message();
  }
  return ManagedPresence{
      .install_root = root_held,
      .install_root_refusal = std::move(root_refusal),
      .executable = file(kInstallRootLabel, paths.executable_path),
      .settings_file = file(kSettingsFolderLabel, paths.settings_path),
      .log_path = folder("managed log folder", paths.log_path) != nullptr,
      .save_path = folder("managed save folder", paths.save_path) != nullptr,
  };
}

// Settings failures never fail the refresh; they end up as text in the returned record, which is
// not written back to the store here.
std::optional<ManagedServerRecord> RefreshManagedServerRecord(
    Store& store, const std::optional<ManagedServerRecord>& stored) {
  if (!stored) return std::nullopt;
  ManagedServerRecord r = CanonicalizeManagedServerRecord(*stored);
  const ManagedPresence present = LookManagedPresence(store, r.managed_paths);
  r.executable_exists = present.executable;
  r.log_path_exists = present.log_path;
  r.save_path_exists = present.save_path;
  // Cleared before the settings are opened, so the early return below cannot carry stale stored
  // results. The flag is set from a successful load rather than from the presence look, which ran
  // before Open could seed the file.
  r.settings_file_exists = false;
  r.rest_configured = false;
  r.rcon_configured = false;
  r.settings_error.clear();
  r.rest_error.clear();
  r.rcon_error.clear();

  ManagedSettingsLock held;
  // Called at once, so that the macro's early return leaves only the lambda and its error can be
  // turned into text.
  auto doc = [&]() -> Result<palworld::ManagedSettingsDocument> {
    VESK_ASSIGN_OR_RETURN(HeldManagedSettings settings, HeldManagedSettings::Open(held, store, r));
    return settings.Load();
  }();
  if (!doc) {
    // Only kManagedSettingsUnavailable becomes the fixed sentence; other errors keep their own
    // message. The REST and RCON fields then stay false with empty errors.
    r.settings_error = IsError(doc.error(), palworld::kManagedSettingsUnavailable)
                           ? std::string(kSettingsFileMissing)
                           : doc.error().message();
    return r;
  }
  r.settings_file_exists = true;
  palworld::ReadinessResult rest = palworld::EvaluateRESTReadiness(doc->values);
  r.rest_configured = rest.ready;
  r.rest_error = std::move(rest.reason);
  palworld::RCONReadiness rcon = palworld::EvaluateRCONReadiness(doc->values);
  r.rcon_configured = rcon.ready;
  r.rcon_error = std::move(rcon.reason);
  return r;
}

}  // namespace internal

Result<palworld::ManagedSettingsDocument> GetManagedSettingsDocument(Store& store) {
  // Declared before the settings object and so destroyed after it: the folders are let go while
  // the mutex is still locked.
  internal::ManagedSettingsLock held;
  VESK_ASSIGN_OR_RETURN(internal::HeldManagedSettings settings,
                        internal::HeldManagedSettings::Open(held, store));
  return settings.Load();
}

Result<palworld::ManagedSettingsDocument> ApplyManagedSettings(
    Store& store, const SessionContext& actor, const palworld::ManagedSettingsUpdateInput& input,
    bool running) {
  // One lock spans opening, any repair or seeding, and the update, so no other holder can change
  // the file in between. Whether the server is running is the caller's word and is not checked
  // here.
  internal::ManagedSettingsLock held;
  VESK_ASSIGN_OR_RETURN(internal::HeldManagedSettings settings,
                        internal::HeldManagedSettings::Open(held, store));
  return settings.Apply(store, actor, input, running);
}

}  // namespace vesk::db
