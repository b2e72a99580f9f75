// The script check and the dry run of the event manager: a preview compiles the script like a
// definition's, runs it in preview mode over an in-memory copy of the stored globals with the
// sample tokens, and reports outputs, branches, the global changes it would make, its locals
// and globals, or its error. Nothing is written, audited or recorded.
#include <utility>

#include "base/text.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "eventing/definition_runs.h"
#include "eventing/manager.h"
#include "eventing/preview_globals.h"
#include "eventing/run_texts.h"
#include "eventing/run_threads.h"
#include "eventing/script_compile.h"
#include "eventing/stored_globals.h"
#include "script/functions.h"
#include "script/limits.h"
#include "script/parser.h"
#include "script/paths.h"
#include "script/thread.h"

namespace vesk::eventing {

using script::BuildRuntimeTokens;
using script::EventScriptPreviewResult;
using script::EventScriptValidationResult;
using script::FlatTokenMap;
using script::RunOnScriptStack;
using script::RunScriptStatementsPreview;
using script::RuntimeTokenMap;
using script::ScriptCompilation;
using script::ScriptExecState;
using script::ScriptFunctionLibrary;

EventScriptValidationResult Manager::ValidateScript(std::string_view event_type_key,
                                                    std::string_view script,
                                                    std::string_view script_version) {
  // A check is script work like a run: what it makes counts against a budget drawn from all
  // script work's, and is given back once it is gone.
  RunMemoryRelease release;
  script::ScriptMemoryBudget budget;
  script::ScriptMemoryScope counted(budget);
  EventScriptValidationResult result;
  {
    NormalizedScript normal = NormalizeScriptSource(script, script_version);
    result = ValidateDefinitionScript(TrimSpace(event_type_key), normal.script, Catalog(),
                                      FunctionLibrary().get());
    // A script past the text limit is not written back: it is refused, not formatted.
    if (EqualFold(normal.version, kScriptVersionNS1) && !normal.script.empty() &&
        !script::ScriptTextTooLong(normal.script)) {
      result.formatted_script = std::move(normal.script);
    }
  }
  release.memory_peak = budget.peak;
  return result;
}

PreviewOutcome Manager::PreviewScript(const ContextPtr& ctx, std::string_view event_type_key,
                                      std::string_view script, std::string_view script_version,
                                      const FlatTokenMap& tokens, Time occurred_at,
                                      bool stored_globals) {
  (void)script_version;  // a preview runs any version as NS.v1
  // Counted from before it may take a slot until it returns.
  RunThreads::Tracked tracked = threads_->Track();
  PreviewOutcome out;
  std::optional<PreviewSlots::Slot> slot = preview_slots_.TryTake();
  if (!slot) {
    out.status = Fail(Error(kPreviewsBusy));
    return out;
  }
  EventScriptPreviewResult& result = out.result;
  // Its time starts here. What is kept for every run (the library, the stored globals) is
  // shared with the runs and counted as theirs is, as kept for every run: the preview counts
  // what its run would count, no more.
  RunMemoryRelease release;
  ScriptExecState state;
  state.limits = runner_->NewLimits();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  Result<db::SharedEventScriptGlobals> stored = db::SharedEventScriptGlobals();
  if (stored_globals && store_) stored = runner_->SharedGlobals();
  // Everything the preview makes from here on (its compile, its tokens, its run, its answer)
  // counts against its budget, and is given back once it is gone.
  script::ScriptMemoryScope counted(state.limits);
  const std::string normal = NormalizeScriptSource(script, "").script;
  ScriptCompilation compilation =
      ValidateAndCompileWithFunctions(TrimSpace(event_type_key), normal, Catalog(), library.get());
  result.validation = std::move(compilation.validation);
  if (!result.validation.diagnostics.empty()) return out;
  if (!store_) {
    out.status = Fail(Error(std::string(kEventStoreUnavailable)));
    return out;
  }
  if (occurred_at == kZeroTime) occurred_at = Now();
  if (!stored) {
    out.status = Fail(stored.error());
    return out;
  }
  db::EventScriptGlobalScope scope = db::NewPreviewEventScriptGlobalScope(*stored, occurred_at);
  StoredScriptGlobals globals(scope);

  // Sample tokens with their names trimmed.
  auto sample = std::make_shared<FlatTokenMap>();
  for (const auto& [name, value] : tokens) (*sample)[std::string(TrimSpace(name))] = value;

  state.ctx = ctx ? ctx : Context::Background();
  state.runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(*sample));
  state.tokens = std::move(sample);
  state.globals = &globals;
  state.backend = runner_->backend;
  state.runtime_state = runner_->RuntimeStateReader();
  state.preview = true;
  state.shutdown = runner_->shutdown;
  state.functions = library;
  state.clock = runner_->clock;
  // The preview's own time counts towards the waits' lifetime beside the waits it notes, as its
  // run's time and sleeps do: ten waits of a minute are refused at the tenth, as the run is.
  state.started_at = (state.clock ? *state.clock : *SystemClock::Instance()).Now();
  Status run;
  Status ran = RunOnScriptStack(
      [&] { run = RunScriptStatementsPreview(compilation.compiled.statements, state, result); });
  if (!ran) run = Fail(ran.error());
  // The wrapper records of the built-ins are dropped: a preview audits and records nothing.
  FinishPreviewResult(result, std::move(run), scope, state);
  release.memory_peak = state.limits.memory.peak;
  return out;
}

}  // namespace vesk::eventing
