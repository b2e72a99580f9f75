// Reusable function routes: "/api/events/functions" (list, create),
// "/api/events/functions/validate" (check), and the items "/api/events/functions/{id}" (read,
// edit, delete).
#pragma once

#include <string_view>
#include <vector>

#include "api/route.h"
#include "base/error.h"
#include "eventing/functions.h"

namespace vesk::api {

std::vector<Route> EventFunctionRoutes();
std::vector<Guard> EventFunctionGuards();

// The answer of a failed function operation: a refused script 400 "event_function_invalid"
// with the validation that `view` carries, the store's not found 404, revision conflict and
// duplicate name 409, anything else 500 "event_function_failed" with `fallback_message`.
http::Response WriteScriptFunctionError(const Error& err, std::string_view fallback_message,
                                        const eventing::ScriptFunctionView& view);

}  // namespace vesk::api
