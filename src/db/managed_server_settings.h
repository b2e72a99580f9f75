// The manager's own settings about running the game server (keep-alive, the graceful-stop
// wait) under a revision, the intentional-stop mark an operator's stop leaves for the keep-alive
// loop, and the combined settings document of the game and the manager. One row, id 'default',
// of managed_server_settings; until the first write readers see the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "db/account_types.h"
#include "games/palworld/settings_file.h"

namespace vesk::db {

class Store;

inline constexpr int64_t kDefaultGracefulShutdownWaitSeconds = 30;
inline constexpr int64_t kMaxGracefulShutdownWaitSeconds = 3600;

struct ManagedServerSettingsValues {
  bool keep_alive = false;                     // "keepAlive"
  int64_t graceful_shutdown_wait_seconds = 0;  // "gracefulShutdownWaitSeconds", 0..3600

  bool operator==(const ManagedServerSettingsValues&) const = default;
};

struct ManagedServerSettingsDocument {
  std::string revision;  // lowercase hex SHA-256 of the values' JSON
  ManagedServerSettingsValues values;

  bool operator==(const ManagedServerSettingsDocument&) const = default;
};

struct ManagedServerSettingsUpdateInput {
  std::string base_revision;  // "baseRevision", compared exactly
  ManagedServerSettingsValues values;
};

struct ServerSettingsDocument {
  palworld::ManagedSettingsDocument palworld;
  ManagedServerSettingsDocument managed_server;  // "managedServer"
};

struct ServerSettingsUpdateInput {
  palworld::ManagedSettingsUpdateInput palworld;
  ManagedServerSettingsUpdateInput managed_server;  // "managedServer"
};

// The intentional-stop mark: set by an operator's stop, cleared by a start.
struct IntentionalStopState {
  bool active = false;
  std::string by;  // the operator's user name; stored as NULL when blank
  std::optional<Time> at;

  bool operator==(const IntentionalStopState&) const = default;
};

// The row as stored (the wait may be negative when written by other means).
struct ManagedServerSettingsRow {
  bool keep_alive = false;
  int64_t graceful_shutdown_wait_seconds = kDefaultGracefulShutdownWaitSeconds;
  IntentionalStopState intentional_stop;

  bool operator==(const ManagedServerSettingsRow&) const = default;
};

// SHA-256 hex of {"keepAlive":...,"gracefulShutdownWaitSeconds":...}, a negative wait as 0.
std::string ManagedServerSettingsRevision(const ManagedServerSettingsValues& values);
// The wait must lie in 0..3600 (palworld::kManagedSettingsInvalid with its detail).
Status ValidateManagedServerSettingsValues(const ManagedServerSettingsValues& values);

// The row 'default' (defaults without one). Read by the API's runtime view and keep-alive loop.
Result<ManagedServerSettingsRow> LoadManagedServerSettingsRow(Store& store);

Result<ManagedServerSettingsDocument> GetManagedServerSettingsDocument(Store& store);

// Saves keep-alive and the wait under the base revision, keeping the intentional-stop mark;
// unchanged values write nothing. The row is read, compared and written in one transaction, so
// a save and a mark set at the same moment keep each other's columns.
Result<ManagedServerSettingsDocument> ApplyManagedServerSettings(
    Store& store, const ManagedServerSettingsUpdateInput& input, const SessionContext& actor);

// The game settings document, then the manager's.
Result<ServerSettingsDocument> GetServerSettingsDocument(Store& store);

// Saves both halves. Both are checked (base revisions, values) before either is written, so a
// refused half leaves everything as it was; `running` only words the game half's pending change.
Result<ServerSettingsDocument> ApplyServerSettings(Store& store, const SessionContext& actor,
                                                   const ServerSettingsUpdateInput& input,
                                                   bool running);

// Sets the mark (inactive, "" and nullopt clear it) keeping the two settings, and answers the
// state it replaced so that a caller whose start fails can put it back. No audit entry.
Result<IntentionalStopState> SetIntentionalStopState(Store& store,
                                                     const IntentionalStopState& state);

void WriteManagedServerSettingsValues(JSONWriter& w, const ManagedServerSettingsValues& values);
void WriteManagedServerSettingsDocument(JSONWriter& w, const ManagedServerSettingsDocument& doc);
void WriteServerSettingsDocument(JSONWriter& w, const ServerSettingsDocument& doc);
std::string EncodeServerSettingsDocument(const ServerSettingsDocument& doc);
// Decoders by Go's encoding/json rules (absent members and null keep the value).
Status DecodeManagedServerSettingsUpdateInput(const JSONValue& obj,
                                              ManagedServerSettingsUpdateInput* out);
Status DecodeServerSettingsUpdateInput(const JSONValue& obj, ServerSettingsUpdateInput* out);

}  // namespace vesk::db
