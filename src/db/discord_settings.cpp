// The Discord settings record: the row 'default' of discord_settings and its channel mappings.
#include "db/discord_settings.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/store.h"

namespace vesk::db {
namespace {

constexpr std::string_view kDiscordSelectSettings =
    "SELECT enabled, application_id, invite_permissions, guild_id, ignore_bot_messages, "
    "ignore_webhook_messages, revision, updated_at FROM discord_settings WHERE id = ?";
// sort_order is the position each mapping had in the saved list, so reading in this order gives
// the list back as it was sent.
constexpr std::string_view kSelectMappings =
    "SELECT key, channel_id, enabled, script_target_enabled, event_source_enabled FROM "
    "discord_channel_mappings WHERE settings_id = ? ORDER BY sort_order ASC";
// OR IGNORE makes repeated initialisation harmless: when the row exists, nothing is written and
// its revision stays. The literals match the member defaults of DiscordSettings, with both ignore
// flags on and revision 1.
constexpr std::string_view kInsertDefault =
    "INSERT OR IGNORE INTO discord_settings (id, enabled, application_id, invite_permissions, "
    "guild_id, ignore_bot_messages, ignore_webhook_messages, revision, updated_at) VALUES (?, 0, "
    "'', 0, '', 1, 1, 1, ?)";
constexpr std::string_view kDiscordSelectRevision =
    "SELECT revision FROM discord_settings WHERE id = ?";
// OR REPLACE drops the old row and inserts a new one, so each column has to be listed here; one
// left out would fall back to its schema default instead of keeping its value.
constexpr std::string_view kReplaceSettings =
    "INSERT OR REPLACE INTO discord_settings (id, enabled, application_id, invite_permissions, "
    "guild_id, ignore_bot_messages, ignore_webhook_messages, revision, updated_at) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteMappings =
    "DELETE FROM discord_channel_mappings WHERE settings_id = ?";
constexpr std::string_view kInsertMapping =
    "INSERT INTO discord_channel_mappings (id, settings_id, sort_order, key, channel_id, enabled, "
    "script_target_enabled, event_source_enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kSnowflakeMessage = "must be a valid Discord snowflake (numeric string)";

// Leaves channel_mappings_null false, so unsaved settings answer "channelMappings" as [], whereas
// a stored row without mappings answers null.
DiscordSettings Defaults(Time now) {
  DiscordSettings s;
  s.updated_at = now;
  return s;
}

// The column is a signed integer; the field is unsigned. A negative stored value can only come
// from a foreign write and is refused rather than read as a huge number.
Result<uint64_t> InvitePermissionsFromColumn(int64_t stored) {
  if (stored < 0) return Failf("invite_permissions {} is negative", stored);
  return static_cast<uint64_t>(stored);
}

// The JSON reader's refusal of a wrong type for the mapping list or one of its items.
Error MappingTypeError(const JSONValue& v, std::string_view go_type) {
  return JSONTypeError(JSONKindName(v), go_type, ".channelMappings");
}

// Builds the refusal as a DiscordValidationError first, so that the field name travels in the
// payload as well as in the text.
Error Invalid(std::string field, std::string message) {
  return DiscordValidationError{std::move(field), std::move(message)}.ToError();
}

// The checks of mapping i against the ones before it, in their order: its trimmed key is not
// an earlier one's, then (when asked) its channel id is a snowflake, then it is not an earlier
// one's channel id. A draft without its channel yet maps none, so it takes no other's.
Status CheckMappingAgainstEarlier(const std::vector<DiscordChannelMapping>& mappings, size_t i,
                                  bool check_channel_form = false) {
  // Keys are compared trimmed, so "ops" and " ops" clash even though both would be stored as
  // given. Two blank keys clash as well. Channel ids further down are compared exactly.
  std::string_view key = TrimSpace(mappings[i].key);
  for (size_t j = 0; j < i; ++j) {
    if (TrimSpace(mappings[j].key) == key) {
      return Fail(Invalid(fmt::format("channelMappings[{}].key", i),
                          fmt::format("key {} is not unique", GoQuote(key))));
    }
  }
  const std::string channel_field = fmt::format("channelMappings[{}].channelId", i);
  if (check_channel_form && !IsDiscordSnowflake(mappings[i].channel_id)) {
    return Fail(Invalid(channel_field, fmt::format("channel ID {}", kSnowflakeMessage)));
  }
  // An empty id gets this far only when the form check is off, because IsDiscordSnowflake refuses
  // empty text.
  if (mappings[i].channel_id.empty()) return {};
  for (size_t j = 0; j < i; ++j) {
    if (mappings[j].channel_id == mappings[i].channel_id) {
      return Fail(Invalid(channel_field, fmt::format("channel ID {} is already mapped",
                                                     GoQuote(mappings[i].channel_id))));
    }
  }
  return {};
}

}  // namespace

std::string DiscordValidationError::Text() const {
  if (field.empty()) return message;
  return field + ": " + message;
}

Error DiscordValidationError::ToError() const { return Error(Text()).WithPayload(*this); }

// Checks form only, not the numeric range: 20 digits are enough for the largest unsigned 64-bit
// value, 18446744073709551615, but 99999999999999999999 passes too. Nothing is trimmed, so an id
// with a space around it is refused.
bool IsDiscordSnowflake(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A single statement, which SQLite applies whole or not at all, so no explicit transaction is
// needed.
Status InitializeDiscordSettings(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_RETURN_IF_ERROR(conn.Exec(kInsertDefault, {kDiscordSettingsID, ToTS(store.Now())}));
  return {};
}

// Reads the settings row and then its mappings over one connection. Each failure is wrapped with
// the step it came from, and one unreadable value fails the whole read, so a caller never gets
// half-filled settings.
Result<DiscordSettings> GetDiscordSettings(Store& store) {
  auto conn = store.Acquire();
  if (!conn) return Fail(Wrap(conn.error(), "query discord settings"));
  auto st = conn->Query(kDiscordSelectSettings, {kDiscordSettingsID});
  if (!st) return Fail(Wrap(st.error(), "query discord settings"));
  auto row = st->Step();
  if (!row) return Fail(Wrap(row.error(), "query discord settings"));
  if (!*row) return Defaults(store.Now());

  DiscordSettings s;
  s.enabled = st->Int(0) != 0;
  s.application_id = st->Text(1);
  auto permissions = InvitePermissionsFromColumn(st->Int(2));
  if (!permissions) return Fail(Wrap(permissions.error(), "query discord settings"));
  s.invite_permissions = *permissions;
  s.guild_id = st->Text(3);
  s.ignore_bot_messages = st->Int(4) != 0;
  s.ignore_webhook_messages = st->Int(5) != 0;
  s.revision = st->Int(6);
  auto updated = ParseStoredTime(st->Text(7));
  // A stored time that does not parse is an error; no default takes its place.
  if (!updated) return Fail(Wrap(updated.error(), "parse updated_at"));
  s.updated_at = *updated;

  auto mappings = conn->Query(kSelectMappings, {kDiscordSettingsID});
  if (!mappings) return Fail(Wrap(mappings.error(), "query channel mappings"));
  while (true) {
    auto next = mappings->Step();
    if (!next) return Fail(Wrap(next.error(), "iterate channel mappings"));
    if (!*next) break;
    DiscordChannelMapping m;
    m.key = mappings->Text(0);
    m.channel_id = mappings->Text(1);
    m.enabled = mappings->Int(2) != 0;
    m.script_target_enabled = mappings->Int(3) != 0;
    m.event_source_enabled = mappings->Int(4) != 0;
    s.channel_mappings.push_back(std::move(m));
  }
  // Records that a stored row had no mappings, which WriteJSON turns into null. The early return
  // with the defaults above skips this line.
  s.channel_mappings_null = s.channel_mappings.empty();
  return s;
}

// Saves under optimistic locking. With revision 4 stored, an edit based on 4 is written as 5, and
// one based on 3 gets kRevisionConflict. The inner block ends the transaction before
// GetDiscordSettings acquires a connection of its own.
Result<DiscordSettings> UpdateDiscordSettings(Store& store, const DiscordSettingsInput& input) {
  {
    auto tx = store.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin transaction"));
    auto current = tx->Query(kDiscordSelectRevision, {kDiscordSettingsID});
    if (!current) return Fail(Wrap(current.error(), "query current revision"));
    auto row = current->Step();
    if (!row) return Fail(Wrap(row.error(), "query current revision"));
    // The check runs in the same transaction as the writes, and before them, so a conflict leaves
    // the row and its mappings untouched. When there is no row, the base revision is not compared,
    // and an edit based on 0 is stored as revision 1.
    if (*row && current->Int(0) != input.base_revision) return Fail(kRevisionConflict);
    current = Stmt();  // finalised before the writes

    // The column is a signed 64-bit integer: larger values are refused, never wrapped.
    if (input.invite_permissions > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("upsert settings: invite permissions {} exceed the largest storable value {}",
                   input.invite_permissions, std::numeric_limits<int64_t>::max());
    }
    auto upserted =
        tx->Exec(kReplaceSettings, {kDiscordSettingsID, input.enabled, input.application_id,
                                    static_cast<int64_t>(input.invite_permissions), input.guild_id,
                                    input.ignore_bot_messages, input.ignore_webhook_messages,
                                    input.base_revision + 1, ToTS(store.Now())});
    if (!upserted) return Fail(Wrap(upserted.error(), "upsert settings"));
    // The list is replaced whole: the old mappings go first and the new ones are inserted with
    // fresh ids. Without the delete, mappings dropped by the edit would stay beside the new ones.
    auto deleted = tx->Exec(kDeleteMappings, {kDiscordSettingsID});
    if (!deleted) return Fail(Wrap(deleted.error(), "delete old mappings"));
    // Counts up from 0 in list order and is stored as sort_order, which kSelectMappings sorts by.
    int64_t position = 0;
    for (const DiscordChannelMapping& m : input.channel_mappings) {
      auto inserted =
          tx->Exec(kInsertMapping, {RandomID(), kDiscordSettingsID, position++, m.key, m.channel_id,
                                    m.enabled, m.script_target_enabled, m.event_source_enabled});
      if (!inserted) return Fail(Wrap(inserted.error(), "insert mapping"));
    }
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "commit transaction"));
  }
  // The save is already committed here, so an error from this read does not mean that the edit was
  // lost.
  return GetDiscordSettings(store);
}

