#include "script/backend_builtins.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/context.h"
#include "base/number.h"
#include "base/text.h"
#include "script/backend.h"
#include "script/players.h"
#include "script/preview.h"
#include "script/rcon.h"
#include "script/runtime.h"
#include "script/server_state.h"
#include "script/wrappers.h"

namespace vesk::script {
namespace {

using Args = std::span<const ScriptValue>;

bool RunIsPreview(const ScriptExecState* state) { return state != nullptr && state->preview; }

// Matched against the run's kept roster (RunRoster), as getLivePlayerRoster answers it: a script
// that resolves players in a loop costs the game one request, not one per call.
Result<ScriptValue> EvalResolvePlayerIdentity(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "resolvePlayerIdentity", args,
                        [&](ScriptBuiltinBackend& backend, const ContextPtr&) {
                          const std::string query = args[0].String();
                          if (auto refused = RefuseBlankPlayer("resolvePlayerIdentity", query)) {
                            return *refused;
                          }
                          return ResolveIdentityInRoster(RunRoster(*state, backend), query);
                        });
}

// The run's kept roster, shared with the player look-ups and the $players token.
Result<ScriptValue> EvalGetLivePlayerRoster(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "getLivePlayerRoster", args,
                        [state](ScriptBuiltinBackend& backend, const ContextPtr&) {
                          return RunRoster(*state, backend);
                        });
}

Result<ScriptValue> EvalSendGlobalMessage(ScriptExecState* state, Args args) {
  return ThroughBackend(
      state, "sendGlobalMessage", args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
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
  VESK_ASSIGN_OR_RETURN(ScriptValue result, DispatchServerCommand(state, "@@", args));
  const ScriptValue* ok = WrapperResultField("ok", result);
  if (ok != nullptr && !ok->Truthy()) {
    const std::string code = WrapperResultString("errorCode", result);
    std::string message = WrapperResultString("errorMessage", result);
    if (message.empty()) message = "the server command could not be completed";
    if (code.empty()) return Failf("@@: {}", message);
    return Failf("@@: {} ({})", message, code);
  }
  return ScriptValue::FromString(WrapperResultString("response", result));
}

// ---- The game server's control, broadcasts and countdown.

Result<ScriptValue> EvalGameServerStart(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "gs_start", args,
                        [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
                          return backend.GameServerStart(ctx, RunIsPreview(state));
                        });
}

// The reason is the untrimmed text form of the argument, empty without one.
std::string OptionalArg(Args args, size_t i) {
  return i < args.size() ? args[i].String() : std::string();
}

Result<ScriptValue> EvalGameServerStop(ScriptExecState* state, Args args) {
  return ThroughBackend(
      state, "gs_stop", args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
        return backend.GameServerStop(ctx, OptionalArg(args, 0), RunIsPreview(state));
      });
}

Result<ScriptValue> EvalGameServerRestart(ScriptExecState* state, Args args) {
  return ThroughBackend(
      state, "gs_restart", args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
        return backend.GameServerRestart(ctx, OptionalArg(args, 0), RunIsPreview(state));
      });
}

// The runtime state as the run first read it (RunRuntimeState); no backend needed, nothing
// recorded.
Result<ScriptValue> EvalGameServerStatus(ScriptExecState* state, Args /*args*/) {
  if (state == nullptr) return ScriptValue::FromString("unknown");
  ScriptValue status = ScriptValue::FromString(TrimSpace(RunRuntimeState(*state)));
  VESK_RETURN_IF_ERROR(ReadRunClock(state));
  return status;
}

Result<ScriptValue> EvalGameServerBroadcast(ScriptExecState* state, Args args) {
  const std::string type = args.size() > 1 ? args[1].String() : std::string("say");
  return ThroughBackend(
      state, "gs_broadcast", args, [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
        return backend.GameServerBroadcast(ctx, args[0].String(), type, OptionalArg(args, 2),
                                           RunIsPreview(state));
      });
}

Result<ScriptValue> EvalGameServerCountdown(ScriptExecState* state, Args args) {
  Result<double> seconds = ParseFloat(TrimSpace(args[0].String()));
  if (!seconds) return Failf("gs_countdown: seconds must be a number");
  double interval = 60;
  if (args.size() > 3) {
    Result<double> parsed = ParseFloat(TrimSpace(args[3].String()));
    if (parsed) interval = *parsed;
  }
  const std::string action = args[1].String();
  const std::string reason = OptionalArg(args, 2);
  const std::string type = OptionalArg(args, 4);
  const std::string channel = OptionalArg(args, 5);
  return ThroughBackend(state, "gs_countdown", args,
                        [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
                          return backend.GameServerCountdown(ctx, TruncateToInt64(*seconds), action,
                                                             reason, TruncateToInt64(interval),
                                                             type, channel, RunIsPreview(state));
                        });
}

Result<ScriptValue> EvalGameServerCountdownCancel(ScriptExecState* state, Args args) {
  return ThroughBackend(state, "gs_countdown_cancel", args,
                        [&](ScriptBuiltinBackend& backend, const ContextPtr& ctx) {
                          return backend.GameServerCountdownCancel(
                              ctx, OptionalArg(args, 0), OptionalArg(args, 1), OptionalArg(args, 2),
                              RunIsPreview(state));
                        });
}

