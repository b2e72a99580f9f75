// The reusable-functions service of the event manager: listing, checking, creating, updating
// and deleting functions, with the usage and breakage reports of their views. Every call reads
// the scripts that may call a function afresh; the library is the one built once per change. A
// save of an enabled function that would make the enabled functions pass the library's bound
// is refused.
#include <fmt/format.h>

#include <mutex>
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
#include "script/capabilities.h"
#include "script/functions.h"
#include "script/parser.h"

namespace vesk::eventing {

using script::CompiledFunction;
using script::EventScriptDiagnostic;
using script::EventScriptValidationResult;
using script::FunctionScriptParse;
using script::FunctionScriptValidation;
using script::ParseFunctionScript;
using script::ParseScript;
using script::PermissionGrants;
using script::RequireGrantedCapabilities;
using script::ScheduledScriptCapabilities;
using script::ScriptFunctionLibrary;
using script::ScriptReferencesFunction;
using script::ValidateFunctionScript;
using script::WriteDiagnosticJSON;
using script::WriteValidationResultJSON;

// Usages built by FunctionUsage have no diagnostics and come out as kind, id and name alone; those
// from BrokenDownstreamScripts add the array when the check gave any.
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
  const db::EventScriptFunction& f = view.function;
  w.BeginObject();
  w.Field("id", f.id)
      .Field("name", f.name)
      .Field("enabled", f.enabled)
      .Field("revision", f.revision)
      .Field("description", f.description)
      .Field("script", f.script)
      .Field("scriptVersion", f.script_version)
      .Field("signature", view.signature)
      .FieldStrings("parameters", view.parameters);
  w.Key("validation");
  WriteValidationResultJSON(w, view.validation);
  w.Key("usedBy").BeginArray();
  for (const ScriptFunctionUsage& u : view.used_by) WriteJSON(w, u);
  w.EndArray();
  // The key is written in both cases, so a reader can tell "not looked for" (null, after a list,
  // get or create) from "looked for and nothing found" (an empty array, after an update).
  w.Key("broke");
  if (view.broke) {
    w.BeginArray();
    for (const ScriptFunctionUsage& u : *view.broke) WriteJSON(w, u);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("createdAt", ToTS(f.created_at)).Field("updatedAt", ToTS(f.updated_at));
  w.EndObject();
}

namespace {

// The view of `function` from its check.
ScriptFunctionView ViewOf(db::EventScriptFunction function, FunctionScriptValidation checked) {
  ScriptFunctionView view;
  view.function = std::move(function);
  view.validation = std::move(checked.validation);
  // A script that did not parse gives no function, and both fields then stay empty. For a function
  // `add` with parameters a and b the signature becomes "add(a, b)".
  if (checked.function) {
    view.parameters = checked.function->params;
    view.signature =
        fmt::format("{}({})", checked.function->name, JoinStrings(view.parameters, ", "));
  }
  return view;
}

// The check of a script (normalised) as the function `name` would save it, against the library
// without the function of that name. A version other than NS.v1 is refused unchecked; its
// function is still given when the script parses.
FunctionScriptValidation CheckFunction(const ScriptFunctionLibrary& library, std::string_view name,
                                       const NormalizedScript& normal) {
  if (!EqualFold(normal.version, kScriptVersionNS1)) {
    FunctionScriptValidation out;
    out.validation.ok = false;
    EventScriptDiagnostic d;
    d.line = 1;
    d.message = "unsupported script version";
    out.validation.diagnostics.push_back(std::move(d));
    // The parse is still worth doing on a refused version: PrepareFunction takes the record's name
    // and the body for its capability check from this function, before the refusal is reported.
    out.function = ParseFunctionScript(normal.script).function;
    return out;
  }
  // The stored version of the function is about to be replaced, so it must not take part in the
  // check of its own new script.
  const ScriptFunctionLibrary others = library.Without(name);
  return ValidateFunctionScript(name, normal.script, &others);
}

}  // namespace

// Checks a stored function again on each call, against the library without itself, so the result
// reflects the other functions as they are now. `with_usage` adds a full read and parse of the
// stored definitions, tasks and functions; the list leaves it off, since 50 functions would
// otherwise mean 50 such passes.
ScriptFunctionView Manager::FunctionView(const ScriptFunctionLibrary& library, bool with_usage,
                                         const db::EventScriptFunction& function) {
  const ScriptFunctionLibrary others = library.Without(function.name);
  ScriptFunctionView view =
      ViewOf(function, ValidateFunctionScript(function.name, function.script, &others));
  if (with_usage) view.used_by = FunctionUsage(function.name);
  return view;
}

// Finds callers by parsing each stored script and searching its statements, not its text, so the
// name has to appear as a reference in the parsed code. Without a store, or for a blank name, the
// result is empty. A read that fails adds nothing and is not reported, so the list can be partial.
std::vector<ScriptFunctionUsage> Manager::FunctionUsage(std::string_view name) {
  std::vector<ScriptFunctionUsage> usage;
  const std::string_view wanted = TrimSpace(name);
  if (!store_ || wanted.empty()) return usage;
  auto calls = [&](std::string_view script) {
    return ScriptReferencesFunction(
        ParseScript(NormalizeScriptSource(script, "").script).statements, wanted);
  };
  if (Result<std::vector<db::EventDefinition>> definitions = db::ListEventDefinitions(*store_)) {
    // Disabled definitions are listed too, unlike in BrokenDownstreamScripts: they still refer to
    // the function and would need it once enabled.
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
      // A function that calls itself is not its own user. The match ignores case and surrounding
      // spaces, so "Add" and " add " count as the same function.
      if (EqualFold(TrimSpace(f.name), wanted)) continue;
      FunctionScriptParse parse = ParseFunctionScript(f.script);
      // Function scripts go through ParseFunctionScript rather than the `calls` helper, because
      // the references are in the declared function's body. One that does not parse has no body to
      // search and is passed over.
      if (parse.function && ScriptReferencesFunction(parse.function->body, wanted)) {
        usage.push_back({std::string(kUsageKindFunction), f.id, f.name, {}});
      }
    }
  }
  return usage;
}

