#include "discord/cache.h"

namespace vesk::discord::internal {

void NameCache::PutGuild(const GuildEvent& event) {
  if (event.guild.id.empty() || event.unavailable) return;
  std::lock_guard lock(mu_);
  guilds_[event.guild.id] = event.guild;
  for (const Channel& c : event.channels) {
    if (!c.id.empty()) channels_[c.id] = c;
  }
}

void NameCache::RemoveGuild(const std::string& guild_id) {
  std::lock_guard lock(mu_);
  guilds_.erase(guild_id);
  std::erase_if(channels_, [&](const auto& entry) { return entry.second.guild_id == guild_id; });
}

void NameCache::PutChannel(const Channel& channel) {
  if (channel.id.empty()) return;
  std::lock_guard lock(mu_);
  channels_[channel.id] = channel;
}

void NameCache::RemoveChannel(const std::string& channel_id) {
  std::lock_guard lock(mu_);
  channels_.erase(channel_id);
}

void NameCache::Clear() {
  std::lock_guard lock(mu_);
  guilds_.clear();
  channels_.clear();
}

std::optional<Guild> NameCache::FindGuild(const std::string& guild_id) const {
  std::lock_guard lock(mu_);
  auto it = guilds_.find(guild_id);
  if (it == guilds_.end()) return std::nullopt;
  return it->second;
}

std::optional<Channel> NameCache::FindChannel(const std::string& channel_id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vesk::discord::internal
