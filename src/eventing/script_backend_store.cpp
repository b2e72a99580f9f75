/*
 * Sends a script's server commands and global messages over RCON, writes the audit entries for a
 * run's built-in calls, and keeps the attachments that other built-ins look up at call time. Both
 * RCON paths check the text, answer a preview, build a client from the current settings and send;
 * a failure becomes a result object with an error code, so the script goes on. Only server
 * commands also pass the rate limiter and get a time limit. The store may be null, which each path
 * has to allow for. The three attachment slots share one mutex, so they can be replaced while
 * scripts run.
 */
#include "eventing/script_backend_store.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "db/account_types.h"
#include "db/managed_settings.h"
#include "db/store.h"
#include "games/palworld/rcon.h"
#include "games/palworld/settings_file.h"
#include "script/value_shorthand.h"

namespace vesk::eventing {

using script::AllowServerCommand;
using script::Bool;
using script::FileCopyInput;
using script::GlobalMessagePreviewResult;
using script::kDefaultRCONTimeout;
using script::kRCONNotReadyMessage;
using script::kRCONRequestMessage;
using script::NewRCONRateLimiter;
using script::NormalizeRCONCommand;
using script::RefuseBlankMessage;
using script::ScriptFailureResult;
using script::ScriptObjectEntry;
using script::ScriptValue;
using script::ScriptWrapperInvocation;
using script::ServerCommandPreviewResult;
using script::Str;
using script::TruncatedRCONResponse;
using script::TruncateRCONResponse;
using script::WrapperAuditDefinition;

namespace {

// The eleven audited built-ins.
struct AuditedWrapper {
  // Compared whole and with its letter case, so a new entry needs the exact name the invocation
  // carries.
  std::string_view name;
  // Views of string literals, so WrapperAuditAction can hand them out without a lifetime to mind.
  std::string_view action;
};
constexpr AuditedWrapper kAuditedWrappers[] = {
    {"gs_stop", "eventing.wrapper.gs_stop"},
    {"gs_start", "eventing.wrapper.gs_start"},
    {"gs_restart", "eventing.wrapper.gs_restart"},
    {"discord_send", "eventing.wrapper.discord_send"},
    {"gs_broadcast", "eventing.wrapper.gs_broadcast"},
    {"gs_countdown", "eventing.wrapper.gs_countdown"},
    {"discord_embed", "eventing.wrapper.discord_embed"},
    {"discord_status", "eventing.wrapper.discord_status"},
    {"sendGlobalMessage", "eventing.wrapper.send_global_message"},
    {"gs_countdown_cancel", "eventing.wrapper.gs_countdown_cancel"},
    {"sendPrivateSystemMessage", "eventing.wrapper.send_private_system_message"},
};

// A fresh RCON client from the managed settings file as it is now.
Result<palworld::RCONClient> RCONClientFromStore(db::Store* store) {
  // RCONErrorCode turns this error into "rcon_unavailable", so a backend without a store answers a
  // script like one whose settings are unavailable.
  if (store == nullptr) return Fail(palworld::kManagedSettingsUnavailable);
  VESK_ASSIGN_OR_RETURN(palworld::ManagedSettingsDocument doc,
                        db::GetManagedSettingsDocument(*store));
  return palworld::RCONClientFromSettings(doc.values);
}

// The detail of the audit entry of one call of `definition`'s run.
JSONValue AuditDetail(const WrapperAuditDefinition& definition,
                      const ScriptWrapperInvocation& invocation) {
  JSONValue detail = JSONValue::object();
  detail["wrapper"] = std::string(TrimSpace(invocation.name));
  detail["status"] = invocation.status;
  detail["eventDefinitionId"] = std::string(TrimSpace(definition.id));
  detail["eventDefinitionName"] = std::string(TrimSpace(definition.name));
  detail["eventTypeKey"] = std::string(TrimSpace(definition.event_type_key));
  // Pairs hold pointers so that the texts are not copied into the list. These five are written as
  // they stand, untrimmed, and left out when empty: a call without a player has no "playerId" key
  // at all.
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{
                                       "requestedTarget", &invocation.requested_target},
                                   {"playerId", &invocation.player_id},
                                   {"message", &invocation.message},
                                   {"errorCode", &invocation.error_code},
                                   {"errorMessage", &invocation.error_message}}) {
    if (!value->empty()) detail[std::string(key)] = *value;
  }
  return detail;
}

}  // namespace

// Used for errors from building the client as well as from the request. Whatever is neither a
// refused login nor an unavailable server or settings file, a timeout kind of its own included,
// falls to "rcon_request_failed".
std::string_view RCONErrorCode(const Error& err) {
  if (IsError(err, palworld::kRCONAuthorizationFailed)) return "rcon_auth_failed";
  if (IsError(err, palworld::kRCONUnavailable) ||
      IsError(err, palworld::kManagedSettingsUnavailable)) {
    return "rcon_unavailable";
  }
  return "rcon_request_failed";
}

