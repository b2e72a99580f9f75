// The history endpoints: the audit log, paged newest first (GET /api/audit), and the game
// server's log files, listed (GET /api/logs) and read by byte cursor (GET /api/logs/{logId}).
// The live tail of the newest log is published by the server operations (control::Runtime).
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> AuditLogRoutes();

}  // namespace vesk::api
