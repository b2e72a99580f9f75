/*
 * Adapters through which the event system's script backend reaches the control layer. The two
 * attach functions cast the manager's backend to the store-backed type and hand it an adapter
 * each. The runtime adapter shares ownership of the supervisor but holds the runtime by plain
 * reference, so its start, stop and restart pass through the gate, while its snapshot goes
 * straight to the supervisor. The backups adapter owns nothing and looks its target up on each
 * question.
 */
#include "control/script_attachments.h"

#include <utility>

#include "control/backups.h"
#include "control/callback_gate.h"
#include "control/runtime.h"
#include "eventing/manager.h"
#include "eventing/script_backend_attachments.h"
#include "eventing/script_backend_store.h"
#include "runtime/supervisor.h"

namespace vesk::control {
namespace {

// A thin layer over the runtime's script operations; the supervisor itself for the snapshot
// (it outlives every run), the runtime only while its gate is open.
class RuntimeAttachment final : public eventing::BackendAttachment,
                                public eventing::RuntimeSnapshotProvider,
                                public eventing::RuntimeStarter,
                                public eventing::RuntimeStopper,
                                public eventing::RuntimeRestarter {
 public:
  RuntimeAttachment(Runtime& rt, std::shared_ptr<CallbackGate> gate)
      : rt_(rt), supervisor_(rt.services().supervisor), gate_(std::move(gate)) {}

  // Bypasses the gate, so scripts can still read the state after it is closed. A missing pid or
  // exit code leaves that field of the answer at its default.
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

  Status Start(const ContextPtr& ctx) override {
    return Through([&] { return rt_.StartForScript(ctx); });
  }
  Status Stop(const ContextPtr& ctx) override {
    return Through([&] { return rt_.StopForScript(ctx); });
  }
  Status Restart(const ContextPtr& ctx) override {
    return Through([&] { return rt_.RestartForScript(ctx); });
  }

 private:
  template <class Op>
  Status Through(Op op) {
    // Starts out as the failure, so a closed gate that never runs the operation needs no check of
    // its own. The lambda writes to this local by reference, so the result counts only if the
    // operation has finished when Run returns.
    Status out = Fail(kNoSupervisor);
    gate_->Run([&] { out = op(); });
    // Swaps the text for the one meant for scripts but keeps the error kind, so callers that test
    // for kRuntimeExternalActive still match.
    if (!out && IsError(out.error(), kRuntimeExternalActive)) {
      return Fail(Error(std::string(kRuntimeExternalActiveMessage)).AlsoIs(kRuntimeExternalActive));
    }
    return out;
  }

  Runtime& rt_;
  const std::shared_ptr<runtime::Supervisor> supervisor_;
  const std::shared_ptr<CallbackGate> gate_;
};

class BackupsAttachment final : public eventing::BackendAttachment,
                                public eventing::BackupBusyProvider {
 public:
  explicit BackupsAttachment(std::weak_ptr<const Backups> backups) : backups_(std::move(backups)) {}

  bool BackupInProgress() const override {
    // The locked pointer keeps the backups alive until the question is answered.
    const std::shared_ptr<const Backups> backups = backups_.lock();
    return backups && backups->InProgress();
  }

 private:
  const std::weak_ptr<const Backups> backups_;
};

}  // namespace

void AttachRuntimeToScriptBackend(eventing::Manager& events, Runtime& rt,
                                  std::shared_ptr<CallbackGate> gate) {
  // The adapter's Snapshot uses the supervisor without a null check, so none is attached when
  // there is no supervisor.
  if (!rt.services().supervisor) return;
  auto backend = std::dynamic_pointer_cast<eventing::StoreScriptBuiltinBackend>(events.backend());
  if (!backend) return;
  backend->SetRuntimeSupervisor(std::make_shared<RuntimeAttachment>(rt, std::move(gate)));
}

void AttachBackupsToScriptBackend(eventing::Manager& events, std::weak_ptr<const Backups> backups) {
  auto backend = std::dynamic_pointer_cast<eventing::StoreScriptBuiltinBackend>(events.backend());
  if (!backend) return;
  backend->SetBackupBusyProvider(std::make_shared<BackupsAttachment>(std::move(backups)));
}

}  // namespace vesk::control
