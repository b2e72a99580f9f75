// The runtime endpoints: start, stop and restart of the game server over HTTP. Each decodes the
// request, checks the permission, calls control::Runtime and encodes its outcome; the
// operations themselves (the intentional-stop mark, managed vs outside server, the forced
// fallback) are control/runtime.h.
#pragma once

#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/route.h"
#include "base/error.h"
#include "http/message.h"

namespace vesk::api {

// 409 "managed_startup_args_unavailable", 409 "runtime_not_configured", else 500
// "runtime_configuration_failed".
http::Response WriteRuntimeConfigError(const Error& err);
// The supervisor's refusals (409), a passed deadline (504 "runtime_timeout"), else 500
// "runtime_<action>_failed".
http::Response WriteRuntimeActionError(const Error& err, std::string_view action);

// POST /api/server/runtime/start, /stop and /restart.
std::vector<Route> RuntimeControlRoutes();

}  // namespace vesk::api
