// The Discord bot's stored settings: one row, id 'default', of discord_settings with its ordered
// channel mappings in discord_channel_mappings, under an integer revision that an edit must name.
// The bot token is not part of the record (it has a file of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace vesk::db {

class Store;

// The id of the one settings row and the settings_id of its mappings.
inline constexpr std::string_view kDiscordSettingsID = "default";

// One named channel (JSON keys as the API sends and accepts them).
struct DiscordChannelMapping {
  std::string key;                     // "key"
  std::string channel_id;              // "channelId"
  bool enabled = false;                // "enabled"
  bool script_target_enabled = false;  // "scriptTargetEnabled"
  bool event_source_enabled = false;   // "eventSourceEnabled"

  bool operator==(const DiscordChannelMapping&) const = default;
};

// The stored settings; also the API's answer.
struct DiscordSettings {
  bool enabled = false;                 // "enabled"
  std::string application_id;           // "applicationId"
  uint64_t invite_permissions = 0;      // "invitePermissions"
  std::string guild_id;                 // "guildId"
  bool ignore_bot_messages = true;      // "ignoreBotMessages"
  bool ignore_webhook_messages = true;  // "ignoreWebhookMessages"
  // "channelMappings", in their saved order.
  std::vector<DiscordChannelMapping> channel_mappings;
  // A stored row without mappings answers "channelMappings" as null rather than []; the list
  // is then empty. Only the JSON form looks at this.
  bool channel_mappings_null = false;
  int64_t revision = 1;  // "revision"
  Time updated_at{};     // "updatedAt"

  bool operator==(const DiscordSettings&) const = default;
};

// The body of an edit.
struct DiscordSettingsInput {
  bool enabled = false;
  std::string application_id;
  uint64_t invite_permissions = 0;
  std::string guild_id;
  bool ignore_bot_messages = false;
  bool ignore_webhook_messages = false;
  std::vector<DiscordChannelMapping> channel_mappings;
  int64_t base_revision = 0;  // "baseRevision": the revision the edit started from
};

// Why an input was refused. Attached as the payload of the error ValidateDiscordSettings
// returns (err.As<DiscordValidationError>()); the error's text is Text().
struct DiscordValidationError {
  std::string field;  // e.g. "guildId", "channelMappings[2].key"
  std::string message;

  // "field: message", or the message alone when the field is empty.
  std::string Text() const;
  Error ToError() const;
};

// Creates the default row (disabled, no ids, both ignore flags on, revision 1) unless one
// exists; an existing row is left unchanged.
Status InitializeDiscordSettings(Store& store);

// The stored settings with their mappings in order; the defaults (updatedAt now, mappings [])
// when no row exists, without writing one.
Result<DiscordSettings> GetDiscordSettings(Store& store);

// Replaces the row and its mappings in one transaction when the stored revision equals
// input.base_revision (else kRevisionConflict and nothing changes; without a row any base
// revision is accepted); the new revision is base_revision + 1. Texts are stored exactly as
// given. Returns the settings read back.
Result<DiscordSettings> UpdateDiscordSettings(Store& store, const DiscordSettingsInput& input);

// Checks an enabled input (a disabled one always passes): guild id, application id, then each
// mapping's key and channel id in list order. The first failure is returned as an error that
// carries a DiscordValidationError. Touches no storage.
Status ValidateDiscordSettings(const DiscordSettingsInput& input);

// A Discord id as the settings accept it: 1 to 20 ASCII digits and nothing else.
bool IsDiscordSnowflake(std::string_view text);

void WriteJSON(JSONWriter& w, const DiscordChannelMapping& mapping);
void WriteJSON(JSONWriter& w, const DiscordSettings& settings);

// Decodes an edit body onto `out` by the JSON reader's rules (absent members and null keep the
// value); a negative or fractional "invitePermissions" is an error.
Status DecodeDiscordSettingsInput(const JSONValue& obj, DiscordSettingsInput* out);

}  // namespace vesk::db
