/*
 * Runs one compiled event definition and records how it ended. RecordDefinitionRun calls
 * ExecuteDefinition, which gathers the limits, the function library and the stored globals, runs
 * the statements inside a globals scope, then has the effectful calls audited; the outcome becomes
 * one record on the definition. The library and the globals are shared between runs, and their
 * sizes are charged to the process budget as one sum. The methods are const and change this shared
 * state through mutable members. library_mu, kept_mu and getter_mu are each released before
 * another is taken, so they have no lock order to keep.
 */
#include "eventing/definition_runs.h"

#include <cstdint>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "db/script_functions.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "db/unwritten.h"
#include "eventing/functions.h"
#include "eventing/run_texts.h"
#include "eventing/stored_globals.h"
#include "script/functions.h"
#include "script/paths.h"
#include "script/wait.h"

namespace vesk::eventing {

using script::BuildRuntimeTokens;
using script::CompiledScript;
using script::FlatTokenMap;
using script::FunctionScriptParse;
using script::NewScriptExecLimits;
using script::ParseFunctionScript;
using script::RunScriptStatements;
using script::RuntimeTokenMap;
using script::ScriptExecState;
using script::ScriptFunctionLibrary;
using script::ScriptWrapperInvocation;

void ReleaseRunMemory(size_t memory_peak, size_t calls) {
  script::AskScriptMemoryRelease(memory_peak, calls);
}

std::string DefinitionRunner::CurrentRuntimeState(const ContextPtr& ctx) const {
  std::function<std::string(const ContextPtr&)> get;
  {
    // Only the copy is made under the lock. The getter itself runs outside it, so a slow one holds
    // up neither other readers nor its own replacement.
    std::lock_guard lock(getter_mu);
    get = getter;
  }
  if (!get) return "unknown";
  std::string state(TrimSpace(get(ctx ? ctx : Context::Background())));
  return state.empty() ? "unknown" : state;
}

std::function<std::string(const ContextPtr&)> DefinitionRunner::RuntimeStateReader() const {
  // Holds a bare pointer to the runner, so the returned function must not be called once the
  // runner is gone.
  return [this](const ContextPtr& ctx) { return CurrentRuntimeState(ctx); };
}

namespace {

// What a stored global holds in memory, about: its texts and its entry.
size_t KeptGlobalBytes(const db::EventScriptGlobalMap& globals) {
  size_t bytes = 0;
  for (const auto& [name, global] : globals) {
    // Capacity counts the room a string has taken, used or not. A short text kept inside its
    // string object is counted again by sizeof(global), so the sum is an estimate.
    bytes += name.capacity() + global.name.capacity() + global.string_value.capacity() +
             sizeof(global) + 64;
  }
  return bytes;
}

}  // namespace

void DefinitionRunner::ChargeKept() const {
  // The lock is held through the charge so that an older sum cannot land after a newer one. With a
  // library of 300000 bytes, globals going from 20000 to 50000 move the charge from 320000 to
  // 350000. Callers must not hold kept_mu.
  std::lock_guard lock(kept_mu);
  // Replaced whole: the library and the globals as last measured.
  script::ScriptMemoryBudget::SetStandingCharge(kept_library_bytes + kept_globals_bytes);
}

Result<db::SharedEventScriptGlobals> DefinitionRunner::SharedGlobals() const {
  if (!store) return db::SharedEventScriptGlobals();
  VESK_ASSIGN_OR_RETURN(db::SharedEventScriptGlobals globals,
                        db::ReadSharedEventScriptGlobals(*store));
  {
    std::lock_guard lock(kept_mu);
    // Measuring walks every global, so it is done only when the snapshot's address differs from
    // the one last charged.
    if (kept_globals == globals.get()) return globals;
    kept_globals = globals.get();
    kept_globals_bytes = KeptGlobalBytes(*globals);
  }
  // Called after the block above has let go of kept_mu, which ChargeKept locks again; the mutex is
  // not recursive.
  ChargeKept();
  return globals;
}

std::shared_ptr<const ScriptFunctionLibrary> DefinitionRunner::FunctionLibrary() const {
  uint64_t clears = 0;
  {
    std::unique_lock lock(library_mu);
    // A build under way is waited for, not made again: it reads a bounded store and parses at
    // most kMaxFunctionLibraryBytes, and always ends.
    library_built.wait(lock, [&] { return library != nullptr || !library_building; });
    // A waiter wakes either to a kept library or to a build that was not kept. In the second case
    // the first one through falls to the lines below and builds, and the others wait again.
    if (library) return library;
    library_building = true;
    // Remembered before the store is read, so that a clear during the build shows up as a
    // different count at the end.
    clears = library_clears;
  }
  auto built = std::make_shared<ScriptFunctionLibrary>();
  // Measured as it is built, and charged to no caller: every run shares it.
  script::ScriptMemoryBudget kept;
  kept.draws = false;
  // Without a store the library is empty and is not kept.
  bool keep = store != nullptr;
  {
    script::ScriptMemoryScope measured(kept);
    Result<std::vector<db::EventScriptFunction>> functions =
        store
            ? db::ListEnabledEventScriptFunctions(*store)
            : Result<std::vector<db::EventScriptFunction>>(std::vector<db::EventScriptFunction>{});
    if (!functions) {
      Logf("eventing: load reusable functions: {}", functions.error());
      keep = false;  // not kept: the next caller reads again
    } else {
      size_t bytes = 0;
      for (const db::EventScriptFunction& function : *functions) {
        // Subtracting from the bound cannot wrap, because bytes never passes it. With 2000000 of
        // the 2097152 bytes taken, a script of 100000 is left out, while a later one of 50000
        // still goes in.
        if (function.script.size() > kMaxFunctionLibraryBytes - bytes) {
          // Only a file written elsewhere holds this much: a save past it is refused.
          Logf(
              "eventing: reusable function {} left out: the functions may hold {} bytes of "
              "script in all",
              GoQuote(function.name), kMaxFunctionLibraryBytes);
          continue;
        }
        FunctionScriptParse parse = ParseFunctionScript(function.script);
        if (!parse.function) {
          Logf("eventing: reusable function {} does not parse: {}", GoQuote(function.name),
               FormatDiagnostics(parse.diagnostics));
          continue;
        }
        // Counted only after the parse, so a function that does not parse uses up none of the
        // bound.
        bytes += function.script.size();
        built->Add(std::move(parse.function));
      }
    }
  }
  {
    std::lock_guard lock(library_mu);
    // Lowered even when nothing is kept: waiters are let through only by a library or by the end
    // of the build, and would otherwise stay blocked.
    library_building = false;
    // A change since the store was read may not be in it: leave the library to be read again.
    if (keep && library_clears == clears) library = built;
  }
  library_built.notify_all();
  if (keep) {
    {
      std::lock_guard lock(kept_mu);
      kept_library_bytes = kept.used;
    }
    ChargeKept();
  }
  // Returned even when not kept. After a failed read this is an empty library and not an error, so
  // the caller's run goes on without reusable functions.
  return built;
}

void DefinitionRunner::ClearFunctionLibrary() const {
  std::lock_guard lock(library_mu);
  // Drops only the runner's own reference; runs that already hold the library go on with it.
  library.reset();
  ++library_clears;
}

Status DefinitionRunner::CheckFunctionLibraryRoom(std::string_view id, std::string_view name,
                                                  size_t script_bytes) const {
  if (!store) return {};
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventScriptFunction> enabled,
                        db::ListEnabledEventScriptFunctions(*store));
  // Starts from the new script and adds every other enabled one, so the stored version of the same
  // function is not counted twice. If the others hold 2000000 bytes, a script of 97152 just fits
  // and one of 97153 is refused.
  size_t bytes = script_bytes;
  for (const db::EventScriptFunction& function : enabled) {
    const bool itself = id.empty() ? EqualFold(TrimSpace(function.name), TrimSpace(name))
                                   : function.id == TrimSpace(id);
    if (!itself) bytes += function.script.size();
  }
  if (bytes <= kMaxFunctionLibraryBytes) return {};
  return Fail(Errorf("the enabled reusable functions may hold {} bytes (2 MiB) of script in all; "
                     "with this one they would hold {}",
                     kMaxFunctionLibraryBytes, bytes)
                  .AlsoIs(kFunctionLibraryFull));
}

