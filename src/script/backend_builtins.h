// The built-ins that act through the backend alone, with no engine of their own in the script
// language: the roster (resolvePlayerIdentity, getLivePlayerRoster), the in-game messages
// (sendGlobalMessage, sendPrivateSystemMessage) and the console commands (rcon, @@). Each asks
// for the run's backend first, hands it the argument texts with the run's context and preview
// flag, records the call (RecordWrapperInvocation) and returns the backend's result object.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "script/specs.h"
#include "script/value.h"

namespace vesk::script {

struct ScriptExecState;

std::span<const ScriptBuiltinBinding> BackendBuiltinBindings();

// The common step of rcon and @@ (`name`): the command (NormalizeRCONCommand) and the timeout
// (ParseRCONTimeout, 5s without a second argument) refused as "invalid_argument"; the backend
// (RequireBackend); one server command charged on the run ("rate_limited" with the budget's
// text from the 26th on, previews and refused calls counted); in a preview the note "<name>
// would send the server command %q; preview does not dispatch RCON"; outside one, a runtime
// state (trimmed, any case) other than running, external, stopping or restarting refuses with
// "server_not_running". Then the backend's RunServerCommand, recorded under `name`. The early
// refusals carry `name` as "action" and are not recorded. A script error only when the run's
// output limit refuses the preview note.
Result<ScriptValue> DispatchServerCommand(ScriptExecState* state, std::string_view name,
                                          std::span<const ScriptValue> args);

// A countdown's seconds or interval as a whole number: the fraction dropped (toward zero); NaN,
// the infinities and values outside int64 give the smallest int64, checked before any cast.
int64_t TruncateToInt64(double value);

// True for the runtime states in which a command may be sent.
bool ServerAcceptsCommands(std::string_view runtime_state);

}  // namespace vesk::script