// Stops at the first failure, so the caller gets one field at a time. A disabled input skips the
// id and blank-key checks but still has its mappings compared with each other, so it can be
// refused too.
Status ValidateDiscordSettings(const DiscordSettingsInput& input) {
  // Settings saved while the bot is off are checked when it is switched on; only what the store
  // cannot hold at all (two mappings of one key or one channel) is refused now, as a mistake of
  // the request rather than a failure of the save.
  if (!input.enabled) {
    const auto& mappings = input.channel_mappings;
    for (size_t i = 0; i < mappings.size(); ++i) {
      // The form check stays off here, so a draft may hold an empty or malformed channel id as
      // long as no two mappings share a key or a non-empty channel.
      if (auto st = CheckMappingAgainstEarlier(mappings, i); !st) return st;
    }
    return {};
  }
  // IsDiscordSnowflake would refuse a blank id as well; testing it first gives the message that
  // the id is required, not that it is malformed.
  if (TrimSpace(input.guild_id).empty()) {
    return Fail(Invalid("guildId", "guild ID is required when Discord is enabled"));
  }
  if (!IsDiscordSnowflake(input.guild_id)) {
    return Fail(Invalid("guildId", fmt::format("guild ID {}", kSnowflakeMessage)));
  }
  // The application id is optional: a blank one passes, even one made up of spaces. Anything else
  // must be a snowflake exactly as given, untrimmed.
  if (!TrimSpace(input.application_id).empty() && !IsDiscordSnowflake(input.application_id)) {
    return Fail(Invalid("applicationId", fmt::format("application ID {}", kSnowflakeMessage)));
  }
  const auto& mappings = input.channel_mappings;
  for (size_t i = 0; i < mappings.size(); ++i) {
    // Tested before the comparison, so that a second blank key is reported as empty and not as a
    // duplicate.
    if (TrimSpace(mappings[i].key).empty()) {
      return Fail(Invalid(fmt::format("channelMappings[{}].key", i), "key must be non-empty"));
    }
    if (auto st = CheckMappingAgainstEarlier(mappings, i, /*check_channel_form=*/true); !st) {
      return st;
    }
  }
  return {};
}

