// Reusable functions over the API. A function runs wherever it is called, with no operator
// attached, so a save that leaves it enabled also requires the caller to hold every permission
// its body needs, together with the functions it calls, transitively. These endpoints write no
// audit entries and publish nothing.
#include "api/event_functions_api.h"

#include <utility>

#include "api/account_rules.h"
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
#include "script/functions.h"
#include "script/validation.h"

namespace vesk::api {
namespace {

// The six fields of a create, an update or a check, as sent.
Result<eventing::ScriptFunctionInput> DecodeFunctionRequest(const JSONValue& body) {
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

std::optional<eventing::ScriptFunctionInput> ReadFunctionRequest(http::Request& req) {
  auto body = ReadRequestObject(req);
  if (!body) return std::nullopt;
  auto input = DecodeFunctionRequest(*body);
  if (!input) return std::nullopt;
  return std::move(*input);
}

// A save that leaves the function enabled: the caller must hold what it needs. The function is
// known by the name its script defines (the stored version of that name is left out of the
// walk), else by the name sent.
std::optional<http::Response> RequireFunctionCapabilities(
    eventing::Manager& manager, const db::SessionContext& session,
    const eventing::ScriptFunctionInput& input) {
  if (!input.enabled) return std::nullopt;
  script::FunctionScriptParse parse = script::ParseFunctionScript(input.script);
  const std::string name =
      parse.function ? parse.function->name : std::string(TrimSpace(input.name));
  const script::ScriptCapabilityAnalysis analysis =
      manager.AnalyzeFunctionCapabilities(name, input.script);
  return RequireScriptCapabilities(session, analysis.capabilities);
}

http::Response FunctionAnswer(int status, const eventing::ScriptFunctionView& view) {
  JSONWriter w;
  w.BeginObject().Key("function");
  eventing::WriteJSON(w, view);
  w.EndObject();
  return JSONResponse(status, w.Take());
}

// GET and POST /api/events/functions: session, event manager, method, permission, body.
http::Response HandleEventFunctions(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (!ctx.events) return EventsUnavailable();
  eventing::Manager& manager = *ctx.events;
  if (req.method == "GET") {
    if (auto denied = ApiContext::RequirePermission(*session, "events.view")) return *denied;
    auto functions = manager.ListScriptFunctions();
    if (!functions) {
      return ErrorResponse(500, "event_functions_unavailable",
                           "The reusable functions could not be loaded.");
    }
    return ListAnswer("functions", *functions);
  }
  if (req.method != "POST") return NotFound();
  if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
  auto input = ReadFunctionRequest(req);
  if (!input) return InvalidJSON();
  if (auto refused = RequireFunctionCapabilities(manager, *session, *input)) return *refused;
  eventing::ScriptFunctionResult created = manager.CreateScriptFunction(*input);
  if (!created.status) {
    return WriteScriptFunctionError(created.status.error(),
                                    "The reusable function could not be created.", created.view);
  }
  return FunctionAnswer(201, created.view);
}

// POST /api/events/functions/validate: method, session, permission, event manager, body.
http::Response HandleEventFunctionsValidate(ApiContext& ctx, http::Request& req) {
  if (req.method != "POST") return NotFound();
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
  if (!ctx.events) return EventsUnavailable();
  auto input = ReadFunctionRequest(req);
  if (!input) return InvalidJSON();
  JSONWriter w;
  script::WriteValidationResultJSON(w, ctx.events->ValidateScriptFunction(*input));
  return JSONResponse(200, w.Take());
}

}  // namespace

http::Response WriteScriptFunctionError(const Error& err, std::string_view fallback_message,
                                        const eventing::ScriptFunctionView& view) {
  if (IsError(err, eventing::kReusableFunctionInvalid)) {
    JSONWriter w;
    w.BeginObject()
        .Field("code", "event_function_invalid")
        .Field("message", "The reusable function script is not valid.")
        .Key("validation");
    script::WriteValidationResultJSON(w, view.validation);
    w.EndObject();
    return JSONResponse(400, w.Take());
  }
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

// "/api/events/functions/{id}": the id (before the session), session, event manager, method,
// permission, body, base revision.
http::Response HandleEventFunctionSubroutes(ApiContext& ctx, http::Request& req) {
  std::optional<std::string> id = SubrouteID(req.path, kEventFunctionsPrefix);
  if (!id) return NotFound();
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (!ctx.events) return EventsUnavailable();
  eventing::Manager& manager = *ctx.events;
  if (req.method == "GET") {
    if (auto denied = ApiContext::RequirePermission(*session, "events.view")) return *denied;
    auto view = manager.GetScriptFunction(*id);
    if (!view) {
      return WriteScriptFunctionError(view.error(), "The reusable function could not be loaded.",
                                      {});
    }
    return FunctionAnswer(200, *view);
  }
  if (req.method == "PUT") {
    if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
    auto input = ReadFunctionRequest(req);
    if (!input) return InvalidJSON();
    if (input->base_revision < 1) {
      return ErrorResponse(400, "event_function_invalid", "The reusable function is not valid.",
                           {{"baseRevision", "base revision is required"}});
    }
    if (auto refused = RequireFunctionCapabilities(manager, *session, *input)) return *refused;
    eventing::ScriptFunctionResult updated = manager.UpdateScriptFunction(*id, *input);
    if (!updated.status) {
      return WriteScriptFunctionError(updated.status.error(),
                                      "The reusable function could not be updated.", updated.view);
    }
    return FunctionAnswer(200, updated.view);
  }
  if (req.method == "DELETE") {
    if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
    if (auto st = manager.DeleteScriptFunction(*id); !st) {
      return WriteScriptFunctionError(st.error(), "The reusable function could not be deleted.",
                                      {});
    }
    return NoContent();
  }
  return NotFound();
}

std::vector<Route> EventFunctionRoutes() {
  return {
      // Session before method.
      {kAnyMethod, "/api/events/functions", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleEventFunctions>},
      {"POST", "/api/events/functions/validate", kPublic, "", kBodyLimitWithSession,
       SelfChecked<HandleEventFunctionsValidate>},
  };
}

}  // namespace vesk::api
