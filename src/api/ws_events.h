// The push channel's route: the WebSocket "/ws/events".
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> PushRoutes();

}  // namespace vesk::api
