// Bootstrap-owner routes: "/api/auth/bootstrap-owner/status", ".../resolve" and ".../recover".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/route.h"
#include "db/account_types.h"

namespace vesk::api {

std::vector<Route> BootstrapOwnerRoutes();
std::vector<Guard> BootstrapOwnerGuards();

// The answer of all three routes: the store's state as the caller may act on it. `users` is
// the whole user list (the candidates of a host-local recovery); `remote_addr` the
// connection's peer address.
std::string BuildBootstrapOwnerStatusResponse(const db::BootstrapOwnerState& state,
                                              const db::SessionContext& caller,
                                              std::string_view remote_addr,
                                              const std::vector<db::UserRecord>& users);

}  // namespace vesk::api
