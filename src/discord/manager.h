// The Discord bot manager: keeps at most one bot session in line with the stored settings
// (a reconcile every 30 seconds), reports its state and the health of each channel mapping,
// tells a listener of every change, and hands messages from event-source channels to a
// callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/service_thread.h"
#include "db/discord_settings.h"
#include "discord/lookup_cache.h"
#include "discord/message.h"
#include "discord/operations.h"
#include "discord/session.h"
#include "discord/status.h"
#include "discord/token.h"

namespace vesk::discord {

enum class State { kDisabled, kConnecting, kConnected, kDegraded, kManualDisconnect };
// "disabled", "connecting", "connected", "degraded", "manual_disconnect".
std::string_view StateName(State state);

inline const ErrorKind kNotConnected{"discord: not connected"};
inline const ErrorKind kSessionNotAvailable{"discord: session not available"};

// The intents every session asks for: guilds, guild messages and message content (33281).
inline constexpr int kSessionIntents = kIntentGuilds | kIntentGuildMessages | kIntentMessageContent;

// Interfaces the manager needs; the store, the token file and the management API implement
// them.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual Result<db::DiscordSettings> GetDiscordSettings(const ContextPtr& ctx) = 0;
};

class StatusChangeCallback {
 public:
  virtual ~StatusChangeCallback() = default;
  virtual Status OnStatusChange(const ContextPtr& ctx, const DiscordStatus& status) = 0;
};

class MessageCallback {
 public:
  virtual ~MessageCallback() = default;
  virtual Status OnMessage(const ContextPtr& ctx, const Message& message) = 0;
};

// One channel mapping's health, as found at the last ready event.
struct ChannelStatus {
  std::string key;
  std::string channel_id;
  std::string channel_name;  // empty when unknown
  bool healthy = false;
  std::string error_msg;  // empty when healthy
};

struct ManagerOptions {
  // The reconcile tick (on `clock`); the first pass runs one interval after Start.
  std::chrono::milliseconds reconcile_interval{30000};
  // Deadline of each status notification.
  std::chrono::milliseconds notify_deadline{5000};
  // Addresses, trust anchors and timings of the sessions.
  SessionOptions session;
  // The clock of the reconcile tick, of the look-up cache's expiry and of embed timestamps.
  std::shared_ptr<Clock> clock = SystemClock::Instance();
  // Tests only: runs on the reconcile thread after a session opened and before the manager
  // holds it.
  std::function<void()> after_open_for_testing;
};

class Manager {
 public:
  // State "disabled", no channel statuses, no callbacks.
  Manager(std::shared_ptr<SettingsProvider> settings, std::shared_ptr<TokenProvider> token,
          ManagerOptions options);
  // Stops (when Stop was not called), closes every session and joins every thread.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the reconcile loop with `ctx` as its context; "manager already stopped" after Stop.
  Status Start(const ContextPtr& ctx);
  // Stops the loop and disconnects; waits for a pass under way until `ctx` ends (then
  // answers the context's error). Later calls answer at once without error.
  Status Stop(const ContextPtr& ctx);

  DiscordStatus GetStatus(const ContextPtr& ctx) const;
  void SetManualDisconnect(bool active);
  void SetStatusChangeCallback(std::shared_ptr<StatusChangeCallback> callback);
  void SetMessageCallback(std::shared_ptr<MessageCallback> callback);
  std::string GuildID() const;

  // The session for the message operations: in state "connected" only ("discord: not
  // connected (state: <state>)", or "discord: session not available" without one).
  Result<std::shared_ptr<Session>> ActiveSession() const;

  // Message operations (operations.cpp). A channel is a numeric id or the key of a healthy
  // channel mapping; message ids must be numeric. Failures read "discord: ..."; nothing is
  // sent after a failed check, and nothing is retried.
  Result<std::string> SendMessageWithMentions(const ContextPtr& ctx, const std::string& channel,
                                              const std::string& content,
                                              const std::optional<AllowedMentions>& mentions);
  Result<std::string> SendEmbedMessage(const ContextPtr& ctx, const std::string& channel,
                                       const std::string& title, const std::string& description,
                                       const std::optional<EmbedOptions>& options,
                                       const std::string& content,
                                       const std::optional<AllowedMentions>& mentions);
  Result<std::string> ReplyMessage(const ContextPtr& ctx, const std::string& channel,
                                   const std::string& message_id, const std::string& content,
                                   const std::optional<AllowedMentions>& mentions);
  Status EditMessage(const ContextPtr& ctx, const std::string& channel,
                     const std::string& message_id, const std::string& content,
                     const std::optional<AllowedMentions>& mentions);
  Status DeleteMessage(const ContextPtr& ctx, const std::string& channel,
                       const std::string& message_id);
  Status AddReaction(const ContextPtr& ctx, const std::string& channel,
                     const std::string& message_id, const std::string& emoji);
  Status PinMessage(const ContextPtr& ctx, const std::string& channel,
                    const std::string& message_id);
  Status UnpinMessage(const ContextPtr& ctx, const std::string& channel,
                      const std::string& message_id);
  // Archive minutes 0 means 1440; else 60, 1440, 4320 or 10080.
  Result<std::string> StartThread(const ContextPtr& ctx, const std::string& channel,
                                  const std::string& message_id, const std::string& name,
                                  int archive_minutes);
  // The management API's test message: Discord's default mention handling applies.
  Status SendMessage(const ContextPtr& ctx, const std::string& channel, const std::string& content);
  // Needs only a held session (in any state); the client's error comes back unchanged.
  Status SetPresence(const PresenceKind& kind, const std::string& text);

