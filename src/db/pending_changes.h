// Pending changes: saved changes that still need a start or a restart of the game server (or,
// for a new install, the install itself), one row per change in pending_changes, keyed by area.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace vesk::db {

class Store;

// Areas written by the managed-server records.
inline constexpr std::string_view kPendingAreaSettings = "settings";
inline constexpr std::string_view kPendingAreaRuntimeArgs = "runtime_args";
inline constexpr std::string_view kPendingAreaInstall = "install";
inline constexpr std::string_view kPendingAreaPaths = "paths";

struct PendingChangeItem {
  std::string area;     // "area"
  std::string summary;  // "summary"

  bool operator==(const PendingChangeItem&) const = default;
};

struct PendingChangeSummary {
  bool has_pending_changes = false;      // "hasPendingChanges"
  bool requires_restart = false;         // "requiresRestart"
  bool requires_start = false;           // "requiresStart"
  std::vector<PendingChangeItem> items;  // "items", in insertion order; [] when none
};

// Every pending change in the order it was written.
Result<PendingChangeSummary> GetPendingChangeSummary(Store& store);

// Removes every row of the given areas in one transaction (all or nothing); an empty list
// touches nothing. Rows of other areas stay.
Status ClearPendingChanges(Store& store, const std::vector<std::string_view>& areas);

void WritePendingChangeSummary(JSONWriter& w, const PendingChangeSummary& summary);
std::string EncodePendingChangeSummary(const PendingChangeSummary& summary);

}  // namespace vesk::db
