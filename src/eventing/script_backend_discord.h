// What the script backend needs of the Discord manager, declared on the backend's side: the
// message operations, the guild look-ups and the presence setter. The Discord adapter (in
// src/control) offers all three by forwarding to discord::Manager; the backend asks the
// attachment in its Discord slot for each at every call, so "no manager attached"
// ("discord_disabled") and "attached but without the operation" ("discord_unavailable") stay
// two answers.
//
// Channels are passed as the script gave them, trimmed (a mapping key or a numeric id); the
// manager resolves them. Texts the operations return as errors are the manager's own
// operator texts ("discord: ..."), which the built-ins report as they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "script/discord_mention_grant.h"
#include "script/value.h"

namespace vesk::eventing {

// Who one outgoing message may ping, field for field Discord's allowed mentions: built afresh
// from the call's grant for every send, an empty grant included (then nobody is pinged).
using DiscordAllowedMentions = script::DiscordMentionGrant;

// The optional parts of an embed; 0 and empty texts mean not set.
struct DiscordEmbedOptions {
  int64_t color = 0;
  std::string url;
  std::string footer;
  std::string image_url;
  std::string thumbnail_url;

  bool operator==(const DiscordEmbedOptions&) const = default;
};

// The thread archive durations Discord accepts, in minutes; 1440 when none is given.
inline constexpr int kThreadArchiveMinutes[] = {60, 1440, 4320, 10080};

// Every operation takes the context of the run's call (or of the countdown's notice): Discord, its
// rate limit and the look-up cache end their waits when it ends.
class DiscordMessenger {
 public:
  virtual ~DiscordMessenger() = default;
  virtual Status AddReaction(const ContextPtr& ctx, const std::string& channel,
                             const std::string& message_id, const std::string& emoji) = 0;
  virtual Status DeleteMessage(const ContextPtr& ctx, const std::string& channel,
                               const std::string& message_id) = 0;
  virtual Status EditMessage(const ContextPtr& ctx, const std::string& channel,
                             const std::string& message_id, const std::string& text,
                             const DiscordAllowedMentions& mentions) = 0;
  virtual Status PinMessage(const ContextPtr& ctx, const std::string& channel,
                            const std::string& message_id) = 0;
  virtual Result<std::string> ReplyMessage(const ContextPtr& ctx, const std::string& channel,
                                           const std::string& message_id, const std::string& text,
                                           const DiscordAllowedMentions& mentions) = 0;
  virtual Result<std::string> SendEmbedMessage(const ContextPtr& ctx, const std::string& channel,
                                               const std::string& title,
                                               const std::string& description,
                                               const std::optional<DiscordEmbedOptions>& options,
                                               const std::string& content,
                                               const DiscordAllowedMentions& mentions) = 0;
  virtual Result<std::string> SendMessageWithMentions(const ContextPtr& ctx,
                                                      const std::string& channel,
                                                      const std::string& text,
                                                      const DiscordAllowedMentions& mentions) = 0;
  virtual Result<std::string> StartThread(const ContextPtr& ctx, const std::string& channel,
                                          const std::string& message_id, const std::string& name,
                                          int archive_minutes) = 0;
  virtual Status UnpinMessage(const ContextPtr& ctx, const std::string& channel,
                              const std::string& message_id) = 0;
};

class DiscordLookupProvider {
 public:
  virtual ~DiscordLookupProvider() = default;
  virtual Result<bool> ChannelExists(const ContextPtr& ctx, const std::string& channel) = 0;
  virtual Result<bool> RoleExists(const ContextPtr& ctx, const std::string& role_id) = 0;
  virtual Result<bool> UserHasRole(const ContextPtr& ctx, const std::string& user_id,
                                   const std::string& role_id) = 0;
  virtual Result<bool> UserInGuild(const ContextPtr& ctx, const std::string& user_id) = 0;
};

class DiscordPresenceSetter {
 public:
  virtual ~DiscordPresenceSetter() = default;
  // "clear", "playing", "watching", "custom"; any other kind sets a listening activity.
  virtual Status SetPresence(const std::string& kind, const std::string& text) = 0;
};

// ---- Embed options: script values to DiscordEmbedOptions. The errors are the operator texts
// the built-ins report under "invalid_argument".

// Null, an empty text, "#000000" and 0 give 0 (no colour); a number its integer part; "#" and
// six hexadecimal digits; a decimal integer. Else "color must use the #RRGGBB form".
Result<int64_t> ParseEmbedColor(const script::ScriptValue& value);
// The trimmed text when it parses as a URL with the scheme http or https (any letter case),
// kept as written; "" for an empty text; else "<key> must be an http or https URL".
Result<std::string> ParseEmbedURL(std::string_view key, const script::ScriptValue& value);
// The options of an object's members "color", "url", "imageUrl", "thumbnailUrl" (examined in
// that order: a colour error comes before an address error) and "footer" (its text, trimmed).
// Nothing for anything but an object with members. Keys are matched with their letter case.
Result<std::optional<DiscordEmbedOptions>> BuildEmbedOptions(const script::ScriptValue& options);

// discord_embed_send's embed object: the texts (trimmed) of "title", "description" and
// "content", and the options of its option members.
struct ParsedEmbed {
  std::string title;
  std::string description;
  std::optional<DiscordEmbedOptions> options;
  std::string content;
};
Result<ParsedEmbed> ParseEmbedObject(const script::ScriptValue& embed);

}  // namespace vesk::eventing
