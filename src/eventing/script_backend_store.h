// The script backend over the store: the one gateway through which every run of the process
// (event-definition runs, previews, scheduled scripts) reaches the game, the player history,
// the live server state, the audit log and, through what the API attaches, the supervisor,
// Discord and the backups. The event manager makes exactly one and hands it to every run.
//
// Nothing is cached between calls: the managed settings file is read and a fresh RCON or HTTP
// API client built for every call, so a change of port, password or enable flag applies at the
// next call, and parallel runs never share a connection. What changes is the rate limiter's
// bucket (its own lock) and the attachment slots (written once by the API, read under a lock by
// every call).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "eventing/countdown.h"
#include "eventing/script_backend_attachments.h"
#include "files/file_copy.h"
#include "script/backend.h"
#include "script/rcon.h"

namespace vesk::db {
class Store;
struct PlayerRosterRow;
}  // namespace vesk::db
namespace vesk::palworld {
struct ManagedSettingsValues;
}

namespace vesk::eventing {

struct StoreScriptBackendOptions {
  // The one server-command limiter of the process; null: NewRCONRateLimiter() (8 tokens, 4 per
  // second, the steady clock).
  std::shared_ptr<script::RCONRateLimiter> limiter;
  // The file copies' file system; null: the default.
  std::shared_ptr<FileSystem> fs;
  // The one countdown of the process (the event manager's); null: countdowns are unavailable.
  // The backend installs its hooks: a notice at every milestone and on a cancel, the stop or
  // restart through the runtime adapter at zero.
  std::shared_ptr<CountdownManager> countdown;
};

// An attachment slot's answer for one capability.
template <class Capability>
struct AttachedCapability {
  bool attached = false;                   // something is attached in the slot
  std::shared_ptr<Capability> capability;  // null when nothing is, or when it lacks Capability
};

class StoreScriptBuiltinBackend : public script::ScriptBuiltinBackend {
 public:
  // A null store gives the answers of a backend with nothing behind it.
  explicit StoreScriptBuiltinBackend(std::shared_ptr<db::Store> store,
                                     StoreScriptBackendOptions options = {});
  // Shuts the countdown down first: its hooks reach this backend.
  ~StoreScriptBuiltinBackend() override;

  // The attachments; each may be set (or replaced) at any time from any thread.
  void SetRuntimeSupervisor(std::shared_ptr<BackendAttachment> runtime);
  void SetDiscordManager(std::shared_ptr<BackendAttachment> discord);
  void SetBackupBusyProvider(std::shared_ptr<BackendAttachment> backups);

  template <class Capability>
  AttachedCapability<Capability> RuntimeCapability() const {
    return Find<Capability>(Load(Slot::kRuntime));
  }
  template <class Capability>
  AttachedCapability<Capability> DiscordCapability() const {
    return Find<Capability>(Load(Slot::kDiscord));
  }
  template <class Capability>
  AttachedCapability<Capability> BackupCapability() const {
    return Find<Capability>(Load(Slot::kBackups));
  }

  script::ScriptValue GetLivePlayerRoster(const ContextPtr& ctx) override;
  script::ScriptValue LiveServerState(const ContextPtr& ctx) override;
  script::ScriptValue RunServerCommand(const ContextPtr& ctx, std::string_view command,
                                       Duration timeout, bool preview) override;
  script::ScriptValue SendGlobalMessage(const ContextPtr& ctx, std::string_view message,
                                        bool preview) override;
  Status RecordWrapperAudit(const script::WrapperAuditDefinition& definition,
                            const script::ScriptWrapperInvocation& invocation) override;
  // All entries in one transaction: a run's audit holds the store's writer for one commit. At
  // most kMaxAuditedCallsPerRun entries of audited calls; the audited calls past them are
  // counted in one more entry, kOmittedAuditAction, whose detail names the definition (as the
  // others do) with "auditedCalls" and "omittedCalls".
  Status RecordWrapperAudits(const script::WrapperAuditDefinition& definition,
                             std::span<const script::ScriptWrapperInvocation> invocations,
                             script::FunctionRef<Status()> charge) override;
  script::ScriptValue CopyPath(const ContextPtr& ctx, std::string_view action,
                               const script::FileCopyInput& input, bool preview) override;

  // The Discord built-ins (script_backend_discord.cpp), through the attachment in the Discord
  // slot. Right before a call that names a channel, the trimmed channel is checked against the
  // stored channel mappings (read at each call): 17 to 20 digits go on as a raw channel id; the
  // key of a mapping goes on only while that mapping is enabled and a script target, else the
  // call fails with "discord: channel %q is not enabled for scripts" under the action's
  // "_failed" code (discord_channel_exists answers false); a key no mapping has goes on, so the
  // manager's own "unknown channel key" answer stays.
  script::ScriptValue DiscordSend(const ContextPtr& ctx, std::string_view channel,
                                  std::string_view message,
                                  const script::DiscordMentionGrant& grant, bool preview) override;
  script::ScriptValue DiscordEmbed(const ContextPtr& ctx, std::string_view channel,
                                   std::string_view title, std::string_view description,
                                   const script::ScriptValue& options,
                                   const script::DiscordMentionGrant& grant, bool preview) override;
  script::ScriptValue DiscordStatus(const ContextPtr& ctx, std::string_view kind,
                                    std::string_view text, bool preview) override;
  script::ScriptValue DiscordAction(const ContextPtr& ctx, std::string_view action,
                                    std::span<const script::ScriptValue> args,
                                    const script::DiscordMentionGrant& grant,
                                    bool preview) override;
  script::ScriptValue DiscordLookup(const ContextPtr& ctx, std::string_view name,
                                    std::span<const std::string> texts, bool preview) override;

