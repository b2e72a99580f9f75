// Reusable function routes: "/api/events/functions" (list, create),
// "/api/events/functions/validate" (check), and the items "/api/events/functions/{id}" (read,
// edit, delete), which reach HandleEventFunctionSubroutes through the "/api/events/" subtree.
#pragma once

#include <string_view>
#include <vector>

#include "api/route.h"
#include "base/error.h"
#include "eventing/functions.h"

namespace vesk::api {

inline constexpr std::string_view kEventFunctionsPrefix = "/api/events/functions/";

std::vector<Route> EventFunctionRoutes();

// GET, PUT and DELETE of "/api/events/functions/{id}".
http::Response HandleEventFunctionSubroutes(ApiContext& ctx, http::Request& req);

// The answer of a failed function operation: a refused script 400 "event_function_invalid"
// with the validation that `view` carries, the store's not found 404, revision conflict and
// duplicate name 409, anything else 500 "event_function_failed" with `fallback_message`.
http::Response WriteScriptFunctionError(const Error& err, std::string_view fallback_message,
                                        const eventing::ScriptFunctionView& view);

}  // namespace vesk::api
