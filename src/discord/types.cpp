#include "discord/types.h"

#include "base/json.h"

namespace vesk::discord {
namespace {

Error NotObject(std::string_view what) { return Errorf("decode {}: not a JSON object", what); }

// An optional RFC 3339 member: absent or null leaves `out` empty.
Status GetTime(const JsonValue& v, std::string_view name, std::optional<Time>* out) {
  std::string text;
  VESK_RETURN_IF_ERROR(JsonGet(v, name, &text));
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Wrap(t.error(), fmt::format("decode {}", name)));
  *out = *t;
  return {};
}

// The length of an array member; absent or null count as empty.
Result<size_t> ArrayLength(const JsonValue& v, std::string_view name) {
  const JsonValue* a = JsonField(v, name);
  if (a == nullptr || a->is_null()) return size_t{0};
  if (!a->is_array()) return Failf("json: cannot unmarshal into field {} of type array", name);
  return a->size();
}

}  // namespace

Result<User> DecodeUser(const JsonValue& v) {
  User u;
  if (v.is_null()) return u;
  if (!v.is_object()) return Fail(NotObject("user"));
  VESK_RETURN_IF_ERROR(JsonGet(v, "id", &u.id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "username", &u.username));
  VESK_RETURN_IF_ERROR(JsonGet(v, "discriminator", &u.discriminator));
  VESK_RETURN_IF_ERROR(JsonGet(v, "avatar", &u.avatar));
  VESK_RETURN_IF_ERROR(JsonGet(v, "bot", &u.bot));
  return u;
}

Result<Guild> DecodeGuild(const JsonValue& v) {
  Guild g;
  if (!v.is_object()) return Fail(NotObject("guild"));
  VESK_RETURN_IF_ERROR(JsonGet(v, "id", &g.id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "name", &g.name));
  return g;
}

Result<Channel> DecodeChannel(const JsonValue& v) {
  Channel c;
  if (!v.is_object()) return Fail(NotObject("channel"));
  VESK_RETURN_IF_ERROR(JsonGet(v, "id", &c.id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "name", &c.name));
  VESK_RETURN_IF_ERROR(JsonGet(v, "guild_id", &c.guild_id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "type", &c.type));
  return c;
}

Result<MessageEvent> DecodeMessageEvent(const JsonValue& v) {
  MessageEvent m;
  if (!v.is_object()) return Fail(NotObject("message"));
  VESK_RETURN_IF_ERROR(JsonGet(v, "id", &m.id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "channel_id", &m.channel_id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "guild_id", &m.guild_id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "content", &m.content));
  VESK_RETURN_IF_ERROR(JsonGet(v, "webhook_id", &m.webhook_id));
  if (const JsonValue* a = JsonField(v, "author"); a != nullptr) {
    VESK_ASSIGN_OR_RETURN(m.author, DecodeUser(*a));
  }
  std::optional<Time> ts;
  VESK_RETURN_IF_ERROR(GetTime(v, "timestamp", &ts));
  if (ts) m.timestamp = *ts;
  VESK_RETURN_IF_ERROR(GetTime(v, "edited_timestamp", &m.edited_timestamp));
  if (const JsonValue* list = JsonField(v, "mentions"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Failf("decode mentions: not an array");
    for (const JsonValue& e : *list) {
      VESK_ASSIGN_OR_RETURN(User u, DecodeUser(e));
      m.mentions.push_back(std::move(u));
    }
  }
  VESK_RETURN_IF_ERROR(JsonGet(v, "mention_roles", &m.mention_roles));
  VESK_RETURN_IF_ERROR(JsonGet(v, "mention_everyone", &m.mention_everyone));
  VESK_RETURN_IF_ERROR(JsonGet(v, "pinned", &m.pinned));
  VESK_ASSIGN_OR_RETURN(m.embeds, ArrayLength(v, "embeds"));
  VESK_ASSIGN_OR_RETURN(m.attachments, ArrayLength(v, "attachments"));
  return m;
}

Result<ReadyEvent> DecodeReadyEvent(const JsonValue& v) {
  ReadyEvent r;
  if (!v.is_object()) return Fail(NotObject("ready"));
  VESK_RETURN_IF_ERROR(JsonGet(v, "session_id", &r.session_id));
  VESK_RETURN_IF_ERROR(JsonGet(v, "resume_gateway_url", &r.resume_gateway_url));
  if (const JsonValue* u = JsonField(v, "user"); u != nullptr) {
    VESK_ASSIGN_OR_RETURN(r.user, DecodeUser(*u));
  }
  if (const JsonValue* list = JsonField(v, "guilds"); list != nullptr && list->is_array()) {
    for (const JsonValue& g : *list) {
      std::string id;
      if (g.is_object()) VESK_RETURN_IF_ERROR(JsonGet(g, "id", &id));
      if (!id.empty()) r.guild_ids.push_back(std::move(id));
    }
  }
  return r;
}

Result<GuildEvent> DecodeGuildEvent(const JsonValue& v) {
  GuildEvent e;
  VESK_ASSIGN_OR_RETURN(e.guild, DecodeGuild(v));
  VESK_RETURN_IF_ERROR(JsonGet(v, "unavailable", &e.unavailable));
  if (const JsonValue* list = JsonField(v, "channels"); list != nullptr && list->is_array()) {
    for (const JsonValue& c : *list) {
      VESK_ASSIGN_OR_RETURN(Channel ch, DecodeChannel(c));
      // Channels inside GUILD_CREATE leave out their guild id.
      if (ch.guild_id.empty()) ch.guild_id = e.guild.id;
      e.channels.push_back(std::move(ch));
    }
  }
  return e;
}

}  // namespace vesk::discord
