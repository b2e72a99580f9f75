// Reusable function routes: "/api/events/functions" (list, create),
// "/api/events/functions/validate" (check), and the items "/api/events/functions/{id}" (read,
// edit, delete).
#pragma once

#include <string_view>
#include <vector>

#include "api/route.h"
#include "base/error.h"

namespace vesk::api {

std::vector<Route> EventFunctionRoutes();
std::vector<Guard> EventFunctionGuards();

// The answer of a failed function operation: a refused script 400 "event_function_invalid"
// with the validation the refusal carries, a missing base revision 400 with that field's error,
// a capability the caller lacks 403, the store's not found 404, revision conflict and
// duplicate name 409, anything else 500 "event_function_failed" with `fallback_message`.
http::Response WriteScriptFunctionError(const Error& err, std::string_view fallback_message);

}  // namespace vesk::api
