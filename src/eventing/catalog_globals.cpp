/*
 * Builds the documentation records for the tokens scripts can read from global state. Constant row
 * tables hold the wording, and each call turns them into new TokenDefinition values, so a caller
 * owns what it gets and no mutable state is shared. GlobalStateTokens() converts the plain rows in
 * a loop, then appends the three tokens with members through their own builders, which pair a row
 * with a child list. The children of "$players" and "$backup" come from tables here, while those
 * of "$config" are derived from the managed settings' member table. Compile-time checks tie the
 * rows to the script language's token names.
 */
#include "eventing/catalog_globals.h"

#include <algorithm>
#include <span>
#include <variant>

#include "base/text.h"
#include "eventing/catalog_rows.h"
#include "games/palworld/settings_catalog.h"
#include "script/server_state.h"

namespace vesk::eventing {

using script::GlobalStateToken;
using script::GlobalStateTokenName;
using script::kGlobalStateTokenNames;

namespace {

using internal::TokenRow;

// The names are the script language's own list; the rows document them in its order.
constexpr std::string_view Name(GlobalStateToken token) { return GlobalStateTokenName(token); }

// The 18 records in the order scripts and operators see them. The last three get their
// children from the tables below.
constexpr TokenRow kGlobalStateRows[] = {
    {.name = Name(GlobalStateToken::kCurrentTime),
     .description = "Current UTC time when the script segment began, in HH:MM:SS format.",
     .example = "17:37:01",
     .category = "time",
     .kind = "string"},
    {.name = Name(GlobalStateToken::kCurrentDate),
     .description = "Current UTC date when the script segment began, in YYYY-MM-DD format.",
     .example = "2026-06-20",
     .category = "time",
     .kind = "string"},
    {.name = Name(GlobalStateToken::kCurrentDatetime),
     .description = "Current UTC datetime when the script segment began, in RFC3339 format.",
     .example = "2026-06-20T17:37:01Z",
     .category = "time",
     .kind = "string"},
    {.name = Name(GlobalStateToken::kDay),
     .description = "Day of the month in UTC.",
     .example = "20",
     .category = "time",
     .kind = "number"},
    {.name = Name(GlobalStateToken::kWeekday),
     .description = "Day of the week in UTC.",
     .example = "Saturday",
     .category = "time",
     .kind = "string"},
    {.name = Name(GlobalStateToken::kHour),
     .description = "Hour of the day in UTC, from 0 to 23.",
     .example = "17",
     .category = "time",
     .kind = "number"},
    {.name = Name(GlobalStateToken::kMinute),
     .description = "Minute of the hour in UTC, from 0 to 59.",
     .example = "37",
     .category = "time",
     .kind = "number"},
    {.name = Name(GlobalStateToken::kUptime),
     .description =
         "Elapsed time since the managed server process started, as a readable duration.",
     .example = "2d 4h 10m",
     .category = "server",
     .kind = "string",
     .nullable = true,
     .detail_lines = "Null unless the server is running, restarting, or stopping.\n"
                     "Use $uptime_seconds for arithmetic and comparisons."},
    {.name = Name(GlobalStateToken::kUptimeSeconds),
     .description = "Elapsed seconds since the managed server process started.",
     .example = "187800",
     .category = "server",
     .kind = "number",
     .nullable = true},
    {.name = Name(GlobalStateToken::kServerStartedAt),
     .description = "UTC timestamp when the current managed server process started.",
     .example = "2026-08-24T18:00:00Z",
     .category = "server",
     .kind = "string",
     .nullable = true,
     .detail_lines = "Null until VESK has recorded a managed start."},
    {.name = Name(GlobalStateToken::kServerStoppedAt),
     .description = "UTC timestamp when the managed server process most recently stopped.",
     .example = "2026-08-24T20:00:00Z",
     .category = "server",
     .kind = "string",
     .nullable = true,
     .detail_lines = "Retains the previous stop timestamp while a new process is running.\n"
                     "Null until VESK has recorded a stop."},
    {.name = Name(GlobalStateToken::kGsStatus),
     .description = "Current managed runtime state.",
     .example = "running",
     .category = "game_server",
     .kind = "string",
     .detail_lines = "One of \"unknown\", \"stopped\", \"starting\", \"running\", \"stopping\", "
                     "\"restarting\", or \"error\".\n"
                     "Reports \"unknown\" when the managed runtime is not configured."},
    {.name = Name(GlobalStateToken::kGameServerName),
     .description = "Configured managed server name.",
     .example = "My Palworld Server",
     .category = "server",
     .kind = "string",
     .nullable = true},
    {.name = Name(GlobalStateToken::kPlayersOnline),
     .description = "Number of players currently online.",
     .example = "4",
     .category = "player",
     .kind = "number"},
    {.name = Name(GlobalStateToken::kPlayersMax),
     .description = "Configured maximum concurrent players.",
     .example = "32",
     .category = "server",
     .kind = "number",
     .nullable = true},
    {.name = Name(GlobalStateToken::kPlayers),
     .description = "Players currently online, as an array of player records.",
     .example = R"([{"displayName":"Alpha","isOnline":true}])",
     .category = "player",
     .kind = "array",
     .detail_lines =
         "Iterate with: for each local.player in $players ... end\n"
         "Each element carries the same fields as the player(...) lookup, including "
         "displayName, playerId, canonicalPlayerId, isOnline, isBanned, level, and ping.\n"
         "The array is empty when no players are online or the roster cannot be read."},
    {.name = Name(GlobalStateToken::kBackup),
     .description = "Most recent backup record.",
     .example = R"({"status":"success"})",
     .category = "backup",
     .kind = "object",
     .nullable = true,
     .detail_lines = "Null until VESK has recorded at least one backup.\n"
                     "Read members with dot notation, such as $backup.status or $backup.last."},
    {.name = Name(GlobalStateToken::kConfig),
     .description = "Current managed Palworld settings. Password properties are never included.",
     .example = R"({"serverName":"My Palworld Server"})",
     .category = "config",
     .kind = "object",
     .nullable = true,
     .detail_lines =
         "Read members with dot notation, such as $config.serverName or $config.difficulty.\n"
         "Member names match the managed settings API, not the PalWorldSettings.ini names.\n"
         "Password properties are excluded and can never be read from a script.\n"
         "Null until VESK can read the managed settings file."},
};
// Compares the documentation rows with the script language's name list, position by position, so a
// token added, removed or moved on one side alone is caught. Being constexpr, it can run inside
// the static_assert below.
constexpr bool RowsFollowTheTokenOrder() {
  // Settling the lengths first keeps the loop from indexing past the end of the name list when
  // there are more rows than names.
  if (std::size(kGlobalStateRows) != std::size(kGlobalStateTokenNames)) return false;
  for (size_t i = 0; i < std::size(kGlobalStateRows); ++i) {
    if (kGlobalStateRows[i].name != kGlobalStateTokenNames[i]) return false;
  }
  return true;
}
// Stops the build on a mismatch, so a new token needs its name and its row added at the same
// position.
static_assert(RowsFollowTheTokenOrder());

// The enumerator's numeric value serves as the row index, so it has to equal the row's position in
// kGlobalStateRows: 15 for "$players", 16 for "$backup" and 17 for "$config", counting from 0.
// GlobalStateTokens() also uses the first of these as the end of its loop.
constexpr size_t kPlayersRow = static_cast<size_t>(GlobalStateToken::kPlayers);
constexpr size_t kBackupRow = static_cast<size_t>(GlobalStateToken::kBackup);
constexpr size_t kConfigRow = static_cast<size_t>(GlobalStateToken::kConfig);

// The members of each element of "$players".
constexpr TokenRow kPlayerChildRows[] = {
    {.name = "displayName",
     .description = "Current player display name.",
     .example = "Alpha",
     .category = "player",
     .kind = "string",
     .nullable = true},
    {.name = "playerId",
     .description = "Actionable live player identifier.",
     .example = "steam_76561198000000000",
     .category = "player",
     .kind = "string",
     .nullable = true},
    {.name = "canonicalPlayerId",
     .description = "Canonical retained history identifier.",
     .example = "player-1",
     .category = "player",
     .kind = "string",
     .nullable = true},
    {.name = "isOnline",
     .description = "True while the player is connected.",
     .example = "true",
     .category = "player",
     .kind = "boolean"},
    {.name = "isBanned",
     .description = "True when the player is banned.",
     .example = "false",
     .category = "player",
     .kind = "boolean"},
    {.name = "level",
     .description = "Current player level when known.",
     .example = "12",
     .category = "player",
     .kind = "number",
     .nullable = true},
    {.name = "ping",
     .description = "Current network latency in milliseconds when known.",
     .example = "38",
     .category = "player",
     .kind = "number",
     .nullable = true},
};

// The members of "$backup": the keys of the live server state's backup object.
constexpr TokenRow kBackupChildRows[] = {
    {.name = "last",
     .description = "UTC timestamp when the most recent backup was created.",
     .example = "2026-08-24T18:02:30Z",
     .category = "backup",
     .kind = "string"},
    {.name = "status",
     .description = "Result of the most recent backup.",
     .example = "success",
     .category = "backup",
     .kind = "string"},
    {.name = "name",
     .description = "Name of the most recent backup.",
     .example = "nightly",
     .category = "backup",
     .kind = "string"},
    {.name = "kind",
     .description = "Backup kind, such as manual or scheduled.",
     .example = "scheduled",
     .category = "backup",
     .kind = "string"},
    {.name = "backupId",
     .description = "Stable identifier for the most recent backup.",
     .example = "bkp-1",
     .category = "backup",
     .kind = "string"},
    {.name = "totalSizeBytes",
     .description = "Total size of the most recent backup in bytes.",
     .example = "104857600",
     .category = "backup",
     .kind = "number"},
    {.name = "warningCount",
     .description = "Number of warnings recorded for the most recent backup.",
     .example = "0",
     .category = "backup",
     .kind = "number"},
    {.name = "inProgress",
     .description = "True while a backup is currently running.",
     .example = "false",
     .category = "backup",
     .kind = "boolean"},
};

// The JSON kind of a settings member, from the type of the record's field.
std::string_view SettingKindName(const palworld::internal::SettingField& field) {
  // One overload per field type a settings member may have. The argument is a pointer to member,
  // used for its type alone, so no settings record is needed. Pointers to members of different
  // types do not convert into each other, so a field type without an overload here fails to
  // compile instead of getting a wrong kind.
  struct Visitor {
    std::string_view operator()(bool palworld::ManagedSettingsValues::*) const { return "boolean"; }
    // Integers and doubles share the kind "number", because JSON has a single number type.
    std::string_view operator()(int64_t palworld::ManagedSettingsValues::*) const {
      return "number";
    }
    std::string_view operator()(double palworld::ManagedSettingsValues::*) const {
      return "number";
    }
    std::string_view operator()(std::string palworld::ManagedSettingsValues::*) const {
      return "string";
    }
  };
  // The returned view refers to a string literal, so it stays valid after the visitor is gone.
  return std::visit(Visitor{}, field);
}

// Converts a row as for any other token, then sets its member list, replacing whatever list the
// converted token held. The children are taken by value and moved in, so passing a temporary list,
// as the three callers do, copies no strings.
TokenDefinition WithChildren(const TokenRow& row, std::vector<TokenDefinition> children) {
  TokenDefinition token = internal::MakeToken(row);
  token.children = std::move(children);
  return token;
}

}  // namespace

// Keeps the order of the rows, which is the order scripts and operators see. The three tokens with
// children are appended by hand, so a plain row inserted before "$players" is picked up by the
// loop, but one placed after it also needs its own push_back here.
std::vector<TokenDefinition> GlobalStateTokens() {
  std::vector<TokenDefinition> tokens;
  tokens.reserve(std::size(kGlobalStateRows));
  // Covers rows 0 to 14, "$current_time" to "$players_max", and stops before "$players", whose row
  // alone would lack its children.
  for (size_t i = 0; i < kPlayersRow; ++i)
    tokens.push_back(internal::MakeToken(kGlobalStateRows[i]));
  tokens.push_back(OnlinePlayersToken());
  tokens.push_back(BackupStateToken());
  tokens.push_back(ManagedConfigToken());
  return tokens;
}

// The token itself is an array, so its children describe a single element, read through a loop
// variable such as local.player rather than straight from "$players".
TokenDefinition OnlinePlayersToken() {
  return WithChildren(kGlobalStateRows[kPlayersRow], internal::MakeTokens(kPlayerChildRows));
}

// The token is nullable but none of its child rows are: a missing backup shows as a null
// "$backup", not as an object with null members.
TokenDefinition BackupStateToken() {
  return WithChildren(kGlobalStateRows[kBackupRow], internal::MakeTokens(kBackupChildRows));
}

// Unlike the other two, its children are computed from the settings table on each call, so a new
// managed setting appears here without a change to this code.
TokenDefinition ManagedConfigToken() {
  return WithChildren(kGlobalStateRows[kConfigRow], ManagedConfigChildTokens());
}

// The match is exact and respects letter case, so "AdminPassword" would not count as hidden. A new
// secret setting has to be added here, otherwise ManagedConfigChildTokens() lists it like any
// other.
bool IsScriptHiddenSetting(std::string_view json_name) {
  return json_name == "adminPassword" || json_name == "serverPassword";
}

// Works in three steps: collect the visible settings, sort them by name, then build one token for
// each. Hidden settings are dropped at the first step, so neither their names nor their
// descriptions reach the result.
std::vector<TokenDefinition> ManagedConfigChildTokens() {
  // The settings record's own member table, so this list and the record cannot drift apart.
  std::vector<const palworld::internal::SettingDescriptor*> members;
  // The loop variable must stay a reference, because its address is kept. A copy would leave
  // pointers to an object that ends with each iteration.
  for (const auto& spec : palworld::internal::SettingSpecs()) {
    if (!IsScriptHiddenSetting(spec.json_name)) members.push_back(&spec);
  }
  // Only the pointers are reordered, and the settings table keeps its own order. Byte order puts
  // capitals before lower-case letters, so a name starting with "Z" comes before one starting with
  // "a".
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->json_name < b->json_name; });
  std::vector<TokenDefinition> children;
  children.reserve(members.size());
  for (const auto* spec : members) {
    // The members not set below keep their defaults: required stays false, and example stays
    // absent, so its JSON key is left out rather than written empty.
    TokenDefinition child;
    child.name = std::string(spec->json_name);
    // For "serverName" this gives "Current server name managed setting value."
    child.description =
        "Current " + SettingDisplayName(spec->json_name) + " managed setting value.";
    child.category = "config";
    child.kind = std::string(SettingKindName(spec->field));
    child.nullable = true;
    children.push_back(std::move(child));
  }
  return children;
}

// Splits on capitals before lowering the case, since the capitals are what mark the word
// boundaries. Each capital starts a new word, so a run of them comes apart: "serverName" gives
// "server name", but "maxHP" gives "max h p". Digits and other characters add no space, and an
// empty name gives an empty string.
std::string SettingDisplayName(std::string_view name) {
  std::string spaced;
  // Twice the length is enough for the worst case, a name all in capitals, which needs one space
  // before each character but the first: 5 letters become 9 characters.
  spaced.reserve(name.size() * 2);
  for (size_t i = 0; i < name.size(); ++i) {
    // The index test keeps a leading capital from putting a space at the front of the result.
    if (i > 0 && name[i] >= 'A' && name[i] <= 'Z') spaced.push_back(' ');
    spaced.push_back(name[i]);
  }
  return ToLower(spaced);
}

}  // namespace vesk::eventing
