// Backup settings and the backup catalogue.
#include "db/backups.h"

#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/backups_internal.h"
#include "db/managed_server_internal.h"
#include "db/store.h"

namespace vesk::db {
namespace internal {

// Keeps one row of backup settings and a catalogue of backup records with their copies, all as
// database rows; it neither creates nor removes backup files. Destination lists go through the
// same normalizer on load and on save, which puts the primary folder first. Saving settings and
// recording a backup both start from the current settings and finish by reading back what was
// stored. Lookup, deletion and pruning build on ListBackups, so they share its newest-first order
// and its failures.
std::vector<std::string> NormalizeBackupDestinations(const std::vector<std::string>& list,
                                                     std::string_view primary) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string_view entry = TrimSpace(raw);
    if (entry.empty()) return;
    // Entries that differ only in letter case count as one, and the first spelling wins: primary
    // "/Data/B" with the list "/data/b", "/x" gives "/Data/B", "/x".
    if (!seen.insert(ToLower(entry)).second) return;
    kept.emplace_back(entry);
  };
  // Added first so that it ends up at the front, where readers take the main folder from. A blank
  // primary is skipped and the first usable list entry takes that place.
  add(primary);
  for (const std::string& entry : list) add(entry);
  return kept;
}

namespace {

std::string TextListJSON(const std::vector<std::string>& list) {
  JSONWriter w;
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
  return w.Take();
}

}  // namespace

// The blank primary adds nothing, so the list keeps its own order.
std::string BackupDestinationsJSON(const std::vector<std::string>& list) {
  return TextListJSON(NormalizeBackupDestinations(list, ""));
}

// Unlike destinations, repeated warnings are kept, since each one counts towards the warning
// count.
std::vector<std::string> NormalizeBackupWarnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> kept;
  for (const std::string& w : warnings) {
    std::string_view trimmed = TrimSpace(w);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

std::string BackupWarningsJSON(const std::vector<std::string>& warnings) {
  return TextListJSON(NormalizeBackupWarnings(warnings));
}

// Unreadable text gives an empty list instead of an error, so a damaged column does not make its
// row unreadable. It is all or nothing: one item that fails to decode drops the items before it
// too.
std::vector<std::string> DecodeStoredTextList(std::string_view text) {
  if (TrimSpace(text).empty()) return {};
  Result<JSONValue> doc = ParseJSON(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> list;
  list.reserve(doc->size());
  for (const JSONValue& item : *doc) {
    std::string s;  // a null item reads as ""
    if (!JSONDecode(item, "", &s)) return {};
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace internal

namespace {

// The settings live in a single row under this fixed id, which is what makes the inserts below
// turn into updates once the row exists.
constexpr std::string_view kSettingsID = "default";

// GetBackupSettings reads these columns by position, so a change of order here must be made there
// as well.
constexpr std::string_view kBackupSelectSettings =
    "SELECT enabled, destination_folder, destination_folders_json, interval_minutes, "
    "delete_backups, max_backups, last_backup_at FROM backup_settings WHERE id = ?";
// Every column but the id is replaced; the empty last-backup text is stored as NULL.
constexpr std::string_view kUpsertSettings =
    "INSERT INTO backup_settings (id, enabled, destination_folder, destination_folders_json, "
    "interval_minutes, delete_backups, max_backups, last_backup_at, updated_at) VALUES (?, ?, ?, "
    "?, ?, ?, ?, NULLIF(?, ''), ?) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, "
    "destination_folder = excluded.destination_folder, destination_folders_json = "
    "excluded.destination_folders_json, interval_minutes = excluded.interval_minutes, "
    "delete_backups = excluded.delete_backups, max_backups = excluded.max_backups, last_backup_at "
    "= excluded.last_backup_at, updated_at = excluded.updated_at";
// A first backup creates the row with the current settings; later ones only stamp the time.
constexpr std::string_view kStampSettings =
    "INSERT INTO backup_settings (id, enabled, destination_folder, destination_folders_json, "
    "interval_minutes, delete_backups, max_backups, last_backup_at, updated_at) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET last_backup_at = excluded.last_backup_at, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kBackupInsertRecord =
    "INSERT INTO backup_records (id, name, kind, status, created_at, created_by, warnings_json, "
    "total_size_bytes, primary_artifact_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertCopy =
    "INSERT INTO backup_copies (id, backup_id, destination_folder, resolved_path, artifact_path, "
    "available, size_bytes, error_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// PruneBackups relies on this order to find the oldest records at the end. The id settles ties, so
// records with equal times keep a stable order.
constexpr std::string_view kSelectRecords =
    "SELECT id, name, kind, status, created_at, created_by, warnings_json, total_size_bytes, "
    "primary_artifact_path FROM backup_records ORDER BY created_at DESC, id DESC";
// Within one backup this order decides which available copy supplies the primary path when the
// record has none.
constexpr std::string_view kSelectCopies =
    "SELECT id, backup_id, destination_folder, resolved_path, artifact_path, available, "
    "size_bytes, error_text FROM backup_copies ORDER BY backup_id ASC, resolved_path ASC, "
    "artifact_path ASC";
constexpr std::string_view kDeleteCopies = "DELETE FROM backup_copies WHERE backup_id = ?";
constexpr std::string_view kDeleteRecord = "DELETE FROM backup_records WHERE id = ?";

// "Backup 2026-03-01 08:05:09 UTC".
std::string DefaultBackupName(Time now) {
  std::string stamp = FormatRFC3339Seconds(now);  // 2026-03-01T08:05:09Z
  // Depends on the fixed layout of the stamp: index 10 is the "T" between date and time, and the
  // last character is the "Z".
  stamp[10] = ' ';
  stamp.pop_back();
  return "Backup " + stamp + " UTC";
}

// Every copy row grouped by backup id, each group in the table's order.
Result<std::unordered_map<std::string, std::vector<BackupCopySummary>>> LoadBackupCopies(
    Conn& conn) {
  std::unordered_map<std::string, std::vector<BackupCopySummary>> groups;
  // One query fetches the copies of the whole catalogue, which spares a query for each record.
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectCopies));
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    BackupCopySummary c;
    c.copy_id = st.Text(0);
    c.destination_folder = st.Text(2);
    c.resolved_path = st.Text(3);
    c.artifact_path = st.Text(4);
    c.available = st.Int(5) != 0;
    c.size_bytes = st.Int(6);
    c.error = st.Text(7);
    // Column 1 is the backup id; it serves as the group key and is not part of the copy itself.
    groups[st.Text(1)].push_back(std::move(c));
  }
  return groups;
}

}  // namespace

// Empty text means there is no managed server record or its backup path is blank. Callers treat
// that as having no default folder, not as a failure.
Result<std::string> ManagedBackupPath(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecord(store));
  if (!record) return std::string();
  return std::string(TrimSpace(record->managed_paths.backup_path));
}

