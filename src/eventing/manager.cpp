/*
 * Takes incoming events, stores a snapshot of each and runs the compiled definitions of its type,
 * inline or on threads of their own. The compiled plans and known types sit in a cache object that
 * is built aside, never changed once installed and swapped under cache_mu_, so readers hold the
 * lock just for a lookup and a pointer copy. Rebuilds queue on rebuild_mu_, and a counter of
 * clears keeps one that read old data from installing it. When no plans can be had from the cache
 * or a rebuild, a dispatch lists and compiles the definitions directly. Whatever a run needs lives
 * in the shared runner, which run threads hold without touching the manager.
 */
#include "eventing/manager.h"

#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/service_thread.h"
#include "base/text.h"
#include "db/event_catalog.h"
#include "db/event_snapshots.h"
#include "db/scheduled_tasks.h"
#include "db/store.h"
#include "eventing/catalog_store.h"
#include "eventing/countdown.h"
#include "eventing/definition_runs.h"
#include "eventing/run_texts.h"
#include "eventing/run_threads.h"
#include "eventing/script_backend_store.h"
#include "eventing/script_compile.h"
#include "script/functions.h"
#include "script/rcon.h"
#include "script/thread.h"
#include "script/wait.h"

namespace vesk::eventing {

using script::CompiledScript;
using script::kWaitCapacityFullMessage;
using script::NewRCONRateLimiter;
using script::RCONRateLimiter;
using script::RunOnScriptStack;
using script::ScriptBuiltinBackend;
using script::ScriptCompilation;
using script::ScriptFunctionLibrary;
using script::ScriptWrapperInvocation;
using script::WaitCoordinator;

namespace {

// Picks the given clock, then the store's, then the system's. The countdown and the runner both
// resolve theirs here from the same inputs, so they agree on the time.
std::shared_ptr<Clock> ClockOf(const std::shared_ptr<db::Store>& store,
                               std::shared_ptr<Clock> given) {
  if (given) return given;
  if (store && store->options().clock) return store->options().clock;
  return SystemClock::Instance();
}

// Fills the runner from the options and moves the backend, the audit, the clock and the limits
// clock out of them, so the caller must have copied any of these it still needs.
std::shared_ptr<DefinitionRunner> NewRunner(const std::shared_ptr<db::Store>& store,
                                            const std::shared_ptr<RCONRateLimiter>& limiter,
                                            const std::shared_ptr<CountdownManager>& countdown,
                                            ManagerOptions& options) {
  auto runner = std::make_shared<DefinitionRunner>();
  runner->store = store;
  runner->backend = std::move(options.backend);
  // The one backend of the process, spending the manager's one server-command budget.
  if (!runner->backend && store) {
    runner->backend = std::make_shared<StoreScriptBuiltinBackend>(
        store, StoreScriptBackendOptions{.limiter = limiter, .countdown = countdown});
  }
  runner->wrapper_audit = std::move(options.wrapper_audit);
  // With neither an audit function nor a backend this stays empty. The lambda holds the backend
  // and not the runner: the runner stores the lambda, so capturing the runner would form a cycle
  // that never frees it.
  if (!runner->wrapper_audit && runner->backend) {
    runner->wrapper_audit = [backend = runner->backend](
                                const ContextPtr&, const db::EventDefinition& definition,
                                std::span<const ScriptWrapperInvocation> calls,
                                script::FunctionRef<Status()> charge) {
      return backend->RecordWrapperAudits({.id = definition.id,
                                           .name = definition.name,
                                           .event_type_key = definition.event_type_key},
                                          calls, charge);
    };
  }
  runner->clock = ClockOf(store, std::move(options.clock));
  runner->limits_clock = std::move(options.limits_clock);
  if (!runner->limits_clock) {
    // Captures the clock alone, for the same reason as the audit lambda above.
    runner->limits_clock = [clock = runner->clock] { return clock->SteadyNow(); };
  }
  // Cancelling through end_runs ends the `shutdown` context for whoever holds the runner; it hangs
  // off the background context, so no dispatcher's context can end it.
  std::tie(runner->shutdown, runner->end_runs) = Context::WithCancel(Context::Background());
  runner->waits = std::make_shared<WaitCoordinator>(
      runner->clock, [](std::string_view definition_id, std::string_view message) {
        if (definition_id.empty()) {
          Logf("eventing: {}", message);
        } else {
          Logf("eventing: event definition {}: {}", definition_id, message);
        }
      });
  return runner;
}

}  // namespace

// Members are initialised in the order the class declares them, and that order matters here: the
// countdown copies options.clock before NewRunner moves it away, and the runner needs the limiter
// and the countdown to exist. The two limits read last are plain numbers that NewRunner leaves
// alone.
Manager::Manager(std::shared_ptr<db::Store> store, ManagerOptions options)
    : store_(std::move(store)),
      rcon_limiter_(NewRCONRateLimiter()),
      countdown_(std::make_shared<CountdownManager>(
          CountdownOptions{.clock = ClockOf(store_, options.clock)})),
      runner_(NewRunner(store_, rcon_limiter_, countdown_, options)),
      threads_(std::make_unique<RunThreads>(options.max_waiting_run_threads)),
      preview_slots_(options.max_running_previews) {}

// Shutting down first ends the waiting runs, so the join that follows when threads_ is destroyed
// does not sit through their pauses. threads_ is declared after runner_ and therefore goes first.
Manager::~Manager() { Shutdown(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store, ManagerOptions options) {
  return std::make_shared<Manager>(std::move(store), std::move(options));
}

Status Manager::SyncCatalog() {
  if (!store_) return {};
  const Time now = store_->Now();
  for (const CatalogItem& item : ShippedCatalog()) {
    VESK_RETURN_IF_ERROR(db::UpsertEventCatalogEntry(*store_, now, CatalogEntryFromItem(item)));
  }
  // Dispatch checks event types against the cache, so the cache must be rebuilt after the upserts
  // to know the new rows.
  RefreshExecutionCacheBestEffort();
  return {};
}

std::vector<CatalogItem> Manager::Catalog() const {
  // Built before the store is touched, because it is both the fallback and the base of the merge.
  std::vector<CatalogItem> shipped = ShippedCatalog();
  if (!store_) return shipped;
  catalog_reads_.fetch_add(1, std::memory_order_relaxed);
  Result<std::vector<db::EventCatalogEntry>> stored = db::ListEventCatalogEntries(*store_);
  if (!stored) {
    Logf("eventing: list event catalog entries: {}", stored.error());
    return shipped;
  }
  if (stored->empty()) return shipped;
  return MergeCatalog(std::move(shipped), *stored);
}

Result<std::vector<SnapshotView>> Manager::ListRecentSnapshots(std::string_view event_type_key,
                                                               int limit) const {
  std::vector<SnapshotView> views;
  if (!store_) return views;
  VESK_ASSIGN_OR_RETURN(std::vector<db::EventScriptSnapshot> snapshots,
                        db::ListEventScriptSnapshots(*store_, TrimSpace(event_type_key), limit));
  views.reserve(snapshots.size());
  for (db::EventScriptSnapshot& s : snapshots) {
    SnapshotView view;
    view.id = std::move(s.id);
    view.event_type_key = std::move(s.event_type_key);
    view.occurred_at = s.occurred_at;
    view.captured_at = s.captured_at;
    view.source = std::move(s.source);
    view.raw_line = std::move(s.raw_line);
    if (s.tokens) view.tokens = std::move(*s.tokens);
    // Reads the view's fields, since those of `s` have been moved from by now.
    view.summary = SummarizeSnapshot(view.event_type_key, view.raw_line, view.tokens);
    views.push_back(std::move(view));
  }
  return views;
}

void Manager::SetRuntimeStateGetter(std::function<std::string(const ContextPtr&)> getter) {
  // Runs may read the getter at the same moment; the lock keeps them from seeing it half replaced.
  std::lock_guard lock(runner_->getter_mu);
  runner_->getter = std::move(getter);
}

void Manager::SetRuntimeStateGetter(std::function<std::string()> getter) {
  // An empty function must stay empty. Wrapped in the lambda below it would look like a getter
  // that is set, and calling it would throw std::bad_function_call.
  if (!getter) {
    SetRuntimeStateGetter(std::function<std::string(const ContextPtr&)>());
    return;
  }
  SetRuntimeStateGetter(
      [getter = std::move(getter)](const ContextPtr&) -> std::string { return getter(); });
}

std::string Manager::CurrentRuntimeState(const ContextPtr& ctx) const {
  return runner_->CurrentRuntimeState(ctx);
}

std::shared_ptr<const ScriptFunctionLibrary> Manager::FunctionLibrary() const {
  return runner_->FunctionLibrary();
}

const std::shared_ptr<ScriptBuiltinBackend>& Manager::backend() const { return runner_->backend; }

const std::shared_ptr<WaitCoordinator>& Manager::waits() const { return runner_->waits; }

// ---- The compiled-plan cache.

Result<std::shared_ptr<const Manager::ExecutionCache>> Manager::Rebuild() {
  if (!store_) return std::make_shared<const ExecutionCache>();
  // One rebuild at a time: the one that read the store last installs last.
  std::lock_guard rebuilding(rebuild_mu_);
  uint64_t clears_before = 0;
  {
    std::shared_lock lock(cache_mu_);
    // Noted before anything is read, so that a clear at any later point, including one that drops
    // the function library, shows up in the comparison at the end.
    clears_before = cache_clears_;
  }
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  // Taken before the read: a commit of another process in between only costs a rebuild more.
  // Unknown, it matches no later stamp.
  Result<db::ChangeStamp> stamp = store_->CurrentStamp();
  plan_list_reads_.fetch_add(1, std::memory_order_relaxed);
  Result<std::vector<db::EventDefinition>> definitions = db::ListEventDefinitions(*store_);
  if (!definitions) {
    // Plans that can no longer be checked against the store must not go on being used.
    ClearExecutionCache();
    return Fail(definitions.error());
  }
  if (rebuild_hook_) rebuild_hook_();

  std::map<std::string, std::vector<CompiledDefinitionPlan>, std::less<>> lists;
  for (db::EventDefinition& definition : *definitions) {
    // An owned copy, because the definition is moved into the plan below while the key is still
    // needed to file it.
    std::string key(TrimSpace(definition.event_type_key));
    if (key.empty() || !definition.enabled) continue;
    NormalizedScript normal = NormalizeScriptSource(definition.script, definition.script_version);
    // The normalised text goes back into the definition so that the plan's record and its compiled
    // script agree.
    definition.script = std::move(normal.script);
    definition.script_version = std::move(normal.version);
    ScriptCompilation compilation =
        ValidateAndCompileWithFunctions(key, definition.script, catalog, library.get());
    // A script that fails to compile still gets a plan, with validation.ok false, so that a
    // dispatch records the failure instead of passing over the definition in silence.
    CompiledDefinitionPlan plan;
    plan.definition = std::make_shared<const db::EventDefinition>(std::move(definition));
    plan.validation.ok = compilation.validation.ok;
    plan.validation.diagnostics = std::move(compilation.validation.diagnostics);
    plan.compiled = std::make_shared<const CompiledScript>(std::move(compilation.compiled));
    lists[key].push_back(std::move(plan));
  }
  auto built = std::make_shared<ExecutionCache>();
  if (stamp) built->stamp = *stamp;
  for (auto& [key, list] : lists) {
    built->plans_by_type.emplace(
        key, std::make_shared<const std::vector<CompiledDefinitionPlan>>(std::move(list)));
  }
  // Taken from the catalogue the scripts were compiled against, so known types and plans describe
  // the same moment.
  for (const CatalogItem& item : catalog) {
    std::string key(TrimSpace(item.key));
    if (!key.empty()) built->known_types.insert(std::move(key));
  }

  // Compiling is done, so readers are shut out only for the swap. For example, with clears_before
  // 4, a clear during compilation makes the counter 5: cache_ stays null and the next lookup
  // rebuilds.
  std::unique_lock lock(cache_mu_);
  // A clear since the store was read means what was read may be stale: leave it cleared.
  if (cache_clears_ == clears_before) cache_ = built;
  return std::shared_ptr<const ExecutionCache>(std::move(built));
}

Status Manager::RefreshExecutionCache() {
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const ExecutionCache> built, Rebuild());
  (void)built;
  return {};
}

void Manager::RefreshExecutionCacheBestEffort() {
  if (Status st = RefreshExecutionCache(); !st) {
    Logf("eventing: refresh execution cache: {}", st.error());
  }
}

// The library goes first and the counter moves last. A rebuild that starts in between may read the
// fresh library but has noted the old count, so it merely is not installed; in the opposite order
// a rebuild could note the new count, pick up the old library and install plans compiled against
// it.
void Manager::ClearExecutionCache() {
  // The plans are compiled against the function library: both are read again.
  runner_->ClearFunctionLibrary();
  std::unique_lock lock(cache_mu_);
  cache_.reset();
  // Counted even when cache_ was already null, because a rebuild under way has to notice this
  // clear too.
  ++cache_clears_;
}

namespace {

// Never answers with a null pointer for a missing type: it gives a shared empty list, so callers
// can dereference the result without a check.
ExecutionPlans PlansIn(const std::map<std::string, ExecutionPlans, std::less<>>& plans_by_type,
                       std::string_view key) {
  static const ExecutionPlans kNone = std::make_shared<const std::vector<CompiledDefinitionPlan>>();
  auto it = plans_by_type.find(TrimSpace(key));
  return it == plans_by_type.end() ? kNone : it->second;
}

}  // namespace

// Nothing means the cache is not ready, while an empty list means it is ready and the type has no
// enabled definitions. The returned pointer keeps its list alive after the lock is gone, even if
// the cache is swapped.
std::optional<ExecutionPlans> Manager::CachedExecutionPlans(std::string_view event_type_key) const {
  std::shared_lock lock(cache_mu_);
  if (!cache_) return std::nullopt;
  return PlansIn(cache_->plans_by_type, event_type_key);
}

Result<ExecutionPlans> Manager::ExecutionPlansForEventType(std::string_view event_type_key) {
  if (std::optional<ExecutionPlans> cached = CachedExecutionPlans(event_type_key)) {
    return *std::move(cached);
  }
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const ExecutionCache> built, Rebuild());
  // Uses the cache just built and not cache_, which a concurrent clear may have left null.
  return PlansIn(built->plans_by_type, event_type_key);
}

