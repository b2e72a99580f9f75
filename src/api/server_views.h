// The managed game server as operators see it: the store's readiness, capabilities and pending
// changes with the live facts laid over them (the supervisor's state, an outside server found by
// the probes, a live RCON check, the game's own status, the keep-alive record), served by four
// GET endpoints and by the operator-state live updates. The runtime view built here is also what
// "runtime.status_changed" carries and what scripts see as the server status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/routes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "db/server_snapshot_types.h"
#include "games/palworld/rest.h"
#include "runtime/supervisor.h"

namespace vesk::api {

// "running", "external", "starting", "stopping" and "restarting": every test of whether the
// game server is active in the API uses this set.
bool IsActiveRuntimeStatus(std::string_view status);

// The runtime view of a supervisor snapshot: the pending-change flags, the keep-alive setting,
// the intentional-stop mark and the keep-alive record, with "external" for a server the probes
// find while the supervisor is not active (`c` bounds that probe only). Store failures leave
// their fields empty; it never fails.
db::RuntimeSnapshot RuntimeSnapshotOf(ApiContext& ctx, const ContextPtr& c,
                                      const runtime::Snapshot& snapshot);

// The store's readiness; while the server is active the "start_server" advice of
// "needs_restart_or_start" becomes the advice to restart.
Result<db::ReadinessSnapshot> ServerReadiness(ApiContext& ctx);
// The store's capabilities with the "rcon" entry checked live when the store finds it
// "available".
Result<db::CapabilitySnapshot> ServerCapabilities(ApiContext& ctx);
// The game's information and metrics over its HTTP API.
Result<palworld::ServerStatusResponse> ServerStatus(ApiContext& ctx, const ContextPtr& c);

// The server snapshot answer: the store's snapshot with the live views laid over it, and the
// quento outbox consumer's status when the server has a consumer.
struct ServerSnapshotAnswer {
  db::ServerSnapshotResponse snapshot;
  // Compact JSON of the consumer's status (key "quento"); empty without a consumer.
  std::string quento;
};
Result<ServerSnapshotAnswer> ServerSnapshot(ApiContext& ctx);
void WriteServerSnapshotAnswer(JSONWriter& w, const ServerSnapshotAnswer& answer);
// 200 with the snapshot, or 500 "server_snapshot_unavailable" (also the answer of the runtime
// endpoints).
http::Response ServerSnapshotResponse(ApiContext& ctx);

// Broadcasts "server.readiness_changed", "server.capabilities_changed" and
// "server.pending_changes_changed", each only when its view loads.
void PublishOperatorState(ApiContext& ctx);

// The status scripts see: the runtime view's, "unknown" without a supervisor or when blank.
std::string RuntimeStatusForScripts(ApiContext& ctx);

// GET /api/server/snapshot, /status, /readiness and /capabilities.
std::vector<Route> ServerViewRoutes();

}  // namespace vesk::api
