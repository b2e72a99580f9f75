// The interpreter: runs a parsed script against the state of one run. It executes statements
// in order, evaluates expressions, resolves and assigns variables, calls built-ins, applies
// the run's budget, collects output lines, and ends with success, with a `return`, or with an
// error that names the line of the statement that failed ("line %d: ...").
//
// One run state is used by one thread; runs on different threads share only immutable things
// (the syntax tree, its literal values, the built-in index) and what their owners synchronise.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "script/ast.h"
#include "script/backend.h"
#include "script/globals.h"
#include "script/limits.h"
#include "script/paths.h"
#include "script/random.h"
#include "script/specs.h"
#include "script/value.h"
#include "script/wrappers.h"

namespace vesk::script {

// One output line of a run.
struct ScriptOutput {
  std::string kind;  // "log", "debug" or "call" (the statement that produced it), or a note's
  std::string message;

  bool operator==(const ScriptOutput&) const = default;
};

// Variables by name.
using ScriptVariables = std::unordered_map<std::string, ScriptValue, StringHash, std::equal_to<>>;

// The local variables of a run. The interpreter reaches them through Slot(), whose small cache
// of recent entries is indexed by the address of the name string in the syntax tree and
// checked against the name, so a stale index only costs a full look-up. Entries never move
// while they exist (the map's nodes stay put), and every removal empties the cache.
class ScriptLocals {
 public:
  ScriptLocals() = default;
  ScriptLocals(const ScriptLocals& other) : map_(other.map_) {}
  ScriptLocals& operator=(const ScriptLocals& other) {
    map_ = other.map_;
    cache_.fill(nullptr);
    return *this;
  }
  ScriptLocals(ScriptLocals&& other) noexcept : map_(std::move(other.map_)) {
    other.cache_.fill(nullptr);
  }
  ScriptLocals& operator=(ScriptLocals&& other) noexcept {
    map_ = std::move(other.map_);
    cache_.fill(nullptr);
    other.cache_.fill(nullptr);
    return *this;
  }

  const ScriptValue* Find(std::string_view name) const;
  void Set(std::string_view name, ScriptValue value);
  // False when there was no such local.
  bool Erase(std::string_view name);
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Every local, in no particular order.
  const ScriptVariables& all() const { return map_; }

  // The local named `name` through the cache; nullptr when absent. The cache makes even the
  // const form a writer: one thread at a time, as for the run that owns the locals.
  const ScriptValue* Slot(const std::string& name) const;
  ScriptValue* Slot(const std::string& name) {
    return const_cast<ScriptValue*>(std::as_const(*this).Slot(name));
  }
  // The same, creating an absent local as the zero value.
  ScriptValue& SlotOrInsert(const std::string& name);

 private:
  using Entry = ScriptVariables::value_type;
  static size_t CacheIndex(const std::string& name);

  ScriptVariables map_;
  mutable std::array<Entry*, 16> cache_{};
};

namespace internal {
class RunContextWatch;
}  // namespace internal

class ScriptFunctionLibrary;      // functions.h
struct EventScriptPreviewResult;  // preview.h
class WaitCoordinator;            // wait.h
// The live server state as a run segment first read it, and the run's clock at that moment.
struct LiveStateSnapshot {
  WideInstant captured_at;
  ScriptValue state;  // the backend's object, or null without a backend
};

// The state of one run, filled by whoever starts the run and read by it afterwards (outputs,
// wrapper records, locals, the global scope's pending changes, the budget's counters).
struct ScriptExecState {
  ScriptExecState() = default;
  ScriptExecState(const ScriptExecState&) = delete;
  ScriptExecState& operator=(const ScriptExecState&) = delete;

