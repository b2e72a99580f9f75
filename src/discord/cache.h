// The names of the guilds and channels the gateway has told this session about, so that
// look-ups answer without a request while Discord keeps them current.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "discord/types.h"

namespace vesk::discord::internal {

class NameCache {
 public:
  void PutGuild(const GuildEvent& event);
  void RemoveGuild(const std::string& guild_id);
  void PutChannel(const Channel& channel);
  void RemoveChannel(const std::string& channel_id);
  void Clear();

  std::optional<Guild> FindGuild(const std::string& guild_id) const;
  std::optional<Channel> FindChannel(const std::string& channel_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Guild> guilds_;      // guarded by mu_
  std::map<std::string, Channel> channels_;  // guarded by mu_
};

}  // namespace vesk::discord::internal
