// The game's settings file of the managed record (PalWorldSettings.ini under the install root):
// seeded from the game's defaults file or repaired from it before every use, then loaded or
// saved under its revision, each use through the file's folder and the install root judged and
// held once (a folder on the way that leads outside the install root or into the data directory,
// also one swapped for a link meanwhile, is refused as a repair to make). The documents carry
// the game's passwords as the file holds them; hiding them is the caller's business.
#pragma once

#include "base/error.h"
#include "db/account_types.h"
#include "games/palworld/settings_file.h"

namespace vesk::db {

class Store;

// Pending-change wording of a game settings save.
inline constexpr std::string_view kManagedSettingsSavedRunningSummary =
    "Managed settings were updated and require a restart before they take effect.";
inline constexpr std::string_view kManagedSettingsSavedStoppedSummary =
    "Managed settings were updated and will apply the next time the Palworld server starts.";

// The document of the managed settings file. palworld::kManagedSettingsUnavailable without a
// record, without a settings path or while the file does not exist;
// palworld::kManagedSettingsRepairRequired for a folder on the way that may not be used; the
// document-level errors (palworld::kManagedSettingsRepairRequired, read errors) unchanged.
Result<palworld::ManagedSettingsDocument> GetManagedSettingsDocument(Store& store);

// Saves the 119 values into the managed settings file under the input's base revision. When
// the file changed, the 'settings' pending change (a restart while `running`, else a start) and
// the audit entry "managed_settings.saved" are written in one transaction. Of two saves based
// on one revision the second gets palworld::kManagedSettingsRevisionConflict.
Result<palworld::ManagedSettingsDocument> ApplyManagedSettings(
    Store& store, const SessionContext& actor, const palworld::ManagedSettingsUpdateInput& input,
    bool running);

}  // namespace vesk::db
