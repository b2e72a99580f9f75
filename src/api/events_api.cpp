// Event definitions over the API. Saving or enabling a definition lets its script run later
// with no operator attached, so a save that leaves it enabled also requires the caller to hold
// every permission the script's capabilities need; a disabled one runs nowhere and is not
// checked. These endpoints write no audit entries and publish nothing.
#include "api/events_api.h"

#include <utility>

#include "api/account_rules.h"
#include "api/body.h"
#include "api/error_map.h"
#include "api/response.h"
#include "api/script_authorization.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/number.h"
#include "base/text.h"
#include "db/errors.h"
#include "eventing/definition_runs.h"
#include "eventing/manager.h"
#include "script/limits.h"
#include "script/preview.h"
#include "script/specs.h"
#include "script/validation.h"

namespace vesk::api {
namespace {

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
Result<eventing::EventDefinitionInput> DecodeDefinitionRequest(http::Request& req) {
  VESK_ASSIGN_OR_RETURN(JSONValue body, ReadRequestObject(req));
  eventing::EventDefinitionInput in;
  VESK_RETURN_IF_ERROR(DecodeObject(body, "event definition", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(body, "name", &in.name));
    VESK_RETURN_IF_ERROR(JSONGet(body, "enabled", &in.enabled));
    VESK_RETURN_IF_ERROR(JSONGet(body, "eventTypeKey", &in.event_type_key));
    VESK_RETURN_IF_ERROR(JSONGet(body, "order", &in.order));
    VESK_RETURN_IF_ERROR(JSONGet(body, "description", &in.description));
    VESK_RETURN_IF_ERROR(JSONGet(body, "script", &in.script));
    VESK_RETURN_IF_ERROR(JSONGet(body, "scriptVersion", &in.script_version));
    return JSONGet(body, "baseRevision", &in.base_revision);
  }));
  return in;
}

// Sample tokens one preview takes: a body with more is refused before any of them is kept.
constexpr size_t kMaxPreviewSampleTokens = 1000;
const ErrorKind kTooManySampleTokens{"too many sample tokens"};

// The body of a script check or a preview: the event type, the script, its version and (for a
// preview) the sample tokens, an object of texts, at most kMaxPreviewSampleTokens of them.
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
      if (tokens->size() > kMaxPreviewSampleTokens) return Fail(Error(kTooManySampleTokens));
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

http::Response DefinitionAnswer(int status, const eventing::EventDefinitionView& view) {
  JSONWriter w;
  w.BeginObject().Key("event");
  eventing::WriteJSON(w, view);
  w.EndObject();
  return JSONResponse(status, w.Take());
}

// The refusals of a save or a delete, then the failure of the operation itself
// (`internal_code`, `internal_message`).
http::Response DefinitionError(const Error& err, std::string_view internal_code,
                               std::string_view internal_message) {
  if (const auto* fields = err.As<eventing::DefinitionFieldErrors>();
      fields != nullptr && IsError(err, eventing::kEventDefinitionInvalid)) {
    return ErrorResponse(400, "event_definition_invalid", "The event definition is not valid.",
                         *fields);
  }
  if (IsError(err, script::kScriptCapabilityForbidden)) return ScriptCapabilityForbidden();
  const ErrorRow table[] = {
      {&db::kNotFound, 404, "event_not_found", "That event definition was not found."},
      {&eventing::kManagedDefinitionUndeletable, 400, "event_delete_forbidden",
       eventing::kManagedDefinitionUndeletable.text},
      {&db::kRevisionConflict, 409, "event_revision_conflict",
       "That event definition changed before this save completed."},
      {&eventing::kManagedDefinitionContentFrozen, 400, "event_definition_invalid",
       eventing::kManagedDefinitionContentFrozen.text},
      {nullptr, 500, internal_code, internal_message},
  };
  return MapError(err, table);
}

// GET /api/events/catalog
http::Response HandleEventCatalog(ApiContext& ctx, http::Request&, const db::SessionContext&) {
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
http::Response HandleEventSnapshots(ApiContext& ctx, http::Request& req,
                                    const db::SessionContext&) {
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
    return WithCause(ErrorResponse(500, "event_snapshots_unavailable",
                                   "The event snapshots could not be loaded."),
                     snapshots.error());
  }
  return ListAnswer("snapshots", *snapshots);
}

// POST /api/events/validate-script and /api/events/preview: event manager, body, event type.
http::Response HandleScriptRequest(ApiContext& ctx, http::Request& req,
                                   const db::SessionContext& session, bool preview) {
  if (!ctx.events) return EventsUnavailable();
  // What the body takes to read is script work too: counted, and given back once it is gone.
  eventing::RunMemoryRelease release;
  script::ScriptMemoryBudget intake;
  Result<ScriptRequest> request = Fail(Error(std::string()));
  {
    script::ScriptMemoryScope counted(intake);
    auto body = ReadRequestObject(req);
    if (!body) return InvalidJSON();
    request = DecodeScriptRequest(*body, preview);
  }
  release.memory_peak = intake.peak;
  if (!request && IsError(request.error(), kTooManySampleTokens)) {
    return ErrorResponse(400, "event_preview_tokens_too_many",
                         "A preview takes at most 1000 sample tokens.");
  }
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
  if (auto refused = RequireScriptReads(session, analysis.capabilities)) return *refused;
  // The stored globals are read only for a caller who may list them; the occurrence is left
  // unset: the manager takes the current time.
  const bool stored_globals = session.Has(kGlobalsPermission);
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
    return WithCause(ErrorResponse(500, "event_preview_failed",
                                   "The event script preview could not be generated."),
                     outcome.status.error());
  }
  script::WritePreviewResultJSON(w, outcome.result);
  return JSONResponse(200, w.Take());
}

