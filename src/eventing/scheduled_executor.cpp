// The task scheduler's script executor: a scheduled script is an event script without an
// event. It compiles with no event type (only the server-state tokens are readable), runs on
// the caller's thread with the manager's wait coordinator (a `wait` pauses that thread), writes
// its globals without a definition id, audits nothing and records nothing on any definition,
// and fails when an effectful call reported failure.
#include <utility>

#include "base/text.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "eventing/definition_runs.h"
#include "eventing/manager.h"
#include "eventing/run_texts.h"
#include "eventing/run_threads.h"
#include "eventing/script_compile.h"
#include "eventing/stored_globals.h"
#include "script/functions.h"
#include "script/thread.h"
#include "script/wait.h"

namespace vesk::eventing {

using script::RunOnScriptStack;
using script::RunScriptStatements;
using script::ScriptCapabilityAnalysis;
using script::ScriptCompilation;
using script::ScriptExecState;
using script::ScriptWrapperInvocation;

namespace {

constexpr std::string_view kUnsupportedVersion = "unsupported script version";

bool SupportedVersion(std::string_view normalized_version) {
  return EqualFold(TrimSpace(normalized_version), kScriptVersionNS1);
}

// Failed when the run failed or one of its effectful calls reported failure (the first such
// call in a line), else succeeded with the run summary.
ScriptExecutionResult ScheduledRunResult(const DefinitionRunOutcome& outcome) {
  if (!outcome.result) return {false, outcome.result.error().message()};
  for (const ScriptWrapperInvocation& invocation : outcome.wrappers) {
    if (invocation.status == "failed") return {false, WrapperSummaryText(invocation)};
  }
  return {true, ExecutionSummaryText(outcome.outputs, outcome.changes, outcome.wrappers)};
}

}  // namespace

ScriptAnalysis Manager::AnalyzeScheduledScript(std::string_view script,
                                               std::string_view script_version) {
  ScriptAnalysis analysis;
  NormalizedScript normal = NormalizeScriptSource(script, script_version);
  if (!SupportedVersion(normal.version)) {
    analysis.diagnostics.push_back(
        {"error", 1, 1, std::string(kUnsupportedVersion), "unsupported_script_version"});
    return analysis;
  }
  ScriptCapabilityAnalysis analyzed =
      AnalyzeEventScriptCapabilities("", normal.script, Catalog(), FunctionLibrary().get());
  analysis.diagnostics = std::move(analyzed.validation.diagnostics);
  analysis.capabilities = std::move(analyzed.capabilities);
  analysis.ok = analysis.diagnostics.empty();
  return analysis;
}

ScriptExecutionResult Manager::ExecuteScheduledScript(const ContextPtr& ctx,
                                                      std::string_view script,
                                                      std::string_view script_version) {
  // Counted from its start until it returns; the scheduler records the outcome before its own
  // Stop returns.
  RunThreads::Tracked tracked = threads_->Track();
  // The run's time starts before anything is done for it: its compile, the library, the
  // globals, the game.
  ScriptExecState state;
  state.limits = runner_->NewLimits();
  NormalizedScript normal = NormalizeScriptSource(script, script_version);
  if (!SupportedVersion(normal.version)) return {false, std::string(kUnsupportedVersion)};
  state.functions = FunctionLibrary();
  ScriptCompilation compilation =
      ValidateAndCompileWithFunctions("", normal.script, Catalog(), state.functions.get());
  if (!compilation.validation.diagnostics.empty()) {
    return {false, FirstDiagnosticSummary(compilation.validation)};
  }
  if (!store_) return {false, std::string(kEventStoreUnavailable)};
  if (Result<db::SharedEventScriptGlobals> shared = runner_->SharedGlobals(); !shared) {
    return {false, shared.error().message()};
  }

  const ContextPtr run_ctx = ctx ? ctx : Context::Background();
  DefinitionRunOutcome outcome;
  const Time now = Now();
  Status ran = RunOnScriptStack([&] {
    outcome.result = db::ExecuteEventScriptGlobals(
        *store_, "", now, [&](db::EventScriptGlobalScope& scope) -> Status {
          StoredScriptGlobals globals(scope);
          state.ctx = run_ctx;
          state.globals = &globals;
          state.backend = runner_->backend;
          state.runtime_state = runner_->RuntimeStateReader();
          state.shutdown = runner_->shutdown;
          state.waits = runner_->waits;
          state.started_at = now;
          state.clock = runner_->clock;
          state.flush_globals = [store = store_.get(), &scope](const ContextPtr&) {
            return db::FlushEventScriptGlobals(store, &scope);
          };
          Status run = RunScriptStatements(compilation.compiled.statements, state);
          outcome.outputs = std::move(state.outputs);
          outcome.wrappers = std::move(state.wrappers);
          outcome.changes = scope.committed() + scope.PendingCount();
          outcome.memory_peak = state.limits.memory.peak;
          // What the scope gives the state ends with the scope.
          state.globals = nullptr;
          state.flush_globals = nullptr;
          return run;
        });
  });
  if (!ran) return {false, ran.error().message()};
  ScriptExecutionResult result = ScheduledRunResult(outcome);
  const size_t memory_peak = outcome.memory_peak;
  const size_t calls = outcome.wrappers.size();
  outcome = {};
  ReleaseRunMemory(memory_peak, calls);
  return result;
}

}  // namespace vesk::eventing