Result<BackupSettingsResponse> GetBackupSettings(Store& store) {
  // Read before the block below takes a connection, so this function holds none during that call.
  VESK_ASSIGN_OR_RETURN(std::string managed, ManagedBackupPath(store));
  BackupSettingsResponse s;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kBackupSelectSettings, {kSettingsID}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    // Without a stored row the managed server's backup path is the only destination, and the other
    // fields keep their initial values.
    if (!row) {
      s.destination_folders = internal::NormalizeBackupDestinations({}, managed);
    } else {
      s.enabled = st.Int(0) != 0;
      // The folder column goes ahead of the JSON list: folder "/a" with the list "/b", "/a" gives
      // "/a", "/b".
      s.destination_folders = internal::NormalizeBackupDestinations(
          internal::DecodeStoredTextList(st.Text(2)), st.Text(1));
      s.interval_minutes = st.Int(3);
      s.delete_backups = st.Int(4) != 0;
      s.max_backups = st.Int(5);
      std::string last = st.Text(6);
      // Blank means no backup has been recorded, and the time stays unset. Text that is present
      // but does not parse fails the whole read.
      if (!TrimSpace(last).empty()) {
        VESK_ASSIGN_OR_RETURN(Time at, ParseStoredTime(last));
        s.last_successful_backup_at = at;
      }
    }
  }
  if (!s.destination_folders.empty()) s.destination_folder = s.destination_folders.front();
  return s;
}

