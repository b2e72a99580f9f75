#include "api/backups.h"

#include <fmt/format.h>

#include <string>

#include "api/body.h"
#include "api/response.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "control/backups.h"
#include "control/server_views.h"
#include "db/backups.h"
#include "db/errors.h"

namespace vesk::api {
namespace {

constexpr std::string_view kBackupsPrefix = "/api/backups/";

template <class T>
http::Response Answer(const T& value) {
  JSONWriter w;
  db::WriteJSON(w, value);
  return JSONResponse(200, w.Take());
}

// What every successful change is followed by: the operator state and a check of the timetable.
void AfterChange(ApiContext& ctx) {
  control::PublishOperatorState(ctx.control);
  ctx.backups.Wake();
}

// GET, POST or PATCH /api/backups/settings
http::Response HandleBackupSettings(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (req.method == "GET") {
    if (auto denied = ApiContext::RequirePermission(*session, "backups.view")) return *denied;
    auto view = ctx.backups.Settings();
    if (!view) {
      return ErrorResponse(500, "backup_settings_unavailable",
                           "Backup settings could not be loaded.");
    }
    return Answer(*view);
  }
  if (req.method != "POST" && req.method != "PATCH") return NotFound();
  if (auto denied = ApiContext::RequirePermission(*session, "backups.manage")) return *denied;

  // Both methods replace the whole settings: a key left out counts as false, zero or empty.
  db::BackupSettingsInput input;
  auto body = ReadRequestObject(req);
  if (!body || !db::DecodeBackupSettingsInput(*body, &input)) {
    return ErrorResponse(400, "backup_settings_invalid", "Backup settings could not be read.");
  }
  auto saved = ctx.backups.SaveSettings(input);
  if (!saved) return WriteBackupError(saved.error(), "save");
  ctx.RecordAudit("backups.settings_saved",
                  JSONValue{{"enabled", saved->enabled},
                            {"destinationFolder", saved->destination_folder},
                            {"intervalMinutes", saved->interval_minutes},
                            {"deleteBackups", saved->delete_backups},
                            {"maxBackups", saved->max_backups}},
                  *session);
  AfterChange(ctx);
  return Answer(*saved);
}

// GET or POST /api/backups
http::Response HandleBackups(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (req.method == "GET") {
    if (auto denied = ApiContext::RequirePermission(*session, "backups.view")) return *denied;
    auto list = ctx.backups.List();
    if (!list) {
      return ErrorResponse(500, "backups_unavailable", "Backup history could not be loaded.");
    }
    return Answer(*list);
  }
  if (req.method != "POST") return NotFound();
  if (auto denied = ApiContext::RequirePermission(*session, "backups.create")) return *denied;
  // Answered when the backup has ended: the world save, the archive and every copy.
  auto backup = ctx.backups.Create(req.ctx, control::kBackupKindManual, *session);
  if (!backup) return WriteBackupError(backup.error(), "create");
  ctx.RecordAudit(
      "backups.created",
      JSONValue{
          {"backupId", backup->backup_id}, {"name", backup->name}, {"status", backup->status}},
      *session);
  AfterChange(ctx);
  return Answer(*backup);
}

// DELETE /api/backups/{id}: the permission comes before the method and the id.
http::Response HandleBackupSubroutes(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ApiContext::AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "backups.delete")) return *denied;
  std::string_view path = req.path;
  if (!path.starts_with(kBackupsPrefix)) return NotFound();
  const std::string id(TrimSpace(path.substr(kBackupsPrefix.size())));
  if (id.empty() || id.find('/') != std::string::npos || req.method != "DELETE") {
    return NotFound();
  }
  auto deleted = ctx.backups.Delete(id);
  if (!deleted) return WriteBackupError(deleted.error(), "delete");
  ctx.RecordAudit(
      "backups.deleted",
      JSONValue{{"backupId", id}, {"name", deleted->name}, {"copies", deleted->copy_count}},
      *session);
  AfterChange(ctx);
  JSONWriter w;
  w.BeginObject().Field("deleted", true).EndObject();
  return JSONResponse(200, w.Take());
}

}  // namespace

http::Response WriteBackupError(const Error& err, std::string_view action) {
  if (IsError(err, control::kBackupBusy)) {
    return ErrorResponse(409, "backup_busy", "Another backup is already running.");
  }
  if (IsError(err, db::kBackupNotFound)) {
    return ErrorResponse(404, "backup_not_found", "That backup is no longer available.");
  }
  std::string_view text = TrimSpace(err.message());
  if (text.empty()) {
    return ErrorResponse(400, "backup_operation_failed",
                         fmt::format("The backup {} request could not be completed.", action));
  }
  return ErrorResponse(400, "backup_operation_failed", text);
}

std::vector<Route> BackupRoutes() {
  return {
      {kAnyMethod, "/api/backups", kPublic, "", kBodyLimitWithSession, SelfChecked<HandleBackups>},
      {kAnyMethod, "/api/backups/settings", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleBackupSettings>},
      {kAnyMethod, "/api/backups/{rest...}", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleBackupSubroutes>},
  };
}

}  // namespace vesk::api
