// The history endpoints: the audit log, paged newest first (GET /api/audit), and the game
// server's log files, listed (GET /api/logs) and read by byte cursor (GET /api/logs/{logId});
// and the live tail of the newest log as "logs.tail_chunk" messages.
#pragma once

#include <vector>

#include "api/routes.h"

namespace vesk::files {
struct LogTailChunk;
}

namespace vesk::api {

std::vector<Route> AuditLogRoutes();

// Sends {"content","logId","nextCursor","type":"logs.tail_chunk"} to every connection (only
// sessions holding "logs.view" receive it).
void PublishLogTailChunk(const ApiContext& ctx, const files::LogTailChunk& chunk);

}  // namespace vesk::api
