/*
 * Writes the bot's status as JSON. EncodeStatus owns the writer and passes it to the DiscordStatus
 * overload, which calls the channel overload for each array element, so the fields appear in the
 * order of the calls here.
 */
#include "discord/status.h"

namespace vesk::discord {

void WriteJSON(JSONWriter& w, const DiscordChannelStatus& s) {
  w.BeginObject().Field("key", s.key).Field("channelId", s.channel_id);
  if (!s.channel_name.empty()) w.Field("channelName", s.channel_name);
  // Both flags are written even when false, unlike the empty texts around them.
  w.Field("enabled", s.enabled).Field("healthy", s.healthy);
  if (!s.error_msg.empty()) w.Field("errorMsg", s.error_msg);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const DiscordStatus& s) {
  w.BeginObject().Field("state", s.state).Field("enabled", s.enabled);
  w.Field("connected", s.connected);
  if (!s.guild_name.empty()) w.Field("guildName", s.guild_name);
  if (!s.guild_id.empty()) w.Field("guildId", s.guild_id);
  w.Key("channelStatuses").BeginArray();
  for (const DiscordChannelStatus& c : s.channel_statuses) WriteJSON(w, c);
  w.EndArray();
  if (!s.error_msg.empty()) w.Field("errorMsg", s.error_msg);
  if (s.dropped_messages > 0) {
    w.Field("droppedMessages", static_cast<int64_t>(s.dropped_messages));
  }
  w.EndObject();
}

std::string EncodeStatus(const DiscordStatus& status) {
  JSONWriter w;
  WriteJSON(w, status);
  return w.Take();
}

}  // namespace vesk::discord
