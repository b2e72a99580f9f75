// The Discord objects the client reads from the gateway and the REST API, reduced to the fields
// the bot uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A guild member (GET /guilds/{g}/members/{u}): the user and the ids of the roles held.
struct Member {
  User user;
  std::vector<std::string> roles;
};

struct Role {
  std::string id;
  std::string name;
};

// Discord's allowed_mentions object: `parse` is always written (an empty list allows no
// mention); `users` and `roles` only when not empty.
struct AllowedMentionsBody {
  std::vector<std::string> parse;
  std::vector<std::string> users;
  std::vector<std::string> roles;
  bool replied_user = false;
};

// One rich embed; empty texts and an absent colour are left out.
struct EmbedBody {
  std::string title;
  std::string description;
  std::string timestamp;  // RFC 3339
  std::optional<int64_t> color;
  std::string url;
  std::string footer_text;
  std::string image_url;
  std::string thumbnail_url;
};

// The message a reply answers.
struct MessageReference {
  std::string message_id;
  std::string channel_id;
};

// POST /channels/{c}/messages.
struct MessageSend {
  std::string content;
  std::vector<EmbedBody> embeds;                        // left out when empty
  std::optional<AllowedMentionsBody> allowed_mentions;  // left out when absent
  std::optional<MessageReference> reference;            // left out when absent
};

// PATCH /channels/{c}/messages/{m}: the content is always written, so "" empties the text.
struct MessageEdit {
  std::string content;
  std::optional<AllowedMentionsBody> allowed_mentions;
};

// One activity of a presence update; `state` (left out when empty) is what Discord shows as
// the text of a custom status (type 4).
struct Activity {
  std::string name;
  int type = 0;
  std::string state;
};

// Request bodies in Discord's field order.
std::string EncodeMessageSend(const MessageSend& m);
std::string EncodeMessageEdit(const MessageEdit& m);
std::string EncodeThreadStart(std::string_view name, int auto_archive_minutes);
// The "d" of a gateway presence update (op 3): no idle time, "online", not away.
std::string EncodePresence(const std::vector<Activity>& activities);

// Decoders of the JSON objects above. A field of the wrong type fails; absent fields stay
// empty.
Result<User> DecodeUser(const JSONValue& v);
Result<Guild> DecodeGuild(const JSONValue& v);
Result<Channel> DecodeChannel(const JSONValue& v);
Result<MessageEvent> DecodeMessageEvent(const JSONValue& v);
Result<ReadyEvent> DecodeReadyEvent(const JSONValue& v);
Result<GuildEvent> DecodeGuildEvent(const JSONValue& v);
Result<Member> DecodeMember(const JSONValue& v);
Result<Role> DecodeRole(const JSONValue& v);

}  // namespace vesk::discord