void WriteJSON(JSONWriter& w, const DiscordChannelMapping& mapping) {
  w.BeginObject()
      .Field("key", mapping.key)
      .Field("channelId", mapping.channel_id)
      .Field("enabled", mapping.enabled)
      .Field("scriptTargetEnabled", mapping.script_target_enabled)
      .Field("eventSourceEnabled", mapping.event_source_enabled)
      .EndObject();
}

void WriteJSON(JSONWriter& w, const DiscordSettings& settings) {
  w.BeginObject()
      .Field("enabled", settings.enabled)
      .Field("applicationId", settings.application_id)
      .Key("invitePermissions")
      .Uint(settings.invite_permissions)
      .Field("guildId", settings.guild_id)
      .Field("ignoreBotMessages", settings.ignore_bot_messages)
      .Field("ignoreWebhookMessages", settings.ignore_webhook_messages)
      .Key("channelMappings");
  // Null needs both the flag and an empty list. If mappings are added to settings that were read
  // without any, the flag may still be set, and the list is then written normally.
  if (settings.channel_mappings_null && settings.channel_mappings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const DiscordChannelMapping& m : settings.channel_mappings) WriteJSON(w, m);
    w.EndArray();
  }
  w.Field("revision", settings.revision).Field("updatedAt", ToTS(settings.updated_at)).EndObject();
}

