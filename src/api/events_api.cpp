// Event definitions over the API. Saving or enabling a definition lets its script run later
// with no operator attached, so a save that leaves it enabled also requires the caller to hold
// every permission the script's capabilities need; a disabled one runs nowhere and is not
// checked. These endpoints write no audit entries and publish nothing.
#include "api/events_api.h"

#include <utility>

#include "api/account_rules.h"
#include "api/body.h"
#include "api/event_functions_api.h"
#include "api/response.h"
#include "api/script_authorization.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/number.h"
#include "base/text.h"
#include "db/errors.h"
#include "eventing/manager.h"
#include "script/preview.h"
#include "script/specs.h"
#include "script/validation.h"

namespace vesk::api {
namespace {

constexpr std::string_view kEventsPrefix = "/api/events/";
constexpr std::string_view kGlobalsPath = "/api/events/globals";
constexpr std::string_view kGlobalsPrefix = "/api/events/globals/";
// What listing the stored globals takes; a preview reads them only for a caller holding it.
constexpr std::string_view kGlobalsPermission = "events.develop";
constexpr std::string_view kOverrideHeader = "X-Vesk-Dev-Managed-Event-Override";
constexpr int kDefaultSnapshotLimit = 20;
constexpr int kMaxSnapshotLimit = 100;
// A refused preview waits for a running one to end, which takes at most its time budget and
// mostly much less.
constexpr std::string_view kPreviewRetryAfterSeconds = "1";

// A definition create or update body: the seven request fields and, for an update, the base
// revision. A value of the wrong type refuses the whole body.
struct DefinitionRequest {
  eventing::EventDefinitionInput fields;
  int64_t base_revision = 0;
};

Result<DefinitionRequest> DecodeDefinitionRequest(const JSONValue& body) {
  DefinitionRequest r;
  VESK_RETURN_IF_ERROR(DecodeObject(body, "event definition", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(body, "name", &r.fields.name));
    VESK_RETURN_IF_ERROR(JSONGet(body, "enabled", &r.fields.enabled));
    VESK_RETURN_IF_ERROR(JSONGet(body, "eventTypeKey", &r.fields.event_type_key));
    VESK_RETURN_IF_ERROR(JSONGet(body, "order", &r.fields.order));
    VESK_RETURN_IF_ERROR(JSONGet(body, "description", &r.fields.description));
    VESK_RETURN_IF_ERROR(JSONGet(body, "script", &r.fields.script));
    VESK_RETURN_IF_ERROR(JSONGet(body, "scriptVersion", &r.fields.script_version));
    return JSONGet(body, "baseRevision", &r.base_revision);
  }));
  return r;
}

// The body of a script check or a preview: the event type, the script, its version and (for a
// preview) the sample tokens, an object of texts.
struct ScriptRequest {
  std::string event_type_key;
  std::string script;
  std::string script_version;
  script::FlatTokenMap tokens;
};

Result<ScriptRequest> DecodeScriptRequest(const JSONValue& body, bool with_tokens) {
  ScriptRequest r;
  VESK_RETURN_IF_ERROR(DecodeObject(body, "event script", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(body, "eventTypeKey", &r.event_type_key));
    VESK_RETURN_IF_ERROR(JSONGet(body, "script", &r.script));
    VESK_RETURN_IF_ERROR(JSONGet(body, "scriptVersion", &r.script_version));
    if (!with_tokens) return {};
    for (const JSONValue* tokens : JSONFields(body, "tokens")) {
      if (tokens->is_null()) {
        r.tokens.clear();
        continue;
      }
      if (!tokens->is_object()) return Failf("tokens must be a JSON object");
      for (const auto& member : tokens->items()) {
        std::string value;
        VESK_RETURN_IF_ERROR(JSONDecode(member.value(), "tokens", &value));
        r.tokens.insert_or_assign(member.key(), std::move(value));
      }
    }
    return {};
  }));
  return r;
}

