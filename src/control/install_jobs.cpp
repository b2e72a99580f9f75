#include "control/install_jobs.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "base/directory.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "control/runtime.h"
#include "control/server_views.h"
#include "db/managed_server.h"
#include "db/pending_changes.h"
#include "db/unwritten.h"
#include "quento/service.h"

namespace vesk::control {
namespace {

class InstallerActivity final : public InstallActivity {
 public:
  explicit InstallerActivity(std::shared_ptr<install::Manager> installer)
      : installer_(std::move(installer)) {}
  bool JobActive() override {
    std::optional<install::JobSummary> job = installer_->Status().current_job;
    return job && (job->state == "queued" || job->state == "running");
  }

 private:
  const std::shared_ptr<install::Manager> installer_;
};

// The running program's own executable, as the system names it.
Result<std::string> OwnExecutable() {
  std::array<char, PATH_MAX + 1> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) {
    return Fail(ErrnoError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  std::string path(buf.data(), static_cast<size_t>(n));
  // A program file replaced while it runs (an update) is still the program's own.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The working folder, or "" when it cannot be determined.
std::string WorkingFolder() {
  std::array<char, PATH_MAX> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

}  // namespace

std::shared_ptr<InstallActivity> InstallerJobActivity(std::shared_ptr<install::Manager> installer) {
  if (!installer) return nullptr;
  return std::make_shared<InstallerActivity>(std::move(installer));
}

bool InstallFollowUps::Claim(const std::string& job_id) {
  std::lock_guard lock(mu_);
  if (claimed_job_id_ == job_id) return false;
  claimed_job_id_ = job_id;
  return true;
}

Result<install::Config> InstallJobConfig(const Services& services) {
  if (!services.installer) return Fail(install::kInstallNotConfigured);
  VESK_ASSIGN_OR_RETURN(std::optional<db::ManagedInstallChoice> choice,
                        db::ManagedInstallConfig(services.store));
  if (!choice) return Fail(install::kInstallNotConfigured);
  VESK_ASSIGN_OR_RETURN(std::string exe, OwnExecutable());
  VESK_ASSIGN_OR_RETURN(std::string instance_id,
                        db::EnsureManagedQuentoServerInstanceID(services.store));
  const std::string exe_dir = DirPath(exe);
  const db::ManagedPathConfigDraft& paths = choice->managed_paths;
  std::string payload = services.installer->ResolveBundledQuentoRoot(
      {exe_dir, WorkingFolder()}, {paths.install_root, paths.steam_cmd_root});
  // Nothing found: the folder beside the program, where a job that deploys the mod reports
  // what is missing.
  if (payload.empty()) payload = JoinPath({exe_dir, "Mods", "Quento"});
  // The mod writes where the outbox consumer looks: an override's root goes into its
  // config.lua, the derived root is the mod's own default.
  VESK_ASSIGN_OR_RETURN(std::optional<db::QuentoOutboxLayout> outbox,
                        db::QuentoOutboxPaths(services.store));
  std::string output_root;
  if (outbox && outbox->source_mode == db::kQuentoOutboxSourceOverride) output_root = outbox->root;
  return install::Config{choice->install_mode,   paths.install_root,    paths.steam_cmd_root,
                         paths.executable_path,  choice->channel,       std::move(payload),
                         std::move(instance_id), std::move(output_root)};
}

void PublishInstallStatus(Runtime& rt, const install::StatusResponse& status) {
  if (status.last_job && status.last_job->state == "succeeded" &&
      rt.install_follow_ups().Claim(status.last_job->job_id)) {
    const install::JobSummary& done = *status.last_job;
    if (done.kind == install::kKindInstall) {
      db::LogIfUnwritten(db::ClearPendingChanges(rt.store(), {db::kPendingAreaInstall}),
                         "install: clear the pending install change after job {}", done.job_id);
      // A fresh install deploys the mod, whose outbox the consumer should look at now.
      if (rt.services().quento) rt.services().quento->Wake();
    }
    if (done.managed_ue4ss_applied) {
      db::LogIfUnwritten(db::RecordManagedUE4SSProvenance(rt.store(), done.managed_ue4ss_tag,
                                                          done.managed_ue4ss_asset,
                                                          done.managed_ue4ss_source, kZeroTime),
                         "install: record the UE4SS release {} deployed by job {}",
                         done.managed_ue4ss_tag, done.job_id);
    }
  }
  const std::optional<install::JobSummary>& job =
      status.current_job ? status.current_job : status.last_job;
  if (!job) return;
  JSONWriter w;
  // A map-built message: keys in byte order.
  w.BeginObject().Key("job");
  install::WriteJobSummary(w, *job);
  w.Field("type", "job.updated").EndObject();
  Publish(rt.services(), "job.updated", w.Take());
  PublishOperatorState(rt);
  // The keep-alive loop stands down while a job is queued or running and resumes after it.
  rt.WakeKeepAlive();
}

}  // namespace vesk::control
