// The backup endpoints: the settings (read, replace), the catalogue (list with coverage, make a
// manual backup now) and the deletion of one backup with its archive files. The operations are
// control::Backups (control/backups.h); these handlers decode, check, call and encode.
#pragma once

#include <string_view>
#include <vector>

#include "api/route.h"
#include "base/error.h"
#include "http/message.h"

namespace vesk::api {

// The answer to a failed save, create or delete (`action`): 409 "backup_busy", 404
// "backup_not_found", else 400 "backup_operation_failed" with the failure's own text.
http::Response WriteBackupError(const Error& err, std::string_view action);

// /api/backups, /api/backups/settings, /api/backups/{id}.
std::vector<Route> BackupRoutes();
std::vector<Guard> BackupGuards();

}  // namespace vesk::api
