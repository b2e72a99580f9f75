// The "steamcmd", "install" and "update" jobs: SteamCMD made present (bootstrap archive), then
// run to update itself or to install, update and verify the dedicated server (app 2394010).
#include "base/directory.h"
#include "base/path.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

constexpr std::string_view kSteamCMDExecutable = "steamcmd.exe";

}  // namespace

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)fs_.Remove(path_);
}

Result<std::string> DownloadForJob(JobRun& run, const std::string& url, std::string_view prefix,
                                   const std::string& expected_sha256) {
  VESK_ASSIGN_OR_RETURN(DownloadedArchive got,
                        DownloadArchive(run.fs(), DownloadSettingsOf(run.state.options()), url,
                                        prefix, expected_sha256, run.stop));
  if (expected_sha256.empty()) {
    run.state.AppendSystemLine(run.job_id, fmt::format("SHA-256 of {}: {}", url, got.sha256));
  }
  return got.path;
}

namespace {

// Whether steamcmd.exe is there in `root`, a regular file; anything else at the name fails.
Result<bool> SteamCMDPresent(Directory& root) {
  auto look = root.Lstat(std::string(kSteamCMDExecutable));
  if (!look) {
    if (IsError(look.error(), kFileNotExist)) return false;
    return Fail(look.error());
  }
  if (look->type != FileType::kRegular) {
    return Fail(UnexpectedEntry(root, std::string(kSteamCMDExecutable), "a regular file"));
  }
  return true;
}

// SteamCMD's folder, an operator-named folder, judged and held for the job (made when missing).
Result<HeldFolder> HoldSteamCMDRoot(JobRun& run, const ProtectedItems& protect) {
  auto held = HoldManagedFolder(run.fs(), {"SteamCMD folder", run.cfg.steam_cmd_root, ""}, protect,
                                WhenMissing::kMake);
  if (!held) return Fail(Wrap(held.error(), "create SteamCMD root"));
  return held;
}

}  // namespace

Result<std::string> EnsureSteamCMD(JobRun& run, Directory& root) {
  FileSystem& fs = run.fs();
  // Named by the held folder's path (where the folder was found to lie) in messages and as the
  // program's own name; it is started from the held folder itself.
  const std::string exe = JoinPath({root.path(), kSteamCMDExecutable});
  VESK_ASSIGN_OR_RETURN(bool present, SteamCMDPresent(root));
  if (present) {
    run.SetStep("steamcmd", "Using existing SteamCMD installation.");
    return exe;
  }
  run.SetStep("steamcmd", "Downloading SteamCMD bootstrap.");
  const ManagerOptions& options = run.state.options();
  VESK_ASSIGN_OR_RETURN(std::string archive,
                        DownloadForJob(run, options.steam_cmd_bootstrap_url, "vesk-steamcmd-",
                                       options.steam_cmd_bootstrap_sha256));
  RemoveOnExit remove_archive(fs, archive);
  run.SetStep("steamcmd", "Extracting SteamCMD bootstrap.");
  VESK_RETURN_IF_ERROR(ExtractZip(fs, archive, root, run.stop));
  VESK_ASSIGN_OR_RETURN(present, SteamCMDPresent(root));
  if (!present) {
    return Fail(WithDetail(kSteamCMDNotFound, fmt::format("expected {} after bootstrap", exe)));
  }
  return exe;
}

Result<std::string> RunSteamCMDJob(JobRun& run) {
  VESK_ASSIGN_OR_RETURN(HeldFolder root, HoldSteamCMDRoot(run, run.state.LookProtectedItems()));
  VESK_ASSIGN_OR_RETURN(std::string exe, EnsureSteamCMD(run, *root.dir));
  run.SetStep("steamcmd", "Running SteamCMD bootstrap/update.");
  runtime::LaunchCommand update{exe, {"+quit"}, root.dir->path(), root.dir->descriptor()};
  update.end_with_parent = true;  // as the install's below
  VESK_RETURN_IF_ERROR(RunCommand(run, update));
  VESK_ASSIGN_OR_RETURN(bool present, SteamCMDPresent(*root.dir));
  if (!present) {
    return Fail(
        WithDetail(kSteamCMDNotFound, fmt::format("expected {} after bootstrap/update", exe)));
  }
  return CompletedSummary(run.kind);
}

Result<std::string> RunServerJob(JobRun& run) {
  const ProtectedItems protect = run.state.LookProtectedItems();
  if (auto install_root = HoldManagedFolder(run.fs(), {"install root", run.cfg.install_root, ""},
                                            protect, WhenMissing::kMake);
      !install_root) {
    return Fail(Wrap(install_root.error(), "create install root"));
  }
  VESK_ASSIGN_OR_RETURN(HeldFolder root, HoldSteamCMDRoot(run, protect));
  VESK_ASSIGN_OR_RETURN(std::string exe, EnsureSteamCMD(run, *root.dir));
  run.Update([](JobSummary& job) { job.summary = "Running SteamCMD managed install/update."; });
  runtime::LaunchCommand cmd{exe,
                             {"+force_install_dir", run.cfg.install_root, "+login", "anonymous",
                              "+app_update", "2394010", "validate", "+quit"},
                             root.dir->path(),
                             root.dir->descriptor()};
  // SteamCMD never outlives the job: RunCommand starts it and waits for it on the job's thread,
  // so it ends when the manager ends, SIGKILL included, and never writes into the install root
  // behind the next start's back.
  cmd.end_with_parent = true;
  VESK_RETURN_IF_ERROR(RunCommand(run, cmd));
  VESK_ASSIGN_OR_RETURN(bool installed, HeldRegularFileExists(run.fs(), "managed executable folder",
                                                              run.cfg.executable_path, protect));
  if (!installed) {
    return Failf("managed executable was not created at {}", run.cfg.executable_path);
  }
  if (run.kind == kKindInstall) {
    VESK_ASSIGN_OR_RETURN(bool applied, RunUE4SSInstall(run, /*force=*/false));
    if (applied)
      return std::string("Managed server install completed with managed UE4SS and Quento.");
  }
  return CompletedSummary(run.kind);
}

}  // namespace vesk::install::internal
