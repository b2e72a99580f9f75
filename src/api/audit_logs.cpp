/*
 * Answers requests for audit events and for managed logs by asking the store or the log source for
 * data and writing it out as JSON. A failure becomes a fixed error code and message, and the
 * unexpected ones also carry their cause. The log source in ctx.options.logs may be null, which
 * both log handlers treat as an ordinary failure. Session and permission are stated in the route
 * table, not tested in the handlers.
 */
#include "api/audit_logs.h"

#include <string>
#include <string_view>

#include "api/response.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/audit.h"
#include "files/logs.h"

namespace vesk::api {
namespace {

// The page size is fixed here; a client moves through the log by cursor and cannot ask for more at
// once.
constexpr int kAuditPageSize = 50;

// GET /api/audit?cursor=&playerId=
http::Response HandleAuditList(ApiContext& ctx, http::Request& req,
                               const db::SessionContext& session) {
  const std::string cursor(TrimSpace(req.Query("cursor")));
  const std::string player(TrimSpace(req.Query("playerId")));
  auto page = db::ListAuditEvents(ctx.store, cursor, player, kAuditPageSize);
  if (!page) {
    // Only a bad cursor is the client's mistake and gets a 400; every other failure is a 500 with
    // its cause attached.
    if (page.error().Is(db::kInvalidAuditCursor)) {
      return ErrorResponse(400, "invalid_audit_cursor", "The audit cursor is invalid.");
    }
    return WithCause(
        ErrorResponse(500, "audit_unavailable", "The owner audit log could not be loaded."),
        page.error());
  }
  JSONWriter w;
  db::WriteJSON(w, *page);
  return JSONResponse(200, w.Take());
}

// GET /api/logs
http::Response HandleListManagedLogs(ApiContext& ctx, http::Request& req,
                                     const db::SessionContext& session) {
  // Starting out as a failure lets a null log source take the same error path as a listing that
  // failed, with no separate branch.
  Result<std::vector<files::LogListItem>> items = Fail(files::kManagedLogsUnavailable);
  uint64_t not_listed = 0;
  if (ctx.options.logs) items = ctx.options.logs->ListLogs(&not_listed, req.ctx);
  if (!items) {
    return WithCause(
        ErrorResponse(500, "managed_logs_unavailable", "The managed log list could not be loaded."),
        items.error());
  }
  JSONWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const files::LogListItem& item : *items) files::WriteJSON(w, item);
  w.EndArray();
  // A folder of more entries than a list looks at: how many were not looked at.
  if (not_listed > 0) w.Field("notListed", static_cast<int64_t>(not_listed));
  w.EndObject();
  return JSONResponse(200, w.Take());
}

// GET /api/logs/{logId}?cursor=
http::Response HandleManagedLogSubroutes(ApiContext& ctx, http::Request& req,
                                         const db::SessionContext& session) {
  // The id reaches ReadLog as it came, while the cursor is trimmed first.
  std::string_view id = req.PathValue("id");
  if (id.empty()) {
    return ErrorResponse(400, "log_id_required", "A managed log identifier is required.");
  }
  const std::string cursor(TrimSpace(req.Query("cursor")));
  Result<files::LogReadResponse> page = Fail(files::kManagedLogsUnavailable);
  if (ctx.options.logs) page = ctx.options.logs->ReadLog(id, cursor);
  if (!page) {
    // This also covers a null log source, since page still holds its starting value then. Other
    // read failures go on to the 500 below.
    if (page.error().Is(files::kManagedLogsUnavailable)) {
      return ErrorResponse(409, "managed_logs_unavailable",
                           "Managed log access is not available yet.");
    }
    return WithCause(
        ErrorResponse(500, "managed_log_read_failed", "The managed log could not be read."),
        page.error());
  }
  JSONWriter w;
  files::WriteJSON(w, *page);
  return JSONResponse(200, w.Take());
}

}  // namespace

std::vector<Route> AuditLogRoutes() {
  return {
      {"GET", "/api/audit", kSession, "audit.view", kBodyLimitWithSession, HandleAuditList},
      {"GET", "/api/logs", kSession, "logs.view", kBodyLimitWithSession, HandleListManagedLogs},
      {"GET", "/api/logs/{id...}", kSession, "logs.view", kBodyLimitWithSession,
       HandleManagedLogSubroutes},
  };
}

}  // namespace vesk::api
