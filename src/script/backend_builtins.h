// The built-ins that act through the backend alone, with no engine of their own in the script
// language: the roster (resolvePlayerIdentity, getLivePlayerRoster), the in-game messages
// (sendGlobalMessage, sendPrivateSystemMessage) and the console commands (rcon, @@). Each asks
// for the run's backend first, hands it the argument texts with the run's context and preview
// flag, records the call (RecordWrapperInvocation) and returns the backend's result object.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "script/specs.h"
#include "script/value.h"
#include "script/wrappers.h"

namespace vesk::script {

struct ScriptExecState;
class ScriptBuiltinBackend;

std::span<const ScriptBuiltinBinding> BackendBuiltinBindings();

// The context of one call a run makes through its backend, any of which may wait (the game's
// HTTP API, RCON logins and replies, Discord and its rate limit, the roster, copies): the run's
// context (a background one without it), ended too at the run's deadline (what is left of it on
// the budget's clock) and as soon as the run's owner shuts down (ScriptExecState::shutdown). It
// is the only context a backend call is given, so no call outlasts the run or holds a shutdown.
class RunCallContext {
 public:
  explicit RunCallContext(const ScriptExecState* state);
  ~RunCallContext();
  RunCallContext(const RunCallContext&) = delete;
  RunCallContext& operator=(const RunCallContext&) = delete;

  const ContextPtr& get() const { return ctx_; }

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  ContextPtr shutdown_;
  uint64_t shutdown_token_ = 0;
};

// Reads the run's clock after a call that may have waited (the budget otherwise reads it only
// after so much work): the stop's error, or the time limit's past the deadline, which then ends
// the run at the call that took it there. Nothing without a run state.
Status ReadRunClock(ScriptExecState* state);
// The same at the budget's next charge of work, for the callers that cannot fail (the roster
// kept for the run, the live state of the server-state tokens): at the latest when the
// statement ends.
void ReadRunClockSoon(ScriptExecState* state);

// The path of every built-in that acts through the backend: the backend asked for (its refusal
// answered as is, not recorded), `call`(backend, context) under a RunCallContext, the call
// recorded under `name` with its answer, then ReadRunClock, whose error ends the run.
template <class Call>
Result<ScriptValue> ThroughBackend(ScriptExecState* state, std::string_view name,
                                   std::span<const ScriptValue> args, Call&& call);

// The common step of rcon and @@ (`name`): the command (NormalizeRCONCommand) and the timeout
// (ParseRCONTimeout, 5s without a second argument) refused as "invalid_argument"; the backend
// (RequireBackend); one server command charged on the run ("rate_limited" with the budget's
// text from the 26th on, previews and refused calls counted); in a preview the note "<name>
// would send the server command %q; preview does not dispatch RCON"; outside one, a runtime
// state (trimmed, any case) other than running, external, stopping or restarting refuses with
// "server_not_running". Then the backend's RunServerCommand under a RunCallContext, and
// ReadRunClock. Every answer is recorded under `name`, the early refusals too (which carry
// `name` as "action"). A script error only when the run's output limit refuses the preview
// note, or the run's clock ends the run.
Result<ScriptValue> DispatchServerCommand(ScriptExecState* state, std::string_view name,
                                          std::span<const ScriptValue> args);

// A countdown's seconds or interval as a whole number: the fraction dropped (toward zero); NaN,
// the infinities and values outside int64 give the smallest int64, checked before any cast.
int64_t TruncateToInt64(double value);

// True for the runtime states in which a command may be sent.
bool ServerAcceptsCommands(std::string_view runtime_state);

template <class Call>
Result<ScriptValue> ThroughBackend(ScriptExecState* state, std::string_view name,
                                   std::span<const ScriptValue> args, Call&& call) {
  RequiredBackend required = RequireBackend(state, name);
  if (!required.ok) return required.failure;
  ScriptValue result;
  {
    RunCallContext ctx(state);
    result = call(*required.backend, ctx.get());
  }
  RecordWrapperInvocation(state, name, args, result);
  VESK_RETURN_IF_ERROR(ReadRunClock(state));
  return result;
}

}  // namespace vesk::script
