// What the server operations attach to the event system's script backend: the runtime adapter,
// through which the scripts' live server state reads the supervisor's state. The backup-busy
// provider is attached by whatever writes backups; until then `backup.inProgress` reads false.
#pragma once

#include <memory>

namespace vesk::eventing {
class Manager;
}
namespace vesk::runtime {
class Supervisor;
}

namespace vesk::control {

// Attaches an adapter over `supervisor` to the manager's backend when that backend takes
// attachments (the store-backed one); otherwise does nothing. Safe while runs are going.
void AttachRuntimeToScriptBackend(eventing::Manager& events,
                                  std::shared_ptr<runtime::Supervisor> supervisor);

}  // namespace vesk::control
