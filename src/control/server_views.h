// The managed game server as operators see it: the store's readiness, capabilities and pending
// changes with the live facts laid over them (the supervisor's state, an outside server found by
// the probes, a live RCON check, the game's own status, the keep-alive record), served by the
// API's four GET endpoints and by the operator-state live updates. The runtime view built here is
// also what "runtime.status_changed" carries and what scripts see as the server status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "control/runtime.h"
#include "db/server_snapshot_types.h"
#include "games/palworld/rest.h"
#include "runtime/supervisor.h"

namespace vesk::control {

// "running", "external", "starting", "stopping" and "restarting": every test of whether the
// game server is active for an operator uses this set.
bool IsActiveRuntimeStatus(std::string_view status);

// The runtime view of a supervisor snapshot: the pending-change flags, the keep-alive setting,
// the intentional-stop mark and the keep-alive record, with "external" for a server the probes
// find while the supervisor is not active (`c` bounds that probe only). Store failures leave
// their fields empty; it never fails.
db::RuntimeSnapshot RuntimeSnapshotOf(Runtime& rt, const ContextPtr& c,
                                      const runtime::Snapshot& snapshot);

// The store's readiness; while the server is active the "start_server" advice of
// "needs_restart_or_start" becomes the advice to restart.
Result<db::ReadinessSnapshot> ServerReadiness(Runtime& rt);
// The store's capabilities with the "rcon" entry checked live when the store finds it
// "available".
Result<db::CapabilitySnapshot> ServerCapabilities(Runtime& rt);
// The game's information and metrics over its HTTP API.
Result<palworld::ServerStatusResponse> ServerStatus(Runtime& rt, const ContextPtr& c);

// The server snapshot answer: the store's snapshot with the live views laid over it, and the
// quento outbox consumer's status when the server has a consumer.
struct ServerSnapshotAnswer {
  db::ServerSnapshotResponse snapshot;
  // Compact JSON of the consumer's status (key "quento"); empty without a consumer.
  std::string quento;
};
Result<ServerSnapshotAnswer> ServerSnapshot(Runtime& rt);
void WriteServerSnapshotAnswer(JSONWriter& w, const ServerSnapshotAnswer& answer);

// Broadcasts "server.readiness_changed", "server.capabilities_changed" and
// "server.pending_changes_changed", each only when its view loads.
void PublishOperatorState(Runtime& rt);

// The status scripts see: the runtime view's, "unknown" without a supervisor or when blank.
// Its probe of an outside server runs on `c` (the run's context: its deadline, the shutdown).
std::string RuntimeStatusForScripts(Runtime& rt, const ContextPtr& c = nullptr);

}  // namespace vesk::control
