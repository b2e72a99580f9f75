// One Discord bot session: the gateway connection, the REST client and the names the gateway
// told it about. The manager creates one per connection; handlers run on the session's own
// event threads and are handed the session.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wake_queue.h"
#include "discord/cache.h"
#include "discord/dispatcher.h"
#include "discord/gateway.h"
#include "discord/rest.h"
#include "discord/types.h"

namespace vesk::discord {

// Gateway intents: guilds, guild messages and the content of messages.
inline constexpr int kIntentGuilds = 1;
inline constexpr int kIntentGuildMessages = 512;
inline constexpr int kIntentMessageContent = 32768;

// Where and how a session connects.
struct SessionOptions {
  std::string gateway_url;  // e.g. "wss://gateway.discord.gg"
  std::string api_url;      // e.g. "https://discord.com/api/v10"
  // Trust anchors (PEM) for both connections instead of the system's, for tests.
  std::string ca_pem;
  GatewayTimings timings;
  std::chrono::milliseconds rest_timeout{15000};
  std::chrono::milliseconds max_rate_limit_wait{5000};
  // The clock of the open's deadline and of the rate limiter; null: the real clock.
  std::shared_ptr<Clock> clock;
};

class Session {
 public:
  using ReadyHandler = std::function<void(Session&, const ReadyEvent&)>;
  using DisconnectHandler = std::function<void(Session&)>;
  using MessageCreateHandler = std::function<void(Session&, const MessageEvent&)>;

  // A session for the authorization text "Bot <token>". A text holding a control character
  // is refused (without the text in the error): it could not go into a header.
  static Result<std::shared_ptr<Session>> New(std::string authorization, SessionOptions options);

  // Closes with 1000 when still open, lets the released events finish and joins every thread.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Before Open.
  void SetIntents(int intents);
  void OnReady(ReadyHandler handler);
  void OnDisconnect(DisconnectHandler handler);
  void OnMessageCreate(MessageCreateHandler handler);

  // Connects and identifies. Returns once READY has come, with the session's events held
  // (ReleaseEvents lets them run); fails with the close code and Discord's reason ("websocket:
  // close 4004: Authentication failed."), the transport's failure, or at the earlier of the
  // context's deadline and `open_timeout`. A failed session is closed and stays so.
  Status Open(const ContextPtr& ctx);
  void ReleaseEvents();
  // Closes the connection with `code` and never reconnects; the disconnect is still reported.
  // Blocks for the close handshake (bounded). Idempotent.
  void Close(int code);
  // Identified (READY or RESUMED) and connected.
  bool Ready() const;
  // Incoming messages dropped: past the event queue's bound, or waiting when it closed.
  uint64_t DroppedMessages() const { return dispatcher_.Dropped(); }
  // Closed, and none of its handlers runs or waits to run: destroying it will not block.
  bool Idle() const;

  // The guild and the channel from the gateway's names, else from the REST API.
  Result<Guild> LookupGuild(const ContextPtr& ctx, const std::string& guild_id);
  Result<Channel> LookupChannel(const ContextPtr& ctx, const std::string& channel_id);

  RestClient& Rest() { return rest_; }
  // Sends a gateway payload (a presence update, ...) within the gateway's send limit.
  Status SendGateway(int op, std::string_view d_json);
  // Presence update (op 3): the activities (none clears them), "online", not away. Fails
  // when the gateway is not connected or its send limit is reached.
  Status UpdatePresence(const std::vector<Activity>& activities);

 private:
  Session(std::string authorization, std::string token, SessionOptions options);

  void OnGatewayReady(const ReadyEvent& event, bool first);
  void OnGatewayDisconnected();
  void OnGatewayDispatch(const std::string& type, const JSONValue& data);
  void OnGatewayOpenFailed(const Error& err);

  const SessionOptions options_;
  const std::string token_;
  RestClient rest_;
  internal::NameCache cache_;

  mutable std::mutex mu_;
  // Woken when the open's outcome may have changed (READY, a failed open, Close, the caller's
  // cancel); shared with the cancel callback, which may outlive the wait.
  const std::shared_ptr<WakeQueue> open_wake_ = std::make_shared<WakeQueue>();
  int intents_ = 0;                  // guarded by mu_
  ReadyHandler on_ready_;            // guarded by mu_
  DisconnectHandler on_disconnect_;  // guarded by mu_
  MessageCreateHandler on_message_;  // guarded by mu_
  bool open_called_ = false;         // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool open_ready_ = false;          // guarded by mu_
  std::optional<Error> open_error_;  // guarded by mu_
  // Destroyed before the members above: the handlers it runs use them.
  internal::EventDispatcher dispatcher_;
  // Set once by Open (guarded by mu_); destroyed first, since its I/O thread posts to the
  // dispatcher.
  std::unique_ptr<internal::Gateway> gateway_;
};

}  // namespace vesk::discord
