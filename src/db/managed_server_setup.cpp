// The install choice: validation in its fixed order, the dry run over an existing folder and
// the save that replaces the managed-server record with its pending changes and audit entry.
#include "db/managed_server_setup.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/game_folders.h"
#include "base/held_folder.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_server_internal.h"
#include "db/managed_settings_internal.h"
#include "db/pending_changes.h"
#include "db/server_snapshot.h"
#include "db/server_snapshot_internal.h"
#include "db/store.h"
#include "games/palworld/rcon.h"
#include "games/palworld/settings_file.h"

namespace vesk::db {
namespace {

using internal::ManagedServerRecord;

constexpr std::string_view kInstallPendingSummary =
    "Managed install paths are saved, but the server binaries still need to be installed.";

constexpr std::string_view kSetupInsertRecord =
    "INSERT INTO managed_server (id, display_name, install_mode, install_root, steamcmd_root, "
    "executable_path, settings_path, save_path, log_path, backup_path, quento_outbox_path, "
    "install_channel, ue4ss_managed_source_tag, ue4ss_managed_asset_name, ue4ss_managed_asset_id, "
    "ue4ss_last_applied_at, quento_server_instance_id, executable_exists, settings_exists, "
    "log_path_exists, save_path_exists, rest_configured, validation_status, updated_at) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The repairs an adoption proposes, one per missing item; each becomes a pending change.
constexpr std::string_view kSettingsRepairSummary =
    "Create or repair the managed PalWorldSettings.ini file path.";
constexpr std::string_view kLogPathRepairSummary =
    "Repair the managed log path derivation for the adopted server.";
constexpr std::string_view kSavePathRepairSummary =
    "Repair the managed save path derivation for the adopted server.";

constexpr std::string_view kInsertPendingChange =
    "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) VALUES (?, "
    "?, ?, ?, ?)";

struct ValidatedManagedServer {
  ManagedServerRecord record;
  std::vector<AttachFinding> findings;
  std::vector<ProposedManagedChange> proposed_changes;
};

Error InputInvalid(std::string_view detail) {
  return WithDetail(kManagedServerInputInvalid, detail);
}

bool HasFinding(const std::vector<AttachFinding>& findings, std::string_view code) {
  for (const AttachFinding& f : findings) {
    if (f.code == code) return true;
  }
  return false;
}

// The checks of an existing folder, all of them, in their fixed order.
void CheckExistingFolder(Store& store, ValidatedManagedServer& v) {
  const ManagedPathConfigDraft& p = v.record.managed_paths;
  const internal::ManagedPresence present = internal::LookManagedPresence(store, p);
  std::string& status = v.record.last_validation_status;
  auto error = [&](std::string_view code, std::string_view message) {
    v.findings.push_back(AttachFinding{"error", std::string(code), std::string(message)});
    status = std::string(kValidationInvalid);
  };
  auto warn = [&](std::string_view code, std::string_view message, std::string_view area,
                  std::string_view summary, const std::string& after) {
    v.findings.push_back(AttachFinding{"warn", std::string(code), std::string(message)});
    v.proposed_changes.push_back(
        ProposedManagedChange{std::string(area), std::string(summary), "(missing)", after});
    if (status == kValidationValid) status = std::string(kValidationValidWithRepairs);
  };
  if (!present.install_root_refusal.empty()) {
    error("install_root_missing", fmt::format("The selected install root cannot be used: {}.",
                                              present.install_root_refusal));
  } else if (!present.install_root) {
    error("install_root_missing", "The selected install root does not exist.");
  }
  if (!present.executable) {
    error("palworld_executable_missing",
          "The selected install root does not contain the expected Palworld server executable.");
  }
  if (!present.settings_file) {
    warn("settings_file_missing",
         "The expected PalWorldSettings.ini file is missing and would need a managed repair step.",
         kPendingAreaSettings, kSettingsRepairSummary, p.settings_path);
  }
  if (!present.log_path) {
    warn("log_path_missing",
         "The expected managed log path is missing and would need a repair step.",
         kPendingAreaPaths, kLogPathRepairSummary, p.log_path);
  }
  if (!present.save_path) {
    warn("save_path_missing",
         "The expected managed save path is missing and would need a repair step.",
         kPendingAreaPaths, kSavePathRepairSummary, p.save_path);
  }
}

// A game settings file is a few kilobytes; the cap only keeps a stray huge file from being read.
constexpr uint64_t kMaxSettingsFileBytes = 16 << 20;

// What the check says of a settings file that is not there yet.
constexpr std::string_view kSettingsFileMadeFromDefaults =
    "The managed settings file does not exist yet; it is made from DefaultPalWorldSettings.ini.";
constexpr std::string_view kSettingsFileWithoutDefaults =
    "The managed settings file does not exist yet, and there is no DefaultPalWorldSettings.ini "
    "to make it from.";

// The file's bytes when it is a regular file; nullopt when it or its folder does not exist. The
// folder is held as every use of the settings holds it (derived from the install root `root`),
// so a link on the way is not followed out of the install root or into the data directory; a
// link, a FIFO or a device standing in the file's place, and a file of the data directory under
// another name, are refused unread, so the dry run never waits on or reads through one.
Result<std::optional<std::string>> ReadGameFile(const GameFolders& folders,
                                                const ProtectedItems& protect,
                                                std::string_view label, const std::string& path,
                                                const std::string& root) {
  VESK_ASSIGN_OR_RETURN(HeldFolder held, folders.Hold({label, DirPath(path), root}, protect));
  if (!held.dir) return std::optional<std::string>();
  FileInfo info;
  auto bytes = held.dir->ReadRegularFile(BasePath(path), kMaxSettingsFileBytes, &info);
  if (!bytes) {
    if (IsError(bytes.error(), kFileNotExist)) return std::optional<std::string>();
    return Fail(bytes.error());
  }
  if (protect.IsDataFile(info)) {
    return Fail(Error(fmt::format("{} is {}", path, kDataFileUnderAnotherName.text))
                    .AlsoIs(kDataFileUnderAnotherName));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The candidate's settings state as the readiness after the save will find it: the settings
// file, read and never written, worked out as the seeding or repair from the defaults file
// before every use would leave it. So a file that lacks managed keys (every one of them named
// at once) or the game's HTTP API settings shows now, not only after the save; a file not there
// yet is named as such, and what the defaults it is made from lack shows as well.
void PreviewSettingsState(Store& store, ManagedServerRecord& r) {
  const ManagedPathConfigDraft& p = r.managed_paths;
  const std::string root(TrimSpace(p.install_root));
  const GameFolders folders = GameFoldersMaker::Over(
      nullptr, [&store] { return std::vector<std::string>{store.DataDirectory()}; });
  const ProtectedItems protect = folders.LookProtectedItems();
  auto settings = ReadGameFile(folders, protect, "managed settings folder", p.settings_path, root);
  if (!settings) {
    r.settings_error = settings.error().message();
    return;
  }
  auto defaults = ReadGameFile(folders, protect, "install root",
                               JoinPath({root, "DefaultPalWorldSettings.ini"}), root);
  if (!defaults) {
    r.settings_error = defaults.error().message();
    return;
  }
  if (!*settings) {
    r.settings_error = *defaults ? std::string(kSettingsFileMadeFromDefaults)
                                 : std::string(kSettingsFileWithoutDefaults);
  }
  auto values = palworld::PreviewManagedSettingsValues(*settings, *defaults);
  if (!values) {
    if (*settings) r.settings_error = values.error().message();
    return;
  }
  palworld::ReadinessResult rest = palworld::EvaluateRESTReadiness(*values);
  r.rest_configured = rest.ready;
  r.rest_error = std::move(rest.reason);
  palworld::RCONReadiness rcon = palworld::EvaluateRCONReadiness(*values);
  r.rcon_configured = rcon.ready;
  r.rcon_error = std::move(rcon.reason);
}

Result<ValidatedManagedServer> BuildValidatedManagedServer(Store& store,
                                                           const ManagedServerSetupInput& input) {
  std::string_view mode = TrimSpace(input.install_mode);
  if (mode != kInstallModeInstallNew && mode != kInstallModeAttachExisting) {
    return Fail(InputInvalid("install mode must be install_new or attach_existing"));
  }
  ManagedPathConfigDraft paths =
      internal::NormalizeManagedPaths(mode, input.attach_draft, input.managed_paths);
  if (TrimSpace(paths.install_root).empty()) {
    return Fail(InputInvalid("install root is required"));
  }
  // A relative folder would be looked up from wherever this program was started (the root
  // folder under the service unit), not from anywhere the operator sees.
  if (!IsAbsPath(paths.install_root)) {
    return Fail(InputInvalid("install root must be an absolute path"));
  }
  if (std::string_view steam = TrimSpace(paths.steam_cmd_root);
      !steam.empty() && !IsAbsPath(steam)) {
    return Fail(InputInvalid("SteamCMD root must be an absolute path"));
  }
  if (std::string_view outbox = TrimSpace(paths.quento_outbox_path);
      !outbox.empty() && !IsAbsPath(outbox)) {
    return Fail(InputInvalid("quento outbox path must be an absolute path"));
  }
  ValidatedManagedServer v;
  ManagedServerRecord& r = v.record;
  r.managed_server_id = std::string(kManagedServerID);
  r.display_name = std::string(kManagedServerDisplayName);
  r.install_mode = std::string(mode);
  r.managed_paths = std::move(paths);
  r.install_channel = std::string(kDefaultInstallChannel);
  if (input.install_draft && !TrimSpace(input.install_draft->channel).empty()) {
    r.install_channel = std::string(TrimSpace(input.install_draft->channel));
  }
  // The installer takes no other channel; saved, it would refuse every job afterwards.
  if (r.install_channel != kDefaultInstallChannel) {
    return Fail(InputInvalid(fmt::format("install channel must be {}", kDefaultInstallChannel)));
  }
  r.last_validation_status = std::string(kValidationValid);
  if (mode == kInstallModeInstallNew) return v;

  CheckExistingFolder(store, v);
  r.executable_exists = r.last_validation_status != kValidationInvalid;
  r.settings_file_exists = !HasFinding(v.findings, "settings_file_missing");
  r.log_path_exists = !HasFinding(v.findings, "log_path_missing");
  r.save_path_exists = !HasFinding(v.findings, "save_path_missing");
  r.rest_configured = false;
  return v;
}

Result<ValidatedManagedServer> BuildManagedServerRecord(Store& store,
                                                        const ManagedServerSetupInput& input) {
  VESK_ASSIGN_OR_RETURN(ValidatedManagedServer v, BuildValidatedManagedServer(store, input));
  ManagedServerRecord& r = v.record;
  if (r.install_mode == kInstallModeInstallNew) {
    r.last_validation_status = std::string(kValidationInstallPending);
    const internal::ManagedPresence present = internal::LookManagedPresence(store, r.managed_paths);
    r.executable_exists = present.executable;
    r.settings_file_exists = present.settings_file;
    r.log_path_exists = present.log_path;
    r.save_path_exists = present.save_path;
  }
  return v;
}

// The new record keeps the UE4SS package recorded for the same install root. Roots compare
// exactly: on this host letter case tells folders apart.
void PreserveManagedUE4SSProvenance(const std::optional<ManagedServerRecord>& stored,
                                    ManagedServerRecord& record) {
  record.ue4ss_managed_source_tag.clear();
  record.ue4ss_managed_asset_name.clear();
  record.ue4ss_managed_asset_id.clear();
  record.ue4ss_last_applied_at.reset();
  if (!stored || TrimSpace(stored->managed_paths.install_root) !=
                     TrimSpace(record.managed_paths.install_root)) {
    return;
  }
  record.ue4ss_managed_source_tag = stored->ue4ss_managed_source_tag;
  record.ue4ss_managed_asset_name = stored->ue4ss_managed_asset_name;
  record.ue4ss_managed_asset_id = stored->ue4ss_managed_asset_id;
  record.ue4ss_last_applied_at = stored->ue4ss_last_applied_at;
}

Status InsertManagedServerRecordTx(Tx& tx, const ManagedServerRecord& r, Time now) {
  const ManagedPathConfigDraft& p = r.managed_paths;
  VESK_RETURN_IF_ERROR(tx.Exec(kSetupInsertRecord, {r.managed_server_id,
                                                    r.display_name,
                                                    r.install_mode,
                                                    p.install_root,
                                                    p.steam_cmd_root,
                                                    p.executable_path,
                                                    p.settings_path,
                                                    p.save_path,
                                                    p.log_path,
                                                    p.backup_path,
                                                    p.quento_outbox_path,
                                                    r.install_channel,
                                                    r.ue4ss_managed_source_tag,
                                                    r.ue4ss_managed_asset_name,
                                                    r.ue4ss_managed_asset_id,
                                                    NullableTS(r.ue4ss_last_applied_at),
                                                    r.quento_server_instance_id,
                                                    r.executable_exists,
                                                    r.settings_file_exists,
                                                    r.log_path_exists,
                                                    r.save_path_exists,
                                                    r.rest_configured,
                                                    r.last_validation_status,
                                                    ToTS(now)}));
  return {};
}

struct PendingChangeRow {
  std::string area;
  std::string summary;
  bool requires_restart = false;
  bool requires_start = false;
};

// The pending changes a save of the choice leaves behind it: one per repair an adoption
// proposes, each waiting for a restart, else the install of a new server.
std::vector<PendingChangeRow> PendingChangesOfSave(
    std::string_view install_mode, const std::vector<ProposedManagedChange>& proposed) {
  std::vector<PendingChangeRow> rows;
  if (install_mode != kInstallModeAttachExisting) {
    rows.push_back({std::string(kPendingAreaInstall), std::string(kInstallPendingSummary)});
    return rows;
  }
  for (const ProposedManagedChange& change : proposed) {
    rows.push_back({change.area, change.summary, true, false});
  }
  return rows;
}

PendingChangeSummary SummaryOf(const std::vector<PendingChangeRow>& rows) {
  PendingChangeSummary summary;
  for (const PendingChangeRow& row : rows) {
    summary.items.push_back(PendingChangeItem{row.area, row.summary});
    summary.requires_restart = summary.requires_restart || row.requires_restart;
    summary.requires_start = summary.requires_start || row.requires_start;
  }
  summary.has_pending_changes = !summary.items.empty();
  return summary;
}

bool HasItem(const PendingChangeSummary& pending, std::string_view area, std::string_view summary) {
  for (const PendingChangeItem& item : pending.items) {
    if (item.area == area && item.summary == summary) return true;
  }
  return false;
}

}  // namespace

namespace internal {

Status SettleAdoptionRepairs(Store& store, ManagedServerRecord& refreshed) {
  if (refreshed.install_mode != kInstallModeAttachExisting ||
      refreshed.last_validation_status != kValidationValidWithRepairs) {
    return {};
  }
  VESK_ASSIGN_OR_RETURN(PendingChangeSummary pending, GetPendingChangeSummary(store));
  std::vector<std::string_view> settled;
  if (refreshed.log_path_exists && HasItem(pending, kPendingAreaPaths, kLogPathRepairSummary)) {
    settled.push_back(kLogPathRepairSummary);
  }
  if (refreshed.save_path_exists && HasItem(pending, kPendingAreaPaths, kSavePathRepairSummary)) {
    settled.push_back(kSavePathRepairSummary);
  }
  // With both folders there their repairs are settled here; the settings file's repair waits
  // for the start or restart that clears its area.
  const bool now_valid = refreshed.settings_file_exists && refreshed.log_path_exists &&
                         refreshed.save_path_exists &&
                         !HasItem(pending, kPendingAreaSettings, kSettingsRepairSummary);
  if (settled.empty() && !now_valid) return {};

  Time now = store.Now();
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // Settled only for the record that was looked at: a save of another choice since then has
  // replaced the record and its repairs.
  VESK_ASSIGN_OR_RETURN(auto stored, LoadManagedServerRecordTx(tx));
  if (!stored || stored->managed_paths != refreshed.managed_paths ||
      stored->install_mode != refreshed.install_mode ||
      stored->last_validation_status != kValidationValidWithRepairs) {
    return {};
  }
  for (std::string_view summary : settled) {
    VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM pending_changes WHERE area = ? AND summary = ?",
                                 {kPendingAreaPaths, summary}));
  }
  if (now_valid) {
    VESK_RETURN_IF_ERROR(tx.Exec(
        "UPDATE managed_server SET validation_status = ?, updated_at = ? WHERE "
        "validation_status = ? AND NOT EXISTS (SELECT 1 FROM pending_changes WHERE (area = ? AND "
        "summary IN (?, ?)) OR (area = ? AND summary = ?))",
        {kValidationValid, ToTS(now), kValidationValidWithRepairs, kPendingAreaPaths,
         kLogPathRepairSummary, kSavePathRepairSummary, kPendingAreaSettings,
         kSettingsRepairSummary}));
  }
  VESK_RETURN_IF_ERROR(tx.Commit());
  if (now_valid) refreshed.last_validation_status = std::string(kValidationValid);
  return {};
}

}  // namespace internal

Result<AttachValidationResponse> ValidateExistingInstall(Store& store,
                                                         const ManagedServerSetupInput& input) {
  VESK_ASSIGN_OR_RETURN(ValidatedManagedServer v, BuildValidatedManagedServer(store, input));
  if (v.record.install_mode == kInstallModeAttachExisting && v.record.executable_exists) {
    PreviewSettingsState(store, v.record);
  }
  AttachValidationResponse out;
  // Readiness as the save would leave it: with the pending changes the save writes in place of
  // those stored now, so a proposed repair is never answered "ready".
  VESK_ASSIGN_OR_RETURN(
      out.readiness_after_adoption,
      internal::ComputeReadiness(
          store, std::optional(v.record),
          SummaryOf(PendingChangesOfSave(v.record.install_mode, v.proposed_changes))));
  out.install_root = v.record.managed_paths.install_root;
  out.validation_status = v.record.last_validation_status;
  if (v.record.install_mode == kInstallModeAttachExisting) {
    out.findings = std::move(v.findings);
    out.proposed_changes = std::move(v.proposed_changes);
  }
  return out;
}

Result<ServerSnapshotResponse> SaveManagedServer(Store& store, const SessionContext& actor,
                                                 const ManagedServerSetupInput& input) {
  VESK_ASSIGN_OR_RETURN(ValidatedManagedServer v, BuildManagedServerRecord(store, input));
  ManagedServerRecord& record = v.record;
  bool attach = record.install_mode == kInstallModeAttachExisting;
  std::vector<ProposedManagedChange> proposed;
  if (attach) {
    // The file-system checks run here, before the transaction, and are not repeated in it.
    VESK_ASSIGN_OR_RETURN(AttachValidationResponse checked, ValidateExistingInstall(store, input));
    if (checked.validation_status == kValidationInvalid) return Fail(kExistingInstallInvalid);
    const std::vector<AttachFinding>& findings = *checked.findings;
    record.last_validation_status = checked.validation_status;
    record.executable_exists = !HasFinding(findings, "palworld_executable_missing");
    record.settings_file_exists = !HasFinding(findings, "settings_file_missing");
    record.log_path_exists = !HasFinding(findings, "log_path_missing");
    record.save_path_exists = !HasFinding(findings, "save_path_missing");
    proposed = std::move(*checked.proposed_changes);
  }

  {
    Time now = store.Now();
    VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
    // The stored record is read inside the transaction, so an instance id or UE4SS package
    // recorded while the folder was being checked is carried over, not dropped.
    VESK_ASSIGN_OR_RETURN(auto stored, internal::LoadManagedServerRecordTx(tx));
    PreserveManagedUE4SSProvenance(stored, record);
    if (stored) {
      record.quento_server_instance_id = std::string(TrimSpace(stored->quento_server_instance_id));
    }
    VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM managed_server"));
    VESK_RETURN_IF_ERROR(InsertManagedServerRecordTx(tx, record, now));
    VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM pending_changes"));
    for (const PendingChangeRow& row : PendingChangesOfSave(record.install_mode, proposed)) {
      VESK_RETURN_IF_ERROR(
          tx.Exec(kInsertPendingChange,
                  {RandomID(), row.area, row.summary, row.requires_restart, row.requires_start}));
    }
    nlohmann::ordered_json detail = {
        {"installMode", record.install_mode},
        {"installRoot", record.managed_paths.install_root},
        {"validation", record.last_validation_status},
        {"proposedChangeCount", static_cast<int64_t>(proposed.size())}};
    VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "managed_server.saved", actor.user.username,
                                       actor.paired_client_id, detail));
    VESK_RETURN_IF_ERROR(tx.Commit());
  }
  return ServerSnapshot(store);
}

