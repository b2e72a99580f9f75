// What the server operations attach to the event system's script backend: the runtime adapter,
// through which the scripts' live server state reads the supervisor's state, and the backups'
// busy flag, which `backup.inProgress` reads.
#pragma once

#include <memory>

namespace vesk::eventing {
class Manager;
}
namespace vesk::runtime {
class Supervisor;
}

namespace vesk::control {

class Backups;

// Attaches an adapter over `supervisor` to the manager's backend when that backend takes
// attachments (the store-backed one); otherwise does nothing. Safe while runs are going.
void AttachRuntimeToScriptBackend(eventing::Manager& events,
                                  std::shared_ptr<runtime::Supervisor> supervisor);

// Attaches the busy flag of `backups` to the manager's backend when that backend takes
// attachments. The attachment holds the backups weakly: a run that asks after they are gone
// (the API server closed) reads "no backup in progress".
void AttachBackupsToScriptBackend(eventing::Manager& events, std::weak_ptr<const Backups> backups);

}  // namespace vesk::control
