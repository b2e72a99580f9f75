/*
 * Connects the script functions that act on or read from the game server to the run's backend. A
 * call enters through the binding table, gets the backend from RequireBackend, acts with the run's
 * context, and is recorded with its answer before the script receives it. The two server-command
 * functions share DispatchServerCommand, which adds argument checks, the command budget, preview
 * notes and the server-state check. Refusals come back as result objects the script can inspect;
 * the capturing form "@@" turns them into script errors instead.
 */
#include "script/script_backend_builtins.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "script/script_backend.h"
#include "script/script_preview.h"
#include "script/script_rcon.h"
#include "script/script_runtime.h"
#include "script/script_wrappers.h"

namespace vesk::eventing {
namespace {

using Args = std::span<const ScriptValue>;

constexpr std::string_view kInvalidArgument = "invalid_argument";

// Falls back to the background context, so a call without a state, or with a state that has no
// context, still has one to pass on.
ContextPtr RunContext(const ScriptExecState* state) {
  return state != nullptr && state->ctx != nullptr ? state->ctx : Context::Background();
}

bool RunIsPreview(const ScriptExecState* state) { return state != nullptr && state->preview; }

// Asks for the run's backend, has `call` act through it with the run's context, and records
// the call with the backend's answer.
template <class Call>
ScriptValue ThroughBackend(ScriptExecState* state, std::string_view name, Args args, Call call) {
  // A refusal becomes the value of the call, not a script error, and this function returns it
  // without recording it.
  RequiredBackend required = RequireBackend(state, name);
  if (!required.ok) return required.failure;
  ScriptValue result = call(*required.backend, RunContext(state));
  // Recorded after the call because the record includes the answer; an answer that reports failure
  // is recorded as well.
  RecordWrapperInvocation(state, name, args, result);
  return result;
}

// Like the functions below, it indexes args without looking at their number: the argument-count
// check must have run before it is called.
Result<ScriptValue> EvalResolvePlayerIdentity(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "resolvePlayerIdentity", args,
                        [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
                          return backend.ResolvePlayerIdentity(ctx, args[0].String());
                        });
}

Result<ScriptValue> EvalGetLivePlayerRoster(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "getLivePlayerRoster", args,
                        [](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
                          return backend.GetLivePlayerRoster(ctx);
                        });
}

Result<ScriptValue> EvalSendGlobalMessage(ScriptExecState* state, Args args) {
  return ThroughBackend(
      state, "sendGlobalMessage", args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
        // In a preview the backend is still called and is told so by the flag; it is the backend
        // that must then hold the message back.
        return backend.SendGlobalMessage(ctx, args[0].String(), RunIsPreview(state));
      });
}

Result<ScriptValue> EvalSendPrivateSystemMessage(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "sendPrivateSystemMessage", args,
                        [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
                          return backend.SendPrivateSystemMessage(
                              ctx, args[0].String(), args[1].String(), RunIsPreview(state));
                        });
}

Result<ScriptValue> EvalRunServerCommand(ScriptExecState* state, Args args) {
  return DispatchServerCommand(state, "rcon", args);
}

// The reply text of the command, or a script error that stops the run.
Result<ScriptValue> EvalCaptureServerCommand(ScriptExecState* state, Args args) {
  // An error from the dispatch, such as a preview note that could not be added, is passed on as it
  // is; refusals arrive as result objects and are examined below.
  VESK_ASSIGN_OR_RETURN(ScriptValue result, DispatchServerCommand(state, "@@", args));
  const ScriptValue* ok = WrapperResultField("ok", result);
  // A result without an "ok" member counts as success.
  if (ok != nullptr && !ok->Truthy()) {
    const std::string code = WrapperResultString("errorCode", result);
    std::string message = WrapperResultString("errorMessage", result);
    if (message.empty()) message = "the server command could not be completed";
    // With message M and code rate_limited the error reads "@@: M (rate_limited)"; without a code
    // the parentheses are left out.
    if (code.empty()) return Failf("@@: {}", message);
    return Failf("@@: {} ({})", message, code);
  }
  return ScriptValue::FromString(WrapperResultString("response", result));
}

// The names here are what a script calls; the names used in records and failure results are
// separate literals inside the functions, so a rename has to change both.
constexpr ScriptBuiltinBinding kBackendBindings[] = {
    {.name = "resolvePlayerIdentity", .eval_with_scope = EvalResolvePlayerIdentity},
    {.name = "getLivePlayerRoster", .eval_with_scope = EvalGetLivePlayerRoster},
    {.name = "sendGlobalMessage", .eval_with_scope = EvalSendGlobalMessage},
    {.name = "sendPrivateSystemMessage", .eval_with_scope = EvalSendPrivateSystemMessage},
    {.name = "rcon", .eval_with_scope = EvalRunServerCommand},
    {.name = "@@", .eval_with_scope = EvalCaptureServerCommand},
};

}  // namespace

std::span<const ScriptBuiltinBinding> BackendBuiltinBindings() { return kBackendBindings; }

// Surrounding space and letter case do not matter: " Running " is accepted, while "stopped",
// "unknown" and an empty text are refused.
bool ServerAcceptsCommands(std::string_view runtime_state) {
  const std::string_view state = TrimSpace(runtime_state);
  for (std::string_view accepted : {"running", "external", "stopping", "restarting"}) {
    if (EqualFold(state, accepted)) return true;
  }
  return false;
}

// The order of the checks decides what a call costs. A malformed command or timeout and a missing
// backend are refused before the budget is charged; a server that is not running is noticed after
// it, so that attempt still uses up one of the 25 commands. None of these early refusals is
// recorded here.
Result<ScriptValue> DispatchServerCommand(ScriptExecState* state, std::string_view name,
                                          Args args) {
  Result<std::string> command = NormalizeRCONCommand(args[0].String());
  if (!command) return ScriptFailureResult(name, kInvalidArgument, command.error().message());
  Duration timeout = kDefaultRCONTimeout;
  if (args.size() > 1) {
    Result<Duration> parsed = ParseRCONTimeout(args[1]);
    if (!parsed) return ScriptFailureResult(name, kInvalidArgument, parsed.error().message());
    timeout = *parsed;
  }
  RequiredBackend required = RequireBackend(state, name);
  if (!required.ok) return required.failure;
  if (Status charged = state->limits.ChargeServerCommand(); !charged) {
    return ScriptFailureResult(name, "rate_limited", charged.error().message());
  }
  // A preview is charged like a real run but skips the server-state check. It adds its note and
  // then goes on to the backend with the preview flag set, so its answer is recorded too.
  if (state->preview) {
    VESK_RETURN_IF_ERROR(AppendPreviewNote(
        *state,
        fmt::format("{} would send the server command {}; preview does not dispatch RCON", name,
                    GoQuote(*command)),
        0));
  } else if (!ServerAcceptsCommands(state->runtime_state_value)) {
    return ScriptFailureResult(name, "server_not_running",
                               "The managed server is not running, so the command was not sent.");
  }
  ScriptValue result =
      required.backend->RunServerCommand(RunContext(state), *command, timeout, state->preview);
  RecordWrapperInvocation(state, name, args, result);
  return result;
}

}  // namespace vesk::eventing
