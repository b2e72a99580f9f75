// The managed-server record: loading with canonical paths, the path rules and the accessors
// other components use.
#include "db/managed_server.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_server_internal.h"
#include "db/store.h"
#include "ue4ss/paths.h"

namespace vesk::db {
namespace internal {
namespace {

// Loads the managed-server row and answers questions about its paths, its install choice and its
// outbox. Each load passes through canonicalization, which recomputes the executable, settings,
// save, log and backup paths from the install root, so the stored values of those five do not
// reach callers. The public accessors load the record afresh and move out the part they need; a
// missing row gives them an empty optional. The last two functions write and read the path draft
// as JSON under the same member names.
constexpr std::string_view kSelectRecord =
    "SELECT id, display_name, install_mode, install_root, steamcmd_root, executable_path, "
    "settings_path, save_path, log_path, backup_path, quento_outbox_path, install_channel, "
    "ue4ss_managed_source_tag, ue4ss_managed_asset_name, ue4ss_managed_asset_id, "
    "ue4ss_last_applied_at, quento_server_instance_id, executable_exists, settings_exists, "
    "log_path_exists, save_path_exists, rest_configured, validation_status FROM managed_server "
    "LIMIT 1";

}  // namespace

// Takes a connection, and a transaction can be passed as well, which lets
// EnsureManagedQuentoServerInstanceID read and write as one unit.
Result<std::optional<ManagedServerRecord>> LoadManagedServerRecordTx(Conn& conn) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectRecord));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<ManagedServerRecord>();
  ManagedServerRecord r;
  // The indexes follow the column order of kSelectRecord. A column added in the middle of that
  // list shifts all later indexes, so both places have to change together.
  r.managed_server_id = st.Text(0);
  r.display_name = st.Text(1);
  r.install_mode = st.Text(2);
  r.managed_paths.install_root = st.Text(3);
  r.managed_paths.steam_cmd_root = st.Text(4);
  r.managed_paths.executable_path = st.Text(5);
  r.managed_paths.settings_path = st.Text(6);
  r.managed_paths.save_path = st.Text(7);
  r.managed_paths.log_path = st.Text(8);
  r.managed_paths.backup_path = st.Text(9);
  r.managed_paths.quento_outbox_path = st.Text(10);
  r.install_channel = st.Text(11);
  r.ue4ss_managed_source_tag = st.Text(12);
  r.ue4ss_managed_asset_name = st.Text(13);
  r.ue4ss_managed_asset_id = st.Text(14);
  // NULL or a blank text leaves the time unset. A text that does not parse fails the load, and
  // with it every function here that loads the record.
  if (std::optional<std::string> applied = st.NullableText(15);
      applied && !TrimSpace(*applied).empty()) {
    VESK_ASSIGN_OR_RETURN(Time t, ParseRFC3339(*applied));
    r.ue4ss_last_applied_at = t;
  }
  r.quento_server_instance_id = st.Text(16);
  // Just the value 1 counts as true for the five flags.
  r.executable_exists = st.Int(17) == 1;
  r.settings_file_exists = st.Int(18) == 1;
  r.log_path_exists = st.Int(19) == 1;
  r.save_path_exists = st.Int(20) == 1;
  r.rest_configured = st.Int(21) == 1;
  r.last_validation_status = st.Text(22);
  return std::optional<ManagedServerRecord>(CanonicalizeManagedServerRecord(std::move(r)));
}

Result<std::optional<ManagedServerRecord>> LoadManagedServerRecord(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  return LoadManagedServerRecordTx(conn);
}

ManagedServerRecord CanonicalizeManagedServerRecord(ManagedServerRecord record) {
  // The result is a new draft built from the old one, so assigning it over its own input is fine.
  // No attach draft is passed, which leaves the stored install root as the one source.
  record.managed_paths =
      NormalizeManagedPaths(record.install_mode, std::nullopt, record.managed_paths);
  return record;
}

