// Messages from event-source channels, handed to the message callback.
#include "discord/manager.h"

namespace vesk::discord {

// Filters one message event against the settings, copies what passes into a Message and hands it
// to the registered callback. The empty guild check is needed beside the comparison: with no guild
// configured both ids would be empty and compare equal, letting direct messages through.
void Manager::HandleMessageCreate(const ContextPtr& ctx, Session& session,
                                  const MessageEvent& event, const db::DiscordSettings& settings) {
  if (event.author.bot && settings.ignore_bot_messages) return;
  if (!event.webhook_id.empty() && settings.ignore_webhook_messages) return;
  // A direct message has no guild.
  if (event.guild_id.empty() || event.guild_id != settings.guild_id) return;
  const db::DiscordChannelMapping* mapping = nullptr;
  // The first mapping that matches the channel and has both flags on wins, so a second one for the
  // same channel is never used and its key never reported.
  for (const db::DiscordChannelMapping& m : settings.channel_mappings) {
    if (m.channel_id == event.channel_id && m.enabled && m.event_source_enabled) {
      mapping = &m;
      break;
    }
  }
  if (mapping == nullptr) return;

  Message msg;
  // The names are only informative: when a look-up yields nothing, the message still goes out with
  // "unknown" and its real ids.
  auto channel = session.LookupChannel(ctx, event.channel_id);
  msg.channel_name = channel ? channel->name : "unknown";
  auto guild = session.LookupGuild(ctx, event.guild_id);
  msg.guild_name = guild ? guild->name : "unknown";
  msg.message_id = event.id;
  msg.channel_id = event.channel_id;
  msg.guild_id = event.guild_id;
  msg.mapping_key = mapping->key;
  msg.content = event.content;
  msg.author_id = event.author.id;
  msg.author_name = event.author.username;
  msg.author_bot = event.author.bot;
  msg.author_avatar_hash = event.author.avatar;
  msg.author_discriminator = event.author.discriminator;
  msg.webhook_id = event.webhook_id;
  msg.timestamp = event.timestamp;
  msg.edited_timestamp = event.edited_timestamp;
  for (const User& u : event.mentions) msg.mentions.push_back(u.id);
  msg.mention_roles = event.mention_roles;
  msg.mention_everyone = event.mention_everyone;
  msg.pinned = event.pinned;
  msg.has_embeds = event.embeds > 0;
  msg.has_attachments = event.attachments > 0;
  msg.attachment_count = static_cast<int64_t>(event.attachments);

  std::shared_ptr<MessageCallback> callback;
  {
    // Copying the shared_ptr under the lock keeps the callback alive if it is replaced meanwhile,
    // and lets it run after mu_ is released.
    std::shared_lock lock(mu_);
    callback = message_callback_;
  }
  // On this event's own thread: a slow callback delays only this message.
  if (callback) (void)callback->OnMessage(ctx, msg);
}

}  // namespace vesk::discord
