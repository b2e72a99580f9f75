// Discord routes: "/api/discord/settings" (read, change), "/api/discord/status",
// "/api/discord/connect", "/api/discord/disconnect" and "/api/discord/test-message". The
// settings live in the store; the bot is the Discord manager, which reads them on its own
// reconcile pass.
#pragma once

#include <vector>

#include "api/route.h"

namespace vesk::api {

std::vector<Route> DiscordRoutes();
std::vector<Guard> DiscordGuards();

}  // namespace vesk::api
