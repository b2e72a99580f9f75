// The installer's endpoints: its status and the four job starts (a new game server, an update,
// SteamCMD, UE4SS with the quento mod), the job configuration built from the managed-server
// record, and the installer's change listener that turns every job change into "job.updated"
// plus the follow-ups of a finished job.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/routes.h"
#include "base/error.h"
#include "http/message.h"
#include "install/manager.h"

namespace vesk::api {

// Which finished job has had its follow-ups (clearing the pending "install" change, waking the
// outbox consumer, recording the UE4SS provenance): each finished job gets them once, not again
// at every change of a later job, so a pending change made since is not cleared by an old job
// and the provenance keeps the time the package was applied.
class InstallFollowUps {
 public:
  // True for the first caller with this job id; false when it was claimed already.
  bool Claim(const std::string& job_id);

 private:
  std::mutex mu_;
  std::string claimed_job_id_;  // guarded by mu_
};

// The job configuration from the managed-server record: mode, paths and channel as stored, the
// quento payload beside the program (or in a folder above it, or above the working folder) and
// the managed server's quento instance id (made on first use) and the outbox override's root
// (as the outbox consumer resolves it; empty without an override). install::kInstallNotConfigured
// without an installer or a record; other failures as they come.
Result<install::Config> InstallConfig(ApiContext& ctx);

// 409 "install_not_configured" for install::kInstallNotConfigured, else 500
// "install_configuration_failed".
http::Response WriteInstallConfigError(const Error& err);
// The installer's refusals: 409 "install_operation_in_progress", "install_mode_invalid",
// "install_channel_unsupported"; anything else 500 "install_<kind>_failed".
http::Response WriteInstallActionError(const Error& err, std::string_view kind);

// The installer's change listener: the follow-ups of a succeeded last job (once per job), then
// {"job":<current, else last job>,"type":"job.updated"}, the operator state and a wake-up of the
// keep-alive loop.
void PublishInstallStatus(ApiContext& ctx, const install::StatusResponse& status);

// GET /api/server/install-status; POST /api/server/install, /update, /steamcmd and /ue4ss.
std::vector<Route> InstallRoutes();

}  // namespace vesk::api
