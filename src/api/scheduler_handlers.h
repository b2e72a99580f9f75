// Scheduled-task routes: "/api/scheduler/tasks" (list, create) and the subtree
// "/api/scheduler/tasks/" ({id}: edit, delete; {id}/enable, {id}/disable, {id}/run).
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> SchedulerRoutes();
std::vector<Guard> SchedulerGuards();

}  // namespace vesk::api
