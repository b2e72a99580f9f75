// The game server's command line as operators shape it: the public-lobby switch and a list of
// extra arguments. The port switch is derived from the managed settings, never typed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"

namespace vesk::palworld {

// The values fail validation.
inline const ErrorKind kManagedStartupArgsInvalid{"managed startup args invalid"};
// No managed server is configured (raised by the store's record).
inline const ErrorKind kManagedStartupArgsUnavailable{"managed startup args unavailable"};
// A save's base revision is not the current one (raised by the store's record).
inline const ErrorKind kManagedStartupArgsRevisionConflict{
    "managed startup args revision conflict"};

struct ManagedStartupArgsValues {
  bool public_lobby = false;                 // "publicLobby"
  std::vector<std::string> extra_arguments;  // "extraArguments", one launch argument each

  bool operator==(const ManagedStartupArgsValues&) const = default;
};

struct ManagedStartupArgsUpdateInput {
  std::string base_revision;
  ManagedStartupArgsValues values;
};

struct ManagedStartupArgsDocument {
  std::string revision;
  std::string executable_path;
  std::optional<int64_t> derived_public_port;  // member left out of the JSON when absent
  ManagedStartupArgsValues values;             // normalised
  std::vector<std::string> launch_preview;     // exactly what the launch passes
};

// Extra arguments trimmed, empty ones dropped, order kept.
ManagedStartupArgsValues NormalizeManagedStartupArgsValues(const ManagedStartupArgsValues& v);
// Normalises, then refuses line breaks, the server-owned switches and duplicates.
Status ValidateManagedStartupArgsValues(const ManagedStartupArgsValues& v);
// SHA-256 hex of the compact JSON of the normalised values.
std::string ManagedStartupArgsRevision(const ManagedStartupArgsValues& v);
// "-publiclobby", "-port=<port>", then the extra arguments.
std::vector<std::string> BuildManagedLaunchArguments(std::optional<int64_t> public_port,
                                                     const ManagedStartupArgsValues& v);
Result<ManagedStartupArgsDocument> BuildManagedStartupArgsDocument(
    std::string_view executable_path, std::optional<int64_t> public_port,
    const ManagedStartupArgsValues& v);

void WriteManagedStartupArgsValues(JSONWriter& w, const ManagedStartupArgsValues& v);
std::string EncodeManagedStartupArgsValues(const ManagedStartupArgsValues& v);
void WriteManagedStartupArgsDocument(JSONWriter& w, const ManagedStartupArgsDocument& doc);
std::string EncodeManagedStartupArgsDocument(const ManagedStartupArgsDocument& doc);
// {"publicLobby":...,"extraArguments":[...]} and {"baseRevision":...,"values":{...}}, by Go's
// encoding/json rules (absent members keep the current value; null keeps a scalar and
// empties the list).
Status DecodeManagedStartupArgsValues(const JSONValue& obj, ManagedStartupArgsValues* out);
Status DecodeManagedStartupArgsUpdateInput(const JSONValue& obj,
                                           ManagedStartupArgsUpdateInput* out);

}  // namespace vesk::palworld
