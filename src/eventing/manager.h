// The event manager: the one object of the event system, created once at start-up over the
// store and kept until the process ends. Every operation of the event system is one of its
// methods: the catalogue (synced into the store at start-up, merged with the stored rows on
// every read), the listing of recent event snapshots, the cache of compiled enabled
// definitions per event type, the dispatch of event candidates to the runs of those
// definitions (definition_runs.h), and the start-up check of every stored script.
//
// Threads: DispatchCandidate runs on the caller's thread (the outbox consumer's, a Discord
// message's), several at once. A definition whose own statements call `wait` runs on a thread
// of its own, which the manager owns: Shutdown ends every run and cancels their pauses and
// contexts, WaitForRuns waits for every run (those threads and the runs on callers' threads),
// and the destructor joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/event_definitions.h"
#include "eventing/candidate.h"
#include "eventing/catalog.h"
#include "eventing/definitions.h"
#include "eventing/functions.h"
#include "eventing/preview_slots.h"
#include "eventing/scheduled_script.h"
#include "eventing/snapshots.h"
#include "script/backend.h"
#include "script/function_ref.h"
#include "script/limits.h"
#include "script/preview.h"
#include "script/validation.h"
#include "script/wrappers.h"

namespace vesk::db {
class Store;
struct EventScriptFunction;
}  // namespace vesk::db

namespace vesk::script {
class RCONRateLimiter;
class ScriptFunctionLibrary;
class WaitCoordinator;
}  // namespace vesk::script

namespace vesk::eventing {

class CountdownManager;
struct DefinitionRunner;
struct RunInput;
class RunThreads;

// One cached definition: the stored definition as listed at the rebuild (script and version
// normalised), the outcome of compiling it, and the compiled script. Never changed after the
// rebuild that made it; the definition is shared, so that a list of plans copies cheaply.
struct CompiledDefinitionPlan {
  std::shared_ptr<const db::EventDefinition> definition;
  script::EventScriptValidationResult validation;
  std::shared_ptr<const script::CompiledScript> compiled;
};
// The plans of one event type in run order; shared by every reader, never written.
using ExecutionPlans = std::shared_ptr<const std::vector<CompiledDefinitionPlan>>;

// Hands the effectful calls of one definition run to the audit trail, in call order; the
// function is asked before each call is written and ends the writing when it fails (the run's
// time is over, the manager shuts down).
using WrapperAuditFn = std::function<Status(const ContextPtr&, const db::EventDefinition&,
                                            std::span<const script::ScriptWrapperInvocation>,
                                            script::FunctionRef<Status()>)>;

// Threads of definition runs that use `wait` that may exist at once.
inline constexpr size_t kMaxWaitingRunThreads = 256;

struct ManagerOptions {
  // The gateway of the runs' effectful built-ins; null: a StoreScriptBuiltinBackend over the
  // store using rcon_limiter() (with no store, they report no backend).
  std::shared_ptr<script::ScriptBuiltinBackend> backend;
  // The audit of the runs' effectful calls; empty: the backend's RecordWrapperAudit.
  WrapperAuditFn wrapper_audit;
  // Instants and pause timers; null: the store's clock (the system clock without a store).
  std::shared_ptr<Clock> clock;
  // The clock of the runs' budgets; empty: the steady clock of `clock`.
  script::SteadyClockFn limits_clock;
  size_t max_waiting_run_threads = kMaxWaitingRunThreads;
  // Previews running at once; 0: half the CPUs the process may use, at least one
  // (preview_slots.h).
  size_t max_running_previews = 0;
};

// Previews return their record also when they fail.
struct PreviewOutcome {
  script::EventScriptPreviewResult result;
  Status status;
};

// Refusals of the definitions service. kEventDefinitionInvalid carries its
// DefinitionFieldErrors as payload.
inline const ErrorKind kEventDefinitionInvalid{"event definition is invalid"};
inline const ErrorKind kManagedDefinitionContentFrozen{
    "managed event definitions only allow enabled and order changes"};
inline const ErrorKind kManagedDefinitionUndeletable{"managed event definitions cannot be deleted"};
inline constexpr std::string_view kGlobalNameRequired = "global variable name is required";
inline constexpr std::string_view kEventStoreUnavailable = "event store is unavailable";

class Manager final : public ScheduledScriptExecutor {
 public:
  // A null store makes every store-backed operation a no-op on shipped data.
  explicit Manager(std::shared_ptr<db::Store> store, ManagerOptions options = {});
  // Shutdown, then joins every run thread.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Catalogue and snapshots.

  // Writes the shipped catalogue into the store, one upsert per item in shipped order, all with
  // the same current time; the first failure is returned at once (later items unwritten, the
  // compiled-plan cache untouched). Stored rows of unshipped keys stay. Then rebuilds the
  // cache, best effort. Runs once at start-up, before the API serves.
  Status SyncCatalog();

