// The Discord built-ins of the store's backend: the checks of each call, the preview answers,
// the script-target rule for channels and the calls through the attached Discord adapter.
// Discord calls take no run context: they block the run until the manager answers.
#include "eventing/script_backend_discord.h"

#include <algorithm>
#include <expected>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/number.h"
#include "base/text.h"
#include "db/discord_settings.h"
#include "eventing/script_backend_store.h"
#include "script/backend.h"
#include "script/value_shorthand.h"

namespace vesk::eventing {

using script::Bool;
using script::DiscordDisabledResult;
using script::DiscordMentionGrant;
using script::kInvalidArgument;
using script::ScriptFailureResult;
using script::ScriptObjectEntry;
using script::ScriptValue;
using script::Str;

namespace {

using Entries = std::vector<ScriptObjectEntry>;

constexpr std::string_view kChannelRequired = "A channel key or ID is required.";

// Refuses bad input with a fresh object: members collected so far are dropped, whereas FailedCall
// keeps them.
ScriptValue Invalid(std::string_view action, std::string_view message) {
  return ScriptFailureResult(action, kInvalidArgument, message);
}

// The object built so far with "ok" false and the action's "_failed" code and `err`'s text.
ScriptValue FailedCall(Entries entries, std::string_view action, const Error& err) {
  // `entries` must not hold "ok" yet, since this appends and does not replace; callers therefore
  // add their own "ok" only after the call has succeeded. For discord_send the code becomes
  // "discord_send_failed".
  entries.emplace_back("ok", Bool(false));
  entries.emplace_back("errorCode", Str(std::string(action) + "_failed"));
  entries.emplace_back("errorMessage", Str(err.message()));
  return ScriptValue::FromObject(std::move(entries));
}

// The text of argument `i`, trimmed; "" when the call had fewer arguments.
std::string ArgText(std::span<const ScriptValue> args, size_t i) {
  // A missing argument and a blank one look the same to callers, so one test for empty text covers
  // both.
  if (i >= args.size()) return {};
  return std::string(TrimSpace(args[i].String()));
}

// True for the actions whose second argument is a message ID. A new message action needs its name
// here, or DiscordAction refuses it as unsupported, and a branch of its own in the calls there.
bool IsMessageAction(std::string_view action) {
  for (std::string_view name : {"discord_reply", "discord_edit", "discord_delete", "discord_react",
                                "discord_pin", "discord_unpin", "discord_thread_start"}) {
    if (action == name) return true;
  }
  return false;
}

// The archive minutes of discord_thread_start's fourth argument: 1440 when missing or blank.
std::optional<int> ArchiveMinutes(std::span<const ScriptValue> args) {
  const std::string text = ArgText(args, 3);
  if (text.empty()) return 1440;
  Result<int64_t> n = ParseInt(text);
  if (!n) return std::nullopt;
  // A number outside the list is refused, not rounded to the nearest accepted one; text that is no
  // number is refused above.
  for (int accepted : kThreadArchiveMinutes) {
    if (*n == accepted) return accepted;
  }
  return std::nullopt;
}

// The message operations of the Discord slot, or the refusal of `action`.
std::expected<std::shared_ptr<DiscordMessenger>, ScriptValue> MessengerOf(
    const AttachedCapability<DiscordMessenger>& attached, std::string_view action) {
  // The order matters: an empty slot has no capability either, and must be reported as disabled
  // rather than as unavailable.
  if (!attached.attached) return std::unexpected(DiscordDisabledResult(action));
  if (!attached.capability) {
    return std::unexpected(ScriptFailureResult(
        action, "discord_unavailable", "The Discord manager does not support message operations."));
  }
  // The caller's shared pointer keeps the messenger alive for the whole blocking call, whatever is
  // done to the slot meanwhile.
  return attached.capability;
}

}  // namespace

Result<bool> StoreScriptBuiltinBackend::ScriptMayTarget(const std::string& channel) const {
  // The rule covers mapped keys only. A channel given by its Discord ID passes without a look at
  // the mappings, and without a store there are none to read.
  if (IsDiscordID(channel) || !store_) return true;
  Result<db::DiscordSettings> settings = db::GetDiscordSettings(*store_);
  // Settings that cannot be read are an error, not a permission, so nothing is sent on an unknown
  // rule.
  if (!settings) return Fail(Wrap(settings.error(), "discord: read channel mappings"));
  for (const db::DiscordChannelMapping& mapping : settings->channel_mappings) {
    // The first mapping with exactly this key decides, and both flags must be set: an enabled
    // mapping with script_target_enabled false gives false.
    if (mapping.key == channel) return mapping.enabled && mapping.script_target_enabled;
  }
  return true;  // no such key: the manager answers "unknown channel key"
}

// Turns a "no" into an error, so that the sending calls handle a forbidden channel and unreadable
// settings in one branch. DiscordLookup uses ScriptMayTarget directly, because there "no" is an
// answer and not a failure.
Status StoreScriptBuiltinBackend::CheckScriptTarget(const std::string& channel) const {
  VESK_ASSIGN_OR_RETURN(bool allowed, ScriptMayTarget(channel));
  if (!allowed) return Failf("discord: channel {} is not enabled for scripts", GoQuote(channel));
  return {};
}

// Works in a fixed order: arguments, preview, attached messenger, channel rule, send. A preview
// ends before the slot or the store is touched, so it succeeds with nothing attached and says
// nothing about whether the channel exists or scripts may use it.
ScriptValue StoreScriptBuiltinBackend::DiscordSend(const ContextPtr& ctx,
                                                   std::string_view channel_arg,
                                                   std::string_view message_arg,
                                                   const DiscordMentionGrant& grant, bool preview) {
  constexpr std::string_view kAction = "discord_send";
  const std::string channel(TrimSpace(channel_arg));
  const std::string message(TrimSpace(message_arg));
  if (channel.empty()) return Invalid(kAction, kChannelRequired);
  if (message.empty()) return Invalid(kAction, "A message is required.");
  Entries result = {{"action", Str(kAction)}, {"channel", Str(channel)}, {"message", Str(message)}};
  if (preview) {
    result.emplace_back("ok", Bool(true));
    result.emplace_back("preview", Bool(true));
    return ScriptValue::FromObject(std::move(result));
  }
  auto messenger = MessengerOf(DiscordCapability<DiscordMessenger>(), kAction);
  // The refusal is a complete object of its own, so the members gathered in `result` are left
  // behind.
  if (!messenger) return messenger.error();
  result.emplace_back("preview", Bool(false));
  const DiscordAllowedMentions mentions = grant;  // a fresh record for this one send
  // Comes before the send, as a message cannot be taken back; a failure returns the gathered
  // members with the error added.
  if (Status allowed = CheckScriptTarget(channel); !allowed) {
    return FailedCall(std::move(result), kAction, allowed.error());
  }
  Result<std::string> sent = (*messenger)->SendMessageWithMentions(ctx, channel, message, mentions);
  if (!sent) return FailedCall(std::move(result), kAction, sent.error());
  result.emplace_back("ok", Bool(true));
  // Without an ID the member is absent rather than blank.
  if (!sent->empty()) result.emplace_back("sentMessageId", Str(*sent));
  return ScriptValue::FromObject(std::move(result));
}

// Follows the order of DiscordSend, with the options built between finding the messenger and
// checking the channel. With nothing attached, a call with bad options is therefore answered as
// disabled.
ScriptValue StoreScriptBuiltinBackend::DiscordEmbed(
    const ContextPtr& ctx, std::string_view channel_arg, std::string_view title_arg,
    std::string_view description_arg, const ScriptValue& options, const DiscordMentionGrant& grant,
    bool preview) {
  constexpr std::string_view kAction = "discord_embed";
  const std::string channel(TrimSpace(channel_arg));
  const std::string title(TrimSpace(title_arg));
  const std::string description(TrimSpace(description_arg));
  if (channel.empty()) return Invalid(kAction, kChannelRequired);
  if (title.empty() && description.empty()) {
    return Invalid(kAction, "Either title or description is required.");
  }
  Entries result = {{"action", Str(kAction)}, {"channel", Str(channel)}};
  // Only the parts given become members: an embed with just a title has no "description" in its
  // result.
  if (!title.empty()) result.emplace_back("title", Str(title));
  if (!description.empty()) result.emplace_back("description", Str(description));
  if (preview) {
    // The options are examined only when the embed is sent.
    result.emplace_back("ok", Bool(true));
    result.emplace_back("preview", Bool(true));
    return ScriptValue::FromObject(std::move(result));
  }
  auto messenger = MessengerOf(DiscordCapability<DiscordMessenger>(), kAction);
  if (!messenger) return messenger.error();
  Result<std::optional<DiscordEmbedOptions>> embed_options = BuildEmbedOptions(options);
  // Reported as an invalid argument and not as "discord_embed_failed", since the fault lies in the
  // call and Discord has not been asked.
  if (!embed_options) return Invalid(kAction, embed_options.error().message());
  result.emplace_back("preview", Bool(false));
  const DiscordAllowedMentions mentions = grant;
  if (Status allowed = CheckScriptTarget(channel); !allowed) {
    return FailedCall(std::move(result), kAction, allowed.error());
  }
  // The embed alone: no text content beside it.
  Result<std::string> sent =
      (*messenger)
          ->SendEmbedMessage(ctx, channel, title, description, *embed_options, "", mentions);
  // The returned text is tested for failure only; unlike DiscordSend, the result carries no
  // message ID.
  if (!sent) return FailedCall(std::move(result), kAction, sent.error());
  result.emplace_back("ok", Bool(true));
  return ScriptValue::FromObject(std::move(result));
}

ScriptValue StoreScriptBuiltinBackend::DiscordStatus(const ContextPtr& /*ctx*/,
                                                     std::string_view kind_arg,
                                                     std::string_view text_arg, bool preview) {
  constexpr std::string_view kAction = "discord_status";
  const std::string kind(TrimSpace(kind_arg));
  const std::string text(TrimSpace(text_arg));
  // Only a blank kind is refused here. Any other word goes on to SetPresence, whose error comes
  // back as "discord_status_failed". The text may be empty.
  if (kind.empty()) {
    return Invalid(kAction,
                   "A presence kind is required: 'playing', 'watching', 'custom', or 'clear'.");
  }
  if (preview) {
    return ScriptValue::FromObject({{"ok", Bool(true)},
                                    {"action", Str(kAction)},
                                    {"kind", Str(kind)},
                                    {"text", Str(text)},
                                    {"preview", Bool(true)}});
  }
  AttachedCapability<DiscordPresenceSetter> presence = DiscordCapability<DiscordPresenceSetter>();
  if (!presence.attached) return DiscordDisabledResult(kAction);
  if (!presence.capability) {
    return ScriptFailureResult(kAction, "discord_unavailable",
                               "Discord manager type assertion failed.");
  }
  // The text joins the result only after success, so a failed call shows the kind without it.
  Entries result = {{"action", Str(kAction)}, {"kind", Str(kind)}, {"preview", Bool(false)}};
  if (Status set = presence.capability->SetPresence(kind, text); !set) {
    return FailedCall(std::move(result), kAction, set.error());
  }
  result.emplace_back("ok", Bool(true));
  result.emplace_back("text", Str(text));
  return ScriptValue::FromObject(std::move(result));
}

// Serves the actions that share one argument layout: channel first, then the message ID for
// message-bound actions, then the action's own arguments. All arguments are checked before the
// preview returns, so a preview reports the same argument errors as a real call. Only after that
// come the messenger, the channel rule and a single Discord call.
ScriptValue StoreScriptBuiltinBackend::DiscordAction(const ContextPtr& ctx, std::string_view action,
                                                     std::span<const ScriptValue> args,
                                                     const DiscordMentionGrant& grant,
                                                     bool preview) {
  const std::string channel = ArgText(args, 0);
  if (channel.empty()) return Invalid(action, kChannelRequired);
  const bool message_bound = IsMessageAction(action);
  // Past this test the action is either discord_embed_send or one of IsMessageAction's names; the
  // last branch of the calls below relies on it.
  if (!message_bound && action != "discord_embed_send") {
    return Invalid(action, fmt::format("Unsupported Discord action {}.", GoQuote(action)));
  }
  Entries result = {{"action", Str(action)}, {"channel", Str(channel)}, {"preview", Bool(preview)}};
  std::string message_id;
  if (message_bound) {
    message_id = ArgText(args, 1);
    // The ID is read from the second argument; discord_embed_send has its embed object in that
    // place and skips this check.
    if (!IsDiscordID(message_id))
      return Invalid(action, "A numeric Discord message ID is required.");
    result.emplace_back("messageId", Str(message_id));
  }

  // The action's own checks, in order; each adds its members.
  DiscordAllowedMentions mentions = grant;  // a fresh record for this one call
  ParsedEmbed embed;
  std::string text;
  int minutes = 0;
  if (action == "discord_embed_send") {
    // The size is tested first, so args[1] is read only when it exists.
    if (args.size() < 2 || !args[1].IsObject())
      return Invalid(action, "An embed object is required.");
    Result<ParsedEmbed> parsed = ParseEmbedObject(args[1]);
    // Unlike in DiscordEmbed, the embed is parsed before the preview returns, so a preview shows
    // its errors too.
    if (!parsed) return Invalid(action, parsed.error().message());
    embed = std::move(*parsed);
    // Other embed content does not make up for a missing title and description.
    if (embed.title.empty() && embed.description.empty()) {
      return Invalid(action, "The embed requires a title or a description.");
    }
    if (!embed.title.empty()) result.emplace_back("title", Str(embed.title));
    if (!embed.description.empty()) result.emplace_back("description", Str(embed.description));
  } else if (action == "discord_reply" || action == "discord_edit") {
    text = ArgText(args, 2);
    // Holds for edits too: a script cannot edit a message down to nothing.
    if (text.empty()) return Invalid(action, "A message is required.");
    // The optional fourth argument can only switch the reply ping on: when it is missing or falsy,
    // the value from `grant` stays. The change is made to the copy, so `grant` itself is
    // untouched.
    if (action == "discord_reply" && args.size() > 3 && args[3].Truthy()) {
      mentions.replied_user = true;
    }
    result.emplace_back("message", Str(text));
  } else if (action == "discord_react") {
    text = ArgText(args, 2);
    if (text.empty()) return Invalid(action, "An emoji is required.");
    result.emplace_back("emoji", Str(text));
  } else if (action == "discord_thread_start") {
    text = ArgText(args, 2);
    if (text.empty()) return Invalid(action, "A thread name is required.");
    std::optional<int> archive = ArchiveMinutes(args);
    // A missing or blank value has already become 1440, so this refuses only values that were
    // given and not accepted.
    if (!archive) return Invalid(action, "archive_minutes must be 60, 1440, 4320, or 10080.");
    minutes = *archive;
    result.emplace_back("name", Str(text));
    result.emplace_back("archiveMinutes", ScriptValue::FromNumber(minutes));
  }

  // Delete, pin and unpin have no checks of their own and arrive here with just the channel and
  // message ID checked.
  if (preview) {
    result.emplace_back("ok", Bool(true));
    return ScriptValue::FromObject(std::move(result));
  }
  auto messenger = MessengerOf(DiscordCapability<DiscordMessenger>(), action);
  if (!messenger) return messenger.error();
  if (Status allowed = CheckScriptTarget(channel); !allowed) {
    return FailedCall(std::move(result), action, allowed.error());
  }

  // The one Discord call; its error, and the id of what it made.
  DiscordMessenger& ops = **messenger;
  // Starts as success. Calls that make something go through `keep`, which fills either `made` or
  // `status`; the others assign `status` and leave `made` empty.
  Status status;
  std::string made;
  const auto keep = [&](Result<std::string> r) {
    if (r) {
      made = std::move(*r);
    } else {
      status = Fail(std::move(r.error()));
    }
  };
  if (action == "discord_embed_send") {
    keep(ops.SendEmbedMessage(ctx, channel, embed.title, embed.description, embed.options,
                              embed.content, mentions));
  } else if (action == "discord_reply") {
    keep(ops.ReplyMessage(ctx, channel, message_id, text, mentions));
  } else if (action == "discord_edit") {
    status = ops.EditMessage(ctx, channel, message_id, text, mentions);
  } else if (action == "discord_delete") {
    status = ops.DeleteMessage(ctx, channel, message_id);
  } else if (action == "discord_react") {
    status = ops.AddReaction(ctx, channel, message_id, text);
  } else if (action == "discord_pin") {
    status = ops.PinMessage(ctx, channel, message_id);
  } else if (action == "discord_unpin") {
    status = ops.UnpinMessage(ctx, channel, message_id);
  } else {
    // Only discord_thread_start is left here, because unsupported names were refused above and
    // every other action has its branch. A message action added without a branch would start a
    // thread.
    keep(ops.StartThread(ctx, channel, message_id, text, minutes));
  }
  if (!status) return FailedCall(std::move(result), action, status.error());
  result.emplace_back("ok", Bool(true));
  // A reply that made "123" gets "sentMessageId" with "123", a new thread gets "threadId", and a
  // delete or a pin gets neither.
  if (!made.empty()) {
    result.emplace_back(action == "discord_thread_start" ? "threadId" : "sentMessageId", Str(made));
  }
  return ScriptValue::FromObject(std::move(result));
}

// Answers yes-or-no questions about the guild. "ok" tells whether the question could be answered
// and "result" is the answer, so a role that does not exist gives "ok" true with "result" false.
ScriptValue StoreScriptBuiltinBackend::DiscordLookup(const ContextPtr& ctx, std::string_view name,
                                                     std::span<const std::string> texts,
                                                     bool preview) {
  // How many texts each look-up reads; a call with fewer is refused like a blank one.
  size_t needed = 0;
  // An unknown name leaves `needed` at 0, passes the count test and is refused further down.
  if (name == "discord_user_has_role") {
    needed = 2;
  } else if (name == "discord_user_in_guild" || name == "discord_channel_exists" ||
             name == "discord_role_exists") {
    needed = 1;
  }
  // Looks at every text, also those beyond `needed`. For discord_user_has_role, one text is too
  // few, and two with the second blank are refused as well.
  const bool blank = std::any_of(texts.begin(), texts.end(),
                                 [](const std::string& t) { return TrimSpace(t).empty(); });
  if (blank || texts.size() < needed) {
    return Invalid(name, "A non-empty argument is required.");
  }
  if (preview) {
    // The false is a placeholder, as nothing was looked up; "preview" tells it from a real answer.
    return ScriptValue::FromObject({{"ok", Bool(true)},
                                    {"action", Str(name)},
                                    {"result", Bool(false)},
                                    {"preview", Bool(true)}});
  }
  AttachedCapability<DiscordLookupProvider> lookups = DiscordCapability<DiscordLookupProvider>();
  if (!lookups.attached) return DiscordDisabledResult(name);
  if (!lookups.capability) {
    return ScriptFailureResult(name, "discord_unavailable",
                               "The Discord manager does not support guild lookups.");
  }
  // Must stay before texts[0] is read: with `needed` at 0 the list may be empty. Past it, the list
  // holds at least `needed` texts.
  if (needed == 0) {
    return Invalid(name, fmt::format("Unsupported Discord lookup {}.", GoQuote(name)));
  }
  const std::string first(TrimSpace(texts[0]));
  // Only a starting value; each branch below replaces it.
  Result<bool> answer = false;
  if (name == "discord_user_has_role") {
    answer = lookups.capability->UserHasRole(ctx, first, std::string(TrimSpace(texts[1])));
  } else if (name == "discord_user_in_guild") {
    answer = lookups.capability->UserInGuild(ctx, first);
  } else if (name == "discord_role_exists") {
    answer = lookups.capability->RoleExists(ctx, first);
  } else {
    // A mapping scripts may not name is, to them, no channel: false without asking.
    answer = ScriptMayTarget(first);
    // A permitted name, which includes a key without a mapping, is put to the manager, whose
    // answer replaces the permission. If the mappings could not be read, the error stays in
    // `answer` and is reported below.
    if (answer && *answer) answer = lookups.capability->ChannelExists(ctx, first);
  }
  if (!answer) return FailedCall({{"action", Str(name)}}, name, answer.error());
  return ScriptValue::FromObject({{"ok", Bool(true)},
                                  {"action", Str(name)},
                                  {"result", Bool(*answer)},
                                  {"preview", Bool(false)}});
}

}  // namespace vesk::eventing
