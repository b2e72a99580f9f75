// The Discord settings document the end-to-end tests save: the bot enabled in one guild, with one
// channel mapped under the key "events" as a script target and, when asked, as an event source.
#pragma once

#include <string_view>

#include "base/json.h"

namespace vesk::testing {

inline JSONValue DiscordSettingsWithOneChannel(std::string_view guild_id,
                                               std::string_view channel_id, bool event_source,
                                               int base_revision = 1) {
  return {{"enabled", true},
          {"applicationId", "900000000000000002"},
          {"guildId", guild_id},
          {"ignoreBotMessages", true},
          {"ignoreWebhookMessages", true},
          {"channelMappings",
           {{{"key", "events"},
             {"channelId", channel_id},
             {"enabled", true},
             {"scriptTargetEnabled", true},
             {"eventSourceEnabled", event_source}}}},
          {"baseRevision", base_revision}};
}

}  // namespace vesk::testing