// The definition views of types the operator may script: a type the catalogue marks as
// internal is hidden, one it no longer knows stays visible.
std::vector<eventing::EventDefinitionView> FilterUserVisibleDefinitions(
    eventing::Manager& manager, std::vector<eventing::EventDefinitionView> views) {
  const std::vector<eventing::CatalogItem> catalog = manager.Catalog();
  std::vector<eventing::EventDefinitionView> visible;
  for (auto& view : views) {
    CatalogEventType type = ResolveCatalogEventType(catalog, view.definition.event_type_key);
    if (type.found && !type.supports_scripting) continue;
    visible.push_back(std::move(view));
  }
  return visible;
}

http::Response DefinitionAnswer(int status, const eventing::EventDefinitionView& view) {
  JSONWriter w;
  w.BeginObject().Key("event");
  eventing::WriteJSON(w, view);
  w.EndObject();
  return JSONResponse(status, w.Take());
}

http::Response DefinitionInvalid(const std::map<std::string, std::string>& field_errors) {
  return ErrorResponse(400, "event_definition_invalid", "The event definition is not valid.",
                       field_errors);
}

// A save that leaves the definition enabled: the caller must hold what its script needs.
std::optional<http::Response> RequireDefinitionCapabilities(
    eventing::Manager& manager, const db::SessionContext& session,
    const eventing::EventDefinitionInput& input) {
  if (!input.enabled) return std::nullopt;
  const script::ScriptCapabilityAnalysis analysis =
      manager.AnalyzeDefinitionCapabilities(input.event_type_key, input.script);
  return RequireScriptCapabilities(session, analysis.capabilities);
}

// The body of a create or an update, validated, with the caller cleared for what it enables;
// the refusal when any of that fails.
std::optional<http::Response> ReadDefinitionRequest(eventing::Manager& manager, http::Request& req,
                                                    const db::SessionContext& session,
                                                    bool is_update, DefinitionRequest* out) {
  auto body = ReadRequestObject(req);
  if (!body) return InvalidJSON();
  auto request = DecodeDefinitionRequest(*body);
  if (!request) return InvalidJSON();
  auto field_errors = ValidateEventDefinitionRequest(&manager, request->fields);
  if (is_update && request->base_revision < 1) {
    field_errors["baseRevision"] = "base revision is required";
  }
  if (!field_errors.empty()) return DefinitionInvalid(field_errors);
  request->fields = EventDefinitionUpsertInput(manager.Catalog(), request->fields);
  if (auto refused = RequireDefinitionCapabilities(manager, session, request->fields)) {
    return refused;
  }
  *out = std::move(*request);
  return std::nullopt;
}

// GET /api/events/catalog
http::Response HandleEventCatalog(ApiContext& ctx, http::Request& req) {
  if (req.method != "GET") return NotFound();
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "events.view")) return *denied;
  if (!ctx.events) return EventsUnavailable("The event catalog is not available.");
  JSONWriter w;
  w.BeginObject().Key("catalog").BeginArray();
  for (const eventing::CatalogItem& item : ctx.events->Catalog()) {
    if (item.supports_scripting) eventing::WriteJSON(w, item);
  }
  w.EndArray().Key("functions").BeginArray();
  for (const auto& def : script::BuiltinFunctionDefinitions()) script::WriteJSON(w, def);
  w.EndArray().Key("globalVariables").BeginArray();
  for (const auto& token : eventing::UniversalVariables()) eventing::WriteJSON(w, token);
  w.EndArray().EndObject();
  return JSONResponse(200, w.Take());
}

