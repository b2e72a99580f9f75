// Records of the effectful built-in calls of a run: what each call asked for and how it ended,
// read after the run for the run summary and the audit trail.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "script/value.h"

namespace vesk::script {

struct ScriptExecState;

struct ScriptWrapperInvocation {
  std::string name;              // trimmed, as the built-in table spells it
  std::string status;            // "succeeded" or "failed"
  std::string error_code;        // the result's "errorCode", or empty
  std::string error_message;     // the result's "errorMessage", or empty
  std::string requested_target;  // the channel or player the script named, for some built-ins
  std::string player_id;         // the result's "canonicalPlayerId", else its "playerId"
  std::string message;           // a short description of the request, for some built-ins

  bool operator==(const ScriptWrapperInvocation&) const = default;
};

// The record of one call of the built-in `name` with `args` that the backend answered with
// `result`. Records are read after the run, so each text of one keeps at most what a display
// shows (DisplayText: 1 KiB and "…"); the broadcast's message is cut shorter.
ScriptWrapperInvocation BuildWrapperInvocation(std::string_view name,
                                               std::span<const ScriptValue> args,
                                               const ScriptValue& result);
// Appends BuildWrapperInvocation to the run's records, kept in the run's memory budget as it
// is made (ScriptKeeping::kActionRecord); nothing without a run state.
void RecordWrapperInvocation(ScriptExecState* state, std::string_view name,
                             std::span<const ScriptValue> args, const ScriptValue& result);

// The member `name` (trimmed) of an object result; nullptr when absent or not an object.
const ScriptValue* WrapperResultField(std::string_view name, const ScriptValue& result);
// That member's text form, trimmed; "" when absent.
std::string WrapperResultString(std::string_view name, const ScriptValue& result);
// "succeeded" when the member "ok" exists and is truthy, else "failed".
std::string WrapperResultStatus(const ScriptValue& result);

}  // namespace vesk::script
