/*
 * Lets an operator set up or check a managed server and read or change its game settings and
 * startup arguments. Each POST turns its body into a typed input with DecodeBody and passes that
 * to a store function. A failure there goes first through WholeText, which shows the full text of
 * an input error, and then through the handler's own MapError table. A successful save publishes
 * the operator state and may wake other work, while validation does neither. Saving the settings
 * takes the most steps, because it can also switch keep-alive on.
 */
#include "api/config_handlers.h"

#include <string>

#include "api/body.h"
#include "api/error_map.h"
#include "api/response.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "control/runtime.h"
#include "control/runtime_tracking.h"
#include "control/server_views.h"
#include "db/errors.h"
#include "db/managed_server_settings.h"
#include "db/managed_server_setup.h"
#include "db/managed_startup_args.h"
#include "games/palworld/settings_file.h"
#include "games/palworld/startup_args.h"

namespace vesk::api {
namespace {

// These keys serve the route table, and kConfigEdit also decides in SettingsDocumentAnswer who
// sees the passwords, so changing it moves both rules together.
constexpr std::string_view kConfigView = "config.view";
constexpr std::string_view kConfigEdit = "config.edit";

// A refusal whose message is the failure's whole text (sentinel, ": ", detail): the store's
// input checks, so that the operator learns which value to fix.
struct WholeTextRow {
  // Must point to a real kind, because WholeText dereferences it unchecked; the nullptr catch-all
  // of an ErrorRow table has no counterpart here.
  const ErrorKind* kind;
  int status;
  std::string_view code;
};

// The first matching row wins. nullopt means that no row fits and the caller must still answer,
// which the handlers do with MapError.
std::optional<http::Response> WholeText(const Error& err,
                                        std::initializer_list<WholeTextRow> rows) {
  for (const WholeTextRow& row : rows) {
    if (IsError(err, *row.kind)) return ErrorResponse(row.status, row.code, err.message());
  }
  return std::nullopt;
}

// kManagedServerInputInvalid has no row because HandleManagedServerSetup gives it to WholeText
// first. Without that step it would fall to the last row and turn a wrong input into a 500.
constexpr ErrorRow kSetupErrors[] = {
    {&db::kExistingInstallInvalid, 409, "existing_install_invalid",
     "The selected existing server root failed validation."},
    {nullptr, 500, "managed_server_save_failed", "The managed server record could not be saved."},
};

constexpr ErrorRow kValidateErrors[] = {
    {nullptr, 500, "existing_install_validation_failed",
     "The existing server root could not be validated."},
};

// The code "managed_settings_unavailable" appears twice, so the status tells the cases apart: 409
// for settings that are not available yet, 500 for a load that failed.
constexpr ErrorRow kSettingsGetErrors[] = {
    {&palworld::kManagedSettingsUnavailable, 409, "managed_settings_unavailable",
     "Managed settings are not available yet."},
    {&palworld::kManagedSettingsRepairRequired, 409, "managed_settings_repair_required",
     "The managed settings file needs repair before VESK can edit it safely."},
    {nullptr, 500, "managed_settings_unavailable",
     "The managed settings document could not be loaded."},
};

// Has the rows of the read table plus the revision conflict, which only a save can meet. Invalid
// values are missing on purpose, as WholeText answers them before this table is used.
constexpr ErrorRow kSettingsSaveErrors[] = {
    {&palworld::kManagedSettingsUnavailable, 409, "managed_settings_unavailable",
     "Managed settings are not available yet."},
    {&palworld::kManagedSettingsRepairRequired, 409, "managed_settings_repair_required",
     "The managed settings file needs repair before VESK can edit it safely."},
    {&palworld::kManagedSettingsRevisionConflict, 409, "managed_settings_revision_conflict",
     "The managed settings file changed before this save completed."},
    {nullptr, 500, "managed_settings_save_failed", "The managed settings could not be saved."},
};

// As with the settings, one code goes with both 409 and 500, and a client needs the status to tell
// them apart.
constexpr ErrorRow kStartupArgsGetErrors[] = {
    {&palworld::kManagedStartupArgsUnavailable, 409, "managed_startup_args_unavailable",
     "Managed startup arguments are not available yet."},
    {nullptr, 500, "managed_startup_args_unavailable",
     "The managed startup-argument document could not be loaded."},
};

constexpr ErrorRow kStartupArgsSaveErrors[] = {
    {&palworld::kManagedStartupArgsUnavailable, 409, "managed_startup_args_unavailable",
     "Managed startup arguments are not available yet."},
    {&palworld::kManagedStartupArgsRevisionConflict, 409, "managed_startup_args_revision_conflict",
     "The managed startup arguments changed before this save completed."},
    {nullptr, 500, "managed_startup_args_save_failed",
     "The managed startup arguments could not be saved."},
};

// The game's passwords are shown only to a caller who may change them.
http::Response SettingsDocumentAnswer(db::ServerSettingsDocument doc,
                                      const db::SessionContext& session) {
  // doc is taken by value, so clearing touches only this answer and not the caller's document. The
  // save route already demands config.edit, so the passwords are blanked only on the GET route,
  // which asks for config.view.
  if (!session.Has(kConfigEdit)) {
    doc.palworld.values.AdminPassword.clear();
    doc.palworld.values.ServerPassword.clear();
  }
  return JSONResponse(200, db::EncodeServerSettingsDocument(doc));
}

// T has to be named by the caller, since it appears only in the result, while Decoder is deduced.
// A failed read and a failed decode come back through the same Result, and the handlers answer
// InvalidJSON for either.
template <class T, class Decoder>
Result<T> DecodeBody(http::Request& req, Decoder decode) {
  VESK_ASSIGN_OR_RETURN(JSONValue obj, ReadRequestObject(req));
  T out;
  VESK_RETURN_IF_ERROR(decode(obj, &out));
  return out;
}

// POST /api/server/managed-setup
http::Response HandleManagedServerSetup(ApiContext& ctx, http::Request& req,
                                        const db::SessionContext& session) {
  auto input = DecodeBody<db::ManagedServerSetupInput>(req, db::DecodeManagedServerSetupInput);
  if (!input) return InvalidJSON();
  auto saved = db::SaveManagedServer(ctx.store, session, *input);
  if (!saved) {
    // Has to come before MapError, whose table knows this failure only through its catch-all row.
    if (auto whole = WholeText(saved.error(), {{&db::kManagedServerInputInvalid, 400,
                                                "managed_server_input_invalid"}})) {
      return *whole;
    }
    return MapError(saved.error(), kSetupErrors);
  }
  control::PublishOperatorState(ctx.control);
  // The waker is optional, and it is called only after the save has succeeded.
  if (ctx.options.outbox_wake) ctx.options.outbox_wake->Wake();
  // The store's own snapshot: its runtime part holds only the store's defaults.
  return JSONResponse(200, db::EncodeServerSnapshotResponse(*saved));
}

// POST /api/server/validate-existing
http::Response HandleValidateExistingServer(ApiContext& ctx, http::Request& req,
                                            const db::SessionContext&) {
  auto input = DecodeBody<db::ManagedServerSetupInput>(req, db::DecodeManagedServerSetupInput);
  if (!input) return InvalidJSON();
  // Overwrites whatever mode the client sent, so this route checks the input as an attach even
  // when the body names another mode.
  input->install_mode = "attach_existing";
  auto validation = db::ValidateExistingInstall(ctx.store, *input);
  if (!validation) {
    if (auto whole = WholeText(validation.error(), {{&db::kManagedServerInputInvalid, 400,
                                                     "managed_server_input_invalid"}})) {
      return *whole;
    }
    return MapError(validation.error(), kValidateErrors);
  }
  return JSONResponse(200, db::EncodeAttachValidationResponse(*validation));
}

// GET /api/server/settings
http::Response HandleGetManagedSettings(ApiContext& ctx, http::Request&,
                                        const db::SessionContext& session) {
  auto doc = db::GetServerSettingsDocument(ctx.store);
  if (!doc) return MapError(doc.error(), kSettingsGetErrors);
  return SettingsDocumentAnswer(std::move(*doc), session);
}

// POST /api/server/settings
http::Response HandleSaveManagedSettings(ApiContext& ctx, http::Request& req,
                                         const db::SessionContext& session) {
  // Read before the body, only to learn whether keep-alive is being switched on.
  auto before = db::GetManagedServerSettingsDocument(ctx.store);
  // Ending here leaves the body unread and nothing saved. Past this point the old keep_alive value
  // is known, which the comparison after the save relies on.
  if (!before) {
    return WithCause(ErrorResponse(500, "managed_server_settings_unavailable",
                                   "Managed server settings could not be loaded."),
                     before.error());
  }
  auto input = DecodeBody<db::ServerSettingsUpdateInput>(req, db::DecodeServerSettingsUpdateInput);
  if (!input) return InvalidJSON();
  // Only words the pending change: a restart while the server runs, else a start.
  const bool running = ctx.control.SupervisorActive();
  // running is a reading from before the save. The keep-alive test below asks SupervisorActive
  // again, because the server may have started or stopped in between.
  auto saved = db::ApplyServerSettings(ctx.store, session, *input, running);
  if (!saved) {
    // Both kinds of refusal are gathered in one variable, so that the cause and the log call below
    // apply to either. MapError is asked only when WholeText found no match.
    std::optional<http::Response> refused = WholeText(
        saved.error(), {{&palworld::kManagedSettingsInvalid, 400, "managed_settings_invalid"}});
    if (!refused) refused = MapError(saved.error(), kSettingsSaveErrors);
    // A refused save reaches the console with its cause, whatever its status.
    refused->cause = saved.error().message();
    // Called by hand because this handler's route row is not wrapped in RefusalsLogged, as the
    // setup and startup-argument saves are.
    LogRefusal(req, *refused);
    return *refused;
  }

  // Switching keep-alive on while no game server runs must not start one: the mark makes the
  // loop stand down until an operator starts the server.
  if (!before->values.keep_alive && saved->managed_server.values.keep_alive &&
      !ctx.control.SupervisorActive() &&
      !control::ExternalRuntimeDetected(ctx.control, Context::Background())) {
    // Reached only when keep_alive goes from false to true with no supervisor active and no
    // external server detected; true to true or true to false sets no mark. The mark must be
    // stored before ReconcileKeepAlive runs below, or that call would find keep-alive on and
    // nothing telling it to stand down.
    auto marked = db::SetIntentionalStopState(
        ctx.store, db::IntentionalStopState{true, session.user.username, ctx.store.Now()});
    if (!marked) {
      return WithCause(ErrorResponse(500, "runtime_state_update_failed",
                                     "The managed runtime state could not be updated."),
                       marked.error());
    }
  }

  control::PublishOperatorState(ctx.control);
  // On this thread, so that the answer and the runtime view already reflect the new settings.
  ctx.control.ReconcileKeepAlive();
  // Moves the document out, so this must remain the last use of saved.
  return SettingsDocumentAnswer(std::move(*saved), session);
}

// GET /api/server/startup-args
http::Response HandleGetStartupArgs(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto doc = db::GetManagedStartupArgsDocument(ctx.store);
  if (!doc) return MapError(doc.error(), kStartupArgsGetErrors);
  return JSONResponse(200, palworld::EncodeManagedStartupArgsDocument(*doc));
}

// POST /api/server/startup-args
http::Response HandleSaveStartupArgs(ApiContext& ctx, http::Request& req,
                                     const db::SessionContext& session) {
  auto input = DecodeBody<palworld::ManagedStartupArgsUpdateInput>(
      req, palworld::DecodeManagedStartupArgsUpdateInput);
  if (!input) return InvalidJSON();
  const bool running = ctx.control.SupervisorActive();
  auto saved = db::ApplyManagedStartupArgs(ctx.store, *input, running, session);
  // Input errors keep their whole text so that the operator sees which argument is wrong; a
  // revision conflict and the rest get the fixed texts of the table.
  if (!saved) {
    if (auto whole = WholeText(saved.error(), {{&palworld::kManagedStartupArgsInvalid, 400,
                                                "managed_startup_args_invalid"}})) {
      return *whole;
    }
    return MapError(saved.error(), kStartupArgsSaveErrors);
  }
  control::PublishOperatorState(ctx.control);
  // Only wakes the keep-alive loop, whereas the settings save reconciles on its own thread before
  // it answers.
  ctx.control.WakeKeepAlive();
  return JSONResponse(200, palworld::EncodeManagedStartupArgsDocument(*saved));
}

}  // namespace

// Reads need config.view and every POST needs config.edit, including validate-existing, although
// that one saves nothing here. A new saving handler should either be wrapped in RefusalsLogged or
// call LogRefusal itself, as HandleSaveManagedSettings does, if its refusals are to be logged.
std::vector<Route> ConfigRoutes() {
  return {
      {"POST", "/api/server/managed-setup", kSession, kConfigEdit, kBodyLimitWithSession,
       RefusalsLogged<HandleManagedServerSetup>},
      {"POST", "/api/server/validate-existing", kSession, kConfigEdit, kBodyLimitWithSession,
       HandleValidateExistingServer},
      {"GET", "/api/server/settings", kSession, kConfigView, kBodyLimitWithSession,
       HandleGetManagedSettings},
      {"POST", "/api/server/settings", kSession, kConfigEdit, kBodyLimitWithSession,
       HandleSaveManagedSettings},
      {"GET", "/api/server/startup-args", kSession, kConfigView, kBodyLimitWithSession,
       HandleGetStartupArgs},
      {"POST", "/api/server/startup-args", kSession, kConfigEdit, kBodyLimitWithSession,
       RefusalsLogged<HandleSaveStartupArgs>},
  };
}

}  // namespace vesk::api
