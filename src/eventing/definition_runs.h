// One run of an event definition and its record: the persistent globals loaded into a scope,
// the compiled script run with the candidate's tokens under a fresh budget, the changed globals
// written back when the script ends without error, every effectful call handed to the audit in
// call order, and the outcome recorded on the definition with the candidate's occurrence time.
//
// A DefinitionRunner holds what every run needs; the event manager makes one and shares it
// with the threads of the runs that use `wait`, which may outlive a dispatch.
#pragma once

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

// Bytes of the scripts of all reusable functions the library holds at once.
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

  // The function library as last read; null: read it afresh.
  mutable std::mutex library_mu;
  mutable std::shared_ptr<const script::ScriptFunctionLibrary> library;  // guarded by library_mu
  mutable uint64_t library_clears = 0;                                   // guarded by library_mu

  // The runtime-state getter, which the server operations replace while runs may read it.
  mutable std::mutex getter_mu;
  std::function<std::string()> getter;  // guarded by getter_mu

  std::string CurrentRuntimeState() const;
  // A fresh enabled budget on limits_clock that the shutdown ends.
  script::ScriptExecLimits NewLimits() const;
  // The budget of the work done for a run after its statements: its deadline `deadline` plus
  // kAfterRunGrace (none without one), ended by the shutdown or by `ctx`.
  script::ScriptExecLimits AfterRunLimits(const ContextPtr& ctx,
                                          const std::optional<script::SteadyTime>& deadline) const;
  // The enabled reusable functions, parsed once per change and kept (as the definitions' plans
  // are) until ClearFunctionLibrary; at most kMaxFunctionLibraryBytes of their scripts, in the
  // store's order, the rest left out with a log line. Made outside any run's memory: no run
  // owns it.
  std::shared_ptr<const script::ScriptFunctionLibrary> FunctionLibrary() const;
  // The next FunctionLibrary reads the store afresh.
  void ClearFunctionLibrary() const;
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
