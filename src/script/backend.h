// The gateway through which the effectful built-ins act (game server, Discord, files, live
// state) and read live data. A run's state holds one; the interpreter itself calls none of its
// methods. Each operation is added together with the built-ins that call it.
//
// Every operation but RecordWrapperAudit answers with a script result object and never with a
// script error: {ok, action, action-specific members..., errorCode and errorMessage when ok is
// false, preview on the operations that take the flag}. The built-ins that must stop the run on
// a failure (@@, the Discord look-ups) turn the object into a script error themselves.
//
// This base class answers as a backend with nothing behind it (no store, no game, no
// attachments); the store's backend (src/eventing/script_backend_store.h) is the real one, and
// tests derive their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "script/discord_mention_grant.h"
#include "script/files.h"
#include "script/function_ref.h"
#include "script/value.h"
#include "script/wrappers.h"

namespace vesk::script {

// The event definition whose run made a wrapper invocation, as the audit names it.
struct WrapperAuditDefinition {
  std::string id;
  std::string name;
  std::string event_type_key;
};

// "<unaudited> of <calls> effectful calls were not audited: <cause>".
Error UnauditedCallsError(size_t unaudited, size_t calls, const Error& cause);

class ScriptBuiltinBackend {
 public:
  virtual ~ScriptBuiltinBackend() = default;

  // The player roster: live players merged with the remembered ones. Never a script error:
  // success is {ok: true, action: "getLivePlayerRoster", count, liveDataStatus,
  // liveDataSummary, refreshedAtUtc, items (row objects in roster order)}, failure {ok: false,
  // action, errorCode: "player_roster_unavailable", errorMessage: "The player roster could not
  // be loaded."}. Blocks the run until answered; `ctx` is the run's context.
  // This base answers as a backend with no store behind it: the failure.
  virtual ScriptValue GetLivePlayerRoster(const ContextPtr& ctx);

  // The live server state object: status (text), startedAt and stoppedAt (RFC 3339 or null),
  // serverName, maxPlayers, config and backup (or null), backupCount. Never fails.
  // This base answers as a backend with nothing behind it: status "unknown", the rest null,
  // backupCount 0.
  virtual ScriptValue LiveServerState(const ContextPtr& ctx);

  // The one roster row `query` names (MatchRosterIdentity): {ok: true, action:
  // "resolvePlayerIdentity", query (trimmed), matched, ambiguous, liveDataStatus,
  // liveDataSummary, refreshedAtUtc, and the matched row's identity members}. A blank query is
  // "invalid_argument", "A player identifier is required." before anything is loaded; a roster
  // that cannot be loaded "player_roster_unavailable". No preview flag: previews ask too.
  // Answered from GetLivePlayerRoster (ResolveIdentityInRoster); the built-in answers the same
  // from the run's kept roster instead.
  virtual ScriptValue ResolvePlayerIdentity(const ContextPtr& ctx, std::string_view query);

  // One console command (rcon and @@): {ok: true, action: "rcon", backend: "rcon", command,
  // response (TruncateRCONResponse), truncated, preview: false}; a preview answers {ok, action,
  // backend, command, response: PreviewRCONResponse, preview: true} and touches nothing.
  // Failures: "invalid_argument" (NormalizeRCONCommand), "rate_limited" (the server-wide
  // limiter), the RCON codes with "The managed Palworld RCON channel is not ready yet." (no
  // client) or "The managed Palworld RCON request could not be completed." (the command).
  // `timeout` of zero or less means 5 seconds.
  // This base: the refusal and the preview, else "rcon_unavailable" with the not-ready text.
  virtual ScriptValue RunServerCommand(const ContextPtr& ctx, std::string_view command,
                                       Duration timeout, bool preview);

  // An in-game broadcast (sendGlobalMessage): {ok: true, action: "sendGlobalMessage", backend:
  // "rcon", message (trimmed), preview: false, response when the game's reply is not blank};
  // a blank message is "invalid_argument", "A message is required." (previews too); a preview
  // answers {ok, action, backend, message, preview: true}; RCON failures as RunServerCommand.
  // Neither a run's command budget nor the rate limiter applies.
  // This base: the refusal and the preview, else "rcon_unavailable" with the not-ready text.
  virtual ScriptValue SendGlobalMessage(const ContextPtr& ctx, std::string_view message,
                                        bool preview);

  // sendPrivateSystemMessage: checks the target, then the message ("invalid_argument"), then
  // always answers "not_implemented" with target, message and preview: no transport reaches
  // one player. Nothing is sent or read. Complete in this base.
  virtual ScriptValue SendPrivateSystemMessage(const ContextPtr& ctx, std::string_view target,
                                               std::string_view message, bool preview);

