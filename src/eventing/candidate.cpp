#include "eventing/candidate.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/number.h"
#include "base/text.h"

namespace vesk::eventing {

using script::FlatTokenMap;

namespace {

// Sets `name` to the trimmed text unless that is empty.
void SetIfNotBlank(FlatTokenMap& tokens, std::string_view name, std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (!trimmed.empty()) tokens.emplace(name, trimmed);
}

// The text of a payload number: every JSON number of a decoded payload is a double, written as
// the shortest decimal that reads back the same, never with an exponent (1e21 gives 22
// digits, so a 17-digit id sent as a number comes out rounded); a value handed over as an
// integer is written as it stands.
std::string NumberText(const JSONValue& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return FormatFloat(v.get<double>());
}

// The last part of a token name for a payload key: trimmed, spaces and dashes as "_"; letter
// case and every other character (dots included) kept.
std::string SanitizeKey(std::string_view key) {
  std::string out(TrimSpace(key));
  std::replace(out.begin(), out.end(), ' ', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Adds the tokens of one JSON value under `prefix`: texts trimmed (a blank one adds nothing),
// true/false, numbers, object members under prefix.key in byte order of their keys (a later
// key overwrites an earlier one that sanitises alike), array items under prefix.index. Null,
// empty objects and empty arrays add nothing. The walk keeps its own stack rather than
// recursing: a payload comes from outside and may nest as deep as the JSON decoder allows,
// deeper than a thread's stack holds frames. `prefix` is one buffer shared by the whole walk
// (each level appends its part and takes it off again), so a deeply nested payload costs memory
// in proportion to its depth, not to its depth squared.
void FlattenValue(std::string& prefix, const JSONValue& root, FlatTokenMap& tokens) {
  // One open object or array: its children in the order they are visited, the next one to
  // visit, and the prefix's length before the child's part.
  struct Level {
    std::vector<std::pair<std::string, const JSONValue*>> children;
    size_t next = 0;
    size_t prefix_size = 0;
  };
  std::vector<Level> open;
  // Adds the tokens of a scalar, or opens a container (an empty one adds nothing).
  auto visit = [&](const JSONValue& value) {
    switch (value.type()) {
      case JSONValue::value_t::string: {
        std::string_view text = TrimSpace(value.get_ref<const std::string&>());
        if (!text.empty()) tokens.insert_or_assign(prefix, std::string(text));
        return;
      }
      case JSONValue::value_t::boolean:
        tokens.insert_or_assign(prefix, value.get<bool>() ? "true" : "false");
        return;
      case JSONValue::value_t::number_integer:
      case JSONValue::value_t::number_unsigned:
      case JSONValue::value_t::number_float:
        tokens.insert_or_assign(prefix, NumberText(value));
        return;
      case JSONValue::value_t::object: {
        Level level;
        level.prefix_size = prefix.size();
        level.children.reserve(value.size());
        for (const auto& member : value.items()) {
          level.children.emplace_back(member.key(), &member.value());
        }
        std::sort(level.children.begin(), level.children.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& child : level.children) child.first = SanitizeKey(child.first);
        open.push_back(std::move(level));
        return;
      }
      case JSONValue::value_t::array: {
        Level level;
        level.prefix_size = prefix.size();
        level.children.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
          level.children.emplace_back(std::to_string(i), &value[i]);
        }
        open.push_back(std::move(level));
        return;
      }
      default:  // null, and kinds a payload never has
        return;
    }
  };
  visit(root);
  while (!open.empty()) {
    Level& top = open.back();
    prefix.resize(top.prefix_size);
    if (top.next == top.children.size()) {
      open.pop_back();
      continue;
    }
    const auto& [part, child] = top.children[top.next++];
    prefix.append(".").append(part);
    visit(*child);  // may grow `open`: `top` is not used after this
  }
}

// Text lookup: the first listed key present with a text decides, trimmed even when blank (a
// blank text hides the keys after it); keys missing or of another kind are skipped.
std::optional<std::string> FirstString(const JSONValue& payload,
                                       std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) {
      return std::string(TrimSpace(it->get_ref<const std::string&>()));
    }
  }
  return std::nullopt;
}

// Scalar lookup: the first listed key present with a number, true/false or a non-blank text;
// missing keys, null, blank texts, objects and arrays are skipped.
std::optional<std::string> FirstScalar(const JSONValue& payload,
                                       std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    if (it->is_number()) return NumberText(*it);
    if (it->is_boolean()) return std::string(it->get<bool>() ? "true" : "false");
    if (it->is_string()) {
      std::string_view text = TrimSpace(it->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return std::nullopt;
}

// "$0" and "$1" .. "$N": the words of the chat text split at runs of Unicode White_Space ("$0"
// and "$1" both the first word). Nothing for a text without words.
void AddChatArgumentTokens(FlatTokenMap& tokens, std::string_view text) {
  std::vector<std::string_view> words = Fields(TrimSpace(text));
  if (words.empty()) return;
  tokens.insert_or_assign("$0", std::string(words[0]));
  for (size_t i = 0; i < words.size(); ++i) {
    tokens.insert_or_assign("$" + std::to_string(i + 1), std::string(words[i]));
  }
}

enum class Lookup { kText, kScalar };

// One alias token of an event type: the first of the payload's top-level keys that yields a
// non-empty text (by the lookup) gives the token its value.
struct AliasRow {
  std::string_view event_type;
  std::string_view token;
  std::array<std::string_view, 4> keys;  // empty entries unused
  Lookup lookup;
  bool chat_arguments = false;  // also "$0" .. "$N" from the value
};

constexpr AliasRow kAliases[] = {
    {"mod.ready", "$outbox_path", {"outboxPath", "resolvedOutboxPath"}, Lookup::kText},
    {"player.chat",
     "$chat_content",
     {"content", "message", "text", "chatContent"},
     Lookup::kText,
     true},
    {"player.chat", "$chat_category", {"category", "channel", "channelName"}, Lookup::kScalar},
    {"player.join", "$joined_via", {"joinedVia", "joinSource"}, Lookup::kText},
    {"player.death", "$death_reason", {"cause", "reason", "deathReason"}, Lookup::kText},
    {"player.leave", "$leave_reason", {"reason", "leaveReason", "leftReason"}, Lookup::kText},
    {"player.respawn", "$respawn_reason", {"reason", "respawnReason", "spawnType"}, Lookup::kText},
    {"transport.backpressure",
     "$threshold",
     {"threshold", "thresholdCount", "queueThreshold"},
     Lookup::kScalar},
    {"transport.backpressure",
     "$pending_count",
     {"pendingCount", "pending", "pendingEvents", "queueDepth"},
     Lookup::kScalar},
    // The payload of a Discord message: one key each.
    {"discord.message_received", "$discord_guild_id", {"guildId"}, Lookup::kText},
    {"discord.message_received", "$discord_guild_name", {"guildName"}, Lookup::kText},
    {"discord.message_received", "$discord_channel_id", {"channelId"}, Lookup::kText},
    {"discord.message_received", "$discord_channel_name", {"channelName"}, Lookup::kText},
    {"discord.message_received", "$discord_channel_key", {"mappingKey"}, Lookup::kText},
    {"discord.message_received", "$discord_message_id", {"messageId"}, Lookup::kText},
    {"discord.message_received", "$discord_message_timestamp", {"timestamp"}, Lookup::kText},
    {"discord.message_received", "$discord_author_id", {"authorId"}, Lookup::kText},
    {"discord.message_received", "$discord_author_name", {"authorName"}, Lookup::kText},
    {"discord.message_received", "$discord_author_username", {"authorUsername"}, Lookup::kText},
    {"discord.message_received",
     "$discord_author_global_name",
     {"authorGlobalName"},
     Lookup::kText},
    {"discord.message_received", "$discord_author_is_bot", {"authorBot"}, Lookup::kScalar},
    {"discord.message_received", "$discord_author_avatar", {"authorAvatarHash"}, Lookup::kText},
    {"discord.message_received",
     "$discord_author_discriminator",
     {"authorDiscriminator"},
     Lookup::kText},
    {"discord.message_received",
     "$discord_mentions_everyone",
     {"mentionEveryone"},
     Lookup::kScalar},
    {"discord.message_received", "$discord_mention_count", {"mentionCount"}, Lookup::kScalar},
    {"discord.message_received", "$discord_attachment_count", {"attachmentCount"}, Lookup::kScalar},
    {"discord.message_received", "$discord_webhook_id", {"webhookId"}, Lookup::kText},
    {"discord.message_received", "$discord_content_raw", {"contentRaw"}, Lookup::kText},
    {"discord.message_received", "$chat_content", {"content"}, Lookup::kText},
    {"discord.message_received", "$discord_pinned", {"pinned"}, Lookup::kScalar},
    {"discord.message_received", "$discord_has_embeds", {"hasEmbeds"}, Lookup::kScalar},
    {"discord.message_received", "$discord_has_attachments", {"hasAttachments"}, Lookup::kScalar},
    {"discord.message_received", "$discord_edited_timestamp", {"editedTimestamp"}, Lookup::kText},
};

}  // namespace

void AddEventAliases(std::string_view event_type, const JSONValue& payload, FlatTokenMap& tokens) {
  if (!payload.is_object()) return;
  for (const AliasRow& row : kAliases) {
    if (row.event_type != event_type) continue;
    std::span<const std::string_view> keys(row.keys.data(),
                                           std::find(row.keys.begin(), row.keys.end(), ""));
    std::optional<std::string> value =
        row.lookup == Lookup::kText ? FirstString(payload, keys) : FirstScalar(payload, keys);
    if (!value || value->empty()) continue;
    if (row.chat_arguments) AddChatArgumentTokens(tokens, *value);
    tokens.insert_or_assign(std::string(row.token), std::move(*value));
  }
}

Time CandidateTime(const Candidate& candidate, const Clock& clock) {
  return IsZeroTime(candidate.occurred_at) ? clock.Now() : candidate.occurred_at;
}

Candidate BuildCandidate(const db::PalEvent& input, const JSONValue* payload) {
  FlatTokenMap tokens;
  const std::string event_type(TrimSpace(input.event_type));
  tokens.emplace("$event_type", event_type);
  tokens.emplace("$event_key", event_type);
  tokens.emplace("$occurred_at_utc", ToTS(input.event_time));
  tokens.emplace("$producer_session_id", TrimSpace(input.producer_session_id));
  tokens.emplace("$sequence", std::to_string(input.sequence));
  tokens.emplace("$source", TrimSpace(input.source));

  SetIfNotBlank(tokens, "$server_instance_id", input.ServerInstanceID());
  SetIfNotBlank(tokens, "$observed_via", input.observed_via);
  SetIfNotBlank(tokens, "$observation_confidence", input.observation_confidence);
  SetIfNotBlank(tokens, "$event_id", input.event_id);
  SetIfNotBlank(tokens, "$player.name", input.PlayerName());
  SetIfNotBlank(tokens, "$player.uid", input.PlayerUID());
  SetIfNotBlank(tokens, "$player.runtimeId", input.PlayerRuntimeID());
  SetIfNotBlank(tokens, "$player.identityConfidence", input.PlayerIdentityConfidence());
  if (payload != nullptr) {
    std::string prefix = "$payload";
    FlattenValue(prefix, *payload, tokens);
    AddEventAliases(event_type, *payload, tokens);
  }

  Candidate c;
  c.key = event_type;
  c.occurred_at = input.event_time;
  c.source = std::string(kCandidateSourceQuento);
  c.raw_line = std::string(TrimSpace(input.raw_json));
  c.tokens = std::move(tokens);
  return c;
}

}  // namespace vesk::eventing