  const std::shared_ptr<db::Store>& store() const { return store_; }
  const std::shared_ptr<CountdownManager>& countdown() const { return countdown_; }
  const std::shared_ptr<script::RCONRateLimiter>& limiter() const { return limiter_; }
  // Waits for file copies still running after their run gave up on them (tests; shutdown).
  void JoinCopyWorkers() { copier_.JoinWorkers(); }

 protected:
  RuntimeOperationOutcome RunRuntimeOperation(const ContextPtr& ctx, RuntimeOperation op) override;
  bool HasDiscord() const override;
  script::ScriptValue StartCountdown(const ContextPtr& ctx, int64_t seconds,
                                     std::string_view action, std::string_view reason,
                                     int64_t interval, std::string_view broadcast_type,
                                     std::string_view channel) override;
  script::ScriptValue CancelCountdown(const ContextPtr& ctx, std::string_view message,
                                      std::string_view broadcast_type,
                                      std::string_view channel) override;

 private:
  enum class Slot { kRuntime, kDiscord, kBackups };

  // The countdown's hooks (script_backend_store_server.cpp).
  CountdownHooks CountdownNoticeHooks();
  // A milestone's or a cancel's notice: in the game, then by `broadcast_type` as gs_broadcast
  // delivers it besides the game. Failures are logged.
  void AnnounceCountdown(const ContextPtr& ctx, std::string_view text,
                         std::string_view broadcast_type, std::string_view channel);

  std::shared_ptr<BackendAttachment> Load(Slot slot) const;
  void Put(Slot slot, std::shared_ptr<BackendAttachment> attachment);

  template <class Capability>
  static AttachedCapability<Capability> Find(std::shared_ptr<BackendAttachment> held) {
    AttachedCapability<Capability> out;
    out.attached = held != nullptr;
    if (auto* cap = dynamic_cast<Capability*>(held.get())) {
      out.capability = std::shared_ptr<Capability>(std::move(held), cap);
    }
    return out;
  }

  // The roster the two roster built-ins answer from: the game's live list recorded into the
  // player history (or, when the game cannot be asked, the history alone with the reason),
  // then merged. A store failure is an error.
  struct LoadedRoster;
  Result<LoadedRoster> loadRoster(const ContextPtr& ctx);

  // Whether scripts may name `channel` (trimmed), by the rule above: false for the key of a
  // mapping that is off or no script target; the store's error when the mappings cannot be read.
  Result<bool> ScriptMayTarget(const std::string& channel) const;
  // ScriptMayTarget as a Status: the refusal's text, or the store's error.
  Status CheckScriptTarget(const std::string& channel) const;

  void applyRuntimeState(std::vector<script::ScriptObjectEntry>& object) const;
  void applyManagedSettings(std::vector<script::ScriptObjectEntry>& object) const;
  void applyBackupState(std::vector<script::ScriptObjectEntry>& object) const;

  const std::shared_ptr<db::Store> store_;
  const std::shared_ptr<script::RCONRateLimiter> limiter_;
  files::FileCopier copier_;
  const std::shared_ptr<CountdownManager> countdown_;

  mutable std::mutex attach_mu_;
  std::shared_ptr<BackendAttachment> runtime_;  // guarded by attach_mu_
  std::shared_ptr<BackendAttachment> discord_;  // guarded by attach_mu_
  std::shared_ptr<BackendAttachment> backups_;  // guarded by attach_mu_
};

// The script's code for an RCON failure, by the first of these the error wraps: "palworld rcon
// authorization failed" gives "rcon_auth_failed"; "palworld rcon unavailable" or "managed
// settings unavailable" give "rcon_unavailable"; anything else "rcon_request_failed".
std::string_view RCONErrorCode(const Error& err);

// The audit action of an audited built-in name (exact, letter case included), "" for the rest.
std::string_view WrapperAuditAction(std::string_view name);

// The audit entries one run's calls may write: a script that makes thousands of failing calls
// writes this many and one entry that counts the rest.
inline constexpr size_t kMaxAuditedCallsPerRun = 200;
inline constexpr std::string_view kOmittedAuditAction = "eventing.wrapper.calls_omitted";

// One roster row as scripts see it, and the identity members a resolved player adds.
script::ScriptValue RosterRowValue(const db::PlayerRosterRow& row);
void AddRowIdentityFields(std::vector<script::ScriptObjectEntry>& object,
                          const db::PlayerRosterRow& row);

// The `config` object of the live server state: every managed setting but the two passwords,
// under its JSON name; texts, booleans, and numbers (integers too) as doubles.
script::ScriptValue ManagedConfigValue(const palworld::ManagedSettingsValues& values);

// A countdown's notice: "The server will restart in 60 seconds." ("1 second"; at zero "The
// server will restart now."), then " Reason: " and the trimmed reason when there is one.
std::string CountdownNoticeText(std::string_view action, int64_t remaining,
                                std::string_view reason);
inline constexpr std::string_view kCountdownCancelledNotice = "The server countdown was cancelled.";

}  // namespace vesk::eventing