bool Manager::KnowsEventType(std::string_view event_type_key) const {
  const std::string_view key = TrimSpace(event_type_key);
  if (key.empty()) return false;
  {
    // The inner scope drops the lock before the slower path below reads the catalogue from the
    // store, so that read holds up no swap.
    std::shared_lock lock(cache_mu_);
    if (cache_) return cache_->known_types.contains(key);
  }
  for (const CatalogItem& item : Catalog()) {
    if (EqualFold(TrimSpace(item.key), key)) return true;
  }
  return false;
}

// ---- Events.

void Manager::DispatchCandidate(const ContextPtr& ctx, const Candidate& candidate) {
  if (!store_) return;
  const std::string_view key = TrimSpace(candidate.key);
  if (key.empty() || !KnowsEventType(key)) return;

  // Shared and constant because runs that wait may still read it after this call has returned and
  // the candidate is gone.
  auto input = std::make_shared<const RunInput>(runner_->MakeRunInput(candidate));
  db::EventScriptSnapshot snapshot;
  snapshot.event_type_key = input->key;
  snapshot.occurred_at = input->occurred_at;
  // The moment of storing, by the runner's clock; occurred_at above belongs to the event itself,
  // so the two can differ.
  snapshot.captured_at = runner_->clock->Now();
  snapshot.source = std::string(TrimSpace(candidate.source));
  if (snapshot.source.empty()) snapshot.source = std::string(kCandidateSourceQuento);
  snapshot.raw_line = std::string(TrimSpace(candidate.raw_line));
  snapshot.tokens = candidate.tokens;
  // A snapshot that cannot be stored is logged and no more: the definitions still run.
  if (Status st = db::AddEventScriptSnapshot(*store_, std::move(snapshot)); !st) {
    Logf("eventing: capture snapshot for {}: {}", input->key, st.error());
  }
  ExecuteDefinitions(ctx ? ctx : Context::Background(), input);
}

