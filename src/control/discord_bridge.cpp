/*
 * Turns each Discord message into a JSON payload, flattens that into dotted text tokens and wraps
 * them in a candidate for the event manager; status changes take a separate path, as JSON text to
 * the broker. ConnectDiscord hangs both paths on the Discord manager as callback objects, whose
 * lambdas share ownership of the broker and the event manager. Both callbacks return an empty
 * Status, so nothing that happens further on reaches the Discord side through them.
 */
#include "control/discord_bridge.h"

#include <utility>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "broker/broker.h"
#include "control/discord_script_adapter.h"
#include "eventing/manager.h"

namespace vesk::control {

std::string FormatInt(int64_t n) { return std::to_string(n); }

// An empty result counts as blank in FlattenPayload, so a message without an edit time gets no
// "$payload.editedtimestamp" token at all.
std::string FormatTime(std::optional<Time> t) {
  if (!t || IsZeroTime(*t)) return "";
  return FormatRFC3339Seconds(*t);
}

// " Guild_Name " becomes "guild.name", while "guildId" becomes "guildid": a capital letter starts
// no new part.
std::string SanitizePayloadKey(std::string_view key) {
  std::string out = ToLower(TrimSpace(key));
  for (char& c : out) {
    if (c == '_') c = '.';
  }
  return out;
}

// Walks the value depth first, growing the prefix by one part per object level: {"authorBot":true}
// under "$payload" gives "$payload.authorbot" = "true". When two keys sanitise to the same name,
// the one visited later wins.
void FlattenPayload(const std::string& prefix, const JSONValue& value,
                    script::FlatTokenMap& tokens) {
  switch (value.type()) {
    case JSONValue::value_t::object:
      // The payload a message gives is one level deep: recursion stays shallow.
      for (const auto& member : value.items()) {
        FlattenPayload(prefix + "." + SanitizePayloadKey(member.key()), member.value(), tokens);
      }
      return;
    case JSONValue::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (!TrimSpace(text).empty()) tokens.insert_or_assign(prefix, text);
      return;
    }
    case JSONValue::value_t::boolean:
      tokens.insert_or_assign(prefix, value.get<bool>() ? "true" : "false");
      return;
    case JSONValue::value_t::number_integer:
      tokens.insert_or_assign(prefix, FormatInt(value.get<int64_t>()));
      return;
    // Kept apart from the signed case: a value above the int64_t maximum would come out negative
    // there.
    case JSONValue::value_t::number_unsigned:
      tokens.insert_or_assign(prefix, std::to_string(value.get<uint64_t>()));
      return;
    default:
      return;
  }
}

std::string CutDiscordContent(std::string_view text) {
  // Counting first returns a short text byte for byte, without the round trip through code points,
  // and keeps the resize below from padding it with zero characters.
  if (RuneCount(text) <= kDiscordContentMaxRunes) return std::string(text);
  std::u32string runes = ToRunes(text);
  runes.resize(kDiscordContentMaxRunes);
  return FromRunes(runes);
}

eventing::Candidate BuildDiscordCandidate(const discord::Message& m) {
  const std::string content = CutDiscordContent(m.content);
  JSONValue payload = JSONValue::object();
  payload["guildId"] = m.guild_id;
  payload["guildName"] = m.guild_name;
  payload["channelId"] = m.channel_id;
  payload["channelName"] = m.channel_name;
  payload["mappingKey"] = m.mapping_key;
  payload["messageId"] = m.message_id;
  payload["timestamp"] = FormatTime(m.timestamp);
  payload["authorId"] = m.author_id;
  payload["authorName"] = m.author_name;
  payload["authorUsername"] = m.author_name;
  payload["authorGlobalName"] = m.author_name;
  payload["authorBot"] = m.author_bot;
  payload["authorAvatarHash"] = m.author_avatar_hash;
  payload["authorDiscriminator"] = m.author_discriminator;
  payload["webhookId"] = m.webhook_id;
  payload["content"] = content;
  payload["contentRaw"] = m.content;
  // The cast stores a signed number, so two mentions reach FlattenPayload's number_integer case
  // and give "2".
  payload["mentionCount"] = static_cast<int64_t>(m.mentions.size());
  payload["mentionEveryone"] = m.mention_everyone;
  payload["attachmentCount"] = m.attachment_count;
  payload["pinned"] = m.pinned;
  payload["hasEmbeds"] = m.has_embeds;
  payload["hasAttachments"] = m.has_attachments;
  payload["editedTimestamp"] = FormatTime(m.edited_timestamp);

  script::FlatTokenMap tokens;
  tokens.emplace("$event_type", kDiscordMessageEventType);
  tokens.emplace("$event_key", kDiscordMessageEventType);
  tokens.emplace("$producer_session_id", kDiscordCandidateSource);
  tokens.emplace("$sequence", "0");
  tokens.emplace("$source", kDiscordCandidateSource);
  tokens.emplace("$occurred_at_utc", ToTS(m.timestamp));
  FlattenPayload("$payload", payload, tokens);
  eventing::AddEventAliases(kDiscordMessageEventType, payload, tokens);

  eventing::Candidate c;
  c.key = std::string(kDiscordMessageEventType);
  c.occurred_at = m.timestamp;
  c.source = std::string(kDiscordCandidateSource);
  c.raw_line = std::string(TrimSpace(content));
  // The map is moved out here, so every token has to be added before this line.
  c.tokens = std::move(tokens);
  return c;
}

void PublishDiscordStatusChanged(broker::Broker& broker, const discord::DiscordStatus& status) {
  JSONWriter w;
  w.BeginObject().Key("status");
  discord::WriteJSON(w, status);
  w.Field("type", "discord.status_changed").EndObject();
  broker.Publish("discord.status_changed", w.Take());
}

Status StatusChangeCallbackWrapper::OnStatusChange(const ContextPtr& /*ctx*/,
                                                   const discord::DiscordStatus& status) {
  if (publish_) publish_(status);
  return {};
}

// The test comes first so that no candidate is built when nobody takes it.
Status MessageCallbackWrapper::OnMessage(const ContextPtr& ctx, const discord::Message& message) {
  if (!dispatch_) return {};
  dispatch_(ctx, BuildDiscordCandidate(message));
  return {};
}

// `discord` and `broker` must not be null; only `events` may be.
void ConnectDiscord(const std::shared_ptr<discord::Manager>& discord,
                    const std::shared_ptr<broker::Broker>& broker,
                    const std::shared_ptr<eventing::Manager>& events) {
  discord->SetStatusChangeCallback(
      std::make_shared<StatusChangeCallbackWrapper>([broker](const discord::DiscordStatus& status) {
        PublishDiscordStatusChanged(*broker, status);
      }));
  // Without an event manager this stays empty, and OnMessage then drops each message.
  MessageCallbackWrapper::DispatchFn dispatch;
  if (events) {
    dispatch = [events](const ContextPtr& ctx, const eventing::Candidate& candidate) {
      events->DispatchCandidate(ctx, candidate);
    };
  }
  discord->SetMessageCallback(std::make_shared<MessageCallbackWrapper>(dispatch));
  if (events) AttachDiscordToScriptBackend(*events, discord);
}

}  // namespace vesk::control