// Fills the root and the five paths that follow from it. The SteamCMD root and the outbox path
// stay empty, because they cannot be derived from the root alone; NormalizeManagedPaths adds them.
ManagedPathConfigDraft DerivedManagedPaths(std::string_view install_root) {
  ManagedPathConfigDraft p;
  p.install_root = std::string(install_root);
  p.executable_path = JoinPath({install_root, "PalServer.exe"});
  p.settings_path =
      JoinPath({install_root, "Pal", "Saved", "Config", "WindowsServer", "PalWorldSettings.ini"});
  p.save_path = JoinPath({install_root, "Pal", "Saved", "SaveGames"});
  p.log_path = JoinPath({install_root, "Pal", "Saved", "Logs"});
  p.backup_path = JoinPath({install_root, "Pal", "Saved", "SaveGames", "Backups"});
  return p;
}

// Of the given paths, just the install root, the SteamCMD root and the outbox path have an effect;
// the other five are replaced by derived ones. Running it again on its own result changes nothing.
ManagedPathConfigDraft NormalizeManagedPaths(std::string_view install_mode,
                                             const std::optional<ExistingInstallDraft>& attach,
                                             const ManagedPathConfigDraft& paths) {
  // A view into `paths` or `attach`, both of which outlive the call. The derived paths and the
  // returned root use the trimmed text.
  std::string_view root = TrimSpace(paths.install_root);
  // The attach draft's root is a fallback: a root in `paths` wins when both are given.
  if (root.empty() && attach) root = TrimSpace(attach->install_root);
  ManagedPathConfigDraft out = DerivedManagedPaths(root);
  // A blank value is dropped so that the default below can apply; any other is kept as given, with
  // its outer spaces.
  if (!TrimSpace(paths.steam_cmd_root).empty()) out.steam_cmd_root = paths.steam_cmd_root;
  out.quento_outbox_path = paths.quento_outbox_path;
  // Only a new install gets a default, placed beside the install root: for a root of D:/games/pal
  // it is the SteamCMD folder in D:/games. Other modes keep an empty value.
  if (install_mode == kInstallModeInstallNew && TrimSpace(out.steam_cmd_root).empty()) {
    out.steam_cmd_root = JoinPath({DirPath(root), "SteamCMD"});
  }
  return out;
}

// The binaries folder differs by platform, so a caller has to pass the platform the server runs
// on, not assume one.
std::string DerivedQuentoOutboxRoot(std::string_view install_root, Platform platform) {
  return JoinPath({install_root, "Pal", "Binaries", ue4ss::BinariesFolder(platform), "ue4ss",
                   "Mods", "Quento", "Runtime", "Outbox"});
}

QuentoOutboxLayout QuentoOutboxLayoutForRecord(const ManagedServerRecord& record) {
  QuentoOutboxLayout layout;
  std::string_view override_root = TrimSpace(record.managed_paths.quento_outbox_path);
  // A blank override counts as none. With an override the layout's install_root stays empty, since
  // the root does not come from it.
  if (!override_root.empty()) {
    layout.root = std::string(override_root);
    layout.source_mode = std::string(kQuentoOutboxSourceOverride);
  } else {
    layout.root = DerivedQuentoOutboxRoot(record.managed_paths.install_root, kManagedPlatform);
    layout.source_mode = std::string(kQuentoOutboxSourceDerived);
    layout.install_root = std::string(TrimSpace(record.managed_paths.install_root));
  }
  // The four folders have the same names under either root, so an override moves the whole outbox
  // and not single parts of it.
  layout.pending_path = JoinPath({layout.root, "pending"});
  layout.processed_path = JoinPath({layout.root, "processed"});
  layout.dead_letter_path = JoinPath({layout.root, "dead-letter"});
  layout.unsupported_path = JoinPath({layout.root, "unsupported"});
  return layout;
}

}  // namespace internal

namespace {

// The inner select picks the row as kSelectRecord does, by LIMIT 1 without an order, so both rely
// on the table holding one row. On an empty table it yields NULL, which matches no id, and nothing
// is updated.
constexpr std::string_view kUpdateProvenance =
    "UPDATE managed_server SET ue4ss_managed_source_tag = ?, ue4ss_managed_asset_name = ?, "
    "ue4ss_managed_asset_id = ?, ue4ss_last_applied_at = ?, updated_at = ? WHERE id = (SELECT id "
    "FROM managed_server LIMIT 1)";

constexpr std::string_view kUpdateInstanceID =
    "UPDATE managed_server SET quento_server_instance_id = ?, updated_at = ? WHERE id = (SELECT id "
    "FROM managed_server LIMIT 1)";

}  // namespace

