// The one registration list: an area joins the API with one line here.
#include "api/routes.h"

#include <initializer_list>

#include "api/audit_logs.h"
#include "api/backups.h"
#include "api/bootstrap_owner_handlers.h"
#include "api/config_handlers.h"
#include "api/console.h"
#include "api/discord_handlers.h"
#include "api/event_functions_api.h"
#include "api/events_api.h"
#include "api/frame.h"
#include "api/install_handlers.h"
#include "api/operators_handlers.h"
#include "api/players.h"
#include "api/runtime_control.h"
#include "api/scheduler_handlers.h"
#include "api/server_views.h"
#include "api/session_handlers.h"
#include "api/users_roles.h"
#include "api/ws_events.h"

namespace vesk::api {

std::vector<Route> AllRoutes() {
  std::vector<Route> all;
  for (auto area : {
           FrameRoutes,           // GET /api/health
           SessionRoutes,         // /api/setup/..., /api/auth/...
           ServerViewRoutes,      // GET /api/server/snapshot, status, readiness, capabilities
           RuntimeControlRoutes,  // POST /api/server/runtime/start, stop, restart
           ConfigRoutes,          // /api/server/managed-setup, validate-existing, settings, ...
           UserRoleRoutes,        // /api/users, /api/users/, /api/roles, /api/roles/
           OperatorRoutes,        // /api/operators, /api/operators/
           BootstrapOwnerRoutes,  // /api/auth/bootstrap-owner/...
           InstallRoutes,         // GET /api/server/install-status, POST install, update, ...
           BackupRoutes,          // /api/backups, /api/backups/settings, /api/backups/
           AuditLogRoutes,        // GET /api/audit, /api/logs, /api/logs/
           ConsoleRoutes,         // GET /api/console/state, POST /api/console/command
           PlayerRoutes,          // /api/players..., POST /api/server/announce, /api/server/save
           DiscordRoutes,         // /api/discord/settings, status, connect, disconnect, ...
           EventRoutes,           // /api/events, /api/events/, catalog, validate-script, ...
           EventFunctionRoutes,   // /api/events/functions, /api/events/functions/validate
           SchedulerRoutes,       // /api/scheduler/tasks, /api/scheduler/tasks/
           PushRoutes,            // /ws/events
       }) {
    std::vector<Route> rows = area();
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

std::vector<Guard> AllGuards() {
  using Area = std::vector<Guard> (*)();
  std::vector<Guard> all;
  for (Area area : {
           BootstrapOwnerGuards,  // /api/auth/bootstrap-owner/status
           BackupGuards,          // /api/backups, /api/backups/settings, /api/backups/...
           DiscordGuards,         // /api/discord/settings
           UserRoleGuards,        // /api/users, /api/users/..., /api/roles, /api/roles/...
           OperatorGuards,        // /api/operators, /api/operators/...
           SchedulerGuards,       // /api/scheduler/tasks, /api/scheduler/tasks/...
       }) {
    std::vector<Guard> guards = area();
    all.insert(all.end(), guards.begin(), guards.end());
  }
  return all;
}

}  // namespace vesk::api
