// The API's route table: every area's rows (route.h), area by area. Each area of the API
// (frame, setup and sessions, push channel, ...) exports its rows from its own file; AllRoutes
// concatenates the areas, and Server::Routes registers every row with the router.
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

// Every row of every area, area by area.
std::vector<Route> AllRoutes();
// Every area's guards (route.h): where a request no row serves is refused before its 404.
std::vector<Guard> AllGuards();

}  // namespace vesk::api