  // The shipped catalogue merged with the stored rows and sorted for display (MergeCatalog).
  // Never fails: when the store cannot be read ("eventing: list event catalog entries: %v" is
  // logged) or holds no rows, the shipped list in shipped order. Safe on any thread; every call
  // builds its own list.
  std::vector<CatalogItem> Catalog() const;

  // The snapshots of the trimmed key (exact, letter case included), newest capture first, at
  // most `limit` (20 when 0 or less), each with its summary. A store failure is returned as it
  // stands; without a store, an empty list.
  Result<std::vector<SnapshotView>> ListRecentSnapshots(std::string_view event_type_key,
                                                        int limit) const;

  // ---- What runs are given.

  // Sets the function that tells scripts the game server's state; safe while runs read it. A
  // run calls it only when its script first needs the state, with the run's context (its
  // deadline and the shutdown end it); the form without a context ignores it.
  void SetRuntimeStateGetter(std::function<std::string(const ContextPtr&)> getter);
  void SetRuntimeStateGetter(std::function<std::string()> getter);
  // The getter's trimmed answer on `ctx` (the background when null); "unknown" without a
  // getter or for a blank answer.
  std::string CurrentRuntimeState(const ContextPtr& ctx = nullptr) const;
  // The enabled reusable functions, parsed once per change for every caller at once
  // ("eventing: load reusable functions: %v" and "eventing: reusable function %q does not
  // parse: %s" logged); see DefinitionRunner::FunctionLibrary.
  std::shared_ptr<const script::ScriptFunctionLibrary> FunctionLibrary() const;
  const std::shared_ptr<script::ScriptBuiltinBackend>& backend() const;
  const std::shared_ptr<script::WaitCoordinator>& waits() const;
  const std::shared_ptr<script::RCONRateLimiter>& rcon_limiter() const { return rcon_limiter_; }
  // The one server countdown, shared with the store backend (which installs its hooks).
  const std::shared_ptr<CountdownManager>& countdown() const { return countdown_; }

  // ---- The compiled-plan cache.

  // Rebuilds the cache from the store: one plan per enabled definition with a non-blank type,
  // in listing order, under its trimmed type. Rebuilds run one at a time, and one that read the
  // store before a ClearExecutionCache leaves the cache cleared. A failed listing clears the
  // cache and is returned.
  Status RefreshExecutionCache();
  // The same; a failure is logged as "eventing: refresh execution cache: %v".
  void RefreshExecutionCacheBestEffort();
  // Marks the cache not ready, and the function library to be read again.
  void ClearExecutionCache();
  // With the cache ready, the plans of the trimmed key (an empty list when none); else nothing.
  std::optional<ExecutionPlans> CachedExecutionPlans(std::string_view event_type_key) const;
  // The cached plans; with the cache not ready, a rebuild first (its error, or the plans it
  // built).
  Result<ExecutionPlans> ExecutionPlansForEventType(std::string_view event_type_key);
  // Whether the trimmed key names a catalogue item: exactly, from the cache; ignoring letter
  // case, from a fresh catalogue read, while the cache is not ready.
  bool KnowsEventType(std::string_view event_type_key) const;

  // ---- Events.

  // The entry of every event: drops a candidate of a blank or unknown type without a trace,
  // stores its snapshot ("eventing: capture snapshot for %s: %v" on failure) and runs the
  // enabled definitions of its type in order (definition_runs.h). Returns when every run
  // without `wait` has ended; runs with `wait` go on on their own threads.
  void DispatchCandidate(const ContextPtr& ctx, const Candidate& candidate);

  // Checks every enabled definition's and every scheduled task's script against the current
  // catalogue and reusable functions and logs what no longer validates; changes nothing.
  void RevalidateStoredScripts();

  // Ends every run going on, a definition's, a scheduled script's or a preview, at its next
  // reading of its budget's clock ("context canceled"; within a millisecond or so of work, also
  // inside one long statement), and every later one at its first; ends every suspended pause
  // at once and refuses later ones, cancels the contexts of the running waiting runs, and ends
  // the server countdown (no action; later ones are refused). The rest of the manager goes on
  // working.
  void Shutdown();
  // Waits up to `timeout` (real time) for every run to end: the waiting runs' threads, and the
  // runs on other threads (a definition's inline run until its outcome is recorded, a scheduled
  // script, a preview); true when none is left. The shutdown calls it before the store closes.
  bool WaitForRuns(Duration timeout);

  // ---- Definitions (definitions_service.cpp). The store's sentinels pass through; every
  // change brings the cached plans of the types it touches in line, so that the next dispatch
  // sees it.

