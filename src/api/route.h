// One row of the API's route table: its method, its pattern and what it demands of the caller
// (a session, a permission, a rule on the caller, the body limit), then its handler. Each area
// of the API exports its rows from its own file through this header; routes.h holds the list
// of areas. The router (mux.h) applies a row's policy before its handler runs, so a handler
// starts with a caller who may do what the row serves.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/body.h"
#include "api/context.h"
#include "api/mux.h"
#include "api/response.h"
#include "db/account_types.h"
#include "http/message.h"

namespace vesk::api {

// The method of the one row that serves every method itself: the push channel, whose ticket is
// checked before the WebSocket upgrade looks at the method.
inline constexpr std::string_view kAnyMethod = Mux::kAnyMethod;

inline constexpr Access kPublic = Access::kPublic;
inline constexpr Access kSession = Access::kSession;

// The handler of a row: the context, the request (its named path parts in req.PathValue) and
// the caller's session (empty on a public row).
using RouteHandler = http::Response (*)(ApiContext& ctx, http::Request& req,
                                        const db::SessionContext& session);

struct Route {
  // Compared exactly ("GET", "POST", ...), so HEAD and OPTIONS match no row.
  std::string_view method;
  // A path, with at most one named part (mux.h): "/api/users/{id}[/]".
  std::string_view pattern;
  // Whether a session is needed; the router answers its 401 before anything else.
  Access access;
  // The key the session must hold ("" none; "a|b": either), answered 403 "permission_denied".
  std::string_view permission;
  // What the body may hold (body.h); a row that needs a session takes the larger limit.
  uint64_t body_limit;
  RouteHandler handler;
  // A further rule on the caller after the permission (operators: owners only), or null.
  CallerRule rule = nullptr;
};

// A part of the path space whose requests that no row serves (another method, an unknown
// sub-path) are refused for a missing session, then for the guard's permission and rule,
// before the plain 404: the order the API has always answered in there. With the rule
// NotServedHere (mux.h) the guard answers the plain 404 without asking for a session.
struct Guard {
  std::string_view pattern;
  std::string_view permission = {};
  CallerRule rule = nullptr;
};

// A handler that still checks its caller and reads its path itself, on a row that is public to
// the router and allows the larger body (the handler checks the session before it reads one).
// For the areas whose rows do not carry their policy yet.
template <http::Response (*F)(ApiContext&, http::Request&)>
http::Response SelfChecked(ApiContext& ctx, http::Request& req, const db::SessionContext&) {
  return F(ctx, req);
}

// A save whose refusal reaches the console with its cause, as every answer of 500 or more
// does: the operator at the console sees why nothing was saved.
template <RouteHandler F>
http::Response RefusalsLogged(ApiContext& ctx, http::Request& req,
                              const db::SessionContext& session) {
  http::Response resp = F(ctx, req, session);
  LogIfRefused(req, resp);
  return resp;
}

}  // namespace vesk::api
