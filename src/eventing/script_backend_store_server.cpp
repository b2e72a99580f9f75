// The store backend's server control and countdown: the runtime adapter found in its slot, the
// Discord manager's slot, and the countdown's hooks (what a countdown announces and does).
#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "eventing/script_backend_store.h"

namespace vesk::eventing {

using script::CountdownCancelledResult;
using script::CountdownStartedResult;
using script::CountdownUnavailableResult;
using script::kBroadcastEmbedTitle;
using script::kCountdownCancelEmbedTitle;
using script::ScriptFailureResult;
using script::ScriptValue;

namespace {

// A result without an "ok" member counts as a failure, just like one whose "ok" is falsy.
bool Succeeded(const ScriptValue& result) {
  const ScriptValue* ok = result.Find("ok");
  return ok != nullptr && ok->Truthy();
}

// Gives "message (code)" for the log. A missing member becomes an empty text, so a result that
// lacks both still yields a printable " ()" and no null pointer is read.
std::string FailureText(const ScriptValue& result) {
  const ScriptValue* code = result.Find("errorCode");
  const ScriptValue* message = result.Find("errorMessage");
  return fmt::format("{} ({})", message != nullptr ? message->String() : std::string(),
                     code != nullptr ? code->String() : std::string());
}

}  // namespace

std::string CountdownNoticeText(std::string_view action, int64_t remaining,
                                std::string_view reason) {
  // Negative values take the "now" form along with zero, so a late call never prints a negative
  // count. With "stop" and 1 left the text is "The server will stop in 1 second."
  std::string text = remaining <= 0 ? fmt::format("The server will {} now.", action)
                                    : fmt::format("The server will {} in {} {}.", action, remaining,
                                                  remaining == 1 ? "second" : "seconds");
  // A reason of blanks only is dropped, so no notice ends in a bare "Reason:".
  if (std::string_view trimmed = TrimSpace(reason); !trimmed.empty()) {
    text += " Reason: ";
    text += trimmed;
  }
  return text;
}

StoreScriptBuiltinBackend::RuntimeOperationOutcome StoreScriptBuiltinBackend::RunRuntimeOperation(
    const ContextPtr& ctx, RuntimeOperation op) {
  // The outcome keeps three answers apart: whether the slot is filled, whether its attachment
  // offers the operation, and what the operation returned. The status is written only in the last
  // case, so callers must look at attached and capable before they read it.
  RuntimeOperationOutcome out;
  const ContextPtr& c = ctx ? ctx : Context::Background();
  // Capability cannot be deduced from the argument, hence the explicit template operator() calls
  // below. The local `found` shares ownership of the attachment, which keeps it alive through the
  // call even if another thread replaces the slot meanwhile.
  auto run = [&]<class Capability>(auto call) {
    AttachedCapability<Capability> found = RuntimeCapability<Capability>();
    out.attached = found.attached;
    out.capable = found.capability != nullptr;
    if (out.capable) out.status = call(*found.capability);
  };
  // Each operation asks for its own interface, so an attachment may be able to stop the server and
  // still be reported as not capable of a restart.
  switch (op) {
    case RuntimeOperation::kStart:
      run.template operator()<RuntimeStarter>([&](RuntimeStarter& r) { return r.Start(c); });
      break;
    case RuntimeOperation::kStop:
      run.template operator()<RuntimeStopper>([&](RuntimeStopper& r) { return r.Stop(c); });
      break;
    case RuntimeOperation::kRestart:
      run.template operator()<RuntimeRestarter>([&](RuntimeRestarter& r) { return r.Restart(c); });
      break;
  }
  return out;
}

// Tells only that the slot is filled, not what the attachment can do. The slot may be replaced
// right after, so a send that follows can still fail and its result has to be checked.
bool StoreScriptBuiltinBackend::HasDiscord() const { return Load(Slot::kDiscord) != nullptr; }

ScriptValue StoreScriptBuiltinBackend::StartCountdown(const ContextPtr& ctx, int64_t seconds,
                                                      std::string_view action,
                                                      std::string_view reason, int64_t interval,
                                                      std::string_view broadcast_type,
                                                      std::string_view channel) {
  constexpr std::string_view kAction = "gs_countdown";
  if (!countdown_) return CountdownUnavailableResult(kAction);
  // Asked first to give the script a code of its own for this case. The check and Start are
  // separate calls, so a run in parallel can get in between; whatever Start refuses then comes
  // back as "countdown_failed".
  if (countdown_->IsActive()) {
    return ScriptFailureResult(kAction, "countdown_active",
                               "A countdown is already active. Call gs_countdown_cancel() first.");
  }
  // The request owns copies of the texts, because the views are only borrowed from the caller for
  // the length of this call, while the hooks read the texts at later ticks.
  Status started = countdown_->Start(ctx, CountdownRequest{
                                              .seconds = seconds,
                                              .action = std::string(action),
                                              .reason = std::string(reason),
                                              .interval = interval,
                                              .broadcast_type = std::string(broadcast_type),
                                              .channel = std::string(channel),
                                          });
  if (!started) {
    return ScriptFailureResult(kAction, "countdown_failed", started.error().message());
  }
  return CountdownStartedResult(seconds, action, reason);
}

ScriptValue StoreScriptBuiltinBackend::CancelCountdown(const ContextPtr& ctx,
                                                       std::string_view message,
                                                       std::string_view broadcast_type,
                                                       std::string_view channel) {
  constexpr std::string_view kAction = "gs_countdown_cancel";
  if (!countdown_) return CountdownUnavailableResult(kAction);
  // Cancelled first: no notice tells of a cancel that did not happen.
  if (Status cancelled = countdown_->Cancel(message); !cancelled) {
    return ScriptFailureResult(kAction, "countdown_cancel_failed", cancelled.error().message());
  }
  // Only the Discord half of the cancel notice is sent here; the game half belongs to the
  // on_cancel hook. An empty message sends nothing to Discord, whereas the hook falls back to a
  // standard text.
  if (!message.empty() && !channel.empty() && HasDiscord() &&
      (broadcast_type == "discord" || broadcast_type == "discord_embed")) {
    ScriptValue sent = SendDiscordNotice(
        ctx, channel, message, broadcast_type == "discord" ? "" : kCountdownCancelEmbedTitle);
    // The countdown is already cancelled at this point, so a failed notice is logged and the
    // script still gets the success result.
    if (!Succeeded(sent)) Logf("eventing: countdown cancel notice failed: {}", FailureText(sent));
  }
  return CountdownCancelledResult(message);
}

void StoreScriptBuiltinBackend::AnnounceCountdown(const ContextPtr& ctx, std::string_view text,
                                                  std::string_view broadcast_type,
                                                  std::string_view channel) {
  // Each delivery is checked by itself, so a failed game message does not hold back the Discord
  // notice or the log line.
  auto check = [](std::string_view where, const ScriptValue& sent) {
    if (!Succeeded(sent))
      Logf("eventing: countdown {} notice failed: {}", where, FailureText(sent));
  };
  check("game", SendGlobalMessage(ctx, text, false));
  const std::string_view type = TrimSpace(broadcast_type);
  channel = TrimSpace(channel);
  // The type adds to the game message and never replaces it. With a channel and Discord attached,
  // "discord_embed" gives the game message and a titled embed; "all" gives the game message, a
  // plain Discord message and the log line; an unknown type gives the game message alone.
  const bool discord = type == "discord" || type == "discord_embed" || type == "all";
  if (discord && !channel.empty() && HasDiscord()) {
    check("discord", SendDiscordNotice(ctx, channel, text,
                                       type == "discord_embed" ? kBroadcastEmbedTitle : ""));
  }
  if (type == "log" || type == "all") Logf("eventing: broadcast: {}", GoQuote(text));
}

// The hooks capture this backend by plain pointer, so the countdown must be shut down before the
// backend goes away. Each hook returns success whatever happened: failures end in the log and are
// not handed back to the countdown.
CountdownHooks StoreScriptBuiltinBackend::CountdownNoticeHooks() {
  CountdownHooks hooks;
  hooks.on_tick = [this](const CountdownState& state, int64_t remaining, bool milestone) {
    // Ticks between milestones stay silent.
    if (!milestone) return Status();
    AnnounceCountdown(state.context, CountdownNoticeText(state.action, remaining, state.reason),
                      state.broadcast_type, state.channel);
    return Status();
  };
  hooks.on_cancel = [this](const CountdownState&, std::string_view message) {
    std::string_view text = TrimSpace(message);
    // A blank message still leads to a notice in the game, so players learn that the announced
    // stop or restart is off.
    if (text.empty()) text = kCountdownCancelledNotice;
    // The countdown's own context has just ended: the notice goes out on its own.
    ScriptValue sent = SendGlobalMessage(Context::Background(), text, false);
    if (!Succeeded(sent)) Logf("eventing: countdown game notice failed: {}", FailureText(sent));
    return Status();
  };
  hooks.on_execute = [this](const CountdownState& state) {
    // Anything but the stop action runs a restart.
    const RuntimeOperation op =
        state.action == kCountdownActionStop ? RuntimeOperation::kStop : RuntimeOperation::kRestart;
    RuntimeOperationOutcome outcome = RunRuntimeOperation(state.context, op);
    std::string failure;
    // The order matters: the status means something only once the attachment was found and had the
    // capability. At most one text is set, and an empty one means the operation succeeded.
    if (!outcome.attached) {
      failure = "Server runtime is not configured.";
    } else if (!outcome.capable) {
      failure = "Runtime supervisor type assertion failed.";
    } else if (!outcome.status) {
      failure = outcome.status.error().message();
    }
    if (!failure.empty()) Logf("eventing: countdown {} failed: {}", state.action, failure);
    return Status();
  };
  return hooks;
}

}  // namespace vesk::eventing
