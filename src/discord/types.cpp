/*
 * Converts between Discord's JSON and the client's structs. The decoders first check that the
 * value is an object, then copy field by field and return the first error, so a caller gets a
 * complete struct or none; nested users, guilds and channels go through their own decoders. The
 * encoders build request bodies and the presence payload with a JSONWriter, leaving out optional
 * parts that are empty or absent. No state is kept between calls.
 */
#include "discord/types.h"

#include "base/json.h"
#include "base/json_writer.h"

namespace vesk::discord {
namespace {

Error NotObject(std::string_view what) { return Errorf("decode {}: not a JSON object", what); }

// An optional RFC 3339 member: absent or null leaves `out` empty.
Status GetTime(const JSONValue& v, std::string_view name, std::optional<Time>* out) {
  std::string text;
  VESK_RETURN_IF_ERROR(JSONGet(v, name, &text));
  // An empty string counts as absent too, rather than as a malformed time.
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Wrap(t.error(), fmt::format("decode {}", name)));
  *out = *t;
  return {};
}

// The length of an array member; absent or null count as empty.
Result<size_t> ArrayLength(const JSONValue& v, std::string_view name) {
  // Only the count is kept, so the elements are not checked: [1, {}] gives 2. A value that is
  // neither null nor an array is an error.
  const JSONValue* a = JSONField(v, name);
  if (a == nullptr || a->is_null()) return size_t{0};
  if (!a->is_array()) return Failf("json: cannot unmarshal into field {} of type array", name);
  return a->size();
}

}  // namespace

Result<User> DecodeUser(const JSONValue& v) {
  User u;
  // Unlike the other object decoders, this one takes null as an empty user, so a null "author" or
  // "user" member does not fail the object around it.
  if (v.is_null()) return u;
  if (!v.is_object()) return Fail(NotObject("user"));
  VESK_RETURN_IF_ERROR(JSONGet(v, "id", &u.id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "username", &u.username));
  VESK_RETURN_IF_ERROR(JSONGet(v, "discriminator", &u.discriminator));
  VESK_RETURN_IF_ERROR(JSONGet(v, "avatar", &u.avatar));
  VESK_RETURN_IF_ERROR(JSONGet(v, "bot", &u.bot));
  return u;
}

Result<Guild> DecodeGuild(const JSONValue& v) {
  Guild g;
  if (!v.is_object()) return Fail(NotObject("guild"));
  VESK_RETURN_IF_ERROR(JSONGet(v, "id", &g.id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "name", &g.name));
  return g;
}

Result<Channel> DecodeChannel(const JSONValue& v) {
  Channel c;
  if (!v.is_object()) return Fail(NotObject("channel"));
  VESK_RETURN_IF_ERROR(JSONGet(v, "id", &c.id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "name", &c.name));
  VESK_RETURN_IF_ERROR(JSONGet(v, "guild_id", &c.guild_id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "type", &c.type));
  return c;
}