  // The Discord built-ins. The store's backend carries them out (script_backend_discord.h);
  // this base has no Discord and answers every call with DiscordDisabledResult.
  //
  // discord_send: {ok, action: "discord_send", channel, message, preview, sentMessageId when
  // Discord gave one}; refusals "invalid_argument" (blank channel, then blank message; previews
  // too), then "discord_disabled" / "discord_unavailable", failures "discord_send_failed" with
  // the manager's text. `grant` is the only permission to ping (an empty one pings nobody).
  // Also called by gs_broadcast and the countdown notices (empty grant, no preview).
  virtual ScriptValue DiscordSend(const ContextPtr& ctx, std::string_view channel,
                                  std::string_view message, const DiscordMentionGrant& grant,
                                  bool preview);

  // discord_embed: as DiscordSend with {ok, action: "discord_embed", channel, preview, title
  // and description when not blank}; `options` is an object whose members "color", "url",
  // "footer", "imageUrl" and "thumbnailUrl" give the embed options (null or empty: none),
  // examined only outside a preview. Failures "discord_embed_failed".
  virtual ScriptValue DiscordEmbed(const ContextPtr& ctx, std::string_view channel,
                                   std::string_view title, std::string_view description,
                                   const ScriptValue& options, const DiscordMentionGrant& grant,
                                   bool preview);

  // discord_status: the bot's presence. {ok, action: "discord_status", kind, text, preview};
  // a blank kind is "invalid_argument"; failures "discord_status_failed".
  virtual ScriptValue DiscordStatus(const ContextPtr& ctx, std::string_view kind,
                                    std::string_view text, bool preview);

  // The eight Discord message actions (discord_embed_send, discord_reply, discord_edit,
  // discord_delete, discord_react, discord_pin, discord_unpin, discord_thread_start) with the
  // call's argument values: {ok, action, channel, preview, the action's members}, or a refusal
  // {ok: false, action, errorCode, errorMessage}; a failed Discord call keeps the members built
  // so far with the code "<action>_failed".
  virtual ScriptValue DiscordAction(const ContextPtr& ctx, std::string_view action,
                                    std::span<const ScriptValue> args,
                                    const DiscordMentionGrant& grant, bool preview);

  // The four guild look-ups (`name`) with the trimmed argument texts: {ok: true, action, result
  // (boolean), preview} or {ok: false, action, errorCode, errorMessage}; the evaluators turn a
  // failure into a script error. A preview answers false and asks nothing.
  virtual ScriptValue DiscordLookup(const ContextPtr& ctx, std::string_view name,
                                    std::span<const std::string> texts, bool preview);

  // Writes the audit entry of one recorded call of an audited built-in after a successful run
  // of `definition`; other names write nothing. The store's error is returned (callers ignore
  // it: a failed audit never fails a run). This base has no audit log: nothing, no error.
  virtual Status RecordWrapperAudit(const WrapperAuditDefinition& definition,
                                    const ScriptWrapperInvocation& invocation);
  // The audit entries of all recorded calls of one run, in call order. `charge` is asked before
  // each call is written and a failure of it ends the writing there: the entries so far stay
  // written, and the answer is "<n> of <m> effectful calls were not audited: <its error>". The
  // store writes them in one transaction; this base writes each with RecordWrapperAudit.
  virtual Status RecordWrapperAudits(const WrapperAuditDefinition& definition,
                                     std::span<const ScriptWrapperInvocation> invocations,
                                     FunctionRef<Status()> charge);

  // copy_file and copy_dir (`action`): the script's result object, never a script error. A
  // preview copies nothing and answers FileCopyPreviewResult; otherwise the copy runs between
  // the managed folders until it ends or `ctx` (the run's) does, and answers
  // FileCopySuccessResult or FileCopyFailureResult. This base answers as a backend with no
  // store behind it: "file_copy_unavailable", "Managed server paths are not available.".
  virtual ScriptValue CopyPath(const ContextPtr& ctx, std::string_view action,
                               const FileCopyInput& input, bool preview);

  // ---- The game server's control (gs_start, gs_stop, gs_restart). The reason is trimmed; a
  // preview answers {ok: true, action, preview: true, reason?} and calls nothing. Otherwise
  // RunRuntimeOperation decides: nothing attached "runtime_disabled", "Server runtime is not
  // configured."; attached without the operation "runtime_unavailable", "Runtime supervisor
  // type assertion failed." (both four-member refusals); a failure {ok: false, action,
  // preview: false, errorCode: "<action>_failed", errorMessage: its text, reason?}; success
  // {ok: true, action, preview: false, reason?}. `reason` only for stop and restart, and only
  // when not blank. Blocks the run until the operation returns.
  virtual ScriptValue GameServerStart(const ContextPtr& ctx, bool preview);
  virtual ScriptValue GameServerStop(const ContextPtr& ctx, std::string_view reason, bool preview);
  virtual ScriptValue GameServerRestart(const ContextPtr& ctx, std::string_view reason,
                                        bool preview);