// Missing input falls back step by step to the stored settings and then to defaults, while enabled
// and delete_backups are taken exactly as given.
Result<BackupSettingsResponse> SaveBackupSettings(Store& store, const BackupSettingsInput& input) {
  VESK_ASSIGN_OR_RETURN(BackupSettingsResponse current, GetBackupSettings(store));
  std::vector<std::string> destinations =
      internal::NormalizeBackupDestinations(input.destination_folders, input.destination_folder);
  // Input without a usable folder keeps the stored destinations instead of clearing them.
  if (destinations.empty()) destinations = current.destination_folders;
  if (destinations.empty()) {
    // Matters when a settings row exists but lists no folder; without a row, GetBackupSettings has
    // already tried the managed path.
    VESK_ASSIGN_OR_RETURN(std::string managed, ManagedBackupPath(store));
    destinations = internal::NormalizeBackupDestinations({}, managed);
  }
  // Fails before anything is written, and guarantees that front() below has an element.
  if (destinations.empty()) return Fail(kBackupDestinationRequired);
  // A value below 1 means "not given": input 0 with a stored 30 saves 30, and the default applies
  // only when neither is at least 1.
  const int64_t interval = input.interval_minutes >= 1     ? input.interval_minutes
                           : current.interval_minutes >= 1 ? current.interval_minutes
                                                           : kDefaultBackupIntervalMinutes;
  const int64_t max_backups = input.max_backups >= 1     ? input.max_backups
                              : current.max_backups >= 1 ? current.max_backups
                                                         : kDefaultMaxBackups;
  // The upsert replaces this column too, so the stored time has to be passed back in; otherwise
  // saving settings would erase it.
  const std::string last =
      current.last_successful_backup_at ? ToTS(*current.last_successful_backup_at) : "";
  {
    // The block releases the connection before GetBackupSettings acquires its own for the
    // read-back.
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_RETURN_IF_ERROR(
        conn.Exec(kUpsertSettings, {kSettingsID, input.enabled, destinations.front(),
                                    internal::BackupDestinationsJSON(destinations), interval,
                                    input.delete_backups, max_backups, last, ToTS(store.Now())}));
  }
  // An error from this read is returned although the new settings are already stored.
  return GetBackupSettings(store);
}

// Writes the record, its copies and the last-backup time in one transaction, so the catalogue and
// the settings cannot disagree about whether the backup happened.
Result<BackupRecordSummary> RecordBackupSuccess(Store& store, const BackupSuccessInput& input) {
  VESK_ASSIGN_OR_RETURN(BackupSettingsResponse current, GetBackupSettings(store));
  // Created outside the block because the read-back after the commit needs it too.
  std::string id = RandomID();
  {
    VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
    // A single clock reading serves the default name, the record and the settings, so the three
    // times agree.
    const Time now = store.Now();
    const std::string ts = ToTS(now);
    int64_t total_size = 0;
    size_t available = 0;
    std::string primary;
    for (const BackupCopySummary& c : input.copies) {
      // Unavailable copies count towards the size as well: 100 bytes available and 40 not gives a
      // total of 140, one available copy and the status "partial".
      total_size += c.size_bytes;
      if (!c.available) continue;
      ++available;
      // Input order decides: the first available copy that has an artifact path becomes the
      // primary one.
      if (primary.empty() && !c.artifact_path.empty()) primary = c.artifact_path;
    }
    const std::string name = !input.name.empty() ? input.name : DefaultBackupName(now);
    const std::string kind = !input.kind.empty() ? input.kind : "manual";
    // A status from the caller wins. Otherwise every copy must be available to give "available",
    // which also holds for an empty list.
    const std::string status = !input.status.empty()              ? input.status
                               : available == input.copies.size() ? "available"
                                                                  : "partial";
    VESK_RETURN_IF_ERROR(tx.Exec(
        kBackupInsertRecord, {id, name, kind, status, ts, TrimSpace(input.created_by),
                              internal::BackupWarningsJSON(input.warnings), total_size, primary}));
    for (const BackupCopySummary& c : input.copies) {
      // A blank error is passed as an empty optional, not as empty text.
      std::optional<std::string> error;
      if (std::string_view e = TrimSpace(c.error); !e.empty()) error = std::string(e);
      // A blank copy id gets a new random one; a given id is stored unchanged.
      VESK_RETURN_IF_ERROR(
          tx.Exec(kInsertCopy,
                  {TrimSpace(c.copy_id).empty() ? RandomID() : c.copy_id, id, c.destination_folder,
                   c.resolved_path, c.artifact_path, c.available, c.size_bytes, error}));
    }
    std::string folder = current.destination_folder;
    if (folder.empty() && !current.destination_folders.empty()) {
      folder = current.destination_folders.front();
    }
    // These settings were read before the transaction began, but they are used only if the row
    // does not exist yet. On conflict just the two time columns change, so settings saved in the
    // meantime survive.
    VESK_RETURN_IF_ERROR(
        tx.Exec(kStampSettings,
                {kSettingsID, current.enabled, folder,
                 internal::BackupDestinationsJSON(current.destination_folders),
                 current.interval_minutes, current.delete_backups, current.max_backups, ts, ts}));
    // Committing inside the block ends the transaction before BackupByID acquires a connection. If
    // that read fails, the backup is still recorded.
    VESK_RETURN_IF_ERROR(tx.Commit());
  }
  return BackupByID(store, id);
}

