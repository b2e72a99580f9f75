/*
 * Holds the error texts and the less frequent checks of the script bounds and run budget.
 * ChargeStatement, inline in the header, calls in here when the statement limit is passed or a
 * deadline check is due. The messages take their numbers from the constants, so changing a limit
 * changes its text.
 */
#include "script/script_limits.h"

namespace vesk::eventing {

// The limit itself is allowed: 1048576 bytes pass, 1048577 fail.
Status CheckTextSize(size_t bytes, std::string_view label) {
  if (bytes <= kMaxScriptTextBytes) return {};
  return Failf("{} exceeded the {} byte text limit", label, kMaxScriptTextBytes);
}

Error ValueNestingError() {
  return Errorf("script exceeded the {} level value nesting limit", kMaxValueDepth);
}

Error ContainerEntriesError() {
  return Errorf("script exceeded the {} entry container limit", kMaxContainerEntries);
}

Error OutputLimitError() {
  return Errorf("script exceeded the {} byte output limit", kMaxScriptOutputBytes);
}

SteadyTime ScriptExecLimits::CurrentTime() const {
  return now ? now() : std::chrono::steady_clock::now();
}

Error ScriptExecLimits::StatementLimitError() {
  return Errorf("script exceeded the {} statement execution limit", kMaxScriptStatements);
}

// Dereferences the deadline, so the caller must have checked that one is set. A time equal to the
// deadline still passes.
Status ScriptExecLimits::CheckDeadline() const {
  if (CurrentTime() <= *deadline) return {};
  return Failf("script exceeded the {}s execution time limit", kScriptRunTime.count());
}

Status ScriptExecLimits::EnterCall() {
  if (!enabled) return {};
  if (depth >= kMaxScriptCallDepth) {
    return Failf("script exceeded the {} nested function call limit", kMaxScriptCallDepth);
  }
  // Reached only when the call is admitted, so a refused EnterCall must not be paired with
  // ExitCall, or the depth would fall one too low.
  ++depth;
  return {};
}

void ScriptExecLimits::ExitCall() {
  if (enabled && depth > 0) --depth;
}

Status ScriptExecLimits::ChargeServerCommand() {
  ++rcon_calls;
  if (rcon_calls <= kMaxScriptServerCommands) return {};
  return Failf("script exceeded the {} server command limit for a single run",
               kMaxScriptServerCommands);
}

Status ScriptExecLimits::ChargeCopyOperation() {
  ++copy_operations;
  if (copy_operations <= kMaxScriptCopyOperations) return {};
  return Failf("script exceeded the {} file copy limit for a single run", kMaxScriptCopyOperations);
}

void ScriptExecLimits::ExtendDeadline(std::chrono::nanoseconds waited) {
  if (!enabled || !deadline) return;
  *deadline += std::chrono::duration_cast<SteadyTime::duration>(waited);
}

ScriptExecLimits NewScriptExecLimits(SteadyClockFn now) {
  ScriptExecLimits limits;
  limits.enabled = true;
  // The clock has to be in place before the deadline is computed, because CurrentTime reads it.
  limits.now = std::move(now);
  limits.deadline = limits.CurrentTime() + kScriptRunTime;
  return limits;
}

}  // namespace vesk::eventing
