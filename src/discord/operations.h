// The bot's message operations and look-ups as the rest of the system uses them: the types
// their callers fill in, and the id checks and error texts they share. The operations
// themselves are members of Manager (manager.h), since they act through its session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "discord/types.h"

namespace vesk::discord {

// Who may be notified by the mentions in a message; the text itself is never changed.
struct AllowedMentions {
  std::vector<std::string> user_ids;
  std::vector<std::string> role_ids;
  bool everyone = false;
  bool replied_user = false;
};

// Options of an embed; 0 and empty texts mean not set.
struct EmbedOptions {
  int64_t color = 0;
  std::string url;
  std::string footer;
  std::string image_url;
  std::string thumbnail_url;
};

// "clear", "playing", "watching", "custom"; any other text means listening.
using PresenceKind = std::string;

namespace internal {

// A Discord id: 17 to 20 ASCII digits and nothing else (IsDiscordID), the one test every layer
// shares.
bool IsNumericSnowflake(std::string_view text);
// Passes when `value`, trimmed, is a numeric id; "discord: <field> must be a numeric Discord
// ID" otherwise. Callers go on with the value as given.
Status ValidateSnowflake(std::string_view field, std::string_view value);
// An operator's text for a failed client call: "discord: " and a short reason chosen by the
// HTTP status of the failed request (not by numbers elsewhere in the text).
Error TranslateError(const Error& err);
// Whether a failed request means "no such thing": its HTTP status when it has one, else a
// "404" in the text.
bool IsDiscordNotFound(const Error& err);
// The allowed-mentions object of a send, reply or edit: nothing allowed without `mentions`.
AllowedMentionsBody MentionsBody(const std::optional<AllowedMentions>& mentions);
// The embed of SendEmbedMessage, stamped with `now` in local time.
EmbedBody BuildEmbed(std::string_view title, std::string_view description,
                     const std::optional<EmbedOptions>& options, Time now);
// The activities of a presence kind and text; none for "clear".
std::vector<Activity> PresenceActivities(std::string_view kind, std::string_view text);

}  // namespace internal
}  // namespace vesk::discord