script::ScriptExecLimits DefinitionRunner::NewLimits() const {
  script::ScriptExecLimits limits = NewScriptExecLimits(limits_clock);
  // Captures the shutdown context itself and not the runner, so shutdown must be set before limits
  // are made.
  limits.stop = [done = shutdown] { return done->Err(); };
  return limits;
}

script::ScriptExecLimits DefinitionRunner::AfterRunLimits(
    const ContextPtr& ctx, const std::optional<script::SteadyTime>& deadline) const {
  script::ScriptExecLimits limits = NewLimits();
  // Replaces the fresh budget's own deadline. A run limited to second 10 leaves its audit until
  // second 11, even if the script ended at second 2; a run without a deadline gives none here
  // either.
  limits.deadline = deadline;
  if (limits.deadline) *limits.deadline += kAfterRunGrace;
  limits.stop = [ctx, done = shutdown]() -> std::optional<Error> {
    if (ctx) {
      // Asked first, so when both contexts have ended the run's own error is the one reported.
      if (std::optional<Error> err = ctx->Err()) return err;
    }
    return done->Err();
  };
  return limits;
}

RunInput DefinitionRunner::MakeRunInput(const Candidate& candidate) const {
  RunInput input;
  input.key = std::string(TrimSpace(candidate.key));
  input.occurred_at = CandidateTime(candidate, *clock);
  input.tokens = std::make_shared<const FlatTokenMap>(candidate.tokens);
  input.runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(*input.tokens));
  return input;
}

