// Reusable functions over the API. A function runs wherever it is called, with no operator
// attached, so a save that leaves it enabled also requires the caller to hold every permission
// its body needs, together with the functions it calls, transitively: the event manager checks
// that against the caller's grants. These endpoints write no audit entries and publish
// nothing.
#include "api/event_functions_api.h"

#include <utility>

#include "api/body.h"
#include "api/error_map.h"
#include "api/events_api.h"
#include "api/response.h"
#include "api/script_authorization.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/errors.h"
#include "eventing/manager.h"
#include "script/validation.h"

namespace vesk::api {
namespace {

// The six fields of a create, an update or a check, as sent. A value of the wrong type refuses
// the whole body.
Result<eventing::ScriptFunctionInput> DecodeFunctionRequest(http::Request& req) {
  // Both macros return early with the error, so an unreadable body and a field of the wrong type
  // reach the caller alike. The callers answer either with InvalidJSON and do not pass the reason
  // on.
  VESK_ASSIGN_OR_RETURN(JSONValue body, ReadRequestObject(req));
  eventing::ScriptFunctionInput in;
  VESK_RETURN_IF_ERROR(DecodeObject(body, "reusable function", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(body, "name", &in.name));
    VESK_RETURN_IF_ERROR(JSONGet(body, "enabled", &in.enabled));
    VESK_RETURN_IF_ERROR(JSONGet(body, "description", &in.description));
    VESK_RETURN_IF_ERROR(JSONGet(body, "script", &in.script));
    VESK_RETURN_IF_ERROR(JSONGet(body, "scriptVersion", &in.script_version));
    return JSONGet(body, "baseRevision", &in.base_revision);
  }));
  return in;
}

// Shared by create, read and update so that all three wrap the view under "function"; create
// passes 201, the others 200.
http::Response FunctionAnswer(int status, const eventing::ScriptFunctionView& view) {
  JSONWriter w;
  w.BeginObject().Key("function");
  eventing::WriteJSON(w, view);
  w.EndObject();
  return JSONResponse(status, w.Take());
}

// GET /api/events/functions
http::Response ListFunctions(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  auto functions = ctx.events->ListScriptFunctions();
  // Listing has its own failure code and bypasses WriteScriptFunctionError, whose cases concern a
  // single function or its script.
  if (!functions) {
    return WithCause(ErrorResponse(500, "event_functions_unavailable",
                                   "The reusable functions could not be loaded."),
                     functions.error());
  }
  return ListAnswer("functions", *functions);
}

// POST /api/events/functions
http::Response CreateFunction(ApiContext& ctx, http::Request& req,
                              const db::SessionContext& session) {
  if (!ctx.events) return EventsUnavailable();
  auto input = DecodeFunctionRequest(req);
  if (!input) return InvalidJSON();
  // The grants are taken from the session of this request, and the manager decides with them
  // whether the save is allowed. A refusal comes back as an error, which WriteScriptFunctionError
  // turns into an answer.
  auto view = ctx.events->CreateScriptFunction(*input, GrantsOf(session));
  if (!view) {
    return WriteScriptFunctionError(view.error(), "The reusable function could not be created.");
  }
  return FunctionAnswer(201, *view);
}

// POST /api/events/functions/validate
http::Response ValidateFunction(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  auto input = DecodeFunctionRequest(req);
  if (!input) return InvalidJSON();
  JSONWriter w;
  // An invalid script is still a successful check: the findings are the answer, sent with 200. A
  // save of the same script is refused with 400 and carries them under "validation". No grants are
  // passed, so the result cannot reflect whether this caller may save the function.
  script::WriteValidationResultJSON(w, ctx.events->ValidateScriptFunction(*input));
  return JSONResponse(200, w.Take());
}

// GET /api/events/functions/{id}
http::Response GetFunction(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  auto view = ctx.events->GetScriptFunction(req.PathValue("id"));
  if (!view) {
    return WriteScriptFunctionError(view.error(), "The reusable function could not be loaded.");
  }
  return FunctionAnswer(200, *view);
}

// PUT /api/events/functions/{id}
http::Response UpdateFunction(ApiContext& ctx, http::Request& req,
                              const db::SessionContext& session) {
  if (!ctx.events) return EventsUnavailable();
  auto input = DecodeFunctionRequest(req);
  if (!input) return InvalidJSON();
  // The id comes from the path, not from the body. The body's baseRevision says which revision the
  // edit started from; a conflict is answered 409 instead of overwriting the newer one.
  auto view = ctx.events->UpdateScriptFunction(req.PathValue("id"), *input, GrantsOf(session));
  if (!view) {
    return WriteScriptFunctionError(view.error(), "The reusable function could not be updated.");
  }
  return FunctionAnswer(200, *view);
}

