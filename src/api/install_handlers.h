// The installer's endpoints: its status and the four job starts (a new game server, an update,
// SteamCMD, UE4SS with the quento mod). The job configuration and the installer's change
// listener are control/install_jobs.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/route.h"
#include "base/error.h"
#include "http/message.h"
#include "install/manager.h"

namespace vesk::api {

// 409 "install_not_configured" for install::kInstallNotConfigured, else 500
// "install_configuration_failed".
http::Response WriteInstallConfigError(const Error& err);
// The installer's refusals: 409 "install_operation_in_progress", "install_mode_invalid",
// "install_channel_unsupported"; anything else 500 "install_<kind>_failed".
http::Response WriteInstallActionError(const Error& err, std::string_view kind);

// GET /api/server/install-status; POST /api/server/install, /update, /steamcmd and /ue4ss.
std::vector<Route> InstallRoutes();

}  // namespace vesk::api
