// The managed record's game settings file: bootstrap from the defaults file, the refresh of a
// record against the file system, and the store's load and save of the settings document.
#include "db/managed_settings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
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
constexpr std::string_view kDefaultsFileName = "DefaultPalWorldSettings.ini";
constexpr std::string_view kSettingsFileMissing = "The managed settings file does not exist yet.";

// One for the process: every store of the process manages the same game server files.
std::mutex& ManagedSettingsMutex() {
  static std::mutex mu;
  return mu;
}

// The settings file's folder is derived from the install root, and whoever can write below the
// root can put a link on its way (Pal/Saved leading elsewhere): the file is read, seeded and
// rewritten only while its folder resolves inside the resolved install root (which may itself
// be a link, to another disk say). Judged again right before each use; a folder still missing
// is judged by where it would be.
Status RequireSettingsFolderInsideInstallRoot(const ManagedServerRecord& record,
                                              const std::string& settings_path) {
  FileSystem& fs = *FileSystem::Default();
  const std::string folder = DirPath(settings_path);
  auto resolved = ResolveThroughExistingAncestor(fs, folder);
  auto root = ResolveThroughExistingAncestor(fs, TrimSpace(record.managed_paths.install_root));
  if (!resolved || !root) {
    const Error& why = !resolved ? resolved.error() : root.error();
    return Fail(WithDetail(
        palworld::kManagedSettingsRepairRequired,
        fmt::format("the folder of {} cannot be resolved: {}", settings_path, why.message())));
  }
  if (!PathWithin(*root, *resolved)) {
    return Fail(WithDetail(palworld::kManagedSettingsRepairRequired,
                           fmt::format("the folder of {} leads outside the install root (to {})",
                                       settings_path, *resolved)));
  }
  return {};
}

// The file's bytes; nullopt when it does not exist. Anything under the name that is not a
// regular file (a link, a FIFO, a device) is refused unread, as the game settings file's reader
// refuses it.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  return palworld::ReadSettingsFileIfPresent(path);
}

}  // namespace

ManagedSettingsLock::ManagedSettingsLock() : lock_(ManagedSettingsMutex()) {}

Result<bool> BootstrapManagedSettingsFile(const ManagedSettingsLock& /*held*/,
                                          const std::optional<ManagedServerRecord>& record) {
  if (!record) return false;
  std::string settings_path(TrimSpace(record->managed_paths.settings_path));
  if (settings_path.empty()) return false;

  VESK_RETURN_IF_ERROR(RequireSettingsFolderInsideInstallRoot(*record, settings_path));
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> settings, ReadIfExists(settings_path));
  bool has_content = settings && !TrimSpace(*settings).empty();

  std::string defaults_path =
      JoinPath({TrimSpace(record->managed_paths.install_root), kDefaultsFileName});
  VESK_ASSIGN_OR_RETURN(std::optional<std::string> defaults, ReadIfExists(defaults_path));
  if (!defaults || TrimSpace(*defaults).empty()) return false;

  if (has_content) return palworld::RepairManagedSettingsDocument(settings_path, defaults_path);

  VESK_RETURN_IF_ERROR(MkdirAll(DirPath(settings_path), kSettingsFolderMode));
  // Once more now that the folders exist: a link put on the way meanwhile is not followed.
  VESK_RETURN_IF_ERROR(RequireSettingsFolderInsideInstallRoot(*record, settings_path));
  // A missing file is created only where its name lies; a blank one is rewritten in place.
  VESK_RETURN_IF_ERROR(palworld::SeedSettingsFile(settings_path, *defaults, settings));
  return true;
}

Result<std::string> ManagedSettingsPath(const ManagedSettingsLock& held, Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, LoadManagedServerRecord(store));
  if (!record || TrimSpace(record->managed_paths.settings_path).empty()) {
    return Fail(palworld::kManagedSettingsUnavailable);
  }
  VESK_RETURN_IF_ERROR(BootstrapManagedSettingsFile(held, record));
  return std::move(record->managed_paths.settings_path);
}

Result<palworld::ManagedSettingsDocument> ManagedSettingsDocumentLocked(
    const ManagedSettingsLock& held, Store& store) {
  VESK_ASSIGN_OR_RETURN(std::string path, ManagedSettingsPath(held, store));
  return palworld::LoadManagedSettingsDocument(path);
}

Result<palworld::ManagedSettingsDocument> ApplyManagedSettingsLocked(
    const ManagedSettingsLock& held, Store& store, const SessionContext& actor,
    const palworld::ManagedSettingsUpdateInput& input, bool running) {
  VESK_ASSIGN_OR_RETURN(std::string path, ManagedSettingsPath(held, store));
  VESK_ASSIGN_OR_RETURN(palworld::ApplyManagedSettingsResult saved,
                        palworld::ApplyManagedSettings(path, input));
  if (!saved.changed) return std::move(saved.document);

  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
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

std::optional<ManagedServerRecord> RefreshManagedServerRecord(
    const std::optional<ManagedServerRecord>& stored) {
  if (!stored) return std::nullopt;
  ManagedServerRecord r = CanonicalizeManagedServerRecord(*stored);
  r.executable_exists = FileExists(r.managed_paths.executable_path);
  r.log_path_exists = DirExists(r.managed_paths.log_path);
  r.save_path_exists = DirExists(r.managed_paths.save_path);
  r.settings_file_exists = false;
  r.rest_configured = false;
  r.rcon_configured = false;
  r.settings_error.clear();
  r.rest_error.clear();
  r.rcon_error.clear();

  ManagedSettingsLock held;
  if (auto boot = BootstrapManagedSettingsFile(held, r); !boot) {
    r.settings_error = boot.error().message();
    return r;
  }
  if (!FileExists(r.managed_paths.settings_path)) {
    r.settings_error = std::string(kSettingsFileMissing);
    return r;
  }
  auto doc = palworld::LoadManagedSettingsDocument(r.managed_paths.settings_path);
  if (!doc) {
    r.settings_error = doc.error().message();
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
  internal::ManagedSettingsLock held;
  return internal::ManagedSettingsDocumentLocked(held, store);
}

Result<palworld::ManagedSettingsDocument> ApplyManagedSettings(
    Store& store, const SessionContext& actor, const palworld::ManagedSettingsUpdateInput& input,
    bool running) {
  internal::ManagedSettingsLock held;
  return internal::ApplyManagedSettingsLocked(held, store, actor, input, running);
}

}  // namespace vesk::db
