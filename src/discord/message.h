// An incoming message from an event-source channel, as the message callback receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace vesk::discord {

struct Message {
  std::string message_id;
  std::string channel_id;
  std::string channel_name;  // "unknown" when the look-up failed
  std::string guild_id;
  std::string guild_name;  // "unknown" when the look-up failed
  std::string mapping_key;
  std::string content;
  std::string author_id;
  std::string author_name;
  bool author_bot = false;
  std::string author_avatar_hash;
  std::string author_discriminator;
  std::string webhook_id;  // empty unless a webhook posted it
  Time timestamp{};
  std::optional<Time> edited_timestamp;  // absent when never edited
  std::vector<std::string> mentions;     // user ids, in the message's order
  std::vector<std::string> mention_roles;
  bool mention_everyone = false;
  bool pinned = false;
  bool has_embeds = false;
  bool has_attachments = false;
  // The length of the message's attachment list.
  int64_t attachment_count = 0;
};

}  // namespace vesk::discord
