/*
 * Exposes the backup operations of ctx.backups over HTTP. Save, create and delete share one order:
 * run the operation, stop with WriteBackupError if it failed, then record the audit entry, call
 * AfterChange and answer. A failed operation therefore leaves no audit entry from here and wakes
 * nothing. The two reads answer their own 500 with the cause attached instead. Access is stated in
 * the route and guard tables, so the handlers use the session only to say who acted.
 */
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

// The db:: qualified call finds only overloads declared above this template, so the header
// declaring WriteJSON for a new T must be included in this file.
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

// GET /api/backups/settings
http::Response GetBackupSettings(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto view = ctx.backups.Settings();
  if (!view) {
    return WithCause(
        ErrorResponse(500, "backup_settings_unavailable", "Backup settings could not be loaded."),
        view.error());
  }
  return Answer(*view);
}

// POST or PATCH /api/backups/settings: both replace the whole settings, a key left out counts
// as false, zero or empty.
http::Response SaveBackupSettings(ApiContext& ctx, http::Request& req,
                                  const db::SessionContext& session) {
  db::BackupSettingsInput input;
  auto body = ReadRequestObject(req);
  // The body is tested before it is dereferenced, so the order of the two conditions matters. An
  // unreadable body and one that does not decode get the same answer.
  if (!body || !db::DecodeBackupSettingsInput(*body, &input)) {
    return ErrorResponse(400, "backup_settings_invalid", "Backup settings could not be read.");
  }
  auto saved = ctx.backups.SaveSettings(input);
  if (!saved) return WriteBackupError(saved.error(), "save");
  // The entry is built from what SaveSettings returned, not from the input, so it shows the
  // settings as the operation reported them.
  ctx.RecordAudit("backups.settings_saved",
                  JSONValue{{"enabled", saved->enabled},
                            {"destinationFolder", saved->destination_folder},
                            {"intervalMinutes", saved->interval_minutes},
                            {"deleteBackups", saved->delete_backups},
                            {"maxBackups", saved->max_backups}},
                  session);
  AfterChange(ctx);
  return Answer(*saved);
}

// GET /api/backups
http::Response ListBackups(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto list = ctx.backups.List();
  if (!list) {
    return WithCause(
        ErrorResponse(500, "backups_unavailable", "Backup history could not be loaded."),
        list.error());
  }
  return Answer(*list);
}

// POST /api/backups: answered when the backup has ended (the world save, the archive and every
// copy).
http::Response CreateBackup(ApiContext& ctx, http::Request& req,
                            const db::SessionContext& session) {
  auto backup = ctx.backups.Create(req.ctx, control::kBackupKindManual, session);
  if (!backup) return WriteBackupError(backup.error(), "create");
  // The status is taken from the returned record, so the audit entry tells how the backup ended
  // and not only that one was requested.
  ctx.RecordAudit(
      "backups.created",
      JSONValue{
          {"backupId", backup->backup_id}, {"name", backup->name}, {"status", backup->status}},
      session);
  AfterChange(ctx);
  return Answer(*backup);
}

// DELETE /api/backups/{id}
http::Response DeleteBackup(ApiContext& ctx, http::Request& req,
                            const db::SessionContext& session) {
  // The id is copied into a string because it is needed twice, for the deletion and for the audit
  // entry after it. The name and copy count come from the value Delete returns, as the backup
  // itself is gone by then.
  const std::string id(req.PathValue("id"));
  auto deleted = ctx.backups.Delete(id);
  if (!deleted) return WriteBackupError(deleted.error(), "delete");
  ctx.RecordAudit(
      "backups.deleted",
      JSONValue{{"backupId", id}, {"name", deleted->name}, {"copies", deleted->copy_count}},
      session);
  AfterChange(ctx);
  JSONWriter w;
  w.BeginObject().Field("deleted", true).EndObject();
  return JSONResponse(200, w.Take());
}

}  // namespace

// Busy and not found have fixed texts; any other failure shows its trimmed message to the client.
// If that is blank, the action fills the sentence: "save" gives "The backup save request could not
// be completed."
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

// Changing the settings needs "backups.manage", but reading them needs only "backups.view", the
// same key as the list.
std::vector<Route> BackupRoutes() {
  return {
      {"GET", "/api/backups", kSession, "backups.view", kBodyLimitWithSession, ListBackups},
      {"POST", "/api/backups", kSession, "backups.create", kBodyLimitWithSession, CreateBackup},
      {"GET", "/api/backups/settings", kSession, "backups.view", kBodyLimitWithSession,
       GetBackupSettings},
      {"POST", "/api/backups/settings", kSession, "backups.manage", kBodyLimitWithSession,
       SaveBackupSettings},
      {"PATCH", "/api/backups/settings", kSession, "backups.manage", kBodyLimitWithSession,
       SaveBackupSettings},
      {"DELETE", "/api/backups/{id}", kSession, "backups.delete", kBodyLimitWithSession,
       DeleteBackup},
  };
}

// Keep the key of the last row in step with the DELETE row of BackupRoutes, which asks for the
// same permission.
std::vector<Guard> BackupGuards() {
  return {
      // The session comes before the method; under /api/backups/ the delete permission too.
      {"/api/backups"},
      {"/api/backups/settings"},
      {"/api/backups/{rest...}", "backups.delete"},
  };
}

}  // namespace vesk::api
