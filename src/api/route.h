// One row of the API's route table, {method, pattern, handler}. Each area of the API exports its
// rows from its own file through this header; routes.h holds the list of areas.
#pragma once

#include <string_view>

#include "api/context.h"
#include "api/mux.h"
#include "http/message.h"

namespace vesk::api {

// The method of a row whose handler dispatches methods itself (a subtree whose sub-paths
// serve different methods, or a route that checks the session before the method). Every
// method reaches it.
inline constexpr std::string_view kAnyMethod = Mux::kAnyMethod;

using RouteHandler = http::Response (*)(ApiContext& ctx, http::Request& req);

struct Route {
  // Compared exactly ("GET", "POST", ...), so HEAD and OPTIONS match no row; or kAnyMethod.
  std::string_view method;
  // Without a trailing "/": exactly that path; with one: every path below it (Mux).
  std::string_view pattern;
  RouteHandler handler;
};

}  // namespace vesk::api