  // Look-ups about the configured guild (lookups.cpp), cached for 30 seconds.
  Result<bool> UserInGuild(const ContextPtr& ctx, const std::string& user_id);
  Result<bool> UserHasRole(const ContextPtr& ctx, const std::string& user_id,
                           const std::string& role_id);
  Result<bool> RoleExists(const ContextPtr& ctx, const std::string& role_id);
  // False without asking for an unknown or unhealthy mapping key.
  Result<bool> ChannelExists(const ContextPtr& ctx, const std::string& channel);

  struct Gate;

 private:
  void ReconcileLoop();
  void Reconcile(const ContextPtr& ctx);
  void EnsureConnection(const ContextPtr& ctx, const db::DiscordSettings& settings);
  void HandleReady(Session& session, const db::DiscordSettings& settings);
  void HandleDisconnect(Session& session);
  void HandleMessageCreate(const ContextPtr& ctx, Session& session, const MessageEvent& event,
                           const db::DiscordSettings& settings);
  void Disconnect();
  void SetDegraded(const std::string& text);
  void SetState(State state, const std::string& text);
  // SetState for a ready or disconnect notice: only while `session` is the one held.
  bool SetStateForSession(const Session* session, State state, const std::string& text);
  void NotifyStatus();
  // A closed session is destroyed on the reconcile thread once its handlers have ended (or by
  // the destructor), never on one of its own event threads.
  void Retire(std::shared_ptr<Session> session);
  // Destroys the retired sessions; unless `wait`, only those whose handlers are done.
  void ReapRetired(bool wait);
  bool Stopped();

  struct MessageTarget {
    std::shared_ptr<Session> session;
    std::string channel_id;
  };
  // The session and the resolved channel (the shared first steps of the operations).
  Result<MessageTarget> ChannelTarget(const std::string& channel) const;
  // ChannelTarget, then the message id checked.
  Result<MessageTarget> MessageTargetOf(const std::string& channel,
                                        const std::string& message_id) const;
  Result<std::string> ResolveChannelID(const std::string& channel) const;
  struct GuildTarget {
    std::shared_ptr<Session> session;
    std::string guild_id;
  };
  Result<GuildTarget> GuildTargetOf() const;
  // The look-up cache, created on first use.
  LookupCache& Cache();

  const ManagerOptions options_;
  const std::shared_ptr<SettingsProvider> settings_provider_;
  const std::shared_ptr<TokenProvider> token_provider_;
  // Handlers and notifications pass through it; the destructor shuts it and waits.
  const std::shared_ptr<Gate> gate_;

  mutable std::shared_mutex mu_;
  State state_ = State::kDisabled;                         // guarded by mu_
  std::string state_error_;                                // guarded by mu_
  std::shared_ptr<Session> session_;                       // guarded by mu_
  std::string guild_name_;                                 // guarded by mu_
  std::string guild_id_;                                   // guarded by mu_
  std::vector<ChannelStatus> channel_statuses_;            // guarded by mu_; mapping order
  bool manual_disconnect_active_ = false;                  // guarded by mu_
  std::shared_ptr<StatusChangeCallback> status_callback_;  // guarded by mu_
  std::shared_ptr<MessageCallback> message_callback_;      // guarded by mu_
  std::shared_ptr<LookupCache> lookup_cache_;              // guarded by mu_; set once

  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_

  // Ends the loop's sleep and its loop.
  std::stop_source loop_stop_;
  std::mutex loop_mu_;
  bool loop_done_ = false;  // guarded by loop_mu_
  // Woken when the loop is done, or by the cancel of Stop's caller (whose callback shares it).
  const std::shared_ptr<WakeQueue> loop_done_wake_ = std::make_shared<WakeQueue>();
  ContextPtr loop_ctx_;  // set by Start before the loop runs
  CancelFunc loop_cancel_;

  std::mutex retired_mu_;
  std::vector<std::shared_ptr<Session>> retired_;  // guarded by retired_mu_
  // Incoming messages the retired sessions dropped.
  std::atomic<uint64_t> dropped_retired_{0};

  std::mutex notify_mu_;
  std::list<ServiceThread> notifiers_;            // guarded by notify_mu_
  std::vector<std::thread::id> notify_finished_;  // guarded by notify_mu_

  ServiceThread loop_;  // last: joined by the destructor before the members above go
};

}  // namespace vesk::discord
