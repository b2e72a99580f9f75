// One run of an event definition and its record: the persistent globals loaded into a scope,
// the compiled script run with the candidate's tokens under a fresh budget, the changed globals
// written back when the script ends without error, every effectful call handed to the audit in
// call order, and the outcome recorded on the definition with the candidate's occurrence time.
//
// A DefinitionRunner holds what every run needs; the event manager makes one and shares it
// with the threads of the runs that use `wait`, which may outlive a dispatch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/event_definitions.h"
#include "db/script_globals.h"
#include "eventing/candidate.h"
#include "script/backend.h"
#include "script/function_ref.h"
#include "script/limits.h"
#include "script/runtime.h"
#include "script/tokens.h"
#include "script/validation.h"
#include "script/wrappers.h"

namespace vesk::db {
class Store;
}  // namespace vesk::db

namespace vesk::script {
class ScriptFunctionLibrary;
class WaitCoordinator;
}  // namespace vesk::script

namespace vesk::eventing {

// A candidate as its runs read it: the trimmed key, the instant every record carries, and the
// tokens, shared by the runs of one dispatch and never written.
struct RunInput {
  std::string key;
  Time occurred_at = kZeroTime;
  std::shared_ptr<const script::FlatTokenMap> tokens;
  std::shared_ptr<const script::RuntimeTokenMap> runtime_tokens;
};

// What one run produced.
struct DefinitionRunOutcome {
  std::vector<script::ScriptOutput> outputs;
  int64_t changes = 0;  // global names written by the run's flushes plus those still pending
  std::vector<script::ScriptWrapperInvocation> wrappers;  // in call order
  Status result;
  // The run's deadline as it ended (moved by its waits); none when it had none.
  std::optional<script::SteadyTime> deadline;
  // The most the run's values held at once, in bytes.
  size_t memory_peak = 0;
};

// Once a run that held much is gone (its outcome too): asks the releaser's background pass to
// give the pages it freed back to the system (script::AskScriptMemoryRelease), so that the
// process does not keep the run's peak size; nothing after a small run.
void ReleaseRunMemory(size_t memory_peak, size_t calls);
// ReleaseRunMemory with what it was told, when it goes: declared before what a run holds (its
// state, its compile), it runs once all of that is gone.
struct RunMemoryRelease {
  size_t memory_peak = 0;
  size_t calls = 0;
  RunMemoryRelease() = default;
  RunMemoryRelease(const RunMemoryRelease&) = delete;
  RunMemoryRelease& operator=(const RunMemoryRelease&) = delete;
  ~RunMemoryRelease() { ReleaseRunMemory(memory_peak, calls); }
};

// Bytes of the scripts of all enabled reusable functions together, which the library holds.
inline constexpr size_t kMaxFunctionLibraryBytes = size_t{2} << 20;

// What is done for a run after its statements (the audit of its calls) has the run's deadline
// and this much more: a run that used all its time still has its calls written, and its
// record, its audit and a shutdown all come within a second of its limit.
inline constexpr std::chrono::seconds kAfterRunGrace{1};

struct DefinitionRunner {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<script::ScriptBuiltinBackend> backend;
  // Writes the audit of one run's effectful calls (see WrapperAuditFn in manager.h).
  std::function<Status(const ContextPtr&, const db::EventDefinition&,
                       std::span<const script::ScriptWrapperInvocation>,
                       script::FunctionRef<Status()>)>
      wrapper_audit;
  std::shared_ptr<Clock> clock;
  script::SteadyClockFn limits_clock;
  std::shared_ptr<script::WaitCoordinator> waits;
  // Done once the manager shuts down (EndRuns): every run made with NewLimits, a definition's,
  // a scheduled script's or a preview, then ends at its budget's next reading of the clock
  // (within a millisecond or so of work, inside a statement too) with its error.
  ContextPtr shutdown;
  CancelFunc end_runs;

  // The function library as last read; null: read it afresh. One caller builds it while the
  // others wait for that build (library_building, library_built).
  mutable std::mutex library_mu;
  mutable std::condition_variable library_built;
  mutable std::shared_ptr<const script::ScriptFunctionLibrary> library;  // guarded by library_mu
  mutable uint64_t library_clears = 0;                                   // guarded by library_mu
  mutable bool library_building = false;                                 // guarded by library_mu
  // Held by a function save from its check of the library's bound to its write, so that two
  // saves cannot pass the bound together.
  mutable std::mutex function_saves_mu;