  ContextPtr ctx;  // an ordinary run stops before a statement once it is done
  // Done when the run's owner shuts down: it ends every call the run makes through its backend
  // (RunCallContext), a call in flight too. Null: only the run's context and deadline end them.
  ContextPtr shutdown;
  // The id of the event definition being run; empty for scheduled scripts and previews.
  std::string definition_id;
  // The event's flat "$" tokens and the same as values, dotted names folded into objects;
  // shared by the runs of one event, null when there are none.
  std::shared_ptr<const FlatTokenMap> tokens;
  std::shared_ptr<const RuntimeTokenMap> runtime_tokens;
  ScriptLocals locals;                            // empty at the start of a run
  ScriptGlobals* globals = nullptr;               // the globals as this run sees and changes them
  std::vector<ScriptOutput> outputs;              // in the order produced
  std::shared_ptr<ScriptBuiltinBackend> backend;  // null: effectful built-ins report no backend
  // Reads the game server's runtime state ("running", "stopped", ...) on the context it is
  // handed, which the run's deadline and its owner's shutdown end; empty: "unknown".
  std::function<std::string(const ContextPtr&)> runtime_state;
  // The runtime state as this run first read it (RunRuntimeState), or as set by whoever starts
  // the run; absent until then.
  std::optional<std::string> runtime_state_value;
  bool preview = false;  // dry run: effectful built-ins only say what they would do
  std::vector<ScriptWrapperInvocation> wrappers;  // one per effectful call
  ScriptExecLimits limits;
  // The coordinator of this run's pauses (`wait`); null: pauses are admitted by nobody and
  // only sleep.
  std::shared_ptr<WaitCoordinator> waits;
  int64_t suspends = 0;  // `wait` calls counted so far
  // When the run began (a pausing run may live 10 minutes from here); kZeroTime in previews.
  Time started_at = kZeroTime;
  // The waits a preview noted without sleeping: counted towards the lifetime as if slept, so a
  // preview refuses the wait its run would refuse.
  Duration simulated_waits{};
  // Writes the pending global changes during the run.
  std::function<Status(const ContextPtr&)> flush_globals;
  // The arguments of the reusable function being run, by lower-case parameter name; absent at
  // the top level.
  std::optional<ScriptVariables> params;
  // The reusable functions this run may call; null for none. A call runs the body on this same
  // state with fresh locals and its parameters, so everything else is shared with the caller.
  std::shared_ptr<const ScriptFunctionLibrary> functions;
  // The record a preview collects into; null outside a preview.
  EventScriptPreviewResult* preview_result = nullptr;
  // What a run reads of the world at most once per segment (its start or a completed wait up
  // to the next wait): the player roster (only a successful load is kept) and the live server
  // state. Absent until first needed.
  std::optional<ScriptValue> roster_snapshot;
  std::optional<LiveStateSnapshot> live_state;
  // A preview's own random source for `chance`, made at its first draw.
  std::optional<ScriptRandom> rng;
  // The wall clock of the server-state tokens in runs without an event time; null: the system
  // clock.
  std::shared_ptr<Clock> clock;

  // Forgets both snapshots, so that the next look-up or token reads them afresh (after a wait).
  void DropLiveSnapshots() {
    roster_snapshot.reset();
    live_state.reset();
  }

  // Bytes of output messages so far, at most kMaxScriptOutputBytes.
  size_t output_bytes = 0;
  // The chat words behind $N, $N- and $N+, split once per run and charged to it then (see
  // ChatTokenParts); a split the budget stopped fails with its error.
  Result<std::span<const std::string>> ChatWords();

 private:
  friend Status RunScriptStatements(const ScriptStatementList& statements, ScriptExecState& state);
  friend std::optional<Error> RunContextError(const ScriptExecState& state);

  std::optional<std::vector<std::string>> chat_words_;
  const internal::RunContextWatch* context_watch_ = nullptr;  // set while a run is going on
};

// How a statement list ended without error: at its end, or at a `return` with its value.
struct ScriptCompletion {
  bool returned = false;
  ScriptValue value;  // the returned value (null for a bare return)
};

// Runs a script: a `return` ends it successfully (the value is dropped); any other failure is
// returned unchanged. A run past its deadline at its end fails with the time limit's error at
// the line of its last top-level statement. With a context and not a preview, the budget also
// asks it inside statements, each time it reads the clock (ScriptExecLimits::stop, before any
// stop set by the caller); a run ended so reports the context's own error without a line.
Status RunScriptStatements(const ScriptStatementList& statements, ScriptExecState& state);

// Runs one statement list (a script, the body of an if or for each, a function body).
Result<ScriptCompletion> ExecuteStatements(const ScriptStatementList& statements,
                                           ScriptExecState& state);

// The body an `if` runs: the first branch whose condition is truthy, else the else body (empty
// without one). A failing condition fails with its own line.
Result<const ScriptStatementList*> SelectIfBranch(ScriptExecState& state,
                                                  const ScriptIfStatement& statement);

// The value of an expression; on failure the expression yields nothing but the error.
Result<ScriptValue> EvaluateExpr(const ScriptExpr& expr, ScriptExecState& state);

// The value a reference reads: locals, parameters, "$" tokens (chat words, runtime tokens, then
// the server-state tokens, which may load the run's snapshots) or globals by the reference's
// kind, then its member path. Anything missing reads as null. Fails only for chat words: when
// their split fails, or a join ($N-, $N+) would pass the text limit ("$2+ exceeded the 1048576
// byte text limit").
Result<ScriptValue> ResolveVariableRef(const VariablePath& ref, ScriptExecState* state);

// set: a local (with a member path: inside the local's object) or a global (scalars only).
Status AssignVariable(ScriptExecState& state, const VariablePath& target, ScriptValue value);
// unset: removes a local, a member of a local, or a global.
Status UnsetVariable(ScriptExecState& state, const VariablePath& target);

// A call by name after its arguments were evaluated: a built-in (any letter case) with its
// argument-count check, else a reusable function of the run's library, else "unsupported
// function %q" with the name as written.
Result<ScriptValue> CallBuiltin(std::string_view name, std::span<const ScriptValue> args,
                                ScriptExecState& state);

// Appends an output line, refused ("script exceeded the 4194304 byte output limit") when the
// run's messages would pass 4 MiB in all.
Status AppendScriptOutput(ScriptExecState& state, std::string_view kind, std::string message);
// Counts `bytes` of output messages against that limit, refused when they do not fit.
Status ChargeScriptOutput(ScriptExecState& state, size_t bytes);

// The error of the run's context when it is done (cancelled or past its deadline).
std::optional<Error> RunContextError(const ScriptExecState& state);

}  // namespace vesk::script
