// The Discord objects the client reads from the gateway and the REST API, reduced to the fields
// the bot uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"

namespace vesk::discord {

struct User {
  std::string id;
  std::string username;
  std::string discriminator;
  std::string avatar;  // avatar hash, empty when none
  bool bot = false;
};

struct Guild {
  std::string id;
  std::string name;
};

struct Channel {
  std::string id;
  std::string name;
  std::string guild_id;  // empty for a direct-message channel
  int64_t type = 0;
};

// The payload of a MESSAGE_CREATE dispatch.
struct MessageEvent {
  std::string id;
  std::string channel_id;
  std::string guild_id;  // empty for a direct message
  std::string content;
  User author;
  std::string webhook_id;
  Time timestamp{};
  std::optional<Time> edited_timestamp;
  std::vector<User> mentions;
  std::vector<std::string> mention_roles;
  bool mention_everyone = false;
  bool pinned = false;
  size_t embeds = 0;
  size_t attachments = 0;
};

// The payload of a READY dispatch.
struct ReadyEvent {
  std::string session_id;
  std::string resume_gateway_url;
  User user;
  std::vector<std::string> guild_ids;
};

// A guild as GUILD_CREATE and GUILD_UPDATE carry it; `channels` only with GUILD_CREATE.
struct GuildEvent {
  Guild guild;
  bool unavailable = false;
  std::vector<Channel> channels;
};

// Decoders of the JSON objects above. A field of the wrong type fails; absent fields stay
// empty.
Result<User> DecodeUser(const JsonValue& v);
Result<Guild> DecodeGuild(const JsonValue& v);
Result<Channel> DecodeChannel(const JsonValue& v);
Result<MessageEvent> DecodeMessageEvent(const JsonValue& v);
Result<ReadyEvent> DecodeReadyEvent(const JsonValue& v);
Result<GuildEvent> DecodeGuildEvent(const JsonValue& v);

}  // namespace vesk::discord