Result<std::optional<ManagedPathConfigDraft>> ManagedPaths(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecord(store));
  if (!record) return std::optional<ManagedPathConfigDraft>();
  // The record is a local copy, so its paths can be moved out; the same holds for the install
  // choice below.
  return std::optional<ManagedPathConfigDraft>(std::move(record->managed_paths));
}

Result<std::optional<ManagedInstallChoice>> ManagedInstallConfig(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecord(store));
  if (!record) return std::optional<ManagedInstallChoice>();
  return std::optional<ManagedInstallChoice>(
      ManagedInstallChoice{std::move(record->install_mode), std::move(record->install_channel),
                           std::move(record->managed_paths)});
}

Result<std::optional<QuentoOutboxLayout>> QuentoOutboxPaths(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecord(store));
  if (!record) return std::optional<QuentoOutboxLayout>();
  return std::optional<QuentoOutboxLayout>(internal::QuentoOutboxLayoutForRecord(*record));
}

Status RecordManagedUE4SSProvenance(Store& store, std::string_view source_tag,
                                    std::string_view asset_name, std::string_view asset_id,
                                    Time applied_at) {
  // One reading of the clock serves as the update time and as the default for the applied time, so
  // the two are equal when the caller passes the zero time.
  Time now = store.Now();
  if (IsZeroTime(applied_at)) applied_at = now;
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  // The number of changed rows is not looked at: without a managed server this returns success and
  // stores nothing.
  VESK_RETURN_IF_ERROR(
      conn.Exec(kUpdateProvenance, {TrimSpace(source_tag), TrimSpace(asset_name),
                                    TrimSpace(asset_id), ToTS(applied_at), ToTS(now)}));
  return {};
}

Result<std::string> EnsureManagedQuentoServerInstanceID(Store& store) {
  // The read and the write share one transaction, so two first calls cannot hand out two
  // different ids (the installer writes the id it gets into the mod's configuration).
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecordTx(tx));
  if (!record) return Fail(kManagedServerNotConfigured);
  // A view into the record, so the return below copies it into a string of its own. A stored id of
  // blanks counts as none and is replaced.
  std::string_view stored = TrimSpace(record->quento_server_instance_id);
  if (!stored.empty()) return std::string(stored);
  std::string id = RandomID();
  VESK_ASSIGN_OR_RETURN(int64_t changed, tx.Exec(kUpdateInstanceID, {id, ToTS(store.Now())}));
  // Zero changed rows means that no row took the id. Failing here keeps the caller from using an
  // id that is not stored.
  if (changed < 1) return Fail(kManagedServerNotConfigured);
  // The id is handed out only after the commit, so a caller does not get one that a failed commit
  // has undone.
  VESK_RETURN_IF_ERROR(tx.Commit());
  return id;
}

void WriteManagedPathConfigDraft(JSONWriter& w, const ManagedPathConfigDraft& paths) {
  w.BeginObject();
  // Written even when empty, unlike the other members, which are left out when they have no text.
  w.Field("installRoot", paths.install_root);
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Field(key, value);
  };
  optional("steamCmdRoot", paths.steam_cmd_root);
  optional("executablePath", paths.executable_path);
  optional("settingsPath", paths.settings_path);
  optional("savePath", paths.save_path);
  optional("logPath", paths.log_path);
  optional("backupPath", paths.backup_path);
  optional("quentoOutboxPath", paths.quento_outbox_path);
  w.EndObject();
}

Status DecodeManagedPathConfigDraft(const nlohmann::ordered_json& obj,
                                    ManagedPathConfigDraft* out) {
  // Members are read straight into *out and the first failure stops the reading, so after an error
  // the draft may be partly filled and should not be used.
  return DecodeObject(obj, "managed paths", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "installRoot", &out->install_root));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "steamCmdRoot", &out->steam_cmd_root));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "executablePath", &out->executable_path));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "settingsPath", &out->settings_path));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "savePath", &out->save_path));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "logPath", &out->log_path));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "backupPath", &out->backup_path));
    return JSONGet(obj, "quentoOutboxPath", &out->quento_outbox_path);
  });
}

}  // namespace vesk::db