void Manager::ExecuteDefinitions(const ContextPtr& ctx,
                                 const std::shared_ptr<const RunInput>& input) {
  Result<ExecutionPlans> plans = ExecutionPlansForEventType(input->key);
  if (!plans) {
    // The rebuild failed, but the narrower listing of one type may still succeed, so the event is
    // not given up yet.
    ExecuteDefinitionsUncached(ctx, input);
    return;
  }
  // The local pointer holds this list for the whole loop. A definition changed while an earlier
  // one runs is still run here as it was; the next dispatch that looks up the plans sees the
  // change.
  for (const CompiledDefinitionPlan& plan : **plans) {
    if (plan.validation.ok) {
      RunDefinition(ctx, *plan.definition, input, plan.compiled);
    } else {
      // One invalid script is recorded against its own definition and the loop moves on to the
      // next.
      runner_->RecordFailure(*plan.definition, *input, db::kEventExecutionInvalidScript,
                             FirstDiagnosticSummary(plan.validation));
    }
  }
}

// Does for one type what Rebuild does for every type, but keeps nothing: each event that comes
// this way lists and compiles again.
void Manager::ExecuteDefinitionsUncached(const ContextPtr& ctx,
                                         const std::shared_ptr<const RunInput>& input) {
  Result<std::vector<db::EventDefinition>> definitions =
      db::ListEnabledEventDefinitionsByType(*store_, input->key);
  if (!definitions) {
    Logf("eventing: list definitions for {}: {}", input->key, definitions.error());
    return;
  }
  for (db::EventDefinition& definition : *definitions) {
    // Read anew for each definition, since an inline run before it may have taken long enough for
    // the catalogue or the functions to change.
    const std::vector<CatalogItem> catalog = Catalog();
    const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
    // Read as the cache reads it, so that both paths judge a script alike.
    NormalizedScript normal = NormalizeScriptSource(definition.script, definition.script_version);
    definition.script = std::move(normal.script);
    definition.script_version = std::move(normal.version);
    ScriptCompilation compilation = ValidateAndCompileWithFunctions(
        TrimSpace(definition.event_type_key), definition.script, catalog, library.get());
    if (!compilation.validation.ok) {
      runner_->RecordFailure(definition, *input, db::kEventExecutionInvalidScript,
                             FirstDiagnosticSummary(compilation.validation));
      continue;
    }
    RunDefinition(ctx, definition, input,
                  std::make_shared<const CompiledScript>(std::move(compilation.compiled)));
  }
}