// An empty view means the built-in is not audited; RecordWrapperAudits relies on that to pass over
// the call. The name must come trimmed.
std::string_view WrapperAuditAction(std::string_view name) {
  for (const AuditedWrapper& audited : kAuditedWrappers) {
    if (audited.name == name) return audited.action;
  }
  return {};
}

// The copier is given the member `store_`, because the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so `store_` must stay declared
// before `copier_`.
StoreScriptBuiltinBackend::StoreScriptBuiltinBackend(std::shared_ptr<db::Store> store,
                                                     StoreScriptBackendOptions options)
    : store_(std::move(store)),
      limiter_(options.limiter ? std::move(options.limiter) : NewRCONRateLimiter()),
      copier_(store_, files::FileCopierOptions{.fs = std::move(options.fs)}),
      countdown_(std::move(options.countdown)) {
  if (countdown_) countdown_->SetHooks(CountdownNoticeHooks());
}

// Runs before any member is destroyed, so the countdown is shut down while the store, the limiter
// and the attachments still exist.
StoreScriptBuiltinBackend::~StoreScriptBuiltinBackend() {
  if (countdown_) countdown_->Shutdown();
}

// Returns a shared copy, not a reference: a caller keeps its attachment alive through the call
// even when Put replaces it meanwhile.
std::shared_ptr<BackendAttachment> StoreScriptBuiltinBackend::Load(Slot slot) const {
  std::lock_guard lock(attach_mu_);
  switch (slot) {
    case Slot::kRuntime:
      return runtime_;
    case Slot::kDiscord:
      return discord_;
    case Slot::kBackups:
      return backups_;
  }
  return nullptr;
}

// A null attachment empties the slot.
void StoreScriptBuiltinBackend::Put(Slot slot, std::shared_ptr<BackendAttachment> attachment) {
  std::shared_ptr<BackendAttachment> previous;  // let go of outside the lock
  // Declared after `previous` on purpose. Locals are destroyed in reverse order, so the mutex is
  // released first and the old attachment's destructor, if this was the last owner, runs without
  // holding up or re-entering Load.
  std::lock_guard lock(attach_mu_);
  std::shared_ptr<BackendAttachment>& held = slot == Slot::kRuntime   ? runtime_
                                             : slot == Slot::kDiscord ? discord_
                                                                      : backups_;
  previous = std::exchange(held, std::move(attachment));
}

void StoreScriptBuiltinBackend::SetRuntimeSupervisor(std::shared_ptr<BackendAttachment> runtime) {
  Put(Slot::kRuntime, std::move(runtime));
}

void StoreScriptBuiltinBackend::SetDiscordManager(std::shared_ptr<BackendAttachment> discord) {
  Put(Slot::kDiscord, std::move(discord));
}

void StoreScriptBuiltinBackend::SetBackupBusyProvider(std::shared_ptr<BackendAttachment> backups) {
  Put(Slot::kBackups, std::move(backups));
}

// The order decides what a call costs: an invalid command and a preview return before the limiter
// and spend no token, and neither needs a store.
ScriptValue StoreScriptBuiltinBackend::RunServerCommand(const ContextPtr& ctx,
                                                        std::string_view command, Duration timeout,
                                                        bool preview) {
  constexpr std::string_view kAction = "rcon";
  Result<std::string> normalized = NormalizeRCONCommand(command);
  if (!normalized) {
    return ScriptFailureResult(kAction, "invalid_argument", normalized.error().message());
  }
  if (preview) return ServerCommandPreviewResult(*normalized);
  // A token taken here is spent even when a later step fails.
  if (!AllowServerCommand(limiter_.get())) {
    return ScriptFailureResult(
        kAction, "rate_limited",
        "Too many server commands were dispatched; slow the script down and try again.");
  }
  Result<palworld::RCONClient> client = RCONClientFromStore(store_.get());
  if (!client)
    return ScriptFailureResult(kAction, RCONErrorCode(client.error()), kRCONNotReadyMessage);
  // Zero and negative both mean that no limit was given.
  if (timeout <= Duration::zero()) timeout = kDefaultRCONTimeout;
  // The limit runs on this backend's clock, the store's (null: the run context's).
  auto [command_ctx, cancel] =
      Context::WithTimeout(ctx ? ctx : Context::Background(), timeout, store_->options().clock);
  Result<std::string> reply = client->Execute(command_ctx, *normalized);
  // Ends the timed context as soon as the reply is in, ahead of the checks, so success and failure
  // both release it.
  cancel();
  // The script gets a code and a fixed message; the error's own text is not passed on.
  if (!reply)
    return ScriptFailureResult(kAction, RCONErrorCode(reply.error()), kRCONRequestMessage);
  TruncatedRCONResponse response = TruncateRCONResponse(*reply);
  return ScriptValue::FromObject({
      {"ok", Bool(true)},
      {"action", Str(kAction)},
      {"backend", Str("rcon")},
      {"command", Str(*normalized)},
      {"response", Str(response.text)},
      {"truncated", Bool(response.truncated)},
      {"preview", Bool(false)},
  });
}

