// The backend's server control, broadcast and countdown operations: the argument checks, the
// previews and the answers, over the primitives a backend overrides (the runtime operation,
// Discord, the countdown).
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "script/backend.h"
#include "script/value_shorthand.h"

namespace vesk::script {
namespace {

// An empty text leaves the key out altogether, so a reader of the answer finds no member rather
// than a blank one.
void AddIfNotEmpty(std::vector<ScriptObjectEntry>& object, std::string_view key,
                   std::string_view text) {
  if (!text.empty()) object.emplace_back(std::string(key), Str(text));
}

std::string_view OperationName(int op) {
  // There is no bounds check: `op` must be 0, 1 or 2, which is what the three callers below pass.
  // The returned view points at a string literal, so it outlives the call.
  constexpr std::string_view kNames[] = {"gs_start", "gs_stop", "gs_restart"};
  return kNames[op];
}

// `result`'s ok member is true.
bool Succeeded(const ScriptValue& result) {
  // A result without an "ok" member counts as a failure, the same as one whose "ok" is falsy.
  const ScriptValue* ok = result.Find("ok");
  return ok != nullptr && ok->Truthy();
}

// A missing member reads as an empty text, so a failure that carries no code or message can still
// be copied into an answer.
std::string MemberText(const ScriptValue& result, std::string_view name) {
  const ScriptValue* member = result.Find(name);
  return member != nullptr ? member->String() : std::string();
}

}  // namespace

// Both base countdown primitives at the end of the file answer with this; `action` tells the
// script which of the two operations was refused.
ScriptValue CountdownUnavailableResult(std::string_view action) {
  return ScriptFailureResult(action, "countdown_unavailable", kCountdownUnavailableMessage);
}

// `action` is what the countdown leads to and lands in "actionName"; the "action" member names the
// operation itself. For 30, "restart" and an empty reason the answer holds seconds 30, actionName
// "restart" and no "reason".
ScriptValue CountdownStartedResult(int64_t seconds, std::string_view action,
                                   std::string_view reason) {
  std::vector<ScriptObjectEntry> object = {
      {"ok", Bool(true)},          {"action", Str("gs_countdown")}, {"seconds", Num(seconds)},
      {"actionName", Str(action)}, {"preview", Bool(false)},
  };
  AddIfNotEmpty(object, "reason", reason);
  return ScriptValue::FromObject(std::move(object));
}

ScriptValue CountdownCancelledResult(std::string_view message) {
  std::vector<ScriptObjectEntry> object = {
      {"ok", Bool(true)},
      {"action", Str("gs_countdown_cancel")},
      {"preview", Bool(false)},
  };
  AddIfNotEmpty(object, "message", message);
  return ScriptValue::FromObject(std::move(object));
}

// ---- Start, stop, restart.

namespace {

// Shared body of start, stop and restart. `run` performs the operation and is called at most once,
// after the preview branch, so a preview never touches the runtime. The reason is only echoed in
// the answer; it is not handed to `run`.
ScriptValue RuntimeAction(std::string_view action, std::string_view reason, bool preview,
                          auto run) {
  // Trimming comes first so that a reason of nothing but spaces is dropped from both the preview
  // and the real answer.
  const std::string_view trimmed = TrimSpace(reason);
  if (preview) {
    std::vector<ScriptObjectEntry> object = {
        {"ok", Bool(true)}, {"action", Str(action)}, {"preview", Bool(true)}};
    AddIfNotEmpty(object, "reason", trimmed);
    return ScriptValue::FromObject(std::move(object));
  }
  auto outcome = run();
  // The order of the checks picks the error: a missing runtime must be reported as disabled before
  // its capability is considered, and `status` is read only once both checks have passed.
  if (!outcome.attached) {
    return ScriptFailureResult(action, "runtime_disabled", "Server runtime is not configured.");
  }
  if (!outcome.capable) {
    return ScriptFailureResult(action, "runtime_unavailable",
                               "Runtime supervisor type assertion failed.");
  }
  // From here the operation was really attempted. A failed attempt still gets the full answer
  // object, so it carries the reason next to the error, which the two early failures above do not.
  std::vector<ScriptObjectEntry> object = {
      {"ok", Bool(outcome.status.has_value())}, {"action", Str(action)}, {"preview", Bool(false)}};
  if (!outcome.status) {
    // The code is derived from the operation name: "gs_stop" gives "gs_stop_failed".
    object.emplace_back("errorCode", Str(fmt::format("{}_failed", action)));
    object.emplace_back("errorMessage", Str(outcome.status.error().message()));
  }
  AddIfNotEmpty(object, "reason", trimmed);
  return ScriptValue::FromObject(std::move(object));
}

}  // namespace

ScriptValue ScriptBuiltinBackend::GameServerStart(const ContextPtr& ctx, bool preview) {
  // A start takes no reason; the empty text keeps the member out of the answer. Capturing by
  // reference is fine because RuntimeAction calls the lambda before it returns.
  return RuntimeAction(OperationName(0), "", preview,
                       [&] { return RunRuntimeOperation(ctx, RuntimeOperation::kStart); });
}

ScriptValue ScriptBuiltinBackend::GameServerStop(const ContextPtr& ctx, std::string_view reason,
                                                 bool preview) {
  // The index only picks the name shown in the answer, while the enum value picks the work done,
  // so the two must be kept in step by hand.
  return RuntimeAction(OperationName(1), reason, preview,
                       [&] { return RunRuntimeOperation(ctx, RuntimeOperation::kStop); });
}

ScriptValue ScriptBuiltinBackend::GameServerRestart(const ContextPtr& ctx, std::string_view reason,
                                                    bool preview) {
  return RuntimeAction(OperationName(2), reason, preview,
                       [&] { return RunRuntimeOperation(ctx, RuntimeOperation::kRestart); });
}

// The base does no work and hands back a value-initialised outcome, which RuntimeAction turns into
// the script's answer.
ScriptBuiltinBackend::RuntimeOperationOutcome ScriptBuiltinBackend::RunRuntimeOperation(
    const ContextPtr& /*ctx*/, RuntimeOperation /*op*/) {
  return {};
}

// ---- Broadcast.

bool ScriptBuiltinBackend::HasDiscord() const { return false; }

ScriptValue ScriptBuiltinBackend::SendDiscordNotice(const ContextPtr& ctx, std::string_view channel,
                                                    std::string_view text,
                                                    std::string_view embed_title) {
  // No grant: a notice pings nobody, whatever its text holds.
  const DiscordMentionGrant no_mentions;
  // The title alone selects the form: without one the text goes out as a plain message, with one
  // it becomes the body of an embed.
  if (embed_title.empty()) return DiscordSend(ctx, channel, text, no_mentions, false);
  return DiscordEmbed(ctx, channel, embed_title, text, ScriptValue::Null(), no_mentions, false);
}

// Checks the message, then dispatches on the type. Single deliveries are reshaped into one common
// answer, "all" collects an entry for each delivery, and the Discord types return the Discord
// primitive's answer as it is.
ScriptValue ScriptBuiltinBackend::GameServerBroadcast(const ContextPtr& ctx,
                                                      std::string_view message,
                                                      std::string_view broadcast_type,
                                                      std::string_view channel, bool preview) {
  constexpr std::string_view kAction = "gs_broadcast";
  const std::string_view text = TrimSpace(message);
  std::string_view type = TrimSpace(broadcast_type);
  channel = TrimSpace(channel);
  if (text.empty()) return ScriptFailureResult(kAction, kInvalidArgument, "A message is required.");
  // A blank type means an in-game "say": "  " trims to an empty text and becomes "say", which is
  // also what the answer reports.
  if (type.empty()) type = "say";
  // Nothing is sent on this path, and the type is echoed before it is matched against the known
  // ones below.
  if (preview) {
    std::vector<ScriptObjectEntry> object = {
        {"ok", Bool(true)},           {"action", Str(kAction)}, {"message", Str(text)},
        {"broadcastType", Str(type)}, {"preview", Bool(true)},
    };
    AddIfNotEmpty(object, "channel", channel);
    return ScriptValue::FromObject(std::move(object));
  }

  // One delivery: its answer object, ok or with the failure's code and message.
  auto say = [&] { return SendGlobalMessage(ctx, text, false); };
  auto log = [&] { Logf("eventing: broadcast: {}", GoQuote(text)); };
  // Only the ok state and the error code and message are taken over from `delivered`; other
  // members it may have are dropped.
  auto single = [&](const ScriptValue& delivered) {
    std::vector<ScriptObjectEntry> object = {
        {"ok", Bool(Succeeded(delivered))}, {"action", Str(kAction)}, {"message", Str(text)},
        {"broadcastType", Str(type)},       {"preview", Bool(false)},
    };
    if (!Succeeded(delivered)) {
      object.emplace_back("errorCode", Str(MemberText(delivered, "errorCode")));
      object.emplace_back("errorMessage", Str(MemberText(delivered, "errorMessage")));
    }
    return ScriptValue::FromObject(std::move(object));
  };

  // Types are compared exactly, so "Say" matches no branch and ends in the unknown type failure.
  if (type == "say") return single(say());
  if (type == "log") {
    log();
    // Logging yields no result of its own, so a bare ok object is passed for `single` to read.
    return single(ScriptValue::FromObject({{"ok", Bool(true)}}));
  }
  if (type == "all") {
    std::vector<ScriptValue> messages;
    // Keeps a copy of the earliest failed delivery; it decides the overall "ok" and supplies the
    // top-level error.
    std::optional<ScriptValue> first_failure;
    // Records one delivery. A failure is noted but does not stop the deliveries after it.
    auto entry = [&](std::string_view entry_type, const ScriptValue& delivered,
                     std::string_view entry_channel) {
      std::vector<ScriptObjectEntry> object = {{"ok", Bool(Succeeded(delivered))},
                                               {"broadcastType", Str(entry_type)}};
      AddIfNotEmpty(object, "channel", entry_channel);
      object.emplace_back("message", Str(text));
      if (!Succeeded(delivered)) {
        object.emplace_back("errorCode", Str(MemberText(delivered, "errorCode")));
        object.emplace_back("errorMessage", Str(MemberText(delivered, "errorMessage")));
        if (!first_failure) first_failure = delivered;
      }
      messages.push_back(ScriptValue::FromObject(std::move(object)));
    };
    entry("say", say(), "");
    // Here a missing Discord or channel just skips the delivery, where the "discord" type below
    // would fail. Without a channel the answer lists two entries, say and log.
    if (HasDiscord() && !channel.empty()) {
      entry("discord", SendDiscordNotice(ctx, channel, text, ""), channel);
    }
    log();
    entry("log", ScriptValue::FromObject({{"ok", Bool(true)}}), "");
    // If say and log succeed but Discord fails, "messages" holds ok true, false, true, the overall
    // "ok" is false and the error members are Discord's. `messages` is moved from here, so `entry`
    // must not be called afterwards.
    std::vector<ScriptObjectEntry> object = {
        {"ok", Bool(!first_failure)},
        {"action", Str(kAction)},
        {"messages", ScriptValue::FromArray(std::move(messages))},
        {"preview", Bool(false)},
    };
    if (first_failure) {
      object.emplace_back("errorCode", Str(MemberText(*first_failure, "errorCode")));
      object.emplace_back("errorMessage", Str(MemberText(*first_failure, "errorMessage")));
    }
    return ScriptValue::FromObject(std::move(object));
  }
  if (type == "discord" || type == "discord_embed") {
    // The channel is checked before Discord itself, so a call lacking both is told about the
    // channel.
    if (channel.empty()) {
      return ScriptFailureResult(
          kAction, kInvalidArgument,
          fmt::format("A channel key is required for {} broadcast type.", type));
    }
    if (!HasDiscord()) {
      return ScriptFailureResult(kAction, "discord_disabled", "Discord is not configured.");
    }
    // An empty title makes SendDiscordNotice choose the plain form.
    return SendDiscordNotice(ctx, channel, text, type == "discord" ? "" : kBroadcastEmbedTitle);
  }
  return ScriptFailureResult(
      kAction, kInvalidArgument,
      fmt::format("Unknown broadcast type: {}. Valid types: say, discord, discord_embed, log, all.",
                  GoQuote(type)));
}

// ---- Countdown.

ScriptValue ScriptBuiltinBackend::GameServerCountdown(const ContextPtr& ctx, int64_t seconds,
                                                      std::string_view action,
                                                      std::string_view reason, int64_t interval,
                                                      std::string_view broadcast_type,
                                                      std::string_view channel, bool preview) {
  constexpr std::string_view kAction = "gs_countdown";
  // 1 is the smallest duration accepted; no upper bound is applied here.
  if (seconds < 1) {
    return ScriptFailureResult(kAction, kInvalidArgument, "Countdown duration must be positive.");
  }
  // The action is compared untrimmed, so " stop" is refused.
  if (action != "stop" && action != "restart") {
    return ScriptFailureResult(kAction, kInvalidArgument,
                               "Countdown action must be 'stop' or 'restart'.");
  }
  // Unlike the broadcast preview, this one comes after all the checks, so a bad duration or action
  // fails in a preview too. `interval` is not part of the preview.
  if (preview) {
    std::vector<ScriptObjectEntry> object = {
        {"ok", Bool(true)},          {"action", Str(kAction)}, {"seconds", Num(seconds)},
        {"actionName", Str(action)}, {"preview", Bool(true)},
    };
    AddIfNotEmpty(object, "reason", reason);
    AddIfNotEmpty(object, "broadcastType", broadcast_type);
    AddIfNotEmpty(object, "channel", channel);
    return ScriptValue::FromObject(std::move(object));
  }
  // An override reached from here can rely on `seconds` being at least 1 and on one of the two
  // actions; the interval, type and channel arrive unchecked.
  return StartCountdown(ctx, seconds, action, reason, interval, broadcast_type, channel);
}

ScriptValue ScriptBuiltinBackend::GameServerCountdownCancel(const ContextPtr& ctx,
                                                            std::string_view message,
                                                            std::string_view broadcast_type,
                                                            std::string_view channel,
                                                            bool preview) {
  // No argument is required for a cancel; after trimming, any of the three may be empty, and
  // CancelCountdown receives them that way.
  message = TrimSpace(message);
  broadcast_type = TrimSpace(broadcast_type);
  channel = TrimSpace(channel);
  if (preview) {
    std::vector<ScriptObjectEntry> object = {
        {"ok", Bool(true)}, {"action", Str("gs_countdown_cancel")}, {"preview", Bool(true)}};
    AddIfNotEmpty(object, "message", message);
    AddIfNotEmpty(object, "broadcastType", broadcast_type);
    AddIfNotEmpty(object, "channel", channel);
    return ScriptValue::FromObject(std::move(object));
  }
  return CancelCountdown(ctx, message, broadcast_type, channel);
}

// The base has no countdown to run. Previews still succeed on it, because GameServerCountdown
// answers them before getting here.
ScriptValue ScriptBuiltinBackend::StartCountdown(const ContextPtr& /*ctx*/, int64_t /*seconds*/,
                                                 std::string_view /*action*/,
                                                 std::string_view /*reason*/, int64_t /*interval*/,
                                                 std::string_view /*broadcast_type*/,
                                                 std::string_view /*channel*/) {
  return CountdownUnavailableResult("gs_countdown");
}

ScriptValue ScriptBuiltinBackend::CancelCountdown(const ContextPtr& /*ctx*/,
                                                  std::string_view /*message*/,
                                                  std::string_view /*broadcast_type*/,
                                                  std::string_view /*channel*/) {
  return CountdownUnavailableResult("gs_countdown_cancel");
}

}  // namespace vesk::script