// GET /api/events/snapshots?eventTypeKey=...&limit=...
http::Response HandleEventSnapshots(ApiContext& ctx, http::Request& req) {
  if (req.method != "GET") return NotFound();
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "events.view")) return *denied;
  if (!ctx.events) return EventsUnavailable("Event snapshots are not available.");
  const std::string key(TrimSpace(req.Query("eventTypeKey")));
  if (key.empty()) return ErrorResponse(400, "event_type_required", "An event type is required.");
  int limit = kDefaultSnapshotLimit;
  if (const std::string text(TrimSpace(req.Query("limit"))); !text.empty()) {
    auto parsed = ParseInt(text);
    if (!parsed || *parsed < 1 || *parsed > kMaxSnapshotLimit) {
      return ErrorResponse(400, "invalid_snapshot_limit",
                           "The snapshot limit must be between 1 and 100.");
    }
    limit = static_cast<int>(*parsed);
  }
  auto snapshots = ctx.events->ListRecentSnapshots(key, limit);
  if (!snapshots) {
    return ErrorResponse(500, "event_snapshots_unavailable",
                         "The event snapshots could not be loaded.");
  }
  return ListAnswer("snapshots", *snapshots);
}

// POST /api/events/validate-script and /api/events/preview: method, session, permission, event
// manager, body, event type.
http::Response HandleScriptRequest(ApiContext& ctx, http::Request& req, bool preview) {
  if (req.method != "POST") return NotFound();
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
  if (!ctx.events) return EventsUnavailable();
  auto body = ReadRequestObject(req);
  if (!body) return InvalidJSON();
  auto request = DecodeScriptRequest(*body, preview);
  if (!request) return InvalidJSON();
  const std::string key(TrimSpace(request->event_type_key));
  if (key.empty()) return ErrorResponse(400, "event_type_required", "An event type is required.");
  JSONWriter w;
  if (!preview) {
    script::WriteValidationResultJSON(
        w, ctx.events->ValidateScript(key, request->script, request->script_version));
    return JSONResponse(200, w.Take());
  }
  // A preview shows what its script reads: only what the caller may read through the API.
  const script::ScriptCapabilityAnalysis analysis =
      ctx.events->AnalyzeDefinitionCapabilities(key, request->script);
  if (auto refused = RequireScriptReads(*session, analysis.capabilities)) return *refused;
  // The stored globals are read only for a caller who may list them; the occurrence is left
  // unset: the manager takes the current time.
  const bool stored_globals = session->Has(kGlobalsPermission);
  eventing::PreviewOutcome outcome =
      ctx.events->PreviewScript(req.ctx, key, request->script, request->script_version,
                                request->tokens, kZeroTime, stored_globals);
  if (!outcome.status && IsError(outcome.status.error(), eventing::kPreviewsBusy)) {
    http::Response busy = ErrorResponse(429, "event_preview_busy",
                                        "Too many script previews are running; try again shortly.");
    busy.SetHeader("Retry-After", std::string(kPreviewRetryAfterSeconds));
    return busy;
  }
  if (!outcome.status) {
    return ErrorResponse(500, "event_preview_failed",
                         "The event script preview could not be generated.");
  }
  script::WritePreviewResultJSON(w, outcome.result);
  return JSONResponse(200, w.Take());
}

http::Response HandleEventsValidateScript(ApiContext& ctx, http::Request& req) {
  return HandleScriptRequest(ctx, req, false);
}

http::Response HandleEventsPreview(ApiContext& ctx, http::Request& req) {
  return HandleScriptRequest(ctx, req, true);
}

// GET and POST /api/events: session, event manager, method, permission, body, fields.
http::Response HandleEventsDefinitions(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (!ctx.events) return EventsUnavailable();
  eventing::Manager& manager = *ctx.events;
  if (req.method == "GET") {
    if (auto denied = ApiContext::RequirePermission(*session, "events.view")) return *denied;
    auto views = manager.ListDefinitions();
    if (!views) {
      return ErrorResponse(500, "event_definitions_unavailable",
                           "The event definitions could not be loaded.");
    }
    return ListAnswer("events", FilterUserVisibleDefinitions(manager, std::move(*views)));
  }
  if (req.method != "POST") return NotFound();
  if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
  DefinitionRequest request;
  if (auto refused = ReadDefinitionRequest(manager, req, *session, false, &request)) {
    return *refused;
  }
  auto view = manager.CreateDefinition(request.fields);
  if (!view) {
    return ErrorResponse(500, "event_definition_create_failed",
                         "The event definition could not be created.");
  }
  return DefinitionAnswer(201, *view);
}

