// What the server operations attach to the event system's script backend: the runtime adapter,
// through which the scripts' live server state reads the supervisor's state and gs_start,
// gs_stop, gs_restart and the countdown reach the game server, and the backups' busy flag,
// which `backup.inProgress` reads.
#pragma once

#include <memory>

namespace vesk::eventing {
class Manager;
}

namespace vesk::control {

class Backups;
class CallbackGate;
class Runtime;

// Attaches the runtime adapter to the manager's backend when that backend takes attachments
// (the store-backed one); otherwise does nothing. Safe while runs are going. The adapter reads
// the supervisor's snapshot, and starts, stops and restarts the game server through `rt`'s
// script operations (StartForScript, StopForScript, RestartForScript) while `gate` is open;
// once it is closed (the runtime closed) they fail with kNoSupervisor. The refusal of an
// outside server reads kRuntimeExternalActiveMessage; every other failure its own text.
void AttachRuntimeToScriptBackend(eventing::Manager& events, Runtime& rt,
                                  std::shared_ptr<CallbackGate> gate);

// Attaches the busy flag of `backups` to the manager's backend when that backend takes
// attachments. The attachment holds the backups weakly: a run that asks after they are gone
// (the program shutting down) reads "no backup in progress".
void AttachBackupsToScriptBackend(eventing::Manager& events, std::weak_ptr<const Backups> backups);

}  // namespace vesk::control
