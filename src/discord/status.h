// The bot's status as the management API shows and publishes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace vesk::discord {

// One channel mapping's health.
struct DiscordChannelStatus {
  std::string key;           // "key"
  std::string channel_id;    // "channelId"
  std::string channel_name;  // "channelName", left out when empty
  bool enabled = true;       // "enabled"
  bool healthy = false;      // "healthy"
  std::string error_msg;     // "errorMsg", left out when empty

  bool operator==(const DiscordChannelStatus&) const = default;
};

struct DiscordStatus {
  std::string state;       // "state"
  bool enabled = false;    // "enabled"
  bool connected = false;  // "connected"
  std::string guild_name;  // "guildName", left out when empty
  std::string guild_id;    // "guildId", left out when empty
  // "channelStatuses": [] when there are none, never null.
  std::vector<DiscordChannelStatus> channel_statuses;
  std::string error_msg;  // "errorMsg", left out when empty
  // "droppedMessages": incoming messages dropped since the server started, because more waited
  // for their handlers than the event queue holds (or were waiting when a session closed); left
  // out while none was.
  uint64_t dropped_messages = 0;

  bool operator==(const DiscordStatus&) const = default;
};

void WriteJSON(JSONWriter& w, const DiscordChannelStatus& status);
void WriteJSON(JSONWriter& w, const DiscordStatus& status);
// The compact JSON text of the status.
std::string EncodeStatus(const DiscordStatus& status);

}  // namespace vesk::discord