// Failures of an update or a delete: the store's sentinels by identity, the manager's refusals
// of a managed definition by their text.
http::Response DefinitionChangeError(const Error& err, bool is_delete) {
  if (IsError(err, db::kNotFound)) {
    return ErrorResponse(404, "event_not_found", "That event definition was not found.");
  }
  const std::string text = err.message();
  const std::string lower = ToLower(text);
  if (is_delete) {
    if (lower.find("cannot be deleted") != std::string::npos) {
      return ErrorResponse(400, "event_delete_forbidden", text);
    }
    return ErrorResponse(500, "event_definition_delete_failed",
                         "The event definition could not be deleted.");
  }
  if (IsError(err, db::kRevisionConflict)) {
    return ErrorResponse(409, "event_revision_conflict",
                         "That event definition changed before this save completed.");
  }
  if (lower.find("managed event definitions") != std::string::npos) {
    return ErrorResponse(400, "event_definition_invalid", text);
  }
  return ErrorResponse(500, "event_definition_update_failed",
                       "The event definition could not be updated.");
}

// "/api/events/globals" (GET) and "/api/events/globals/{name}" (DELETE): session, event
// manager, path and method, permission.
http::Response HandleEventGlobalsSubroutes(ApiContext& ctx, http::Request& req) {
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (!ctx.events) return EventsUnavailable();
  const std::string_view path = req.path;
  if (path == kGlobalsPath) {
    if (req.method != "GET") return NotFound();
    if (auto denied = ApiContext::RequirePermission(*session, kGlobalsPermission)) return *denied;
    auto globals = ctx.events->ListScriptGlobals();
    if (!globals) {
      return ErrorResponse(500, "event_globals_unavailable",
                           "The event globals could not be loaded.");
    }
    return ListAnswer("globals", *globals);
  }
  if (!path.starts_with(kGlobalsPrefix)) return NotFound();
  const std::string_view name = TrimSpace(path.substr(kGlobalsPrefix.size()));
  if (name.empty() || name.find('/') != std::string_view::npos) return NotFound();
  if (req.method != "DELETE") return NotFound();
  if (auto denied = ApiContext::RequirePermission(*session, kGlobalsPermission)) return *denied;
  if (auto st = ctx.events->UnsetScriptGlobal(name); !st) {
    return ErrorResponse(500, "event_global_unset_failed",
                         "The event global could not be removed.");
  }
  return NoContent();
}

// The subtree "/api/events/": globals, function items, then PUT and DELETE of a definition
// (a bad id is answered before the session is looked at).
http::Response HandleEventSubroutes(ApiContext& ctx, http::Request& req) {
  if (req.path.starts_with(kGlobalsPath)) return HandleEventGlobalsSubroutes(ctx, req);
  if (req.path.starts_with(kEventFunctionsPrefix)) return HandleEventFunctionSubroutes(ctx, req);
  std::optional<std::string> id = SubrouteID(req.path, kEventsPrefix);
  if (!id) return NotFound();
  auto session = ctx.RequireAuthenticatedSession(req);
  if (!session) return ctx.AuthError(session.error());
  if (!ctx.events) return EventsUnavailable();
  eventing::Manager& manager = *ctx.events;
  if (req.method == "PUT") {
    if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
    DefinitionRequest request;
    if (auto refused = ReadDefinitionRequest(manager, req, *session, true, &request)) {
      return *refused;
    }
    auto view = manager.UpdateDefinition(*id, request.base_revision,
                                         AllowLocalManagedEventOverride(ctx, req), request.fields);
    if (!view) return DefinitionChangeError(view.error(), false);
    return DefinitionAnswer(200, *view);
  }
  if (req.method == "DELETE") {
    if (auto denied = ApiContext::RequirePermission(*session, "events.manage")) return *denied;
    if (auto st = manager.DeleteDefinition(*id); !st)
      return DefinitionChangeError(st.error(), true);
    return NoContent();
  }
  return NotFound();
}

}  // namespace