// Chooses by uses_wait. A script without it runs here and holds the dispatcher until it ends,
// which keeps such runs in order; one that pauses gets its own thread, so the definitions after it
// do not wait for it. Every way of failing to run ends in a recorded runtime error.
void Manager::RunDefinition(const ContextPtr& ctx, const db::EventDefinition& definition,
                            const std::shared_ptr<const RunInput>& input,
                            const std::shared_ptr<const CompiledScript>& compiled) {
  if (!compiled->uses_wait) {
    // Must be in place before the run starts and lives to the end of this block, so WaitForRuns
    // also waits for a failure recorded below.
    RunThreads::Tracked tracked = threads_->Track();
    // Captures by reference are enough because the run is over when this call returns, unlike the
    // thread below.
    Status ran =
        RunOnScriptStack([&] { runner_->RecordDefinitionRun(ctx, definition, *input, *compiled); });
    if (!ran) {
      runner_->RecordFailure(definition, *input, db::kEventExecutionRuntimeError,
                             ran.error().message());
    }
    return;
  }
  // The thread shares what it reads and owns its copy of the definition; its context ignores
  // the dispatcher's and ends only at Shutdown.
  Result<bool> started =
      threads_->Start([runner = runner_, definition, input, compiled](const ContextPtr& run_ctx) {
        Status ran = RunGuarded("definition run", [&] {
          runner->RecordDefinitionRun(run_ctx, definition, *input, *compiled);
        });
        // The dispatcher has moved on by now, so the thread itself has to record the failure.
        if (!ran) {
          runner->RecordFailure(definition, *input, db::kEventExecutionRuntimeError,
                                ran.error().message());
        }
      });
  // Two refusals are told apart: an error carries its own message, while false means the limit on
  // waiting threads is reached. With the default limit of 256, a 257th waiting run at the same
  // time is recorded as failed, not queued.
  if (!started) {
    runner_->RecordFailure(definition, *input, db::kEventExecutionRuntimeError,
                           started.error().message());
  } else if (!*started) {
    runner_->RecordFailure(definition, *input, db::kEventExecutionRuntimeError,
                           kWaitCapacityFullMessage);
  }
}

