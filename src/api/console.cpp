/*
 * Puts the console queue behind two handlers: one serializes a snapshot of it, the other reads a
 * command, enqueues it under the session's user name and records an audit entry. Queue refusals
 * are turned into answers here, and neither handler waits for a command to run.
 */
#include "api/console.h"

#include <string>

#include "api/body.h"
#include "api/response.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "control/console.h"
#include "control/runtime.h"

namespace vesk::api {
namespace {

// GET /api/console/state
http::Response HandleConsoleState(ApiContext& ctx, http::Request& req,
                                  const db::SessionContext& session) {
  JSONWriter w;
  control::WriteJSON(w, ctx.control.console().Snapshot());
  return JSONResponse(200, w.Take());
}

// POST /api/console/command {"command"}
http::Response HandleConsoleCommand(ApiContext& ctx, http::Request& req,
                                    const db::SessionContext& session) {
  auto body = ReadRequestObject(req);
  std::string command;
  if (!body || !JSONGet(*body, "command", &command)) return InvalidJSON();
  // Trimming comes before the empty check, so a command of blanks alone gets the 400. The trimmed
  // text is what is queued and audited.
  command = std::string(TrimSpace(command));
  if (command.empty()) {
    return ErrorResponse(400, "console_command_required", "A console command is required.");
  }
  // The game server's state is not looked at: a command it cannot take ends as a failed job.
  Result<control::ConsoleCommandResponse> queued =
      ctx.control.console().Enqueue(command, session.user.username);
  if (!queued) {
    // Only the length refusal is told apart; every other failure to enqueue is answered as a full
    // queue.
    if (queued.error().Is(control::kConsoleCommandTooLong)) {
      return ErrorResponse(400, "console_command_too_long", queued.error().message());
    }
    return ErrorResponse(429, "console_queue_full", queued.error().message());
  }
  // Audited after queueing because the entry needs the job id.
  ctx.RecordAudit("console.command", JSONValue{{"jobId", queued->job.job_id}, {"command", command}},
                  session);
  JSONWriter w;
  control::WriteJSON(w, *queued);
  return JSONResponse(202, w.Take());
}

}  // namespace

std::vector<Route> ConsoleRoutes() {
  return {
      {"GET", "/api/console/state", kSession, "console.view", kBodyLimitWithSession,
       HandleConsoleState},
      {"POST", "/api/console/command", kSession, "console.command", kBodyLimitWithSession,
       HandleConsoleCommand},
  };
}

}  // namespace vesk::api