void WriteAttachValidationResponse(JSONWriter& w, const AttachValidationResponse& response) {
  w.BeginObject();
  w.Field("installRoot", response.install_root);
  w.Field("validationStatus", response.validation_status);
  w.Key("findings");
  if (!response.findings) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AttachFinding& f : *response.findings) {
      w.BeginObject();
      w.Field("severity", f.severity);
      w.Field("code", f.code);
      w.Field("message", f.message);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("proposedChanges");
  if (!response.proposed_changes) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ProposedManagedChange& c : *response.proposed_changes) {
      w.BeginObject();
      w.Field("area", c.area);
      w.Field("summary", c.summary);
      if (!c.before.empty()) w.Field("before", c.before);
      if (!c.after.empty()) w.Field("after", c.after);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("readinessAfterAdoption");
  WriteReadinessSnapshot(w, response.readiness_after_adoption);
  w.EndObject();
}

std::string EncodeAttachValidationResponse(const AttachValidationResponse& response) {
  JSONWriter w;
  WriteAttachValidationResponse(w, response);
  return w.Take();
}

Status DecodeManagedServerSetupInput(const nlohmann::ordered_json& obj,
                                     ManagedServerSetupInput* out) {
  return DecodeObject(obj, "managed server input", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "installMode", &out->install_mode));
    for (const JSONValue* paths : JSONFields(obj, "managedPaths")) {
      VESK_RETURN_IF_ERROR(DecodeManagedPathConfigDraft(*paths, &out->managed_paths));
    }
    for (const JSONValue* draft : JSONFields(obj, "installDraft")) {
      if (draft->is_null()) {
        out->install_draft.reset();
        continue;
      }
      if (!draft->is_object()) return Fail(Error("installDraft must be a JSON object"));
      if (!out->install_draft) out->install_draft.emplace();
      VESK_RETURN_IF_ERROR(JSONGet(*draft, "channel", &out->install_draft->channel));
    }
    for (const JSONValue* draft : JSONFields(obj, "attachDraft")) {
      if (draft->is_null()) {
        out->attach_draft.reset();
        continue;
      }
      if (!draft->is_object()) return Fail(Error("attachDraft must be a JSON object"));
      if (!out->attach_draft) out->attach_draft.emplace();
      VESK_RETURN_IF_ERROR(JSONGet(*draft, "installRoot", &out->attach_draft->install_root));
    }
    return {};
  });
}

}  // namespace vesk::db
