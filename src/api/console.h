// The console endpoints: the queue's state (GET /api/console/state) and a new command (POST
// /api/console/command, answered 202 at once with the queued job). The queue, its worker and the
// live updates are control/console.h.
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> ConsoleRoutes();

}  // namespace vesk::api
