// The installer as the server operations see it: whether a job is queued or running (keep-alive
// stands down meanwhile), the job configuration built from the managed-server record, and the
// installer's change listener that turns every job change into "job.updated" plus the
// follow-ups of a finished job.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "control/options.h"
#include "control/services.h"
#include "install/manager.h"

namespace vesk::control {

class Runtime;

// The installer's current job, queued or running; null without an installer.
std::shared_ptr<InstallActivity> InstallerJobActivity(std::shared_ptr<install::Manager> installer);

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
Result<install::Config> InstallJobConfig(const Services& services);

// The installer's change listener: the follow-ups of a succeeded last job (once per job), then
// {"job":<current, else last job>,"type":"job.updated"}, the operator state and a wake-up of the
// keep-alive loop.
void PublishInstallStatus(Runtime& rt, const install::StatusResponse& status);

}  // namespace vesk::control