  // Every stored definition in store order, each validated now. No store: an empty list.
  Result<std::vector<EventDefinitionView>> ListDefinitions();
  // The same without the definitions of types the catalogue marks as internal (one it no
  // longer knows stays visible).
  Result<std::vector<EventDefinitionView>> ListUserDefinitions();
  // A save (create, or update with enable and reorder) works from one catalogue and library
  // read and compiles the script once. In order: the fields (name, type and script required,
  // type known and scriptable, order not negative, then the script must validate; an update
  // also needs a base revision of at least 1), kEventDefinitionInvalid with the field errors;
  // for a save that leaves it enabled, what the script needs must be granted
  // (kScriptCapabilityForbidden); then the store. Name, type, description and version are
  // trimmed, the type takes the catalogue's own spelling, and a script that does not validate
  // is stored disabled.
  Result<EventDefinitionView> CreateDefinition(const EventDefinitionInput& input,
                                               const script::PermissionGrants& caller);
  // A managed ("QOR") definition only changes enabled and order unless
  // `allow_managed_override`, which marks it overridden when its content changes
  // (kManagedDefinitionContentFrozen); the store checks `input.base_revision`.
  Result<EventDefinitionView> UpdateDefinition(std::string_view id,
                                               const EventDefinitionInput& input,
                                               bool allow_managed_override,
                                               const script::PermissionGrants& caller);
  // A managed definition must be retired first (kManagedDefinitionUndeletable).
  Status DeleteDefinition(std::string_view id);
  Result<std::vector<EventScriptGlobalView>> ListScriptGlobals();
  Status UnsetScriptGlobal(std::string_view name);
  // Brings the shipped definitions in line (managed_definitions.h); each write is its own
  // revision-checked transaction, and a sync with nothing to do writes nothing. Start-up only.
  Status SyncManagedDefinitions();

  // What a definition of the type needs, compiled with the enabled functions (called functions
  // walked transitively); findings or not.
  script::ScriptCapabilityAnalysis AnalyzeDefinitionCapabilities(std::string_view event_type_key,
                                                                 std::string_view script);
  // What a function's new body needs with the other enabled functions (its own stored version
  // left out).
  script::ScriptCapabilityAnalysis AnalyzeFunctionCapabilities(std::string_view name,
                                                               std::string_view script);

  // ---- Checks and previews (preview_service.cpp).

  // The check of a script of the type; "formattedScript" for an NS.v1 script that is not
  // empty.
  script::EventScriptValidationResult ValidateScript(std::string_view event_type_key,
                                                     std::string_view script,
                                                     std::string_view script_version);
  // A dry run against sample `tokens` ("$name" -> text); `occurred_at` zero means now. Nothing
  // is written anywhere. While max_running_previews others run it fails at once with
  // kPreviewsBusy. Without `stored_globals` (a caller who may not read them) the run starts
  // from no stored globals, so neither its outputs nor its answer can show them.
  PreviewOutcome PreviewScript(const ContextPtr& ctx, std::string_view event_type_key,
                               std::string_view script, std::string_view script_version,
                               const script::FlatTokenMap& tokens, Time occurred_at,
                               bool stored_globals = true);

  // ---- The scheduler's executor (scheduled_executor.cpp): compiled with no event type, run on
  // the caller's thread (`wait` included), no audit, no definition record; the first failed
  // effectful call fails the run.
  ScriptAnalysis AnalyzeScheduledScript(std::string_view script,
                                        std::string_view script_version) override;
  ScriptExecutionResult ExecuteScheduledScript(const ContextPtr& ctx, std::string_view script,
                                               std::string_view script_version) override;

  // ---- Reusable functions (functions_service.cpp).

  // Every function by name, "usedBy" empty. No store: an empty list.
  Result<std::vector<ScriptFunctionView>> ListScriptFunctions();
  Result<ScriptFunctionView> GetScriptFunction(std::string_view id);
  script::EventScriptValidationResult ValidateScriptFunction(const ScriptFunctionInput& input);
  // A save works from one library read and checks the script once. In order: an update's base
  // revision of at least 1 (kFunctionBaseRevisionRequired); for a save that leaves it enabled,
  // what the body needs together with the functions it calls, transitively, must be granted
  // (kScriptCapabilityForbidden); the stored function of an update; the script must validate
  // (kReusableFunctionInvalid with its validation); then the store. The name is the one the
  // script's header defines, the description is trimmed and the script and version normalised.
  Result<ScriptFunctionView> CreateScriptFunction(const ScriptFunctionInput& input,
                                                  const script::PermissionGrants& caller);
  // The view also tells which scripts no longer validate after the change ("broke").
  Result<ScriptFunctionView> UpdateScriptFunction(std::string_view id,
                                                  const ScriptFunctionInput& input,
                                                  const script::PermissionGrants& caller);
  // Logs every script that no longer validates afterwards; succeeds regardless.
  Status DeleteScriptFunction(std::string_view id);