DefinitionRunOutcome DefinitionRunner::ExecuteDefinition(const ContextPtr& ctx,
                                                         const db::EventDefinition& definition,
                                                         const RunInput& input,
                                                         const CompiledScript& compiled) const {
  DefinitionRunOutcome outcome;
  // The run's time starts before anything is done for it: the library, the globals, the game.
  ScriptExecState state;
  state.limits = NewLimits();
  state.functions = FunctionLibrary();
  // Only the charge and an early failure are wanted here; the value is not passed on. Returning
  // now leaves no calls to audit.
  if (Result<db::SharedEventScriptGlobals> shared = SharedGlobals(); !shared) {
    outcome.result = Fail(shared.error());
    return outcome;
  }
  outcome.result = db::ExecuteEventScriptGlobals(
      *store, definition.id, input.occurred_at, [&](db::EventScriptGlobalScope& scope) -> Status {
        StoredScriptGlobals globals(scope);
        state.ctx = ctx;
        state.definition_id = definition.id;
        state.tokens = input.tokens;
        state.runtime_tokens = input.runtime_tokens;
        state.globals = &globals;
        state.backend = backend;
        state.runtime_state = RuntimeStateReader();
        state.shutdown = shutdown;
        state.waits = waits;
        state.started_at = clock->Now();
        // Refers to the scope and holds a bare store pointer, so it is valid only inside this
        // callback.
        state.flush_globals = [store = store.get(), &scope](const ContextPtr&) {
          return db::FlushEventScriptGlobals(store, &scope);
        };
        Status run = RunScriptStatements(compiled.statements, state);
        // Kept also when the run failed: its effectful calls happened and are audited.
        outcome.outputs = std::move(state.outputs);
        outcome.wrappers = std::move(state.wrappers);
        // Read while the scope still exists: 3 names already flushed and 2 pending give 5.
        outcome.changes = scope.committed() + scope.PendingCount();
        outcome.deadline = state.limits.deadline;
        outcome.memory_peak = state.limits.memory.peak;
        // What the scope gives the state ends with the scope.
        state.globals = nullptr;
        state.flush_globals = nullptr;
        return run;
      });
  if (wrapper_audit && !outcome.wrappers.empty()) {
    script::ScriptExecLimits after = AfterRunLimits(ctx, outcome.deadline);
    // Each call as what its entry is made of, so that the clock is read about as often as in a
    // statement.
    auto charge = [&after, &outcome, next = size_t{0}]() mutable -> Status {
      // The nth charge pays for the nth call: a message of 40 bytes, no error text and a target of
      // 10 cost kCallWork plus 50. Charges beyond the last call cost kCallWork alone.
      size_t bytes = script::kCallWork;
      if (next < outcome.wrappers.size()) {
        const ScriptWrapperInvocation& call = outcome.wrappers[next++];
        bytes += call.message.size() + call.error_message.size() + call.requested_target.size();
      }
      return after.ChargeWork(bytes);
    };
    // A failed audit is only logged; outcome.result stays what the run made it.
    if (Status audited = wrapper_audit(ctx, definition, outcome.wrappers, charge); !audited) {
      Logf("eventing: audit the calls of definition {}: {}", definition.id, audited.error());
    }
  }
  return outcome;
}

void DefinitionRunner::RecordDefinitionRun(const ContextPtr& ctx,
                                           const db::EventDefinition& definition,
                                           const RunInput& input,
                                           const CompiledScript& compiled) const {
  // Copied out of the outcome, which the inner block destroys before the release is asked for.
  // Asking earlier would come while its outputs and calls still hold their memory.
  size_t memory_peak = 0;
  size_t calls = 0;
  {
    DefinitionRunOutcome outcome = ExecuteDefinition(ctx, definition, input, compiled);
    memory_peak = outcome.memory_peak;
    calls = outcome.wrappers.size();
    if (!outcome.result) {
      // The failure record has no summary, so the outputs gathered before the error do not appear
      // in it.
      RecordFailure(definition, input, db::kEventExecutionRuntimeError,
                    outcome.result.error().message());
    } else {
      WriteRunRecord(definition, input,
                     ExecutionSummaryText(outcome.outputs, outcome.changes, outcome.wrappers),
                     db::kEventExecutionSuccess, "");
    }
  }
  ReleaseRunMemory(memory_peak, calls);
}

void DefinitionRunner::RecordFailure(const db::EventDefinition& definition, const RunInput& input,
                                     std::string_view status, std::string_view error_text) const {
  // No summary at all, which differs from the text a successful run passes.
  WriteRunRecord(definition, input, std::nullopt, status, error_text);
}

void DefinitionRunner::WriteRunRecord(const db::EventDefinition& definition, const RunInput& input,
                                      const std::optional<std::string>& summary,
                                      std::string_view status, std::string_view error_text) const {
  // Nobody waits for the record to answer, so a record that could not be written (the file
  // locked past the wait, for one) is told here or nowhere.
  db::LogIfUnwritten(db::RecordEventDefinitionExecution(*store, definition.id, input.occurred_at,
                                                        summary, status, error_text),
                     "eventing: record the run of definition {}", definition.id);
}

}  // namespace vesk::eventing