constexpr ScriptBuiltinBinding kBackendBindings[] = {
    {.name = "resolvePlayerIdentity", .eval_with_scope = EvalResolvePlayerIdentity},
    {.name = "getLivePlayerRoster", .eval_with_scope = EvalGetLivePlayerRoster},
    {.name = "sendGlobalMessage", .eval_with_scope = EvalSendGlobalMessage},
    {.name = "sendPrivateSystemMessage", .eval_with_scope = EvalSendPrivateSystemMessage},
    {.name = "rcon", .eval_with_scope = EvalRunServerCommand},
    {.name = "@@", .eval_with_scope = EvalCaptureServerCommand},
    {.name = "gs_start", .eval_with_scope = EvalGameServerStart},
    {.name = "gs_stop", .eval_with_scope = EvalGameServerStop},
    {.name = "gs_restart", .eval_with_scope = EvalGameServerRestart},
    {.name = "gs_status", .eval_with_scope = EvalGameServerStatus},
    {.name = "gs_broadcast", .eval_with_scope = EvalGameServerBroadcast},
    {.name = "gs_countdown", .eval_with_scope = EvalGameServerCountdown},
    {.name = "gs_countdown_cancel", .eval_with_scope = EvalGameServerCountdownCancel},
};

}  // namespace

int64_t TruncateToInt64(double value) {
  constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();
  // 2^63 is the first double past the range; -2^63 itself is the smallest value and fits.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return kSmallest;
  return static_cast<int64_t>(std::trunc(value));
}

std::span<const ScriptBuiltinBinding> BackendBuiltinBindings() { return kBackendBindings; }

bool ServerAcceptsCommands(std::string_view runtime_state) {
  const std::string_view state = TrimSpace(runtime_state);
  for (std::string_view accepted : {"running", "external", "stopping", "restarting"}) {
    if (EqualFold(state, accepted)) return true;
  }
  return false;
}

Result<ScriptValue> DispatchServerCommand(ScriptExecState* state, std::string_view name,
                                          Args args) {
  // A refusal is recorded like the backend's answers, so that what a run reports of its calls
  // (a scheduled run fails on a failed call) does not depend on where a call was refused. A run
  // without a backend records none of its calls.
  auto refuse = [&](std::string_view code, std::string_view message) {
    ScriptValue failure = ScriptFailureResult(name, code, message);
    RecordWrapperInvocation(state, name, args, failure);
    return failure;
  };
  Result<std::string> command = NormalizeRCONCommand(args[0].String());
  if (!command) return refuse(kInvalidArgument, command.error().message());
  Duration timeout = kDefaultRCONTimeout;
  if (args.size() > 1) {
    Result<Duration> parsed = ParseRCONTimeout(args[1]);
    if (!parsed) return refuse(kInvalidArgument, parsed.error().message());
    timeout = *parsed;
  }
  RequiredBackend required = RequireBackend(state, name);
  if (!required.ok) return required.failure;
  if (Status charged = state->limits.ChargeServerCommand(); !charged) {
    return refuse("rate_limited", charged.error().message());
  }
  // The state is read at the first command, under the run's limits: a game that does not
  // answer ends it with the run.
  const bool accepts = state->preview || ServerAcceptsCommands(RunRuntimeState(*state));
  VESK_RETURN_IF_ERROR(ReadRunClock(state));
  if (state->preview) {
    VESK_RETURN_IF_ERROR(AppendPreviewNote(
        *state,
        fmt::format("{} would send the server command {}; preview does not dispatch RCON", name,
                    GoQuote(*command)),
        0));
  } else if (!accepts) {
    return refuse("server_not_running",
                  "The managed server is not running, so the command was not sent.");
  }
  ScriptValue result;
  {
    RunCallContext ctx(state);
    result = required.backend->RunServerCommand(ctx.get(), *command, timeout, state->preview);
  }
  RecordWrapperInvocation(state, name, args, result);
  VESK_RETURN_IF_ERROR(ReadRunClock(state));
  return result;
}

RunCallContext::RunCallContext(const ScriptExecState* state) {
  ContextPtr base = state != nullptr && state->ctx != nullptr ? state->ctx : Context::Background();
  if (state != nullptr && state->limits.enabled && state->limits.deadline) {
    // What is left of the deadline, counted on the budget's clock (which tests may move) and
    // handed to the context on its own.
    const auto left = *state->limits.deadline - state->limits.CurrentTime();
    std::tie(ctx_, cancel_) = Context::WithTimeout(
        base, std::max(std::chrono::nanoseconds::zero(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
  } else {
    std::tie(ctx_, cancel_) = Context::WithCancel(base);
  }
  if (state != nullptr && state->shutdown != nullptr) {
    shutdown_ = state->shutdown;
    // Runs at once when the shutdown has begun already.
    shutdown_token_ = shutdown_->OnCancel([cancel = cancel_] { cancel(); });
  }
}

RunCallContext::~RunCallContext() {
  if (shutdown_token_ != 0) shutdown_->RemoveOnCancel(shutdown_token_);
  cancel_();
}

void ReadRunClockSoon(ScriptExecState* state) {
  if (state == nullptr) return;
  // The budget reads its clock once this much work is counted.
  if (state->limits.work < kWorkPerClockCheck) state->limits.work = kWorkPerClockCheck;
}

Status ReadRunClock(ScriptExecState* state) {
  if (state == nullptr) return {};
  ReadRunClockSoon(state);
  return state->limits.ChargeWork(0);
}

}  // namespace vesk::script
