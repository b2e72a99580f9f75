/*
 * Answers the manager's settings requests straight from the store, ignoring the context.
 */
#include "discord/store_settings.h"

#include "db/discord_settings.h"

namespace vesk::discord {

Result<db::DiscordSettings> StoreSettingsProvider::GetDiscordSettings(const ContextPtr&) {
  return db::GetDiscordSettings(*store_);
}

}  // namespace vesk::discord