  // gs_broadcast. Message, type and channel are trimmed; a blank message is refused (previews
  // too), a blank type is "say", a preview answers {ok, action, message, broadcastType,
  // preview: true, channel?} whatever the type. "say" goes to the game as SendGlobalMessage
  // sends it; "log" is the log line `eventing: broadcast: %q`; "discord" and "discord_embed"
  // (titled kBroadcastEmbedTitle) need a channel and an attached Discord and answer Discord's
  // own result object; "all" is say, Discord (when attached and a channel is given) and log,
  // each entry of "messages" with its own outcome, "ok" false with the first failure's code
  // and message when one failed. Any other type: "invalid_argument".
  virtual ScriptValue GameServerBroadcast(const ContextPtr& ctx, std::string_view message,
                                          std::string_view broadcast_type, std::string_view channel,
                                          bool preview);

  // gs_countdown: seconds below 1 and an action other than exactly "stop" or "restart" are
  // refused (previews too); a preview answers {ok, action, seconds, actionName, preview: true,
  // reason?, broadcastType?, channel?}; otherwise StartCountdown. Nothing is trimmed.
  virtual ScriptValue GameServerCountdown(const ContextPtr& ctx, int64_t seconds,
                                          std::string_view action, std::string_view reason,
                                          int64_t interval, std::string_view broadcast_type,
                                          std::string_view channel, bool preview);
  // gs_countdown_cancel: the three texts trimmed; a preview answers {ok, action, preview: true,
  // message?, broadcastType?, channel?}; otherwise CancelCountdown.
  virtual ScriptValue GameServerCountdownCancel(const ContextPtr& ctx, std::string_view message,
                                                std::string_view broadcast_type,
                                                std::string_view channel, bool preview);

 protected:
  enum class RuntimeOperation { kStart, kStop, kRestart };
  struct RuntimeOperationOutcome {
    bool attached = false;  // something is in the runtime slot
    bool capable = false;   // and it offers the operation
    Status status;          // the operation's own outcome
  };
  // Carries out one runtime operation on the run's context. This base has no runtime.
  virtual RuntimeOperationOutcome RunRuntimeOperation(const ContextPtr& ctx, RuntimeOperation op);

  // Whether a Discord manager is attached. This base has none.
  virtual bool HasDiscord() const;
  // Sends `text` to the Discord channel (a mapping key or a numeric id) through DiscordSend, or
  // through DiscordEmbed with `embed_title` and the text as its description when the title is
  // not empty; no mention grant, no embed options, no preview. Answers the send's result object.
  virtual ScriptValue SendDiscordNotice(const ContextPtr& ctx, std::string_view channel,
                                        std::string_view text, std::string_view embed_title);

  // Starts the countdown after the checks and the preview: the started object, or
  // "countdown_unavailable", "countdown_active", "countdown_failed". This base has no
  // countdown manager.
  virtual ScriptValue StartCountdown(const ContextPtr& ctx, int64_t seconds,
                                     std::string_view action, std::string_view reason,
                                     int64_t interval, std::string_view broadcast_type,
                                     std::string_view channel);
  // Cancels it (texts trimmed, not a preview): the cancelled object, or
  // "countdown_unavailable", "countdown_cancel_failed". This base has no countdown manager.
  virtual ScriptValue CancelCountdown(const ContextPtr& ctx, std::string_view message,
                                      std::string_view broadcast_type, std::string_view channel);
};

// The failure code of a call refused for its arguments.
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kBroadcastEmbedTitle = "Server Broadcast";
inline constexpr std::string_view kCountdownCancelEmbedTitle = "Countdown Cancelled";
inline constexpr std::string_view kCountdownUnavailableMessage =
    "Countdown manager is not available.";

// The refusal when a countdown cannot be reached.
ScriptValue CountdownUnavailableResult(std::string_view action);
// The started object of gs_countdown and the cancelled object of gs_countdown_cancel.
ScriptValue CountdownStartedResult(int64_t seconds, std::string_view action,
                                   std::string_view reason);
ScriptValue CountdownCancelledResult(std::string_view message);

// The failure answer of GetLivePlayerRoster.
ScriptValue PlayerRosterUnavailable();

// {ok: false, action, errorCode, errorMessage}: the shape of every refusal and failure.
ScriptValue ScriptFailureResult(std::string_view action, std::string_view code,
                                std::string_view message);

// The refusal of every Discord built-in run by a backend that has no Discord manager.
ScriptValue DiscordDisabledResult(std::string_view action);

// The operator texts of the RCON failures: no client could be made, or the exchange failed.
inline constexpr std::string_view kRCONNotReadyMessage =
    "The managed Palworld RCON channel is not ready yet.";
inline constexpr std::string_view kRCONRequestMessage =
    "The managed Palworld RCON request could not be completed.";

// The preview answers and the argument refusals the backends share.
ScriptValue ServerCommandPreviewResult(std::string_view command);
ScriptValue GlobalMessagePreviewResult(std::string_view message);
// Blank (after trimming) gives the refusal; nullopt when the value may go on.
std::optional<ScriptValue> RefuseBlankMessage(std::string_view action, std::string_view message);
std::optional<ScriptValue> RefuseBlankPlayer(std::string_view action, std::string_view target);

}  // namespace vesk::script
