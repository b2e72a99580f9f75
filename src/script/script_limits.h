// Bounds on what one script can build, shared by the parser, the values, the operators and the
// built-ins, so that no script text or run can exhaust memory or the stack; and the budget of
// one run (statements, time, call nesting, server commands, file copies).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vesk::eventing {

// Longest text any script operation may produce.
inline constexpr size_t kMaxScriptTextBytes = 1048576;
// Containers nested inside one value (an object holding an object is two levels).
inline constexpr int kMaxValueDepth = 64;
// Members of one object, items of one array.
inline constexpr size_t kMaxContainerEntries = 10000;
// Levels of one expression tree (parentheses count as a level).
inline constexpr int kMaxExpressionDepth = 200;
// if / for each blocks nested inside one another.
inline constexpr int kMaxBlockDepth = 200;

// The one check for every operation that makes a text: call it with the result's length
// before allocating it. Fails with "<label> exceeded the 1048576 byte text limit".
Status CheckTextSize(size_t bytes, std::string_view label);

// "script exceeded the 64 level value nesting limit".
Error ValueNestingError();
// "script exceeded the 10000 entry container limit".
Error ContainerEntriesError();

// Bytes of output messages one run may collect in all (50000 logs of a 1 MiB text would
// otherwise hold 50 GB).
inline constexpr size_t kMaxScriptOutputBytes = 4194304;
// "script exceeded the 4194304 byte output limit".
Error OutputLimitError();

// ---- The budget of one run.

// Run deadlines are kept on a clock that does not jump when the wall-clock time is changed.
using SteadyTime = std::chrono::steady_clock::time_point;
// A source of the current steady time; tests pass one they can move.
using SteadyClockFn = std::function<SteadyTime()>;

inline constexpr int64_t kMaxScriptStatements = 50000;
inline constexpr std::chrono::seconds kScriptRunTime{30};
// The deadline is compared with the clock on every this-many counted statements only.
inline constexpr int64_t kDeadlineCheckInterval = 256;
inline constexpr int64_t kMaxScriptCallDepth = 32;
inline constexpr int64_t kMaxScriptServerCommands = 25;
inline constexpr int64_t kMaxScriptCopyOperations = 8;
// Values one for each loop may walk.
inline constexpr size_t kMaxForEachIterations = 1000;

// The budget of one run: a plain value owned by the run's state and used by the one thread
// that executes the run (no lock). The zero value is a budget that is not enabled: it applies
// no statement, time or nesting check, but still counts server commands and file copies.
struct ScriptExecLimits {
  bool enabled = false;
  int64_t statements = 0;
  int64_t depth = 0;
  int64_t rcon_calls = 0;
  int64_t copy_operations = 0;
  std::optional<SteadyTime> deadline;  // none: no time limit
  SteadyClockFn now;                   // empty: the steady clock

  SteadyTime CurrentTime() const;

  // Counts one statement when enabled. Above 50000: "script exceeded the 50000 statement
  // execution limit"; on every 256th count past a set deadline: "script exceeded the 30s
  // execution time limit" (the limit as made, also when waits moved the deadline).
  Status ChargeStatement() {
    if (!enabled) return {};
    ++statements;
    if (statements > kMaxScriptStatements) return Fail(StatementLimitError());
    if (statements % kDeadlineCheckInterval == 0 && deadline) return CheckDeadline();
    return {};
  }
  // Enters one reusable-function call: refused ("script exceeded the 32 nested function call
  // limit") when enabled and already 32 deep, the depth unchanged then.
  Status EnterCall();
  void ExitCall();
  // Count first, enabled or not, then refuse above the limit: once passed, every later call of
  // the kind is refused too. "script exceeded the 25 server command limit for a single run",
  // "script exceeded the 8 file copy limit for a single run".
  Status ChargeServerCommand();
  Status ChargeCopyOperation();
  // A completed wait pushes a set deadline later by what it waited.
  void ExtendDeadline(std::chrono::nanoseconds waited);

 private:
  static Error StatementLimitError();
  Status CheckDeadline() const;
};

// An enabled budget with its deadline 30 seconds from now on `now` (the steady clock when
// empty).
ScriptExecLimits NewScriptExecLimits(SteadyClockFn now = {});

}  // namespace vesk::eventing
