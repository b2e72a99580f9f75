// The reusable-functions service of the event manager: listing, checking, creating, updating
// and deleting functions, with the usage and breakage reports of their views. Nothing is
// cached: every call reads the library and the scripts that may call a function afresh.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/event_definitions.h"
#include "db/scheduled_tasks.h"
#include "db/script_functions.h"
#include "db/store.h"
#include "eventing/definition_runs.h"
#include "eventing/manager.h"
#include "eventing/run_texts.h"
#include "eventing/script_compile.h"
#include "script/functions.h"
#include "script/parser.h"

namespace vesk::eventing {

using script::EventScriptDiagnostic;
using script::EventScriptValidationResult;
using script::FunctionScriptParse;
using script::FunctionScriptValidation;
using script::ParseFunctionScript;
using script::ParseScript;
using script::ScriptFunctionLibrary;
using script::ScriptReferencesFunction;
using script::ValidateFunctionScript;
using script::WriteDiagnosticJSON;
using script::WriteValidationResultJSON;

void WriteJSON(JSONWriter& w, const ScriptFunctionUsage& usage) {
  w.BeginObject();
  w.Field("kind", usage.kind).Field("id", usage.id).Field("name", usage.name);
  if (!usage.diagnostics.empty()) {
    w.Key("diagnostics").BeginArray();
    for (const EventScriptDiagnostic& d : usage.diagnostics) WriteDiagnosticJSON(w, d);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const ScriptFunctionView& view) {
  w.BeginObject();
  w.Field("id", view.id)
      .Field("name", view.name)
      .Field("enabled", view.enabled)
      .Field("revision", view.revision)
      .Field("description", view.description)
      .Field("script", view.script)
      .Field("scriptVersion", view.script_version)
      .Field("signature", view.signature)
      .FieldStrings("parameters", view.parameters);
  w.Key("validation");
  WriteValidationResultJSON(w, view.validation);
  w.Key("usedBy").BeginArray();
  for (const ScriptFunctionUsage& u : view.used_by) WriteJSON(w, u);
  w.EndArray();
  w.Key("broke");
  if (view.broke) {
    w.BeginArray();
    for (const ScriptFunctionUsage& u : *view.broke) WriteJSON(w, u);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("createdAt", ToTS(view.created_at)).Field("updatedAt", ToTS(view.updated_at));
  w.EndObject();
}

ScriptFunctionView Manager::FunctionView(const ScriptFunctionLibrary& library, bool with_usage,
                                         const db::EventScriptFunction& function) {
  ScriptFunctionView view;
  view.id = function.id;
  view.name = function.name;
  view.enabled = function.enabled;
  view.revision = function.revision;
  view.description = function.description;
  view.script = function.script;
  view.script_version = function.script_version;
  view.created_at = function.created_at;
  view.updated_at = function.updated_at;
  const ScriptFunctionLibrary others = library.Without(function.name);
  FunctionScriptValidation checked =
      ValidateFunctionScript(function.name, function.script, &others);
  view.validation = std::move(checked.validation);
  if (checked.function) {
    view.parameters = checked.function->params;
    view.signature =
        fmt::format("{}({})", checked.function->name, JoinStrings(view.parameters, ", "));
  }
  if (with_usage) view.used_by = FunctionUsage(function.name);
  return view;
}

std::vector<ScriptFunctionUsage> Manager::FunctionUsage(std::string_view name) {
  std::vector<ScriptFunctionUsage> usage;
  const std::string_view wanted = TrimSpace(name);
  if (!store_ || wanted.empty()) return usage;
  auto calls = [&](std::string_view script) {
    return ScriptReferencesFunction(
        ParseScript(NormalizeScriptSource(script, "").script).statements, wanted);
  };
  if (Result<std::vector<db::EventDefinition>> definitions = db::ListEventDefinitions(*store_)) {
    for (const db::EventDefinition& d : *definitions) {
      if (calls(d.script)) usage.push_back({std::string(kUsageKindDefinition), d.id, d.name, {}});
    }
  }
  if (Result<std::vector<db::ScheduledTask>> tasks = db::ListScheduledTasks(*store_)) {
    for (const db::ScheduledTask& t : *tasks) {
      if (calls(t.script))
        usage.push_back({std::string(kUsageKindScheduledTask), t.id, t.name, {}});
    }
  }
  if (Result<std::vector<db::EventScriptFunction>> functions =
          db::ListEventScriptFunctions(*store_)) {
    for (const db::EventScriptFunction& f : *functions) {
      if (EqualFold(TrimSpace(f.name), wanted)) continue;
      FunctionScriptParse parse = ParseFunctionScript(f.script);
      if (parse.function && ScriptReferencesFunction(parse.function->body, wanted)) {
        usage.push_back({std::string(kUsageKindFunction), f.id, f.name, {}});
      }
    }
  }
  return usage;
}

std::vector<ScriptFunctionUsage> Manager::BrokenDownstreamScripts() {
  std::vector<ScriptFunctionUsage> broken;
  if (!store_) return broken;
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  auto compile = [&](std::string_view key, std::string_view script) {
    return ValidateAndCompileWithFunctions(TrimSpace(key), NormalizeScriptSource(script, "").script,
                                           catalog, library.get())
        .validation;
  };
  if (Result<std::vector<db::EventDefinition>> definitions = db::ListEventDefinitions(*store_)) {
    for (const db::EventDefinition& d : *definitions) {
      if (!d.enabled) continue;
      EventScriptValidationResult v = compile(d.event_type_key, d.script);
      if (!v.diagnostics.empty()) {
        broken.push_back(
            {std::string(kUsageKindDefinition), d.id, d.name, std::move(v.diagnostics)});
      }
    }
  }
  if (Result<std::vector<db::ScheduledTask>> tasks = db::ListScheduledTasks(*store_)) {
    for (const db::ScheduledTask& t : *tasks) {
      EventScriptValidationResult v = compile("", t.script);
      if (!v.diagnostics.empty()) {
        broken.push_back(
            {std::string(kUsageKindScheduledTask), t.id, t.name, std::move(v.diagnostics)});
      }
    }
  }
  if (Result<std::vector<db::EventScriptFunction>> functions =
          db::ListEnabledEventScriptFunctions(*store_)) {
    for (const db::EventScriptFunction& f : *functions) {
      const ScriptFunctionLibrary others = library->Without(f.name);
      FunctionScriptValidation checked = ValidateFunctionScript(f.name, f.script, &others);
      if (!checked.validation.ok) {
        broken.push_back({std::string(kUsageKindFunction), f.id, f.name,
                          std::move(checked.validation.diagnostics)});
      }
    }
  }
  return broken;
}

Result<std::vector<ScriptFunctionView>> Manager::ListScriptFunctions() {
  std::vector<ScriptFunctionView> views;
  if (!store_) return views;
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventScriptFunction> functions,
                        db::ListEventScriptFunctions(*store_));
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  views.reserve(functions.size());
  for (const db::EventScriptFunction& f : functions) {
    views.push_back(FunctionView(*library, false, f));
  }
  return views;
}

Result<ScriptFunctionView> Manager::GetScriptFunction(std::string_view id) {
  if (!store_) return Fail(db::kNotFound);
  VESK_ASSIGN_OR_RETURN(db::EventScriptFunction function,
                        db::GetEventScriptFunctionByID(*store_, id));
  return FunctionView(*FunctionLibrary(), true, function);
}

EventScriptValidationResult Manager::ValidateScriptFunction(const ScriptFunctionInput& input) {
  NormalizedScript normal = NormalizeScriptSource(input.script, input.script_version);
  if (!EqualFold(normal.version, kScriptVersionNS1)) {
    EventScriptValidationResult result;
    result.ok = false;
    EventScriptDiagnostic d;
    d.line = 1;
    d.message = "unsupported script version";
    result.diagnostics.push_back(std::move(d));
    return result;
  }
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  const ScriptFunctionLibrary others = library->Without(input.name);
  return ValidateFunctionScript(input.name, normal.script, &others).validation;
}

namespace {

// The stored form of a valid input (name from the script's header, description trimmed,
// script and version normalised, updated at `now`); for an invalid one, `out` holds the
// refusal with its validation and nothing is returned.
std::optional<db::EventScriptFunction> FunctionRecord(Manager& manager,
                                                      const ScriptFunctionInput& input, Time now,
                                                      ScriptFunctionResult& out) {
  NormalizedScript normal = NormalizeScriptSource(input.script, input.script_version);
  ScriptFunctionInput normalized = input;
  normalized.script = normal.script;
  normalized.script_version = normal.version;
  EventScriptValidationResult validation = manager.ValidateScriptFunction(normalized);
  if (!validation.ok) {
    out.view.validation = std::move(validation);
    out.status = Fail(kReusableFunctionInvalid);
    return std::nullopt;
  }
  FunctionScriptParse parse = ParseFunctionScript(normal.script);
  db::EventScriptFunction record;
  record.name = parse.function ? parse.function->name : std::string(TrimSpace(input.name));
  record.enabled = input.enabled;
  record.description = std::string(TrimSpace(input.description));
  record.script = std::move(normal.script);
  record.script_version = std::move(normal.version);
  record.updated_at = now;
  return record;
}

}  // namespace

ScriptFunctionResult Manager::CreateScriptFunction(const ScriptFunctionInput& input) {
  ScriptFunctionResult out;
  if (!store_) {
    out.status = Fail(kEventManagerUnavailable);
    return out;
  }
  const Time now = Now();
  std::optional<db::EventScriptFunction> record = FunctionRecord(*this, input, now, out);
  if (!record) return out;
  record->id = UUIDv4();
  record->revision = 1;
  record->created_at = now;
  if (Status st = db::CreateEventScriptFunction(*store_, *record); !st) {
    out.status = Fail(st.error());
    return out;
  }
  ClearExecutionCache();
  RefreshExecutionCacheBestEffort();
  out.view = FunctionView(*FunctionLibrary(), true, *record);
  return out;
}

ScriptFunctionResult Manager::UpdateScriptFunction(std::string_view id,
                                                   const ScriptFunctionInput& input) {
  ScriptFunctionResult out;
  if (!store_) {
    out.status = Fail(kEventManagerUnavailable);
    return out;
  }
  Result<db::EventScriptFunction> stored = db::GetEventScriptFunctionByID(*store_, id);
  if (!stored) {
    out.status = Fail(stored.error());
    return out;
  }
  const Time now = Now();
  std::optional<db::EventScriptFunction> record = FunctionRecord(*this, input, now, out);
  if (!record) return out;
  record->id = stored->id;
  record->created_at = stored->created_at;
  if (Status st = db::UpdateEventScriptFunction(*store_, input.base_revision, now, *record); !st) {
    out.status = Fail(st.error());
    return out;
  }
  record->revision = stored->revision + 1;
  ClearExecutionCache();
  RefreshExecutionCacheBestEffort();
  out.view = FunctionView(*FunctionLibrary(), true, *record);
  out.view.broke = BrokenDownstreamScripts();
  return out;
}

Status Manager::DeleteScriptFunction(std::string_view id) {
  if (!store_) return Fail(kEventManagerUnavailable);
  VESK_RETURN_IF_ERROR(db::DeleteEventScriptFunction(*store_, id));
  ClearExecutionCache();
  RefreshExecutionCacheBestEffort();
  for (const ScriptFunctionUsage& broken : BrokenDownstreamScripts()) {
    Logf("eventing: {} {} no longer validates after a reusable function was deleted: {}",
         broken.kind, GoQuote(broken.name), FormatDiagnostics(broken.diagnostics));
  }
  return {};
}

}  // namespace vesk::eventing