// Coverage and the in-progress flag are not filled in here; they keep their initial values.
Result<BackupListResponse> ListBackups(Store& store) {
  BackupListResponse list;
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  {
    // The inner block ends this statement before the same connection runs the query for the
    // copies.
    VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kSelectRecords));
    while (true) {
      VESK_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      BackupRecordSummary r;
      r.backup_id = st.Text(0);
      r.name = st.Text(1);
      r.kind = st.Text(2);
      r.status = st.Text(3);
      // One creation time that does not parse fails the whole list, and with it lookup, deletion
      // and pruning.
      VESK_ASSIGN_OR_RETURN(r.created_at, ParseStoredTime(st.Text(4)));
      r.created_by = st.Text(5);
      r.warnings = internal::DecodeStoredTextList(st.Text(6));
      // This count and the copy counts below are worked out on each read, not stored.
      r.warning_count = static_cast<int64_t>(r.warnings.size());
      r.total_size_bytes = st.Int(7);
      r.primary_artifact_path = st.Text(8);
      list.items.push_back(std::move(r));
    }
  }
  if (list.items.empty()) return list;
  VESK_ASSIGN_OR_RETURN(auto copies, LoadBackupCopies(conn));
  for (BackupRecordSummary& r : list.items) {
    auto group = copies.find(r.backup_id);
    // A record without copies keeps its empty list, which the JSON form sends as null.
    if (group == copies.end()) continue;
    r.copies = std::move(group->second);
    r.copy_count = static_cast<int64_t>(r.copies.size());
    for (const BackupCopySummary& c : r.copies) {
      if (!c.available) continue;
      ++r.available_copy_count;
      // A stored path is kept. Otherwise available copies are tried in query order until one has a
      // path that is not empty.
      if (r.primary_artifact_path.empty()) r.primary_artifact_path = c.artifact_path;
    }
  }
  return list;
}

// Searches the complete list, so its cost grows with the catalogue. The given id is trimmed, then
// compared exactly.
Result<BackupRecordSummary> BackupByID(Store& store, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(BackupListResponse list, ListBackups(store));
  std::string_view wanted = TrimSpace(id);
  for (BackupRecordSummary& r : list.items) {
    if (r.backup_id == wanted) return std::move(r);
  }
  return Fail(kBackupNotFound);
}

