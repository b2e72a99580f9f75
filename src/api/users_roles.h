// User and role routes: "/api/users", "/api/users/{id}", "/api/roles", "/api/roles/{id}".
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> UserRoleRoutes();
std::vector<Guard> UserRoleGuards();

}  // namespace vesk::api
