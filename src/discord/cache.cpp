/*
 * Keeps guild and channel names in maps under one mutex, filled by gateway events and read by
 * look-ups. A per-guild count moves in step with the channel map, so the bound is checked without
 * scanning it. The public methods take the lock, and the Locked helpers rely on their caller
 * holding it.
 */
#include "discord/cache.h"

#include "base/log.h"

namespace vesk::discord::internal {

// False means the channel is not in the cache afterwards, even if it was before under another
// guild.
bool NameCache::PutChannelLocked(const Channel& channel) {
  auto it = channels_.find(channel.id);
  if (it != channels_.end()) {
    if (it->second.guild_id == channel.guild_id) {
      it->second = channel;
      return true;
    }
    // The channel changed guilds: its old entry goes first so that the old guild's count drops,
    // and it then has to fit the new guild's bound.
    RemoveChannelLocked(channel.id);
  }
  size_t& kept = per_guild_[channel.guild_id];
  if (kept >= kMaxChannelsPerGuild) return false;
  ++kept;
  channels_.emplace(channel.id, channel);
  return true;
}

void NameCache::RemoveChannelLocked(const std::string& channel_id) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return;
  auto count = per_guild_.find(it->second.guild_id);
  // A count that reaches zero is erased, so the map holds no entries for guilds without kept
  // channels.
  if (count != per_guild_.end() && --count->second == 0) per_guild_.erase(count);
  channels_.erase(it);
}

void NameCache::PutGuild(const GuildEvent& event) {
  if (event.guild.id.empty() || event.unavailable) return;
  size_t left_out = 0;
  bool guild_refused = false;
  {
    std::lock_guard lock(mu_);
    // The bound stops new guilds only; with 100 kept, an event for one of them still refreshes it.
    if (!guilds_.contains(event.guild.id) && guilds_.size() >= kMaxGuilds) {
      guild_refused = true;
    } else {
      guilds_[event.guild.id] = event.guild;
      for (const Channel& c : event.channels) {
        if (!c.id.empty() && !PutChannelLocked(c)) ++left_out;
      }
    }
  }
  // Logged after the lock is released, so that console output does not hold up look-ups.
  if (guild_refused) {
    Logf(
        "discord: guild {} is not kept by name: {} guilds are kept already; it is asked of "
        "Discord when looked up",
        event.guild.id, kMaxGuilds);
  } else if (left_out > 0) {
    Logf(
        "discord: guild {} lists {} channels; {} of them are not kept by name (at most {} a "
        "guild) and are asked of Discord when looked up",
        event.guild.id, event.channels.size(), left_out, kMaxChannelsPerGuild);
  }
}

void NameCache::RemoveGuild(const std::string& guild_id) {
  std::lock_guard lock(mu_);
  guilds_.erase(guild_id);
  std::erase_if(channels_, [&](const auto& entry) { return entry.second.guild_id == guild_id; });
  per_guild_.erase(guild_id);
}

void NameCache::PutChannel(const Channel& channel) {
  if (channel.id.empty()) return;
  std::lock_guard lock(mu_);
  (void)PutChannelLocked(channel);
}

void NameCache::RemoveChannel(const std::string& channel_id) {
  std::lock_guard lock(mu_);
  RemoveChannelLocked(channel_id);
}

void NameCache::Clear() {
  std::lock_guard lock(mu_);
  guilds_.clear();
  channels_.clear();
  per_guild_.clear();
}

std::optional<Guild> NameCache::FindGuild(const std::string& guild_id) const {
  std::lock_guard lock(mu_);
  auto it = guilds_.find(guild_id);
  if (it == guilds_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later update cannot change what the caller holds.
  return it->second;
}

std::optional<Channel> NameCache::FindChannel(const std::string& channel_id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

size_t NameCache::ChannelCount() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace vesk::discord::internal
