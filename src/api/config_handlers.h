// The managed server's configuration: how it is installed or adopted (with a dry run over an
// existing folder), the game's settings together with the manager's own (keep-alive and the
// graceful-shutdown wait), and the startup arguments. The records, revisions, checks, pending
// changes and audit entries belong to the store; these handlers order the calls, map the
// store's refusals to answers and do the follow-up work of a save: the operator-state messages,
// waking the outbox consumer and the keep-alive loop, and the intentional-stop mark when
// keep-alive is switched on while no game server runs.
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

// The quento outbox consumer as a managed-setup save sees it: a wake-up that never blocks.
// Filled from the server operations' outbox consumer; without one the wake is skipped.
class OutboxWake {
 public:
  virtual ~OutboxWake() = default;
  virtual void Wake() = 0;
};

// POST /api/server/managed-setup, /validate-existing; GET and POST /api/server/settings and
// /startup-args.
std::vector<Route> ConfigRoutes();

}  // namespace vesk::api
