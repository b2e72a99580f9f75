// The managed server's startup arguments as operators read and save them: one stored row
// (public lobby and extra arguments) offered as a revisioned document with the launch list it
// gives. A save that changes them leaves the 'runtime_args' pending change and an audit entry.
#pragma once

#include "base/error.h"
#include "db/account_types.h"
#include "games/palworld/startup_args.h"

namespace vesk::db {

class Store;

// Pending-change wording of a startup-argument save.
inline constexpr std::string_view kManagedStartupArgsSavedRunningSummary =
    "Managed startup arguments were updated and require a restart before they take effect.";
inline constexpr std::string_view kManagedStartupArgsSavedStoppedSummary =
    "Managed startup arguments were updated and will apply the next time the Palworld server "
    "starts.";

// The current document. palworld::kManagedStartupArgsUnavailable without a managed-server
// record; the game settings being unavailable or in need of repair only drops the derived port.
Result<palworld::ManagedStartupArgsDocument> GetManagedStartupArgsDocument(Store& store);

// Saves the proposed values under the input's base revision (trimmed; blank or not the current
// one: palworld::kManagedStartupArgsRevisionConflict). The stored values are read, compared and
// replaced in one transaction together with the 'runtime_args' pending change (a restart while
// `active`, else a start) and the audit entry "managed_startup_args.saved", so of two saves
// based on one revision only the first is stored. Values equivalent to the stored ones write
// nothing. Returns the document after the save.
Result<palworld::ManagedStartupArgsDocument> ApplyManagedStartupArgs(
    Store& store, const palworld::ManagedStartupArgsUpdateInput& input, bool active,
    const SessionContext& caller);

}  // namespace vesk::db
