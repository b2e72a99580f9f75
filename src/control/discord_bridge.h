// The glue between the Discord bot and the rest of the server: every change of the bot's state
// becomes the live update "discord.status_changed", and every message from an event-source
// channel becomes an event candidate of type "discord.message_received" for the event manager.
// The program entry connects the Discord manager (ConnectDiscord) before it starts it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/time.h"
#include "discord/manager.h"
#include "discord/message.h"
#include "discord/status.h"
#include "eventing/candidate.h"

namespace vesk::broker {
class Broker;
}
namespace vesk::eventing {
class Manager;
}

namespace vesk::control {

inline constexpr std::string_view kDiscordMessageEventType = "discord.message_received";
inline constexpr std::string_view kDiscordCandidateSource = "discord";
// The most code points of a message text that "content", "$chat_content" and the raw line
// carry; "contentRaw" keeps the whole text.
inline constexpr size_t kDiscordContentMaxRunes = 2000;

// Decimal text of `n`.
std::string FormatInt(int64_t n);
// RFC 3339 in UTC with whole seconds; empty for an absent or zero instant.
std::string FormatTime(std::optional<Time> t);
// A payload key as it appears in a token name: trimmed, lower case, "_" turned into ".".
std::string SanitizePayloadKey(std::string_view key);
// Adds the tokens of `value` under `prefix`: object members under prefix + "." + the sanitised
// key, a non-blank text as it stands (untrimmed), true/false, integers in decimal; blank texts
// and every other kind add nothing.
void FlattenPayload(const std::string& prefix, const JSONValue& value,
                    script::FlatTokenMap& tokens);
// The text cut to its first kDiscordContentMaxRunes code points (an invalid byte counts as one,
// and becomes U+FFFD in a cut text); a text no longer than that stays whole.
std::string CutDiscordContent(std::string_view text);

// The candidate of a message: its 24-key payload flattened under "$payload", the six fixed
// tokens and the event system's aliases of "discord.message_received"; the message time as
// the occurrence, the cut content trimmed as the raw line, "discord" as the source.
eventing::Candidate BuildDiscordCandidate(const discord::Message& message);

// {"type":"discord.status_changed","status":<status>} to every connection.
void PublishDiscordStatusChanged(broker::Broker& broker, const discord::DiscordStatus& status);

// The status callback: hands every status to `publish` when set.
class StatusChangeCallbackWrapper final : public discord::StatusChangeCallback {
 public:
  explicit StatusChangeCallbackWrapper(std::function<void(const discord::DiscordStatus&)> publish)
      : publish_(std::move(publish)) {}
  Status OnStatusChange(const ContextPtr& ctx, const discord::DiscordStatus& status) override;

 private:
  const std::function<void(const discord::DiscordStatus&)> publish_;
};

// The message callback: builds the message's candidate and hands it, with the callback's
// context, to `dispatch` when set; the dispatch runs on the caller's thread.
class MessageCallbackWrapper final : public discord::MessageCallback {
 public:
  using DispatchFn = std::function<void(const ContextPtr&, const eventing::Candidate&)>;
  explicit MessageCallbackWrapper(DispatchFn dispatch) : dispatch_(std::move(dispatch)) {}
  Status OnMessage(const ContextPtr& ctx, const discord::Message& message) override;

 private:
  const DispatchFn dispatch_;
};

// Connects the Discord manager to the rest of the server before it starts: its state changes
// become "discord.status_changed" through `broker`, messages from event-source channels become
// candidates of `events`, dispatched on the message's own thread, and the scripts of `events`
// reach the bot through its backend's Discord slot. Without an event manager only the status is
// published. The callbacks hold what they use, so they stay sound while the Discord manager
// outlives everything else; the program entry drops them at shutdown (they and the script
// backend hold each other).
void ConnectDiscord(const std::shared_ptr<discord::Manager>& discord,
                    const std::shared_ptr<broker::Broker>& broker,
                    const std::shared_ptr<eventing::Manager>& events);

}  // namespace vesk::control
