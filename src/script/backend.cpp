/*
 * Supplies the result objects that script builtins hand back, and the backend behaviour that
 * applies when no server or Discord connection is in use. Operations answer with ordinary script
 * values: a failure is an object with "ok" false and an error code, not a C++ error, so a script
 * can inspect it. Calls that take input check it first, and server commands and global messages
 * then split into a preview result or an unavailable one. Auditing is separate and reports through
 * Status.
 */
#include "script/backend.h"

#include "base/text.h"
#include "script/players.h"
#include "script/rcon.h"
#include "script/value_shorthand.h"

namespace vesk::script {

// The four keys here are the common failure shape; SendPrivateSystemMessage builds the same four
// itself because it adds more.
ScriptValue ScriptFailureResult(std::string_view action, std::string_view code,
                                std::string_view message) {
  return ScriptValue::FromObject({
      {"ok", Bool(false)},
      {"action", Str(action)},
      {"errorCode", Str(code)},
      {"errorMessage", Str(message)},
  });
}

ScriptValue DiscordDisabledResult(std::string_view action) {
  return ScriptFailureResult(action, "discord_disabled", "Discord is not configured or enabled.");
}

ScriptValue PlayerRosterUnavailable() {
  return ScriptFailureResult("getLivePlayerRoster", "player_roster_unavailable",
                             "The player roster could not be loaded.");
}

// Takes the command in its normalized form, as RunServerCommand passes it. The response text is
// produced from the command by PreviewRCONResponse, and "preview" marks the result as not coming
// from a server.
ScriptValue ServerCommandPreviewResult(std::string_view command) {
  return ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str("rcon")},
      {"backend", Str("rcon")},
      {"command", Str(command)},
      {"response", Str(PreviewRCONResponse(command))},
      {"preview", Bool(true)},
  });
}

// Carries the message but no "response" key, unlike the server command preview.
ScriptValue GlobalMessagePreviewResult(std::string_view message) {
  return ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str("sendGlobalMessage")},
      {"backend", Str("rcon")},
      {"message", Str(message)},
      {"preview", Bool(true)},
  });
}

// An empty optional means the caller may go on; a value is the finished refusal to return. A
// message of spaces only counts as blank. The text is trimmed just for this test, so callers that
// want it trimmed must do that themselves.
std::optional<ScriptValue> RefuseBlankMessage(std::string_view action, std::string_view message) {
  if (!TrimSpace(message).empty()) return std::nullopt;
  return ScriptFailureResult(action, kInvalidArgument, "A message is required.");
}

std::optional<ScriptValue> RefuseBlankPlayer(std::string_view action, std::string_view target) {
  if (!TrimSpace(target).empty()) return std::nullopt;
  return ScriptFailureResult(action, kInvalidArgument, "A player identifier is required.");
}

ScriptValue ScriptBuiltinBackend::GetLivePlayerRoster(const ContextPtr& /*ctx*/) {
  return PlayerRosterUnavailable();
}

// Every key is present even though nothing is known: unknown details are null and the backup count
// is the number 0. There is no "ok" key, so this is not shaped like a failure.
ScriptValue ScriptBuiltinBackend::LiveServerState(const ContextPtr& /*ctx*/) {
  return ScriptValue::FromObject({
      {"status", Str("unknown")},
      {"startedAt", ScriptValue::Null()},
      {"stoppedAt", ScriptValue::Null()},
      {"serverName", ScriptValue::Null()},
      {"maxPlayers", ScriptValue::Null()},
      {"config", ScriptValue::Null()},
      {"backup", ScriptValue::Null()},
      {"backupCount", ScriptValue::FromNumber(0)},
  });
}

// A blank query is refused before the roster is asked for. Otherwise the roster value goes on
// unchecked, so ResolveIdentityInRoster also receives the failure object when the roster could not
// be loaded.
ScriptValue ScriptBuiltinBackend::ResolvePlayerIdentity(const ContextPtr& ctx,
                                                        std::string_view query) {
  if (auto refused = RefuseBlankPlayer("resolvePlayerIdentity", query)) return *refused;
  return ResolveIdentityInRoster(GetLivePlayerRoster(ctx), query);
}

ScriptValue ScriptBuiltinBackend::RunServerCommand(const ContextPtr& /*ctx*/,
                                                   std::string_view command, Duration /*timeout*/,
                                                   bool preview) {
  // Normalizing comes before the preview branch, so a command that is rejected live is rejected in
  // a preview too, with the same error.
  Result<std::string> normalized = NormalizeRCONCommand(command);
  if (!normalized)
    return ScriptFailureResult("rcon", kInvalidArgument, normalized.error().message());
  if (preview) return ServerCommandPreviewResult(*normalized);
  return ScriptFailureResult("rcon", "rcon_unavailable", kRCONNotReadyMessage);
}