  // Tests: called by every rebuild after it has read the store, before it installs.
  void SetRebuildHookForTesting(std::function<void()> hook) { rebuild_hook_ = std::move(hook); }
  // Tests: how many times the catalogue has been read from the store.
  uint64_t CatalogReadsForTesting() const { return catalog_reads_.load(); }
  // Tests: how many times the cache has listed definitions from the store (a rebuild, or the
  // re-read of one type after a change).
  uint64_t PlanListReadsForTesting() const { return plan_list_reads_.load(); }

 private:
  struct PreparedDefinition;
  struct PreparedFunction;
  struct ExecutionCache {
    std::map<std::string, ExecutionPlans, std::less<>> plans_by_type;
    std::set<std::string, std::less<>> known_types;
    // Where the file stood before the rebuild read it: a later write that finds another
    // process's commit since then cannot trust the cache to hold what the file does.
    db::ChangeStamp stamp;
  };
  enum class PlanUpdate { kDone, kRereadType, kRebuild };

  Result<std::shared_ptr<const ExecutionCache>> Rebuild();
  // The checks of a save up to the store, with what the save works from.
  Result<PreparedDefinition> PrepareDefinition(const EventDefinitionInput& input, bool is_update,
                                               const script::PermissionGrants& caller);
  // After a change of definitions of the types `keys`: re-reads those types' enabled
  // definitions and compiles only what changed (`fresh`, compiled by the save, is taken as it
  // is). A full rebuild instead while the cache is not ready or was cleared since `prepared`
  // was read.
  void RefreshPlansBestEffort(const PreparedDefinition& prepared,
                              std::initializer_list<std::string_view> keys,
                              const db::EventDefinition* fresh);
  // After a create placed `created` as `placed`: moves the type's later plans one down and
  // adds the created one's plan (when enabled) without reading the store. rebuild_mu_ must be
  // held. Anything else when the cache was cleared or rebuilt from another state of the file
  // than the one the create found, or the type had to be renumbered whole.
  PlanUpdate AddCreatedPlan(const PreparedDefinition& prepared,
                            const db::EventDefinitionPlacement& placed,
                            db::EventDefinition created);
  Time Now() const;
  ScriptFunctionView FunctionView(const script::ScriptFunctionLibrary& library, bool with_usage,
                                  const db::EventScriptFunction& function);
  // The checks of a function's save up to the stored function, with the record to store.
  Result<PreparedFunction> PrepareFunction(const ScriptFunctionInput& input,
                                           const script::PermissionGrants& caller, Time now);
  // The answer of a save that has been stored.
  ScriptFunctionView SavedFunctionView(PreparedFunction prepared, std::string_view input_name);
  std::vector<ScriptFunctionUsage> FunctionUsage(std::string_view name);
  std::vector<ScriptFunctionUsage> BrokenDownstreamScripts();
  // The runs of a dispatch (definition_runs.h): from the cache, else from a listing of the
  // enabled definitions of the type ("eventing: list definitions for %s: %v" when that fails).
  void ExecuteDefinitions(const ContextPtr& ctx, const std::shared_ptr<const RunInput>& input);
  void ExecuteDefinitionsUncached(const ContextPtr& ctx,
                                  const std::shared_ptr<const RunInput>& input);
  // Inline, or on a thread of its own when the script calls `wait` itself.
  void RunDefinition(const ContextPtr& ctx, const db::EventDefinition& definition,
                     const std::shared_ptr<const RunInput>& input,
                     const std::shared_ptr<const script::CompiledScript>& compiled);

  const std::shared_ptr<db::Store> store_;
  const std::shared_ptr<script::RCONRateLimiter> rcon_limiter_;
  const std::shared_ptr<CountdownManager> countdown_;
  // What the runs use, shared with the threads of the waiting runs.
  const std::shared_ptr<DefinitionRunner> runner_;
  const std::unique_ptr<RunThreads> threads_;
  PreviewSlots preview_slots_;

  // Rebuilds hold it from their store read to their swap, creates from their write to their
  // swap: the cache takes creates in the order they commit, and no rebuild sees one before it
  // is added.
  std::mutex rebuild_mu_;
  mutable std::shared_mutex cache_mu_;
  std::shared_ptr<const ExecutionCache> cache_;  // guarded by cache_mu_; null: not ready
  uint64_t cache_clears_ = 0;                    // guarded by cache_mu_
  std::function<void()> rebuild_hook_;           // set before rebuilds run
  mutable std::atomic<uint64_t> catalog_reads_{0};
  std::atomic<uint64_t> plan_list_reads_{0};
};

// The manager over the store; touches no store.
std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store, ManagerOptions options = {});

}  // namespace vesk::eventing
