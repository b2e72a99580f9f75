// The players endpoints: the roster (GET /api/players), the remembered players' history (GET
// /api/players/history and /api/players/history/{id}), kick, ban and unban (POST
// /api/players/{id}/kick, /ban, /unban), in-game announcements (POST /api/server/announce) and
// the world save (POST /api/server/save). The operations are control/players.h; here a caller
// without "players.view_sensitive" gets the sensitive fields emptied, so their keys disappear.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route.h"

namespace vesk::api {
std::vector<Route> PlayerRoutes();

}  // namespace vesk::api