ScriptValue ScriptBuiltinBackend::SendGlobalMessage(const ContextPtr& /*ctx*/,
                                                    std::string_view message, bool preview) {
  if (auto refused = RefuseBlankMessage("sendGlobalMessage", message)) return *refused;
  // The preview shows the trimmed text: "  hi " is reported as "hi".
  if (preview) return GlobalMessagePreviewResult(TrimSpace(message));
  return ScriptFailureResult("sendGlobalMessage", "rcon_unavailable", kRCONNotReadyMessage);
}

// Ends in a failure whether or not it is a preview; the flag is only echoed. The player is checked
// before the message, so when both are blank the error is about the player.
ScriptValue ScriptBuiltinBackend::SendPrivateSystemMessage(const ContextPtr& /*ctx*/,
                                                           std::string_view target,
                                                           std::string_view message, bool preview) {
  constexpr std::string_view kAction = "sendPrivateSystemMessage";
  if (auto refused = RefuseBlankPlayer(kAction, target)) return *refused;
  if (auto refused = RefuseBlankMessage(kAction, message)) return *refused;
  return ScriptValue::FromObject({
      {"ok", Bool(false)},
      {"action", Str(kAction)},
      {"errorCode", Str("not_implemented")},
      {"errorMessage",
       Str("Private system messaging requires a dedicated server-to-UE4SS command transport "
           "that is not available in this build.")},
      {"target", Str(TrimSpace(target))},
      {"message", Str(TrimSpace(message))},
      {"preview", Bool(preview)},
  });
}

// Arguments are not examined, so a preview or a blank message gets the same disabled result as any
// other call.
ScriptValue ScriptBuiltinBackend::DiscordSend(const ContextPtr& /*ctx*/,
                                              std::string_view /*channel*/,
                                              std::string_view /*message*/,
                                              const DiscordMentionGrant& /*grant*/,
                                              bool /*preview*/) {
  return DiscordDisabledResult("discord_send");
}

ScriptValue ScriptBuiltinBackend::DiscordEmbed(
    const ContextPtr& /*ctx*/, std::string_view /*channel*/, std::string_view /*title*/,
    std::string_view /*description*/, const ScriptValue& /*options*/,
    const DiscordMentionGrant& /*grant*/, bool /*preview*/) {
  return DiscordDisabledResult("discord_embed");
}

ScriptValue ScriptBuiltinBackend::DiscordStatus(const ContextPtr& /*ctx*/,
                                                std::string_view /*kind*/,
                                                std::string_view /*text*/, bool /*preview*/) {
  return DiscordDisabledResult("discord_status");
}

// The result names the action the caller passed in, since one method serves many actions;
// DiscordLookup does the same with its name.
ScriptValue ScriptBuiltinBackend::DiscordAction(const ContextPtr& /*ctx*/, std::string_view action,
                                                std::span<const ScriptValue> /*args*/,
                                                const DiscordMentionGrant& /*grant*/,
                                                bool /*preview*/) {
  return DiscordDisabledResult(action);
}

ScriptValue ScriptBuiltinBackend::DiscordLookup(const ContextPtr& /*ctx*/, std::string_view name,
                                                std::span<const std::string> /*texts*/,
                                                bool /*preview*/) {
  return DiscordDisabledResult(name);
}

// Reports success without recording anything, so a caller cannot take success here as proof of a
// stored entry.
Status ScriptBuiltinBackend::RecordWrapperAudit(const WrapperAuditDefinition& /*definition*/,
                                                const ScriptWrapperInvocation& /*invocation*/) {
  return {};
}

// Builds the message from counts and the cause's text, for example "3 of 5 effectful calls were
// not audited: " followed by the cause.
Error UnauditedCallsError(size_t unaudited, size_t calls, const Error& cause) {
  return Errorf("{} of {} effectful calls were not audited: {}", unaudited, calls, cause.message());
}

// Handles the invocations in order and treats two kinds of error differently: a refused charge
// ends the loop, while a failed record lets the remaining ones still be tried. An empty span
// succeeds without calling charge.
Status ScriptBuiltinBackend::RecordWrapperAudits(
    const WrapperAuditDefinition& definition, std::span<const ScriptWrapperInvocation> invocations,
    FunctionRef<Status()> charge) {
  Status written;
  for (size_t i = 0; i < invocations.size(); ++i) {
    // Charged before each record, so a refusal at index 2 of 5 leaves indexes 2, 3 and 4 untried
    // and reports 3 of 5. This error is returned at once, in place of any record error kept so
    // far.
    if (Status go_on = charge(); !go_on) {
      return Fail(UnauditedCallsError(invocations.size() - i, invocations.size(), go_on.error()));
    }
    // A Status is true on success, so "written" is replaced only while it still holds success; the
    // first record error is the one returned.
    if (Status one = RecordWrapperAudit(definition, invocations[i]); !one && written) {
      written = std::move(one);
    }
  }
  return written;
}

}  // namespace vesk::script
