// The game's settings file, PalWorldSettings.ini: read into a revisioned document, repaired from
// the game's defaults file and rewritten in place under a base revision. Only the text between
// the parentheses of the single OptionSettings=(...) entry is ever changed. Both files are
// reached only through the folder that holds them, held open by the caller (SettingsFileAt),
// never by a path.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "games/palworld/settings_values.h"

namespace vesk {
class ProtectedItems;
}

namespace vesk::palworld {

// The settings file does not exist.
inline const ErrorKind kManagedSettingsUnavailable{"managed settings unavailable"};
// A save's base revision is not the file's current one.
inline const ErrorKind kManagedSettingsRevisionConflict{"managed settings revision conflict"};

struct ManagedSettingsDocument {
  std::string revision;       // lowercase hex SHA-256 of the file's bytes
  std::string settings_path;  // exactly as the caller passed it
  ManagedSettingsValues values;
};

struct ManagedSettingsUpdateInput {
  std::string base_revision;
  ManagedSettingsValues values;  // all of them are written
};

struct ApplyManagedSettingsResult {
  ManagedSettingsDocument document;
  bool changed = false;  // false when the file already held exactly the text of the save
};

// The settings file or the defaults file where it lies: a name in a folder the caller judged and
// holds open for the whole use (HoldManagedFolder, base/held_folder.h). The file is read, created
// and rewritten through the folder's descriptor and that name only, never by a path, so a folder
// on the way that another program swaps for a link meanwhile cannot lead anywhere else.
struct SettingsFileAt {
  // The folder; null when it does not exist, and then neither does the file.
  Directory* folder = nullptr;
  std::string name;  // the file's name in the folder
  // The file's path as the caller names it: the document's settingsPath and the path that
  // messages name.
  std::string path;
  // When given, a file that is one of the data directory's files under this name (a hard link)
  // is refused unread on kManagedSettingsRepairRequired.
  const ProtectedItems* protect = nullptr;
};

Result<ManagedSettingsDocument> LoadManagedSettingsDocument(const SettingsFileAt& settings);

// Appends the managed entries the settings file lacks, copied from the defaults file. True only
// when the settings file was rewritten.
Result<bool> RepairManagedSettingsDocument(const SettingsFileAt& settings,
                                           const SettingsFileAt& defaults);

// The values the settings file would hold once seeded (blank or missing: `settings` nullopt)
// or repaired from the defaults file and loaded, worked out from the two files' bytes without
// writing anything: the same values, or the same error, as that seeding or repair followed by a
// load. kManagedSettingsUnavailable when neither file has content.
Result<ManagedSettingsValues> PreviewManagedSettingsValues(
    const std::optional<std::string>& settings, const std::optional<std::string>& defaults);

// The save: refuses a stale or empty base revision and invalid values, writes every managed
// value in its canonical form and leaves the file untouched when nothing would change. Only the
// file that was read is written: another file under the name by then is left untouched
// (kManagedSettingsRevisionConflict, one of the data directory's files
// kManagedSettingsRepairRequired). A write that fails once the file was truncated puts the
// previous bytes back and answers the write's error.
Result<ApplyManagedSettingsResult> ApplyManagedSettings(const SettingsFileAt& settings,
                                                        const ManagedSettingsUpdateInput& input);

// The bytes of the settings file or of the defaults file; nullopt when nothing lies under its
// name (or its folder does not exist). Only a regular file is read, never through a link:
// anything else under the name (a link, also a dangling one, a folder, a FIFO, a device), a file
// over 64 MiB or a file of the data directory is refused unread on
// kManagedSettingsRepairRequired with a reason that names the path. `read_as`, when given,
// receives who the file read was (for SeedSettingsFile).
Result<std::optional<std::string>> ReadSettingsFileIfPresent(const SettingsFileAt& file,
                                                             FileInfo* read_as = nullptr);

// Writes the defaults file's bytes `seed` as the settings file: one that was missing (`blank`
// empty) is created only where its name lies in the held folder (never through a dangling
// link), a blank regular one (`blank`: its bytes and identity as read) is rewritten in place
// when it is still that file. Anything else found under the name is refused on
// kManagedSettingsRepairRequired naming the path (another regular file put there since the
// read, on kManagedSettingsRevisionConflict), and nothing is created or written. The folder must
// exist.
Status SeedSettingsFile(const SettingsFileAt& file, std::string_view seed,
                        const std::optional<FileRead>& blank);

// {"revision":...,"settingsPath":...,"values":{...}}
void WriteManagedSettingsDocument(JSONWriter& w, const ManagedSettingsDocument& doc);
std::string EncodeManagedSettingsDocument(const ManagedSettingsDocument& doc);
// Decodes {"baseRevision":...,"values":{...}} onto `out` by Go's encoding/json rules.
Status DecodeManagedSettingsUpdateInput(const JSONValue& obj, ManagedSettingsUpdateInput* out);

// The located tuple of a settings file. The byte before body_start is "(", the byte at body_end
// is ")", keys are unique.
struct OptionSettingsEnvelope {
  std::string raw;
  size_t body_start = 0;
  size_t body_end = 0;
  std::vector<SettingEntry> entries;
  SettingKeyIndex key_index;
};

struct ParsedSettingsDocument {
  OptionSettingsEnvelope envelope;
  ManagedSettingsValues values;
};

// Locates the single OptionSettings tuple and splits it into entries.
Result<OptionSettingsEnvelope> ParseOptionSettingsEnvelope(std::string bytes);
// The envelope, then the decoded managed values.
Result<ParsedSettingsDocument> ParseSettingsDocument(std::string bytes);
// Index of the ")" closing the "(" at `open`, skipping quoted runs.
Result<size_t> FindMatchingParen(std::string_view text, size_t open);
// The body cut at commas outside quotes and nested parentheses; the last piece included.
std::vector<std::string_view> SplitTopLevel(std::string_view body);
struct SettingEntries {
  std::vector<SettingEntry> entries;
  SettingKeyIndex key_index;
};
Result<SettingEntries> ParseSettingEntries(std::string_view body);
// The settings file's entries followed by the managed entries it lacks, copied from the defaults
// file in managed-key order (what a repair writes); the repair error names every managed key
// that neither file holds.
Result<std::vector<SettingEntry>> AddMissingManagedEntries(const OptionSettingsEnvelope& settings,
                                                           const OptionSettingsEnvelope& defaults);
// key=value pairs joined by "," with nothing else between them.
std::string RenderOptionSettings(const std::vector<SettingEntry>& entries);

}  // namespace vesk::palworld