// Fills `out` member by member in a fixed order and stops at the first error, so a failed decode
// can leave earlier members already changed. Use the result only on success.
Status DecodeDiscordSettingsInput(const nlohmann::ordered_json& obj, DiscordSettingsInput* out) {
  return DecodeObject(obj, "discord settings", [&]() -> Status {
    VESK_RETURN_IF_ERROR(JSONGet(obj, "enabled", &out->enabled));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "applicationId", &out->application_id));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "invitePermissions", &out->invite_permissions));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "guildId", &out->guild_id));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "ignoreBotMessages", &out->ignore_bot_messages));
    VESK_RETURN_IF_ERROR(JSONGet(obj, "ignoreWebhookMessages", &out->ignore_webhook_messages));
    // Handles each value JSONFields yields for the name in turn, so with more than one the last
    // wins.
    for (const JSONValue* list : JSONFields(obj, "channelMappings")) {
      if (list->is_null()) {
        // Null empties the list here, unlike an absent member, which leaves the list in `out` as
        // it was.
        out->channel_mappings.clear();
        continue;
      }
      if (!list->is_array()) {
        return Fail(MappingTypeError(*list, "[]DiscordChannelMapping"));
      }
      // Built aside and moved into `out` only once every item has decoded, so a bad item does not
      // leave a partly filled list there.
      std::vector<DiscordChannelMapping> mappings;
      mappings.reserve(list->size());
      for (const JSONValue& item : *list) {
        DiscordChannelMapping m;
        // A null item still takes its place in the list, as a mapping with empty texts and all
        // flags off. In an enabled input, ValidateDiscordSettings then refuses it for its blank
        // key.
        if (!item.is_null()) {
          if (!item.is_object()) return Fail(MappingTypeError(item, "DiscordChannelMapping"));
          VESK_RETURN_IF_ERROR(JSONGet(item, "key", &m.key));
          VESK_RETURN_IF_ERROR(JSONGet(item, "channelId", &m.channel_id));
          VESK_RETURN_IF_ERROR(JSONGet(item, "enabled", &m.enabled));
          VESK_RETURN_IF_ERROR(JSONGet(item, "scriptTargetEnabled", &m.script_target_enabled));
          VESK_RETURN_IF_ERROR(JSONGet(item, "eventSourceEnabled", &m.event_source_enabled));
        }
        mappings.push_back(std::move(m));
      }
      out->channel_mappings = std::move(mappings);
    }
    // A body without "baseRevision" leaves the 0 of a fresh input. The default row starts at
    // revision 1, so such an edit ends in kRevisionConflict against it.
    VESK_RETURN_IF_ERROR(JSONGet(obj, "baseRevision", &out->base_revision));
    return {};
  });
}

}  // namespace vesk::db
