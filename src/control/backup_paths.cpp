#include "control/backup_paths.h"

#include <fmt/format.h>

#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "db/managed_server.h"
#include "files/file_copy.h"
#include "files/managed_folders.h"

namespace vesk::control {
namespace {

constexpr std::string_view kSaveDataNotReady = "Managed save data is not ready for backup yet.";

// The managed paths, or empty ones without a managed server.
Result<db::ManagedPathConfigDraft> PathsOf(db::Store& store) {
  VESK_ASSIGN_OR_RETURN(auto paths, db::ManagedPaths(store));
  if (!paths) return db::ManagedPathConfigDraft{};
  return std::move(*paths);
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A refusal's text as a summary: capitalised, with a full stop.
std::string RefusalSummary(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text + ".";
}

// The managed save, settings and log paths that are set, trimmed, in that order.
std::vector<std::string> ProtectedPaths(const db::ManagedPathConfigDraft& paths) {
  std::vector<std::string> out;
  for (const std::string* p : {&paths.save_path, &paths.settings_path, &paths.log_path}) {
    if (!TrimSpace(*p).empty()) out.push_back(Trimmed(*p));
  }
  return out;
}

// A destination must never contain a protected path, nor lie inside one unless it lies at or
// below the managed backup root (the derived layout keeps that root inside the save path).
std::optional<Error> OverlapError(const std::string& backup_root,
                                  const std::vector<std::string>& protected_paths,
                                  const std::string& destination) {
  const bool in_backup_root = PathContains(backup_root, destination);
  for (const std::string& p : protected_paths) {
    if (PathContains(destination, p) || (!in_backup_root && PathContains(p, destination))) {
      return Error(kBackupDestinationOverlap);
    }
  }
  return std::nullopt;
}

// Where the path really leads (its existing part's links resolved), or the path itself when
// that cannot be told.
std::string RealOrAsWritten(FileSystem& fs, const std::string& path) {
  if (path.empty()) return path;
  auto real = ResolveThroughExistingAncestor(fs, path);
  return real ? *real : path;
}

// What lies where `path` leads, looked at through its folder opened along the resolved path with
// no link followed; nothing when it is missing or cannot be looked at. Only for choosing what to
// tell the operator: the sources are held separately.
std::optional<FileType> TypeWhereItLeads(FileSystem& fs, const std::string& path) {
  auto resolved = ResolveThroughExistingAncestor(fs, path);
  if (!resolved || *resolved == "/") return std::nullopt;
  auto folder = fs.OpenDirectory(DirPath(*resolved));
  if (!folder) return std::nullopt;
  auto info = (*folder)->Lstat(BasePath(*resolved));
  if (!info) return std::nullopt;
  return info->type;
}

// A settings or log source outside the saved-data root, held: the path judged by where it leads
// (the refusal names it), then the folder that holds what it leads to held there to look at it
// without following a link. A folder is held itself as the source (HoldManagedFolder); anything
// else is the file to pack, opened later through the folder held (a link or a FIFO met there is
// reported by the archive as not a regular file). Nothing when it is missing.
Result<std::optional<BackupSource>> HoldExtraSource(FileSystem& fs, const ManagedFolder& item,
                                                    const ProtectedItems& protect,
                                                    std::string archive_root) {
  VESK_ASSIGN_OR_RETURN(std::string resolved,
                        vesk::JudgeManagedFolder(fs, item, protect.data_dirs()));
  const std::string name = BasePath(resolved);
  // Only the one item is taken from this folder: that it holds the data directory is no matter.
  VESK_ASSIGN_OR_RETURN(HeldFolder parent, HoldManagedFolder(fs,
                                                             {.label = item.label,
                                                              .path = DirPath(resolved),
                                                              .install_root = item.install_root,
                                                              .may_hold_data_directory = true},
                                                             protect, WhenMissing::kLeave));
  if (!parent.dir) return std::nullopt;
  auto info = parent.dir->Lstat(name);
  if (!info) return std::nullopt;
  if (!info->is_dir()) {
    return BackupSource{std::move(resolved), std::move(archive_root), std::move(parent.dir), name};
  }
  VESK_ASSIGN_OR_RETURN(HeldFolder held,
                        HoldManagedFolder(fs, {item.label, resolved, item.install_root}, protect,
                                          WhenMissing::kLeave));
  if (!held.dir) return std::nullopt;
  return BackupSource{std::move(resolved), std::move(archive_root), std::move(held.dir), ""};
}

}  // namespace

bool BackupSources::Skipped(const FileInfo& info) const {
  for (const FileInfo& skip : skip_items) {
    if (skip.SameItem(info)) return true;
  }
  return false;
}

bool PathContains(std::string_view parent, std::string_view child) {
  parent = TrimSpace(parent);
  child = TrimSpace(child);
  if (parent.empty() || child.empty()) return false;
  if (IsAbsPath(parent) != IsAbsPath(child)) return false;
  const std::string p = CleanPath(parent);
  const std::string c = CleanPath(child);
  if (p == ".") return c != ".." && !c.starts_with("../");
  return PathWithin(p, c);
}

Result<std::string> ResolveBackupDestinationPath(std::string_view root,
                                                 std::string_view configured) {
  configured = TrimSpace(configured);
  if (configured.empty()) return Fail(kBackupDestinationBlank);
  if (IsAbsPath(configured)) return CleanPath(configured);
  root = TrimSpace(root);
  if (root.empty()) return Fail(kBackupRootNotConfigured);
  std::string joined = JoinPath({root, configured});
  if (!PathContains(root, joined)) return Fail(kBackupDestinationOutsideRoot);
  return joined;
}

Result<std::vector<BackupDestination>> ResolveBackupDestinations(
    db::Store& store, FileSystem& fs, const std::vector<std::string>& folders) {
  VESK_ASSIGN_OR_RETURN(db::ManagedPathConfigDraft paths, PathsOf(store));
  std::vector<BackupDestination> out = ResolveBackupDestinations(paths, folders);
  const std::vector<std::string> data_dirs = files::DeniedCopyPaths(fs);
  for (BackupDestination& d : out) {
    if (!d.validation_error) {
      d.validation_error = JudgeDestinationTarget(fs, paths, d.resolved_path, data_dirs);
    }
  }
  return out;
}

std::optional<Error> JudgeDestinationTarget(FileSystem& fs, const db::ManagedPathConfigDraft& paths,
                                            const std::string& resolved,
                                            const std::vector<std::string>& data_dirs) {
  auto real = ResolveThroughExistingAncestor(fs, resolved);
  if (!real) return real.error();
  // Both as written and as resolved: a link in /proc such as /proc/self/cwd leads out of it.
  // An archive may land in a folder that holds the data directory: only what lies inside counts.
  for (const std::string* path : {&resolved, static_cast<const std::string*>(&*real)}) {
    switch (files::FindProtectedPlace(*path, data_dirs, false)) {
      case files::ProtectedPlace::kDataDirectory:
        return Error(kBackupDestinationDataDir);
      case files::ProtectedPlace::kSystemFolder:
        return Error(kBackupDestinationSystemFolder);
      case files::ProtectedPlace::kAboveDataDirectory:
      case files::ProtectedPlace::kNone:
        break;
    }
  }
  std::vector<std::string> protected_paths = ProtectedPaths(paths);
  for (std::string& p : protected_paths) p = RealOrAsWritten(fs, p);
  return OverlapError(RealOrAsWritten(fs, Trimmed(paths.backup_path)), protected_paths, *real);
}

Result<std::unique_ptr<Directory>> HoldBackupDestination(db::Store& store, FileSystem& fs,
                                                         const std::string& resolved,
                                                         const ProtectedItems& protect) {
  VESK_ASSIGN_OR_RETURN(db::ManagedPathConfigDraft paths, PathsOf(store));
  VESK_ASSIGN_OR_RETURN(HeldFolder held, HoldManagedFolder(fs,
                                                           {.label = kBackupDestinationLabel,
                                                            .path = resolved,
                                                            .install_root = "",
                                                            .may_hold_data_directory = true},
                                                           protect, WhenMissing::kMake, 0755));
  // Where it was found, judged again: a link put on the way since the destinations were
  // resolved could have led it onto a managed path.
  if (auto refused = JudgeDestinationTarget(fs, paths, held.resolved, protect.data_dirs())) {
    return Fail(std::move(*refused));
  }
  return std::move(held.dir);
}

std::vector<BackupDestination> ResolveBackupDestinations(const db::ManagedPathConfigDraft& paths,
                                                         const std::vector<std::string>& folders) {
  const std::vector<std::string> protected_paths = ProtectedPaths(paths);
  const std::string backup_root = Trimmed(paths.backup_path);

  std::vector<BackupDestination> out;
  out.reserve(folders.size());
  for (const std::string& folder : folders) {
    BackupDestination d;
    d.configured_path = Trimmed(folder);
    Result<std::string> resolved = ResolveBackupDestinationPath(backup_root, folder);
    if (!resolved) {
      d.validation_error = resolved.error();
      out.push_back(std::move(d));
      continue;
    }
    d.resolved_path = std::move(*resolved);
    d.validation_error = OverlapError(backup_root, protected_paths, d.resolved_path);
    out.push_back(std::move(d));
  }
  return out;
}

Result<db::BackupSettingsResponse> ValidateBackupSettings(db::Store& store, FileSystem& fs,
                                                          db::BackupSettingsResponse settings) {
  VESK_ASSIGN_OR_RETURN(std::vector<BackupDestination> destinations,
                        ResolveBackupDestinations(store, fs, settings.destination_folders));
  settings.resolved_destinations.clear();
  for (const BackupDestination& d : destinations) {
    db::BackupDestinationStatus status;
    status.destination_folder = d.configured_path;
    status.resolved_path = d.resolved_path;
    if (d.validation_error) {
      status.status = "misconfigured";
      status.summary = "Backup destination needs repair.";
      status.detail = d.validation_error->message();
    } else {
      status.status = "available";
      status.summary = "Backup destination is ready.";
    }
    settings.resolved_destinations.push_back(std::move(status));
  }
  if (!destinations.empty()) settings.resolved_destination_path = destinations[0].resolved_path;
  return settings;
}

Result<BackupSources> ResolveBackupSources(db::Store& store, FileSystem& fs,
                                           const std::vector<std::string>& destinations) {
  VESK_ASSIGN_OR_RETURN(db::ManagedPathConfigDraft paths, PathsOf(store));
  return ResolveBackupSources(paths, fs, destinations);
}

BackupSources ResolveBackupSources(const db::ManagedPathConfigDraft& paths, FileSystem& fs,
                                   const std::vector<std::string>& destinations) {
  BackupSources out;
  out.protect = files::LookProtectedItems(fs);
  // Known by what they are once held: the walk meets them under whatever name they have then.
  auto skip = [&](std::string_view folder) {
    folder = TrimSpace(folder);
    if (folder.empty()) return;
    auto held = HoldManagedFolder(fs,
                                  {.label = kBackupDestinationLabel,
                                   .path = folder,
                                   .install_root = "",
                                   .may_hold_data_directory = true},
                                  out.protect, WhenMissing::kLeave);
    if (!held || !held->dir) return;
    if (auto info = held->dir->Info()) out.skip_items.push_back(*info);
  };
  skip(paths.backup_path);
  for (const std::string& d : destinations) skip(d);

  db::BackupCoverageSummary& coverage = out.coverage;
  const std::string save_path = Trimmed(paths.save_path);
  if (save_path.empty()) {
    coverage = {"unavailable",
                std::string(kSaveDataNotReady),
                {{"saved_data", "Saved data", "", "unavailable",
                  "No managed save path is configured yet."}}};
    return out;
  }
  const std::string root = DirPath(save_path);
  auto unavailable = [&](std::string summary) {
    coverage = {"unavailable",
                std::string(kSaveDataNotReady),
                {{"saved_data", "Saved data", root, "unavailable", std::move(summary)}}};
    return out;
  };
  auto not_ready = [&] { return unavailable("The managed saved-data root is not available yet."); };
  // Judged by where they lead and held there: a link put in their place must not bring the data
  // directory or anything outside the install root into an archive, and the walk starts at the
  // folder that was judged, never at its name again.
  const std::string_view install_root = TrimSpace(paths.install_root);
  Result<HeldFolder> held_root = HoldManagedFolder(
      fs, {"managed saved-data root", root, install_root}, out.protect, WhenMissing::kLeave);
  if (held_root && held_root->dir) {
    if (auto held_save = HoldManagedFolder(fs, {"managed save folder", save_path, install_root},
                                           out.protect, WhenMissing::kLeave);
        !held_save) {
      held_root = Fail(held_save.error());
    }
  }
  if (!held_root) {
    // A root that is not there is not ready, wherever it would lead.
    if (TypeWhereItLeads(fs, root) != FileType::kDir) return not_ready();
    out.refusal = held_root.error();
    return unavailable(RefusalSummary(held_root.error().message()));
  }
  if (!held_root->dir) return not_ready();
  coverage.entries.push_back({"saved_data", "Saved data", root, "available",
                              "The managed saved-data root will be backed up."});
  out.sources.push_back(
      {std::move(held_root->resolved), BasePath(root), std::move(held_root->dir), ""});

  struct Optional {
    std::string_view key, label, lower;
    const std::string& path;
  };
  bool reduced = false;
  for (const Optional& o : {Optional{"settings", "Settings", "settings", paths.settings_path},
                            Optional{"logs", "Logs", "logs", paths.log_path}}) {
    db::BackupCoverageEntry entry{std::string(o.key), std::string(o.label), "", "", ""};
    const std::string path = Trimmed(o.path);
    entry.source_path = path;
    const std::string missing = fmt::format("The managed {} path is missing right now.", o.lower);
    if (path.empty()) {
      entry.status = "reduced";
      entry.summary = fmt::format("No managed {} path is configured.", o.lower);
    } else if (PathContains(root, path)) {
      entry.status = "available";
      entry.summary = "Included through the managed saved-data root backup.";
    } else if (!TypeWhereItLeads(fs, path)) {
      entry.status = "reduced";
      entry.summary = missing;
    } else if (auto held = HoldExtraSource(
                   fs, {fmt::format("managed {} path", o.lower), path, install_root}, out.protect,
                   fmt::format("managed-extra/{}/{}", o.key, BasePath(path)));
               !held) {
      entry.status = "reduced";
      entry.summary = RefusalSummary(held.error().message());
    } else if (!*held) {
      entry.status = "reduced";
      entry.summary = missing;
    } else {
      entry.status = "available";
      entry.summary = fmt::format("The managed {} path will be copied separately.", o.lower);
      out.sources.push_back(std::move(**held));
    }
    reduced = reduced || entry.status == "reduced";
    coverage.entries.push_back(std::move(entry));
  }
  if (const std::string logs = Trimmed(paths.log_path); !logs.empty()) {
    Result<HeldFolder> held_logs = HoldManagedFolder(fs, {"managed log folder", logs, install_root},
                                                     out.protect, WhenMissing::kLeave);
    Result<FileInfo> logs_info =
        held_logs && held_logs->dir ? held_logs->dir->Info() : Result<FileInfo>(Fail(Error("")));
    if (logs_info) out.log_folders.push_back(*logs_info);
  }
  if (reduced) {
    coverage.status = "reduced";
    coverage.summary =
        "Backups are available, but some optional managed sources are missing right now.";
  } else {
    coverage.status = "available";
    coverage.summary = "Managed save, settings, and log coverage is ready.";
  }
  return out;
}

}  // namespace vesk::control