Result<BackupRecordSummary> DeleteBackup(Store& store, std::string_view id) {
  // Loaded first so that an unknown id fails before a transaction starts, and so that the caller
  // still gets the artifact paths of the deleted rows.
  VESK_ASSIGN_OR_RETURN(BackupRecordSummary found, BackupByID(store, id));
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // Copies go before their record, so at no point does a copy row refer to a record that is gone.
  VESK_RETURN_IF_ERROR(tx.Exec(kDeleteCopies, {found.backup_id}));
  VESK_RETURN_IF_ERROR(tx.Exec(kDeleteRecord, {found.backup_id}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return found;
}

// Each deletion commits on its own. After a failure the status carries the error, while the
// deleted list names the backups that are already gone.
BackupPruneResult PruneBackups(Store& store, int64_t keep) {
  BackupPruneResult result;
  // Must come before the cast below, where a negative number would turn into a huge index and
  // delete nothing. With the clamp, -1 acts like 0 and removes the whole catalogue.
  if (keep < 0) keep = 0;
  Result<BackupListResponse> list = ListBackups(store);
  if (!list) {
    result.status = Fail(list.error());
    return result;
  }
  std::vector<BackupRecordSummary>& items = list->items;
  // The list is newest first, so the entries from index keep onwards are the oldest: five records
  // with keep 3 lose indexes 3 and 4. A keep at or above the size deletes nothing.
  for (size_t i = static_cast<size_t>(keep); i < items.size(); ++i) {
    Result<BackupRecordSummary> deleted = DeleteBackup(store, items[i].backup_id);
    if (!deleted) {
      result.status = Fail(deleted.error());
      return result;
    }
    result.deleted.push_back(std::move(*deleted));
  }
  return result;
}

void WriteJSON(JSONWriter& w, const BackupDestinationStatus& status) {
  w.BeginObject()
      .Field("destinationFolder", status.destination_folder)
      .Field("resolvedPath", status.resolved_path)
      .Field("status", status.status)
      .Field("summary", status.summary);
  if (!status.detail.empty()) w.Field("detail", status.detail);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const BackupSettingsResponse& settings) {
  w.BeginObject()
      .Field("enabled", settings.enabled)
      .Field("destinationFolder", settings.destination_folder)
      .FieldStrings("destinationFolders", settings.destination_folders)
      .Field("intervalMinutes", settings.interval_minutes)
      .Field("deleteBackups", settings.delete_backups)
      .Field("maxBackups", settings.max_backups);
  // The key is left out until a backup has been recorded.
  if (settings.last_successful_backup_at) {
    w.Field("lastSuccessfulBackupAt", ToTS(*settings.last_successful_backup_at));
  }
  w.Field("backupInProgress", settings.backup_in_progress);
  if (!settings.resolved_destination_path.empty()) {
    w.Field("resolvedDestinationPath", settings.resolved_destination_path);
  }
  // GetBackupSettings leaves these destinations empty, so they appear only if the caller has
  // filled them in.
  if (!settings.resolved_destinations.empty()) {
    w.Key("resolvedDestinations").BeginArray();
    for (const BackupDestinationStatus& d : settings.resolved_destinations) WriteJSON(w, d);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const BackupCopySummary& copy) {
  w.BeginObject()
      .Field("copyId", copy.copy_id)
      .Field("destinationFolder", copy.destination_folder)
      .Field("resolvedPath", copy.resolved_path)
      .Field("artifactPath", copy.artifact_path)
      .Field("available", copy.available)
      .Field("sizeBytes", copy.size_bytes);
  if (!copy.error.empty()) w.Field("error", copy.error);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const BackupRecordSummary& record) {
  w.BeginObject()
      .Field("backupId", record.backup_id)
      .Field("name", record.name)
      .Field("kind", record.kind)
      .Field("status", record.status)
      .Field("createdAt", ToTS(record.created_at))
      .Field("createdBy", record.created_by);
  if (!record.primary_artifact_path.empty()) {
    w.Field("primaryArtifactPath", record.primary_artifact_path);
  }
  w.Field("totalSizeBytes", record.total_size_bytes)
      .Field("warningCount", record.warning_count)
      .FieldStrings("warnings", record.warnings)
      .Field("copyCount", record.copy_count)
      .Field("availableCopyCount", record.available_copy_count)
      .Key("copies");
  // The "copies" key is already written, so both branches must supply exactly one value. No copies
  // is sent as null, unlike warnings and the item list.
  if (record.copies.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const BackupCopySummary& c : record.copies) WriteJSON(w, c);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const BackupCoverageEntry& entry) {
  w.BeginObject()
      .Field("key", entry.key)
      .Field("label", entry.label)
      .Field("sourcePath", entry.source_path)
      .Field("status", entry.status)
      .Field("summary", entry.summary)
      .EndObject();
}

void WriteJSON(JSONWriter& w, const BackupCoverageSummary& coverage) {
  w.BeginObject()
      .Field("status", coverage.status)
      .Field("summary", coverage.summary)
      .Key("entries")
      .BeginArray();
  for (const BackupCoverageEntry& e : coverage.entries) WriteJSON(w, e);
  w.EndArray().EndObject();
}

void WriteJSON(JSONWriter& w, const BackupListResponse& list) {
  w.BeginObject().Key("coverage");
  // Coverage is written even when nothing has filled it in.
  WriteJSON(w, list.coverage);
  w.Key("items").BeginArray();
  for (const BackupRecordSummary& r : list.items) WriteJSON(w, r);
  w.EndArray().Field("backupInProgress", list.backup_in_progress).EndObject();
}

// Stops at the first field that fails, by which time the fields before it may already be set in
// the output. Ranges are not checked here; SaveBackupSettings replaces numbers below 1.
Status DecodeBackupSettingsInput(const nlohmann::ordered_json& obj, BackupSettingsInput* out) {
  return DecodeObject(obj, "backup settings", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "enabled", &out->enabled));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "destinationFolder", &out->destination_folder));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "destinationFolders", &out->destination_folders));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "intervalMinutes", &out->interval_minutes));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "deleteBackups", &out->delete_backups));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "maxBackups", &out->max_backups));
    return {};
  });
}

}  // namespace vesk::db
