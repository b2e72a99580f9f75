// The frame's own route: the health answer, open to anyone.
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> FrameRoutes();

}  // namespace vesk::api
