// Start, stop and restart of the game server. Each endpoint tells two cases apart by the
// runtime view: "external" (a server the system did not launch, controlled through RCON with
// the supervisor as fallback of a forced stop) and everything else (the managed server,
// controlled through the supervisor). Every operation keeps the intentional-stop mark that the
// keep-alive loop reads, and puts the previous mark back when it fails. The supervisor's change
// listener (PublishRuntimeStatus) turns each state change into live updates.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/routes.h"
#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "runtime/supervisor.h"

namespace vesk::api {

inline constexpr std::string_view kDefaultShutdownMessage =
    "Server shutdown requested by an operator.";
inline constexpr std::string_view kRestartShutdownMessage =
    "Server restart requested by an operator.";

// Broadcasts {"type":"runtime.status_changed","runtime":<view>}, then the operator state, and
// wakes the keep-alive loop when the server has a supervisor. The supervisor's listener.
void PublishRuntimeStatus(ApiContext& ctx, const runtime::Snapshot& snapshot);

struct RuntimeLaunchConfiguration {
  std::string executable_path;
  std::vector<std::string> arguments;
};
// The executable (which must exist) and the launch arguments of the startup-argument document.
// palworld::kManagedStartupArgsUnavailable without a record; runtime::kManagedRuntimeNotConfigured
// for a blank or missing executable.
Result<RuntimeLaunchConfiguration> RuntimeLaunchConfig(ApiContext& ctx);

// 409 "managed_startup_args_unavailable", 409 "runtime_not_configured", else 500
// "runtime_configuration_failed".
http::Response WriteRuntimeConfigError(const Error& err);
// The supervisor's refusals (409), a passed deadline (504 "runtime_timeout"), else 500
// "runtime_<action>_failed".
http::Response WriteRuntimeActionError(const Error& err, std::string_view action);

// Ends the managed server at once: a graceful stop with a short grace whose stop command is
// "doexit"; when that command cannot get through over RCON, the hard stop. Any other failure
// (such as "managed runtime is already stopped") is returned.
using GracefulStopFn = std::function<Status(const ContextPtr&, std::chrono::nanoseconds,
                                            runtime::Supervisor::StopSender)>;
using HardStopFn = std::function<Status(const ContextPtr&)>;
Status StopManagedRuntimeImmediately(const ContextPtr& c, std::chrono::nanoseconds grace,
                                     const GracefulStopFn& graceful, const HardStopFn& hard,
                                     runtime::Supervisor::StopSender send_doexit);

// Asks a server outside the system's control to shut down over RCON ("doexit" when forced, else
// "shutdown <warning> <message>") and waits for it to go: forced until it is gone; graceful up
// to `wait` and then with "doexit" until it is gone; a graceful stop without wait not at all.
Status RequestExternalRuntimeStop(ApiContext& ctx, const ContextPtr& c,
                                  std::chrono::nanoseconds wait, int64_t warning_seconds,
                                  std::string_view message, bool force);

// POST /api/server/runtime/start, /stop and /restart.
std::vector<Route> RuntimeControlRoutes();

}  // namespace vesk::api