// Validates the stored scripts again and returns those that fail now. It compares with no earlier
// state, so a script that was already invalid before the change is listed as well. The callers run
// it after the execution cache has been cleared and refreshed. As in FunctionUsage, a failed read
// only shortens the result.
std::vector<ScriptFunctionUsage> Manager::BrokenDownstreamScripts() {
  std::vector<ScriptFunctionUsage> broken;
  if (!store_) return broken;
  // The catalog and the library are fetched once and shared by the checks below, so the
  // definitions and tasks are judged against the same state.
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
      // Definitions and tasks are listed as soon as they have any diagnostic, while functions
      // further down go by the validation's ok flag.
      if (!v.diagnostics.empty()) {
        broken.push_back(
            {std::string(kUsageKindDefinition), d.id, d.name, std::move(v.diagnostics)});
      }
    }
  }
  if (Result<std::vector<db::ScheduledTask>> tasks = db::ListScheduledTasks(*store_)) {
    for (const db::ScheduledTask& t : *tasks) {
      // A task has no event type, so its script is compiled with an empty key. No enabled test is
      // made here, unlike for definitions and functions.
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
      // Each function is checked without itself in the library, as FunctionView does, so its own
      // entry does not affect the result.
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
  // Without a store the list is empty and succeeds, whereas GetScriptFunction answers not found
  // and the operations that change something answer kEventManagerUnavailable.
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
  // The temporary shared pointer lives until the end of this full expression, which keeps the
  // library alive for the whole call even if the manager replaces it meanwhile.
  return FunctionView(*FunctionLibrary(), true, function);
}

// A dry run of the check a save makes: nothing is stored, and neither the caller's capabilities
// nor the room left in the library is looked at.
EventScriptValidationResult Manager::ValidateScriptFunction(const ScriptFunctionInput& input) {
  return CheckFunction(*FunctionLibrary(), input.name,
                       NormalizeScriptSource(input.script, input.script_version))
      .validation;
}

// What one save works from: the library as read once, the script's one check (under the name
// sent) and the record as it will be stored.
struct Manager::PreparedFunction {
  // Shared ownership keeps this library alive for the save, whatever the cache does in the
  // meantime.
  std::shared_ptr<const ScriptFunctionLibrary> library;
  FunctionScriptValidation checked;
  db::EventScriptFunction record;

  // Kept apart from PrepareFunction so that the callers can report a missing store, and an update
  // an unknown id, ahead of an invalid script. The validation is copied into the error for the
  // caller to show.
  Status Refusal() const {
    if (checked.validation.ok) return {};
    return Fail(Error(kReusableFunctionInvalid).WithPayload(checked.validation));
  }
};

// Does the work that create and update share, without writing anything. It fails only on missing
// capabilities; an invalid script is left in `checked` for Refusal. The id, the revision and the
// creation time are the caller's to fill in.
Result<Manager::PreparedFunction> Manager::PrepareFunction(const ScriptFunctionInput& input,
                                                           const PermissionGrants& caller,
                                                           Time now) {
  PreparedFunction p;
  p.library = FunctionLibrary();
  NormalizedScript normal = NormalizeScriptSource(input.script, input.script_version);
  p.checked = CheckFunction(*p.library, input.name, normal);
  const std::shared_ptr<const CompiledFunction>& function = p.checked.function;
  // A disabled function can be saved without the grants, since the same test applies when it is
  // later saved as enabled. A script that does not parse has no body to examine.
  if (input.enabled && function) {
    // It runs with no operator attached: what its body needs, with the functions it calls
    // (its own stored version left out), must be granted to whoever saves it enabled.
    const ScriptFunctionLibrary others = p.library->Without(function->name);
    VESK_RETURN_IF_ERROR(
        RequireGrantedCapabilities(ScheduledScriptCapabilities(function->body, &others), caller));
  }
  // The name declared in the script wins over the one sent. The sent name, trimmed, is used only
  // when no function could be parsed.
  p.record.name = function ? function->name : std::string(TrimSpace(input.name));
  p.record.enabled = input.enabled;
  p.record.description = std::string(TrimSpace(input.description));
  // The record takes the normalised text and version, the same ones that were checked. They are
  // moved out, so `normal` must not be used after this.
  p.record.script = std::move(normal.script);
  p.record.script_version = std::move(normal.version);
  p.record.updated_at = now;
  return p;
}

ScriptFunctionView Manager::SavedFunctionView(PreparedFunction prepared,
                                              std::string_view input_name) {
  // The save's check holds for the stored name when it was made under that name; a function
  // sent without one was checked against every other function, its stored self included.
  if (!EqualFold(TrimSpace(input_name), prepared.record.name)) {
    return FunctionView(*FunctionLibrary(), true, prepared.record);
  }
  ScriptFunctionView view = ViewOf(std::move(prepared.record), std::move(prepared.checked));
  // The record has been moved into the view, so the name has to be read from there and not from
  // `prepared`.
  view.used_by = FunctionUsage(view.function.name);
  return view;
}

Result<ScriptFunctionView> Manager::CreateScriptFunction(const ScriptFunctionInput& input,
                                                         const PermissionGrants& caller) {
  const Time now = Now();
  VESK_ASSIGN_OR_RETURN(PreparedFunction p, PrepareFunction(input, caller, now));
  // Tested after PrepareFunction, so a caller without the needed grants gets that error first,
  // even when there is no store.
  if (!store_) return Fail(kEventManagerUnavailable);
  VESK_RETURN_IF_ERROR(p.Refusal());
  p.record.id = UUIDv4();
  p.record.revision = 1;
  p.record.created_at = now;
  {
    // Checked here, not when the library is built: no saved function is left out of it.
    std::lock_guard saves(runner_->function_saves_mu);
    // Only enabled functions count towards the bound, so a disabled one is saved however full the
    // library is.
    if (p.record.enabled) {
      VESK_RETURN_IF_ERROR(
          runner_->CheckFunctionLibraryRoom("", p.record.name, p.record.script.size()));
    }
    // The write stays under the lock that covered the room check. With 2,000,000 bytes held, two
    // saves of 60,000 bytes would each fit alone, but together they pass 2,097,152.
    VESK_RETURN_IF_ERROR(db::CreateEventScriptFunction(*store_, p.record));
  }
  // The cache is cleared after the write and before the view is built, because SavedFunctionView
  // may ask for the library again.
  ClearExecutionCache();
  RefreshExecutionCacheBestEffort();
  return SavedFunctionView(std::move(p), input.name);
}

Result<ScriptFunctionView> Manager::UpdateScriptFunction(std::string_view id,
                                                         const ScriptFunctionInput& input,
                                                         const PermissionGrants& caller) {
  // The input's default of 0 means that no revision was sent, so it is refused before any other
  // work.
  if (input.base_revision < 1) return Fail(kFunctionBaseRevisionRequired);
  const Time now = Now();
  VESK_ASSIGN_OR_RETURN(PreparedFunction p, PrepareFunction(input, caller, now));
  if (!store_) return Fail(kEventManagerUnavailable);
  VESK_ASSIGN_OR_RETURN(db::EventScriptFunction stored,
                        db::GetEventScriptFunctionByID(*store_, id));
  VESK_RETURN_IF_ERROR(p.Refusal());
  // The id and the creation time come from the stored record, so an update cannot change them.
  p.record.id = stored.id;
  p.record.created_at = stored.created_at;
  {
    std::lock_guard saves(runner_->function_saves_mu);
    if (p.record.enabled) {
      // Passing the record's own id tells the check which stored function this script replaces; a
      // create passes an empty one.
      VESK_RETURN_IF_ERROR(
          runner_->CheckFunctionLibraryRoom(p.record.id, p.record.name, p.record.script.size()));
    }
    // The base revision goes to the store along with the write and is not compared here.
    VESK_RETURN_IF_ERROR(
        db::UpdateEventScriptFunction(*store_, input.base_revision, now, p.record));
  }
  p.record.revision = stored.revision + 1;
  ClearExecutionCache();
  RefreshExecutionCacheBestEffort();
  ScriptFunctionView view = SavedFunctionView(std::move(p), input.name);
  // Set even when nothing is broken, so that an update's view carries an empty list and not null.
  // It runs after the refresh, with the new script stored.
  view.broke = BrokenDownstreamScripts();
  return view;
}

// Callers do not prevent a delete. Scripts that fail validation afterwards are only logged, one
// line each, and the delete still succeeds.
Status Manager::DeleteScriptFunction(std::string_view id) {
  if (!store_) return Fail(kEventManagerUnavailable);
  // A delete adds no script to the library, so there is no room to check and the save lock is not
  // taken.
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