  // What is kept for every run and no one run owns (the function library, the shared stored
  // globals), charged to the process budget as a whole so that every run's draws see it.
  mutable std::mutex kept_mu;
  mutable size_t kept_library_bytes = 0;       // guarded by kept_mu
  mutable size_t kept_globals_bytes = 0;       // guarded by kept_mu
  mutable const void* kept_globals = nullptr;  // the globals charged; guarded by kept_mu

  // The runtime-state getter, which the server operations replace while runs may read it. It
  // is handed the context of the run that asks (its deadline, its shutdown).
  mutable std::mutex getter_mu;
  std::function<std::string(const ContextPtr&)> getter;  // guarded by getter_mu

  // The runtime state read now on `ctx` (the background when null); "unknown" without a getter
  // or when it reads blank.
  std::string CurrentRuntimeState(const ContextPtr& ctx = nullptr) const;
  // The reader a run's state takes (ScriptExecState::runtime_state): the getter as it stands
  // when the run first asks, on the run's context.
  std::function<std::string(const ContextPtr&)> RuntimeStateReader() const;
  // The stored globals every run shares (db::ReadSharedEventScriptGlobals), their size charged
  // as kept for every run once they changed.
  Result<db::SharedEventScriptGlobals> SharedGlobals() const;
  // A fresh enabled budget on limits_clock that the shutdown ends.
  script::ScriptExecLimits NewLimits() const;
  // The budget of the work done for a run after its statements: its deadline `deadline` plus
  // kAfterRunGrace (none without one), ended by the shutdown or by `ctx`.
  script::ScriptExecLimits AfterRunLimits(const ContextPtr& ctx,
                                          const std::optional<script::SteadyTime>& deadline) const;
  // The enabled reusable functions, parsed once per change and kept (as the definitions' plans
  // are) until ClearFunctionLibrary; at most kMaxFunctionLibraryBytes of their scripts (a save
  // past it is refused, so only a file written elsewhere holds more: the rest is left out with
  // a log line). One caller builds it; callers at once wait for that build and share it. What it
  // holds is measured as it is built and charged as kept for every run, not to the caller.
  std::shared_ptr<const script::ScriptFunctionLibrary> FunctionLibrary() const;
  // Refuses (kFunctionLibraryFull) a save that would make the enabled functions' scripts hold
  // more than kMaxFunctionLibraryBytes: `script_bytes` for the function saved as `id` (empty
  // for a new one) or `name`, in place of its stored version. Hold function_saves_mu from here
  // to the write.
  Status CheckFunctionLibraryRoom(std::string_view id, std::string_view name,
                                  size_t script_bytes) const;
  // The next FunctionLibrary reads the store afresh.
  void ClearFunctionLibrary() const;
  // Charges the process budget with what is kept for every run, as last measured (the standing
  // charge, script::ScriptMemoryBudget::SetStandingCharge).
  void ChargeKept() const;
  RunInput MakeRunInput(const Candidate& candidate) const;

  // The run itself, on the caller's thread; no lock of the store is held while the script
  // runs. Every recorded effectful call is audited, also when the run failed, in one
  // transaction within AfterRunLimits; calls left unwritten at its end are counted in the log.
  DefinitionRunOutcome ExecuteDefinition(const ContextPtr& ctx,
                                         const db::EventDefinition& definition,
                                         const RunInput& input,
                                         const script::CompiledScript& compiled) const;
  // ExecuteDefinition, then "success" with the run summary or "runtime_error" with the error
  // text recorded on the definition. The record's own failure is logged, not answered.
  void RecordDefinitionRun(const ContextPtr& ctx, const db::EventDefinition& definition,
                           const RunInput& input, const script::CompiledScript& compiled) const;
  // Records a run that could not happen: `status` with `error_text` and no summary.
  void RecordFailure(const db::EventDefinition& definition, const RunInput& input,
                     std::string_view status, std::string_view error_text) const;

 private:
  // Writes the run's record; a failure is logged with the definition's id.
  void WriteRunRecord(const db::EventDefinition& definition, const RunInput& input,
                      const std::optional<std::string>& summary, std::string_view status,
                      std::string_view error_text) const;
};

}  // namespace vesk::eventing
