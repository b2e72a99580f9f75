// The one registration list: an area joins the API with one line here.
#include "api/routes.h"

#include <initializer_list>

#include "api/frame.h"
#include "api/install_handlers.h"
#include "api/runtime_control.h"
#include "api/server_views.h"
#include "api/session_handlers.h"
#include "api/ws_events.h"

namespace vesk::api {

std::vector<Route> AllRoutes() {
  std::vector<Route> all;
  for (auto area : {
           FrameRoutes,           // GET /api/health
           SessionRoutes,         // /api/setup/..., /api/auth/...
           ServerViewRoutes,      // GET /api/server/snapshot, status, readiness, capabilities
           RuntimeControlRoutes,  // POST /api/server/runtime/start, stop, restart
           InstallRoutes,         // GET /api/server/install-status, POST install, update, ...
           PushRoutes,            // /ws/events
       }) {
    std::vector<Route> rows = area();
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

}  // namespace vesk::api
