#include "control/script_attachments.h"

#include <utility>

#include "control/backups.h"
#include "eventing/manager.h"
#include "eventing/script_backend_attachments.h"
#include "eventing/script_backend_store.h"
#include "runtime/supervisor.h"

namespace vesk::control {
namespace {

// Holds the supervisor itself, not the runtime operations: the supervisor outlives every run.
class SupervisorAttachment final : public eventing::BackendAttachment,
                                   public eventing::RuntimeSnapshotProvider {
 public:
  explicit SupervisorAttachment(std::shared_ptr<runtime::Supervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}

  eventing::RuntimeStatusSnapshot Snapshot() const override {
    const runtime::Snapshot s = supervisor_->Snapshot();
    eventing::RuntimeStatusSnapshot out;
    out.status = s.status;
    if (s.pid) out.pid = *s.pid;
    out.started_at = s.started_at;
    out.last_exit_at = s.last_exit_at;
    if (s.last_exit_code) out.last_exit_code = *s.last_exit_code;
    return out;
  }

 private:
  const std::shared_ptr<runtime::Supervisor> supervisor_;
};

class BackupsAttachment final : public eventing::BackendAttachment,
                                public eventing::BackupBusyProvider {
 public:
  explicit BackupsAttachment(std::weak_ptr<const Backups> backups) : backups_(std::move(backups)) {}

  bool BackupInProgress() const override {
    const std::shared_ptr<const Backups> backups = backups_.lock();
    return backups && backups->InProgress();
  }

 private:
  const std::weak_ptr<const Backups> backups_;
};

}  // namespace

void AttachRuntimeToScriptBackend(eventing::Manager& events,
                                  std::shared_ptr<runtime::Supervisor> supervisor) {
  if (!supervisor) return;
  auto backend = std::dynamic_pointer_cast<eventing::StoreScriptBuiltinBackend>(events.backend());
  if (!backend) return;
  backend->SetRuntimeSupervisor(std::make_shared<SupervisorAttachment>(std::move(supervisor)));
}

void AttachBackupsToScriptBackend(eventing::Manager& events, std::weak_ptr<const Backups> backups) {
  auto backend = std::dynamic_pointer_cast<eventing::StoreScriptBuiltinBackend>(events.backend());
  if (!backend) return;
  backend->SetBackupBusyProvider(std::make_shared<BackupsAttachment>(std::move(backups)));
}

}  // namespace vesk::control
