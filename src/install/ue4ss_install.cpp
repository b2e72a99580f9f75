// The managed UE4SS step: the loader archive fetched, unpacked into a private staging folder,
// checked and copied into the game's binaries folder (the operator's loader settings and mod
// lists kept), then the quento payload shipped with the system deployed, configured, enabled
// and checked.
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "install/internal.h"
#include "ue4ss/paths.h"

namespace vesk::install::internal {

namespace {

// All three markers must be there. A half-finished install, say a loader without its runtime DLL,
// counts as not installed, so an unforced run goes through the full install again.
bool Installed(const ue4ss::Markers& m) {
  return m.RuntimeRootExists && m.LoaderExists && m.RuntimeDLLExists;
}

}  // namespace

// Runs on the unpacked archive before any of it is copied, so an archive with another layout fails
// while the game's folder still holds its earlier files. It checks the two files the loader cannot
// do without, not the whole layout.
Status ValidateUE4SSStaging(Directory& staging) {
  auto present = [](Directory& in, const std::string& name) {
    // Lstat looks at the name itself, so a link called dwmapi.dll is not a regular file and counts
    // as missing, as does a name that cannot be looked up.
    auto look = in.Lstat(name);
    return look && look->type == FileType::kRegular;
  };
  if (!present(staging, "dwmapi.dll")) {
    return Failf("managed UE4SS archive is missing {}/dwmapi.dll", staging.path());
  }
  auto runtime = staging.OpenDir("ue4ss");
  // A runtime folder that cannot be opened is reported as the missing DLL; the test on `runtime`
  // must come first, since there is no folder to look into otherwise.
  if (!runtime || !present(**runtime, "UE4SS.dll")) {
    return Failf("managed UE4SS archive is missing {}/ue4ss/UE4SS.dll", staging.path());
  }
  return {};
}

// Serves twice: as the quiet test for each folder of the climb in ResolveBundledQuentoRootImpl,
// and as the check before deployment, where the first missing file is named in the error.
Status ValidateBundledQuentoSource(FileSystem& fs, const std::string& payload) {
  for (const std::string& required :
       {JoinPath({payload, "enabled.txt"}), JoinPath({payload, "Scripts", "main.lua"}),
        JoinPath({payload, "Scripts", "json.lua"}), JoinPath({payload, "Scripts", "config.lua"})}) {
    if (!fs.FileExists(required)) return Failf("bundled Quento payload is missing {}", required);
  }
  return {};
}

// Compares both spellings of the path, as written and resolved, with both spellings of each
// folder. If /srv/game is a link to /data/game, the path /data/game/Mods is not within the folder
// as written, but is within what it resolves to. One match is enough.
bool InGameFolders(FileSystem& fs, const std::string& path,
                   const std::vector<std::string>& game_folders) {
  auto resolved = ResolveThroughExistingAncestor(fs, path);
  for (const std::string& folder : game_folders) {
    const std::string_view written = TrimSpace(folder);
    // A folder left unset excludes nothing; it must not be compared as an empty root.
    if (written.empty()) continue;
    auto leads = ResolveThroughExistingAncestor(fs, written);
    // When the folder cannot be resolved, its written form stands in for the second one, so the
    // comparison still happens. The views point into `folder` and `leads`, which both outlive the
    // loop.
    for (std::string_view root : {written, leads ? std::string_view(*leads) : written}) {
      if (PathWithin(root, path) || (resolved && PathWithin(root, *resolved))) return true;
    }
  }
  return false;
}

Status CopyBundledQuento(FileSystem& fs, const std::string& payload, Directory& mod_root,
                         const std::stop_token& stop,
                         const std::vector<std::string>& game_folders) {
  // The payload is the system's own, found beside the program: held where it resolves, and
  // never in the game's folders.
  VESK_ASSIGN_OR_RETURN(std::string resolved, fs.RealPath(payload));
  // The resolved path is what gets judged here and opened below, so a payload path that is a link
  // into the game's folders is refused even though its own spelling lies elsewhere.
  if (InGameFolders(fs, resolved, game_folders)) {
    return Failf("{} lies in the game's folders and is not the program's own", payload);
  }
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> from, fs.OpenDirectory(resolved));
  // The payload's own top-level Runtime folder stays behind: the deployed mod keeps its outbox
  // there.
  return CopyTree(*from, mod_root,
                  CopyTreeRules{.skip = [](const std::string& rel) { return rel == "Runtime"; }},
                  stop);
}