Result<MessageEvent> DecodeMessageEvent(const JSONValue& v) {
  MessageEvent m;
  if (!v.is_object()) return Fail(NotObject("message"));
  VESK_RETURN_IF_ERROR(JSONGet(v, "id", &m.id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "channel_id", &m.channel_id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "guild_id", &m.guild_id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "content", &m.content));
  VESK_RETURN_IF_ERROR(JSONGet(v, "webhook_id", &m.webhook_id));
  if (const JSONValue* a = JSONField(v, "author"); a != nullptr) {
    VESK_ASSIGN_OR_RETURN(m.author, DecodeUser(*a));
  }
  // timestamp is not optional in the struct, so it is read through a temporary; when the field is
  // absent the default Time{} stays.
  std::optional<Time> ts;
  VESK_RETURN_IF_ERROR(GetTime(v, "timestamp", &ts));
  if (ts) m.timestamp = *ts;
  VESK_RETURN_IF_ERROR(GetTime(v, "edited_timestamp", &m.edited_timestamp));
  if (const JSONValue* list = JSONField(v, "mentions"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Failf("decode mentions: not an array");
    for (const JSONValue& e : *list) {
      // One malformed user fails the whole message, since the error is returned from here.
      VESK_ASSIGN_OR_RETURN(User u, DecodeUser(e));
      m.mentions.push_back(std::move(u));
    }
  }
  VESK_RETURN_IF_ERROR(JSONGet(v, "mention_roles", &m.mention_roles));
  VESK_RETURN_IF_ERROR(JSONGet(v, "mention_everyone", &m.mention_everyone));
  VESK_RETURN_IF_ERROR(JSONGet(v, "pinned", &m.pinned));
  VESK_ASSIGN_OR_RETURN(m.embeds, ArrayLength(v, "embeds"));
  VESK_ASSIGN_OR_RETURN(m.attachments, ArrayLength(v, "attachments"));
  return m;
}

Result<ReadyEvent> DecodeReadyEvent(const JSONValue& v) {
  ReadyEvent r;
  if (!v.is_object()) return Fail(NotObject("ready"));
  VESK_RETURN_IF_ERROR(JSONGet(v, "session_id", &r.session_id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "resume_gateway_url", &r.resume_gateway_url));
  if (const JSONValue* u = JSONField(v, "user"); u != nullptr) {
    VESK_ASSIGN_OR_RETURN(r.user, DecodeUser(*u));
  }
  // More lenient than the mentions of a message: a "guilds" value that is not an array is ignored,
  // and entries that are not objects or have no id are skipped. An id of the wrong type still
  // fails the event.
  if (const JSONValue* list = JSONField(v, "guilds"); list != nullptr && list->is_array()) {
    for (const JSONValue& g : *list) {
      std::string id;
      if (g.is_object()) VESK_RETURN_IF_ERROR(JSONGet(g, "id", &id));
      if (!id.empty()) r.guild_ids.push_back(std::move(id));
    }
  }
  return r;
}

Result<GuildEvent> DecodeGuildEvent(const JSONValue& v) {
  GuildEvent e;
  // DecodeGuild also checks that v is an object, so the reads below need no check of their own.
  // The session uses this decoder for GUILD_DELETE as well, where it needs just the id and the
  // unavailable flag.
  VESK_ASSIGN_OR_RETURN(e.guild, DecodeGuild(v));
  VESK_RETURN_IF_ERROR(JSONGet(v, "unavailable", &e.unavailable));
  if (const JSONValue* list = JSONField(v, "channels"); list != nullptr && list->is_array()) {
    for (const JSONValue& c : *list) {
      // A channel that does not decode fails the whole event, and the session then stores nothing
      // from it.
      VESK_ASSIGN_OR_RETURN(Channel ch, DecodeChannel(c));
      // Channels inside GUILD_CREATE leave out their guild id.
      if (ch.guild_id.empty()) ch.guild_id = e.guild.id;
      e.channels.push_back(std::move(ch));
    }
  }
  return e;
}

Result<Member> DecodeMember(const JSONValue& v) {
  Member m;
  if (!v.is_object()) return Fail(NotObject("member"));
  // A member without a "user" field is accepted and keeps an empty user, so callers cannot rely on
  // the user's id being set.
  if (const JSONValue* u = JSONField(v, "user"); u != nullptr) {
    VESK_ASSIGN_OR_RETURN(m.user, DecodeUser(*u));
  }
  VESK_RETURN_IF_ERROR(JSONGet(v, "roles", &m.roles));
  return m;
}

Result<Role> DecodeRole(const JSONValue& v) {
  Role r;
  if (!v.is_object()) return Fail(NotObject("role"));
  VESK_RETURN_IF_ERROR(JSONGet(v, "id", &r.id));
  VESK_RETURN_IF_ERROR(JSONGet(v, "name", &r.name));
  return r;
}

namespace {

// Expects to be inside an open object, as it writes its own key. With nothing set it gives
// "allowed_mentions":{"parse":[],"replied_user":false}.
void WriteAllowedMentions(JSONWriter& w, const AllowedMentionsBody& a) {
  w.Key("allowed_mentions").BeginObject();
  w.FieldStrings("parse", a.parse);
  if (!a.users.empty()) w.FieldStrings("users", a.users);
  if (!a.roles.empty()) w.FieldStrings("roles", a.roles);
  w.Field("replied_user", a.replied_user);
  w.EndObject();
}

void WriteEmbed(JSONWriter& w, const EmbedBody& e) {
  w.BeginObject();
  if (!e.title.empty()) w.Field("title", e.title);
  if (!e.description.empty()) w.Field("description", e.description);
  if (!e.timestamp.empty()) w.Field("timestamp", e.timestamp);
  // Tested for presence, not for value, so a colour of 0 is still written.
  if (e.color) w.Field("color", *e.color);
  if (!e.url.empty()) w.Field("url", e.url);
  // Footer, image and thumbnail are nested objects in Discord's format, so each flat text of the
  // struct is wrapped in an object with one field.
  if (!e.footer_text.empty())
    w.Key("footer").BeginObject().Field("text", e.footer_text).EndObject();
  if (!e.image_url.empty()) w.Key("image").BeginObject().Field("url", e.image_url).EndObject();
  if (!e.thumbnail_url.empty()) {
    w.Key("thumbnail").BeginObject().Field("url", e.thumbnail_url).EndObject();
  }
  w.EndObject();
}

}  // namespace

std::string EncodeMessageSend(const MessageSend& m) {
  JSONWriter w;
  // The content is written even when empty, for instance in a message that has only embeds.
  w.BeginObject().Field("content", m.content);
  if (!m.embeds.empty()) {
    w.Key("embeds").BeginArray();
    for (const EmbedBody& e : m.embeds) WriteEmbed(w, e);
    w.EndArray();
  }
  // Absent and empty differ: without a value the key is left out, while an empty body is written
  // with an empty "parse" list, which allows no mentions.
  if (m.allowed_mentions) WriteAllowedMentions(w, *m.allowed_mentions);
  if (m.reference) {
    w.Key("message_reference").BeginObject();
    w.Field("message_id", m.reference->message_id).Field("channel_id", m.reference->channel_id);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeMessageEdit(const MessageEdit& m) {
  JSONWriter w;
  w.BeginObject().Field("content", m.content);
  // An edit has no field for embeds or a reference, so neither is ever written here.
  if (m.allowed_mentions) WriteAllowedMentions(w, *m.allowed_mentions);
  w.EndObject();
  return w.Take();
}

std::string EncodeThreadStart(std::string_view name, int auto_archive_minutes) {
  JSONWriter w;
  // The name "help" with 60 minutes gives {"name":"help","auto_archive_duration":60}. Neither
  // value is checked here.
  w.BeginObject().Field("name", name).Field("auto_archive_duration", auto_archive_minutes);
  w.EndObject();
  return w.Take();
}

std::string EncodePresence(const std::vector<Activity>& activities) {
  JSONWriter w;
  // The array is written even when empty, which is how a presence is cleared: no activities give
  // {"since":null,"activities":[],"status":"online","afk":false}.
  w.BeginObject().Key("since").Null().Key("activities").BeginArray();
  for (const Activity& a : activities) {
    w.BeginObject().Field("name", a.name).Field("type", a.type);
    if (!a.state.empty()) w.Field("state", a.state);
    w.EndObject();
  }
  w.EndArray().Field("status", "online").Field("afk", false).EndObject();
  return w.Take();
}

}  // namespace vesk::discord
