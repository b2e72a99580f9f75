// The managed game server's four views over HTTP (control/server_views.h builds them) and the
// server snapshot answer that the runtime endpoints share.
#pragma once

#include <vector>

#include "api/context.h"
#include "api/route.h"
#include "http/message.h"

namespace vesk::api {

// 200 with the snapshot, or 500 "server_snapshot_unavailable" (also the answer of the runtime
// endpoints).
http::Response ServerSnapshotResponse(ApiContext& ctx);

// GET /api/server/snapshot, /status, /readiness and /capabilities.
std::vector<Route> ServerViewRoutes();

}  // namespace vesk::api
