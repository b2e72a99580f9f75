// Setup, login and session routes: from a fresh installation to a working session.
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> SessionRoutes();

}  // namespace vesk::api