// Takes the candidates in order and climbs from each to the top before trying the next; the first
// acceptable payload wins. From /opt/vesk/bin it tries /opt/vesk/bin/Mods/Quento,
// /opt/vesk/Mods/Quento, /opt/Mods/Quento and /Mods/Quento. An empty string means none was found,
// and RunUE4SSInstall reports an empty root as not configured.
std::string ResolveBundledQuentoRootImpl(FileSystem& fs, const std::vector<std::string>& candidates,
                                         const std::vector<std::string>& game_folders) {
  for (const std::string& candidate : candidates) {
    std::string dir(TrimSpace(candidate));
    if (dir.empty()) continue;
    for (;;) {
      const std::string payload = JoinPath({dir, "Mods", "Quento"});
      // The climb passes through the game's folders when the program runs from there (its
      // working folder the game's, say): a payload any writer of them can put there is not the
      // program's own.
      if (!InGameFolders(fs, payload, game_folders) && ValidateBundledQuentoSource(fs, payload)) {
        return payload;
      }
      std::string parent = DirPath(dir);
      // The topmost folder is its own parent; this is what ends the climb.
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  return "";
}

// Returns true after a complete install, false when the loader was already there and `force` is
// not set, and an error otherwise. In the false case nothing is downloaded and the Quento payload
// and config are not touched.
Result<bool> RunUE4SSInstall(JobRun& run, bool force) {
  const Config& cfg = run.cfg;
  if (!ue4ss::SupportedOn(kGamePlatform)) return Fail(kUE4SSUnsupported);
  if (TrimSpace(cfg.install_root).empty() || TrimSpace(cfg.executable_path).empty()) {
    return Fail(kInstallNotConfigured);
  }
  FileSystem& fs = run.fs();
  JobState& state = run.state;
  const ProtectedItems protect = state.LookProtectedItems();
  VESK_ASSIGN_OR_RETURN(bool server_files, HeldRegularFileExists(fs, "managed executable folder",
                                                                 cfg.executable_path, protect));
  if (!server_files) return Fail(kServerFilesMissing);
  const std::string id = run.job_id;

  // Looked up even for a forced run, because the markers also tell where the target folder is.
  ue4ss::Markers markers = ue4ss::FindMarkers(cfg.install_root, kGamePlatform, state.folders());
  if (!force && Installed(markers)) {
    state.PublishManagedStep(id, "validating", "Managed UE4SS is already installed.",
                             "Managed UE4SS markers already exist; skipping auto-install.", 100);
    return false;
  }
  const std::string target = markers.TargetRoot;

  state.PublishManagedStep(id, "preparing", "Preparing managed UE4SS install/update.",
                           "Preparing managed UE4SS target.", 5);
  // Held for the whole step: every file below it is made, read and replaced relative to it.
  Result<HeldFolder> held = HoldManagedFolder(fs, {"UE4SS target folder", target, cfg.install_root},
                                              protect, WhenMissing::kMake);
  if (!held) return Fail(Wrap(held.error(), "create UE4SS target root"));
  // Refers into `held`, which therefore has to live until the last use of the target.
  Directory& target_dir = *held->dir;

  state.PublishManagedStep(id, "downloading", "Downloading managed UE4SS files.",
                           "Downloading the managed UE4SS archive.", 20);
  const ManagerOptions& options = state.options();
  const std::string url = options.ue4ss_archive_url;
  Result<std::string> archive =
      DownloadForJob(run, url, "vesk-ue4ss-", options.ue4ss_archive_sha256);
  if (!archive) return Fail(Wrap(archive.error(), "download UE4SS archive"));
  // Set up only once there is a file to remove; from here on each return, failed or not, removes
  // the archive.
  RemoveOnExit remove_archive(fs, *archive);
  // The staging folder is the manager's own (OwnFolder), made in the shared temporary folder and
  // removed through it by descriptor; the archive is unpacked into a folder inside it, beside
  // its marker.
  Result<std::unique_ptr<Directory>> temp_parent =
      HoldSharedFolder(fs, options.temp_dir.empty() ? SystemTempDir() : options.temp_dir);
  if (!temp_parent) return Fail(Wrap(temp_parent.error(), "create UE4SS staging directory"));
  // Stays alive to the end of the function. `staging_dir` is declared later and so is closed
  // before its parent folder is removed.
  Result<std::unique_ptr<OwnFolder>> staging = OwnFolder::Make(**temp_parent, "vesk-ue4ss-stage-");
  if (!staging) return Fail(Wrap(staging.error(), "create UE4SS staging directory"));
  Result<std::unique_ptr<Directory>> staging_dir = (*staging)->dir().OpenOrMakeDir("stage", 0700);
  if (!staging_dir) return Fail(Wrap(staging_dir.error(), "create UE4SS staging directory"));

  state.PublishManagedStep(id, "installing", "Extracting managed UE4SS files.",
                           "Extracting the managed UE4SS archive into staging.", 40);
  // Unpacking goes to staging, so a damaged archive or a stopped job leaves no partial files in
  // the target.
  if (Status st = ExtractZip(fs, *archive, **staging_dir, run.stop); !st) {
    return Fail(Wrap(st.error(), "extract UE4SS archive"));
  }

  state.PublishManagedStep(id, "validating", "Validating managed UE4SS archive.",
                           "Validating the managed UE4SS archive layout.", 55);
  VESK_RETURN_IF_ERROR(ValidateUE4SSStaging(**staging_dir));

  state.PublishManagedStep(id, "installing", "Installing managed UE4SS files.",
                           "Copying managed UE4SS files into the server binaries folder.", 75);
  // The operator's loader settings and mod lists survive an update.
  if (Status st = CopyTree(**staging_dir, target_dir,
                           CopyTreeRules{.keep = ue4ss::IsProtectedConfigRelativePath}, run.stop);
      !st) {
    return Fail(Wrap(st.error(), "copy managed UE4SS files"));
  }

  if (cfg.bundled_quento_root.empty()) return Failf("bundled Quento payload is not configured");
  if (cfg.quento_server_instance_id.empty()) {
    return Failf("managed Quento server_instance_id is not configured");
  }

  state.PublishManagedStep(id, "installing", "Deploying managed Quento files.",
                           "Copying the bundled Quento payload into the UE4SS mods folder.", 82);
  if (Status st = ValidateBundledQuentoSource(fs, cfg.bundled_quento_root); !st) {
    return Fail(Wrap(st.error(), "validate bundled Quento payload"));
  }
  // This handle is used beyond the copy: mods.json and mods.txt are normalized, and the result
  // validated, through it.
  Result<std::unique_ptr<Directory>> mods = EnterFolders(target_dir, "ue4ss/Mods");
  if (!mods) return Fail(Wrap(mods.error(), "copy bundled Quento payload"));
  Result<std::unique_ptr<Directory>> mod_root = EnterFolder(**mods, "Quento");
  if (!mod_root) return Fail(Wrap(mod_root.error(), "copy bundled Quento payload"));
  if (Status st = CopyBundledQuento(fs, cfg.bundled_quento_root, **mod_root, run.stop,
                                    {cfg.install_root, cfg.steam_cmd_root});
      !st) {
    return Fail(Wrap(st.error(), "copy bundled Quento payload"));
  }

  state.PublishManagedStep(id, "installing", "Generating managed Quento config.",
                           "Generating the managed Quento config.lua file.", 88);
  // Has to follow the payload copy: the payload brings a Scripts/config.lua of its own, which
  // could otherwise replace the generated one.
  if (Status st = WriteManagedQuentoConfig(**mod_root, cfg.quento_server_instance_id,
                                           cfg.quento_output_root);
      !st) {
    return Fail(Wrap(st.error(), "write managed Quento config"));
  }

  state.PublishManagedStep(id, "installing", "Enabling managed Quento.",
                           "Normalizing UE4SS mods.json and mods.txt to enable Quento.", 94);
  if (Status st = NormalizeQuentoModsJSON(**mods, protect); !st) {
    return Fail(Wrap(st.error(), "normalize Quento mods.json"));
  }
  if (Status st = NormalizeQuentoModsTxt(**mods, protect); !st) {
    return Fail(Wrap(st.error(), "normalize Quento mods.txt"));
  }

  state.PublishManagedStep(id, "validating", "Validating managed UE4SS installation.",
                           "Validating the managed UE4SS target after copy.", 90);
  // The markers are looked up afresh, since `markers` describes the folder before the copy.
  if (!Installed(ue4ss::FindMarkers(cfg.install_root, kGamePlatform, state.folders()))) {
    return Failf("managed UE4SS files are incomplete after install/update at {}", target);
  }

  state.PublishManagedStep(
      id, "validating", "Validating managed Quento installation.",
      "Validating the managed Quento payload, generated config, mods.json, and mods.txt.", 98);
  if (Status st = ValidateManagedQuentoInstall(**mods, cfg.quento_server_instance_id,
                                               cfg.quento_output_root, protect);
      !st) {
    return Fail(Wrap(st.error(), "validate managed Quento install"));
  }

  // Reached only after both validations, so a job is marked as applied only for an install that
  // passed them.
  run.Update([&](JobSummary& job) {
    job.managed_ue4ss_applied = true;
    job.managed_ue4ss_tag = std::string(kUE4SSTag);
    job.managed_ue4ss_asset = std::string(kUE4SSAsset);
    job.managed_ue4ss_source = url;
  });
  return true;
}

}  // namespace vesk::install::internal

namespace vesk::install {

// Runs the search on the file system of the manager's own state; an empty result means no
// candidate led to a payload.
std::string Manager::ResolveBundledQuentoRoot(const std::vector<std::string>& candidates,
                                              const std::vector<std::string>& game_folders) const {
  return internal::ResolveBundledQuentoRootImpl(state_->fs(), candidates, game_folders);
}

}  // namespace vesk::install
