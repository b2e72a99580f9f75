/*
 * Loads the managed settings from the store on each call and builds a REST or RCON client from
 * them, returning early when the load fails; nothing is cached between calls. The other two
 * functions sort the errors that such clients give.
 */
#include "control/game_clients.h"

#include <string>

#include "db/managed_settings.h"
#include "games/palworld/settings_file.h"

namespace vesk::control {

Result<palworld::RESTClient> RestClient(db::Store& store) {
  VESK_ASSIGN_OR_RETURN(palworld::ManagedSettingsDocument doc,
                        db::GetManagedSettingsDocument(store));
  return palworld::RESTClientFromSettings(doc.values);
}

Result<palworld::RCONClient> RCONClient(db::Store& store) {
  VESK_ASSIGN_OR_RETURN(palworld::ManagedSettingsDocument doc,
                        db::GetManagedSettingsDocument(store));
  return palworld::RCONClientFromSettings(doc.values);
}

bool IsRCONUnavailableError(const Error& err) {
  return IsError(err, palworld::kManagedSettingsUnavailable) ||
         IsError(err, palworld::kRCONUnavailable) ||
         IsError(err, palworld::kRCONAuthorizationFailed) ||
         IsError(err, palworld::kRCONRequestFailed);
}

// Only the last case passes on the error's own text. It takes kRCONRequestFailed, and also errors
// that IsRCONUnavailableError does not count, so this function gives an entry for whatever error
// it gets.
db::CapabilityState MapRCONCapabilityError(const Error& err,
                                           std::string_view misconfigured_summary) {
  if (IsError(err, palworld::kRCONAuthorizationFailed)) {
    return {"unavailable", "RCON credentials were rejected by the running server.", ""};
  }
  if (IsError(err, palworld::kRCONUnavailable) ||
      IsError(err, palworld::kManagedSettingsUnavailable)) {
    return {"misconfigured", std::string(misconfigured_summary), ""};
  }
  return {"unavailable", "RCON is configured but not reachable right now.", err.message()};
}

}  // namespace vesk::control
