// The "steamcmd", "install" and "update" jobs: SteamCMD made present (bootstrap archive), then
// run to update itself or to install, update and verify the dedicated server (app 2394010).
#include "base/fs.h"
#include "base/path.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

constexpr std::string_view kSteamCMDExecutable = "steamcmd.exe";

}  // namespace

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)fs_.RemoveAll(path_);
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

Result<std::string> EnsureSteamCMD(JobRun& run) {
  FileSystem& fs = run.fs();
  const std::string exe = JoinPath({run.cfg.steam_cmd_root, kSteamCMDExecutable});
  if (fs.FileExists(exe)) {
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
  VESK_RETURN_IF_ERROR(ExtractZip(fs, archive, run.cfg.steam_cmd_root));
  if (!fs.FileExists(exe)) {
    return Fail(WithDetail(kSteamCMDNotFound, fmt::format("expected {} after bootstrap", exe)));
  }
  return exe;
}

Result<std::string> RunSteamCMDJob(JobRun& run) {
  FileSystem& fs = run.fs();
  if (Status st = fs.MkdirAll(run.cfg.steam_cmd_root, 0755); !st) {
    return Fail(Wrap(st.error(), "create SteamCMD root"));
  }
  VESK_ASSIGN_OR_RETURN(std::string exe, EnsureSteamCMD(run));
  run.SetStep("steamcmd", "Running SteamCMD bootstrap/update.");
  VESK_RETURN_IF_ERROR(
      RunCommand(run, runtime::LaunchCommand{exe, {"+quit"}, run.cfg.steam_cmd_root}));
  if (!fs.FileExists(exe)) {
    return Fail(
        WithDetail(kSteamCMDNotFound, fmt::format("expected {} after bootstrap/update", exe)));
  }
  return CompletedSummary(run.kind);
}

Result<std::string> RunServerJob(JobRun& run) {
  FileSystem& fs = run.fs();
  if (Status st = fs.MkdirAll(run.cfg.install_root, 0755); !st) {
    return Fail(Wrap(st.error(), "create install root"));
  }
  if (Status st = fs.MkdirAll(run.cfg.steam_cmd_root, 0755); !st) {
    return Fail(Wrap(st.error(), "create SteamCMD root"));
  }
  VESK_ASSIGN_OR_RETURN(std::string exe, EnsureSteamCMD(run));
  run.Update([](JobSummary& job) { job.summary = "Running SteamCMD managed install/update."; });
  runtime::LaunchCommand cmd{exe,
                             {"+force_install_dir", run.cfg.install_root, "+login", "anonymous",
                              "+app_update", "2394010", "validate", "+quit"},
                             run.cfg.steam_cmd_root};
  VESK_RETURN_IF_ERROR(RunCommand(run, cmd));
  if (!fs.FileExists(run.cfg.executable_path)) {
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