void Manager::RevalidateStoredScripts() {
  if (!store_) return;
  // One catalogue and one library serve the whole pass, so that every script is judged against the
  // same state.
  const std::vector<CatalogItem> catalog = Catalog();
  const std::shared_ptr<const ScriptFunctionLibrary> library = FunctionLibrary();
  // Logs a script that no longer compiles or has a version other than NS.v1; `subject` names
  // it (definition "x", scheduled task "y") and `qualifier` follows it in the first line.
  auto check = [&](std::string_view event_type_key, std::string_view script,
                   std::string_view version, std::string_view subject, std::string_view qualifier) {
    NormalizedScript normal = NormalizeScriptSource(script, version);
    // An empty script has nothing to check and is passed over, whatever its version says.
    if (normal.script.empty()) return;
    if (!EqualFold(TrimSpace(normal.version), kScriptVersionNS1)) {
      Logf("eventing: {} uses unsupported script version {}", subject, GoQuote(normal.version));
      // Stops here, because diagnostics from the NS.v1 compiler would say nothing useful about a
      // script in another version.
      return;
    }
    ScriptCompilation compilation =
        ValidateAndCompileWithFunctions(event_type_key, normal.script, catalog, library.get());
    if (!compilation.validation.diagnostics.empty()) {
      Logf("eventing: {}{} no longer validates: {}", subject, qualifier,
           FormatDiagnostics(compilation.validation.diagnostics));
    }
  };

  if (Result<std::vector<db::EventDefinition>> definitions = db::ListEventDefinitions(*store_);
      !definitions) {
    // A failed listing is logged and the scheduled tasks are still checked; neither half depends
    // on the other.
    Logf("eventing: revalidate event definitions: {}", definitions.error());
  } else {
    for (const db::EventDefinition& d : *definitions) {
      // Disabled definitions are not compiled for dispatch either, so a finding about them would
      // be noise.
      if (!d.enabled) continue;
      check(d.event_type_key, d.script, d.script_version,
            fmt::format("definition {}", GoQuote(d.name)), fmt::format(" ({})", d.event_type_key));
    }
  }
  if (Result<std::vector<db::ScheduledTask>> tasks = db::ListScheduledTasks(*store_); !tasks) {
    Logf("eventing: revalidate scheduled tasks: {}", tasks.error());
  } else {
    for (const db::ScheduledTask& t : *tasks) {
      // A task has no event behind it, so it is compiled with an empty type.
      check("", t.script, t.script_version, fmt::format("scheduled task {}", GoQuote(t.name)), "");
    }
  }
}

// Ends the runs before it wakes their pauses, so that a script released from a wait finds its run
// over instead of going on to its next statement. It cancels without waiting; WaitForRuns does the
// waiting. The destructor calls it again after an explicit call, so each step must bear being
// repeated.
void Manager::Shutdown() {
  runner_->end_runs();
  countdown_->Shutdown();
  runner_->waits->Shutdown();
  threads_->CancelAll();
}

// Cancels nothing itself: without a Shutdown before it, a script in a long pause can use up the
// whole timeout and the answer is false.
bool Manager::WaitForRuns(Duration timeout) { return threads_->WaitIdle(timeout); }

}  // namespace vesk::eventing
