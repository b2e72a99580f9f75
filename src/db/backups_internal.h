// The normalisers of the backup records, shared by the settings and the catalogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::db::internal {

// The primary (when not blank) then the list, each trimmed; blank entries and entries whose
// lower-case form equals that of one already kept are dropped. First spelling and order kept.
std::vector<std::string> NormalizeBackupDestinations(const std::vector<std::string>& list,
                                                     std::string_view primary);
// JSON array text of the normalised destinations (no primary).
std::string BackupDestinationsJSON(const std::vector<std::string>& list);

// Each warning trimmed, blank ones dropped, order and repeats kept.
std::vector<std::string> NormalizeBackupWarnings(const std::vector<std::string>& warnings);
// JSON array text of the normalised warnings ("[]" when none).
std::string BackupWarningsJSON(const std::vector<std::string>& warnings);

// A stored JSON list of texts; blank, unreadable or not a list of texts reads as empty.
std::vector<std::string> DecodeStoredTextList(std::string_view text);

}  // namespace vesk::db::internal
