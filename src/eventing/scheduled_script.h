// The seam through which the task scheduler checks and runs its scripts: an analysis (whether
// the script compiles, its findings and what it may do) and a run with a result. The event
// manager is the implementation; the scheduler only holds this interface, so it builds and is
// tested without the event system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "script/capabilities.h"
#include "script/diagnostic.h"

namespace vesk::eventing {

// What a scheduled script is: `ok` when it compiles without findings; its findings; and the
// sorted, duplicate-free list of what it may do, each with the permission whoever schedules it
// must hold (blank when none). The capabilities are given whether or not there are findings.
struct ScriptAnalysis {
  bool ok = false;
  std::vector<script::EventScriptDiagnostic> diagnostics;
  std::vector<script::ScriptCapability> capabilities;
};

// The outcome of one run: whether it succeeded and its summary (or the failure's text).
struct ScriptExecutionResult {
  bool success = false;
  std::string message;
};

class ScheduledScriptExecutor {
 public:
  virtual ~ScheduledScriptExecutor() = default;
  // Never fails: a script that cannot run is an analysis that is not ok.
  virtual ScriptAnalysis AnalyzeScheduledScript(std::string_view script,
                                                std::string_view script_version) = 0;
  // Runs the script on the caller's thread with `ctx` as the run's context (its end cuts the
  // run short) and returns once it has ended.
  virtual ScriptExecutionResult ExecuteScheduledScript(const ContextPtr& ctx,
                                                       std::string_view script,
                                                       std::string_view script_version) = 0;
};

}  // namespace vesk::eventing