// DELETE /api/events/functions/{id}
http::Response DeleteFunction(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  // Only the id is passed: unlike an update, a delete carries neither a base revision nor the
  // caller's grants.
  if (auto st = ctx.events->DeleteScriptFunction(req.PathValue("id")); !st) {
    return WriteScriptFunctionError(st.error(), "The reusable function could not be deleted.");
  }
  return NoContent();
}

}  // namespace

// The cases ahead of the table need more than a fixed code and message: a validation result, field
// details or a shared answer. They must stay ahead of it, because its default row would turn them
// into a 500.
http::Response WriteScriptFunctionError(const Error& err, std::string_view fallback_message) {
  // Both tests are needed. The kind alone gives no findings to write, and a validation result
  // carried by another kind of failure must not be reported as an invalid function.
  if (const auto* validation = err.As<script::EventScriptValidationResult>();
      validation != nullptr && IsError(err, eventing::kReusableFunctionInvalid)) {
    JSONWriter w;
    w.BeginObject()
        .Field("code", "event_function_invalid")
        .Field("message", "The reusable function script is not valid.")
        .Key("validation");
    script::WriteValidationResultJSON(w, *validation);
    w.EndObject();
    return JSONResponse(400, w.Take());
  }
  // Shares the code "event_function_invalid" with the case above but has no "validation" member;
  // the detail is given for the field "baseRevision" instead.
  if (IsError(err, eventing::kFunctionBaseRevisionRequired)) {
    return ErrorResponse(
        400, "event_function_invalid", "The reusable function is not valid.",
        {{"baseRevision", std::string(eventing::kFunctionBaseRevisionRequired.text)}});
  }
  if (IsError(err, script::kScriptCapabilityForbidden)) return ScriptCapabilityForbidden();
  // The size in the text is written out by hand (2 * 1024 * 1024 = 2097152), so it must be changed
  // together with the manager's limit. The manager's own message is attached to the "script"
  // field.
  if (IsError(err, eventing::kFunctionLibraryFull)) {
    return ErrorResponse(409, "event_function_library_full",
                         "The enabled reusable functions may hold 2 MiB (2097152 bytes) of script "
                         "in all; disable or shorten another function first.",
                         {{"script", err.message()}});
  }
  // Built on each call because the default row takes the caller's fallback text. Deleting an
  // unknown id gives 404 "event_function_not_found"; an unlisted store failure in the same call
  // gives 500 with "The reusable function could not be deleted."
  const ErrorRow table[] = {
      {&db::kNotFound, 404, "event_function_not_found", "That reusable function was not found."},
      {&db::kRevisionConflict, 409, "event_function_revision_conflict",
       "That reusable function changed before this save completed."},
      {&db::kDuplicateName, 409, "event_function_duplicate_name",
       "A reusable function with that name already exists."},
      {nullptr, 500, "event_function_failed", fallback_message},
  };
  return MapError(err, table);
}

// Reading takes "events.view". The check takes "events.manage" like the saves, so someone who may
// only view functions cannot run it.
std::vector<Route> EventFunctionRoutes() {
  constexpr uint64_t kLimit = kBodyLimitWithSession;
  return {
      {"GET", "/api/events/functions", kSession, "events.view", kLimit, ListFunctions},
      {"POST", "/api/events/functions", kSession, "events.manage", kLimit, CreateFunction},
      {"POST", "/api/events/functions/validate", kSession, "events.manage", kLimit,
       ValidateFunction},
      {"GET", "/api/events/functions/{id}[/]", kSession, "events.view", kLimit, GetFunction},
      {"PUT", "/api/events/functions/{id}[/]", kSession, "events.manage", kLimit, UpdateFunction},
      {"DELETE", "/api/events/functions/{id}[/]", kSession, "events.manage", kLimit,
       DeleteFunction},
  };
}

// Covers requests that no row above takes. For example, DELETE on "/api/events/functions" has no
// handler, so the first guard applies.
std::vector<Guard> EventFunctionGuards() {
  return {
      // The list's or a function's other methods: the session before the 404.
      {"/api/events/functions"},
      {"/api/events/functions/{id}[/]"},
      // The check's other methods, and a path under "functions/" that names no function ("",
      // "a/b"), which no definition row may take: the 404 before the session.
      {"/api/events/functions/validate", {}, NotServedHere},
      {"/api/events/functions/{rest...}", {}, NotServedHere},
  };
}

}  // namespace vesk::api
