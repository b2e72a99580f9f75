// The names of the guilds and channels the gateway has told this session about, so that
// look-ups answer without a request while Discord keeps them current.
//
// What it keeps is bounded, whatever a gateway sends: at most kMaxGuilds guilds and
// kMaxChannelsPerGuild channels of each (Discord allows 500 channels in a guild). A guild or
// channel past its bound is not kept by name (the console says so once per guild event) and is
// asked of Discord's REST API when it is looked up. Roles are not kept at all.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "discord/types.h"

namespace vesk::discord::internal {

class NameCache {
 public:
  static constexpr size_t kMaxGuilds = 100;
  static constexpr size_t kMaxChannelsPerGuild = 1000;

  void PutGuild(const GuildEvent& event);
  void RemoveGuild(const std::string& guild_id);
  void PutChannel(const Channel& channel);
  void RemoveChannel(const std::string& channel_id);
  void Clear();

  std::optional<Guild> FindGuild(const std::string& guild_id) const;
  std::optional<Channel> FindChannel(const std::string& channel_id) const;
  size_t ChannelCount() const;

 private:
  // Keeps `channel` unless its guild holds its bound of channels already; the caller holds mu_.
  bool PutChannelLocked(const Channel& channel);
  void RemoveChannelLocked(const std::string& channel_id);

  mutable std::mutex mu_;
  std::map<std::string, Guild> guilds_;      // guarded by mu_
  std::map<std::string, Channel> channels_;  // guarded by mu_
  // Channels kept for each guild id ("" for channels of no guild).
  std::map<std::string, size_t> per_guild_;  // guarded by mu_
};

}  // namespace vesk::discord::internal
