// Operator routes: "/api/operators" and "/api/operators/{id}", the owners' own management of
// owner accounts.
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> OperatorRoutes();
std::vector<Guard> OperatorGuards();

}  // namespace vesk::api