// Unlike RunServerCommand it takes no token from the limiter.
ScriptValue StoreScriptBuiltinBackend::SendGlobalMessage(const ContextPtr& ctx,
                                                         std::string_view message, bool preview) {
  constexpr std::string_view kAction = "sendGlobalMessage";
  if (auto refused = RefuseBlankMessage(kAction, message)) return *refused;
  const std::string_view trimmed = TrimSpace(message);
  if (preview) return GlobalMessagePreviewResult(trimmed);
  Result<palworld::RCONClient> client = RCONClientFromStore(store_.get());
  if (!client)
    return ScriptFailureResult(kAction, RCONErrorCode(client.error()), kRCONNotReadyMessage);
  // The run's own context and the client's limits: no time limit of its own.
  Result<std::string> reply = client->Broadcast(ctx ? ctx : Context::Background(), trimmed);
  if (!reply)
    return ScriptFailureResult(kAction, RCONErrorCode(reply.error()), kRCONRequestMessage);
  std::vector<ScriptObjectEntry> result = {
      {"ok", Bool(true)},        {"action", Str(kAction)}, {"backend", Str("rcon")},
      {"message", Str(trimmed)}, {"preview", Bool(false)},
  };
  // "response" is present only when the server answered with more than white space.
  if (std::string_view response = TrimSpace(*reply); !response.empty()) {
    result.emplace_back("response", Str(response));
  }
  return ScriptValue::FromObject(std::move(result));
}

// A batch of one whose charge never refuses, so only the database can make it fail.
Status StoreScriptBuiltinBackend::RecordWrapperAudit(const WrapperAuditDefinition& definition,
                                                     const ScriptWrapperInvocation& invocation) {
  return RecordWrapperAudits(definition, std::span(&invocation, 1), [] { return Status(); });
}

// Writes a run's entries in one transaction. A database error returns before the commit, while a
// refused `charge` only stops the loop: what was written up to then is committed and the rest is
// reported as an error. Without a store there is nothing to write and the call succeeds.
Status StoreScriptBuiltinBackend::RecordWrapperAudits(
    const WrapperAuditDefinition& definition, std::span<const ScriptWrapperInvocation> invocations,
    script::FunctionRef<Status()> charge) {
  if (!store_) return {};
  VESK_ASSIGN_OR_RETURN(db::Tx tx, store_->Begin());
  Status cut;
  size_t done = 0;
  size_t audited = 0;
  size_t omitted = 0;
  // On a refusal `done` stays at the refused call. With 5 invocations and a refusal at index 3,
  // the error reports 5 - 3 = 2 of 5, the refused one included.
  for (; done < invocations.size(); ++done) {
    const ScriptWrapperInvocation& invocation = invocations[done];
    const std::string_view action = WrapperAuditAction(TrimSpace(invocation.name));
    // Calls of other built-ins use up neither the cap nor a charge.
    if (action.empty()) continue;
    // Past the cap the loop runs on only to count, and no longer charges. A refusal and omitted
    // calls therefore cannot occur in the same batch.
    if (audited == kMaxAuditedCallsPerRun) {
      ++omitted;
      continue;
    }
    if (cut = charge(); !cut) break;
    // No actor: the entry names no user and no paired client.
    VESK_RETURN_IF_ERROR(
        db::InsertAuditTx(tx, store_->Now(), action, "", "", AuditDetail(definition, invocation)));
    ++audited;
  }
  // One closing entry stands for all calls over the cap and comes on top of it: with two calls too
  // many, the log gets the full cap plus this entry, with omittedCalls 2.
  if (omitted > 0) {
    JSONValue detail = JSONValue::object();
    detail["eventDefinitionId"] = std::string(TrimSpace(definition.id));
    detail["eventDefinitionName"] = std::string(TrimSpace(definition.name));
    detail["eventTypeKey"] = std::string(TrimSpace(definition.event_type_key));
    detail["auditedCalls"] = audited;
    detail["omittedCalls"] = omitted;
    VESK_RETURN_IF_ERROR(
        db::InsertAuditTx(tx, store_->Now(), kOmittedAuditAction, "", "", std::move(detail)));
  }
  // Committed before the refusal is reported, so the entries already charged for are kept.
  VESK_RETURN_IF_ERROR(tx.Commit());
  if (!cut)
    return Fail(
        script::UnauditedCallsError(invocations.size() - done, invocations.size(), cut.error()));
  return {};
}

ScriptValue StoreScriptBuiltinBackend::CopyPath(const ContextPtr& ctx, std::string_view action,
                                                const FileCopyInput& input, bool preview) {
  return copier_.CopyPath(ctx, action, input, preview);
}

}  // namespace vesk::eventing