http::Response HandleEventsValidateScript(ApiContext& ctx, http::Request& req,
                                          const db::SessionContext& session) {
  return HandleScriptRequest(ctx, req, session, false);
}

http::Response HandleEventsPreview(ApiContext& ctx, http::Request& req,
                                   const db::SessionContext& session) {
  return HandleScriptRequest(ctx, req, session, true);
}

// GET /api/events
http::Response ListDefinitions(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  auto views = ctx.events->ListUserDefinitions();
  if (!views) {
    return WithCause(ErrorResponse(500, "event_definitions_unavailable",
                                   "The event definitions could not be loaded."),
                     views.error());
  }
  return ListAnswer("events", *views);
}

// POST /api/events
http::Response CreateDefinition(ApiContext& ctx, http::Request& req,
                                const db::SessionContext& session) {
  if (!ctx.events) return EventsUnavailable();
  auto input = DecodeDefinitionRequest(req);
  if (!input) return InvalidJSON();
  auto view = ctx.events->CreateDefinition(*input, GrantsOf(session));
  if (!view) {
    return DefinitionError(view.error(), "event_definition_create_failed",
                           "The event definition could not be created.");
  }
  return DefinitionAnswer(201, *view);
}

// PUT /api/events/{id}
http::Response UpdateDefinition(ApiContext& ctx, http::Request& req,
                                const db::SessionContext& session) {
  if (!ctx.events) return EventsUnavailable();
  auto input = DecodeDefinitionRequest(req);
  if (!input) return InvalidJSON();
  auto view = ctx.events->UpdateDefinition(
      req.PathValue("id"), *input, AllowLocalManagedEventOverride(ctx, req), GrantsOf(session));
  if (!view) {
    return DefinitionError(view.error(), "event_definition_update_failed",
                           "The event definition could not be updated.");
  }
  return DefinitionAnswer(200, *view);
}

// DELETE /api/events/{id}
http::Response DeleteDefinition(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  if (auto st = ctx.events->DeleteDefinition(req.PathValue("id")); !st) {
    return DefinitionError(st.error(), "event_definition_delete_failed",
                           "The event definition could not be deleted.");
  }
  return NoContent();
}

// GET /api/events/globals
http::Response ListGlobals(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  auto globals = ctx.events->ListScriptGlobals();
  if (!globals) {
    return WithCause(
        ErrorResponse(500, "event_globals_unavailable", "The event globals could not be loaded."),
        globals.error());
  }
  return ListAnswer("globals", *globals);
}

// DELETE /api/events/globals/{name}
http::Response UnsetGlobal(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  if (!ctx.events) return EventsUnavailable();
  if (auto st = ctx.events->UnsetScriptGlobal(req.PathValue("name")); !st) {
    return WithCause(
        ErrorResponse(500, "event_global_unset_failed", "The event global could not be removed."),
        st.error());
  }
  return NoContent();
}

}  // namespace

http::Response EventsUnavailable(std::string_view message) {
  return ErrorResponse(500, "events_unavailable", message);
}

bool AllowLocalManagedEventOverride(const ApiContext& ctx, const http::Request& req) {
  if (!ctx.cfg.DevManagedEventOverride) return false;
  if (!IsLoopback(req.RemoteAddr())) return false;
  const std::string value(TrimSpace(req.Header(kOverrideHeader)));
  return value == "1" || EqualFold(value, "true");
}

std::vector<Route> EventRoutes() {
  constexpr uint64_t kLimit = kBodyLimitWithSession;
  return {
      {"GET", "/api/events", kSession, "events.view", kLimit, ListDefinitions},
      {"POST", "/api/events", kSession, "events.manage", kLimit, CreateDefinition},
      {"PUT", "/api/events/{id}[/]", kSession, "events.manage", kLimit, UpdateDefinition},
      {"DELETE", "/api/events/{id}[/]", kSession, "events.manage", kLimit, DeleteDefinition},
      {"GET", "/api/events/catalog", kSession, "events.view", kLimit, HandleEventCatalog},
      {"POST", "/api/events/validate-script", kSession, "events.manage", kLimit,
       HandleEventsValidateScript},
      {"POST", "/api/events/preview", kSession, "events.manage", kLimit, HandleEventsPreview},
      {"GET", "/api/events/snapshots", kSession, "events.view", kLimit, HandleEventSnapshots},
      {"GET", "/api/events/globals", kSession, kGlobalsPermission, kLimit, ListGlobals},
      {"DELETE", "/api/events/globals/{name}", kSession, kGlobalsPermission, kLimit, UnsetGlobal},
  };
}

std::vector<Guard> EventGuards() {
  return {
      // A definition list's or a definition's other methods: the session before the 404. A path
      // that names no definition ("a/b", " ") is refused before the session.
      {"/api/events"},
      {"/api/events/{id}[/]"},
      // The fixed paths' other methods: the 404 before the session.
      {"/api/events/catalog", {}, NotServedHere},
      {"/api/events/validate-script", {}, NotServedHere},
      {"/api/events/preview", {}, NotServedHere},
      {"/api/events/snapshots", {}, NotServedHere},
      // Everything that starts with "globals" (also "globalsx" and "globals/") belongs to the
      // globals: the session before the 404.
      {"/api/events/globals{rest...}"},
  };
}

}  // namespace vesk::api