http::Response EventsUnavailable(std::string_view message) {
  return ErrorResponse(500, "events_unavailable", message);
}

CatalogEventType ResolveCatalogEventType(const std::vector<eventing::CatalogItem>& items,
                                         std::string_view event_type_key) {
  const std::string_view key = TrimSpace(event_type_key);
  for (const eventing::CatalogItem& item : items) {
    if (EqualFold(item.key, key)) return {true, item.supports_scripting, item.key};
  }
  return {};
}

std::map<std::string, std::string> ValidateEventDefinitionRequest(
    eventing::Manager* manager, const eventing::EventDefinitionInput& request) {
  std::map<std::string, std::string> errors;
  if (TrimSpace(request.name).empty()) errors["name"] = "name is required";
  const std::string_view key = TrimSpace(request.event_type_key);
  if (key.empty()) {
    errors["eventTypeKey"] = "event type is required";
  } else if (manager != nullptr) {
    CatalogEventType type = ResolveCatalogEventType(manager->Catalog(), key);
    if (!type.found) {
      errors["eventTypeKey"] = "event type is not recognized";
    } else if (!type.supports_scripting) {
      errors["eventTypeKey"] = "event type is internal and cannot be used for user scripts";
    }
  }
  if (TrimSpace(request.script).empty()) errors["script"] = "script is required";
  if (request.order < 0) errors["order"] = "order must be zero or greater";
  if (errors.empty() && manager != nullptr) {
    script::EventScriptValidationResult result =
        manager->ValidateScript(key, request.script, request.script_version);
    if (!result.ok && !result.diagnostics.empty()) {
      errors["script"] = result.diagnostics.front().message;
    }
  }
  return errors;
}

eventing::EventDefinitionInput EventDefinitionUpsertInput(
    const std::vector<eventing::CatalogItem>& catalog,
    const eventing::EventDefinitionInput& request) {
  eventing::EventDefinitionInput input = request;
  input.name = std::string(TrimSpace(request.name));
  input.event_type_key = std::string(TrimSpace(request.event_type_key));
  input.description = std::string(TrimSpace(request.description));
  input.script_version = std::string(TrimSpace(request.script_version));
  // Definitions are matched to events by the exact key: store the catalogue's own.
  if (CatalogEventType type = ResolveCatalogEventType(catalog, input.event_type_key); type.found) {
    input.event_type_key = type.key;
  }
  return input;
}

bool AllowLocalManagedEventOverride(const ApiContext& ctx, const http::Request& req) {
  if (!ctx.cfg.DevManagedEventOverride) return false;
  if (!IsLoopback(req.RemoteAddr())) return false;
  const std::string value(TrimSpace(req.Header(kOverrideHeader)));
  return value == "1" || EqualFold(value, "true");
}

std::vector<Route> EventRoutes() {
  return {
      // Session before method.
      {kAnyMethod, "/api/events", HandleEventsDefinitions},
      // The path before the session, then the method.
      {kAnyMethod, kEventsPrefix, HandleEventSubroutes},
      {"GET", "/api/events/catalog", HandleEventCatalog},
      {"POST", "/api/events/validate-script", HandleEventsValidateScript},
      {"POST", "/api/events/preview", HandleEventsPreview},
      {"GET", "/api/events/snapshots", HandleEventSnapshots},
  };
}

}  // namespace vesk::api
