/*
 * Connects one bot session to the gateway and turns what arrives there into cached names and
 * handler calls. New checks the authorization text; intents are set before Open, which starts the
 * gateway and waits until a callback, Close, the context or the deadline settles the outcome. The
 * gateway's callbacks update cache_ directly, while ready, disconnect and message events are
 * posted to dispatcher_, whose tasks look up the handler when they run. mu_ guards the flags,
 * handlers and gateway pointer, and is released before the code calls a handler, the gateway or
 * the dispatcher.
 */
#include "discord/session.h"

#include "base/json.h"
#include "base/text.h"

namespace vesk::discord {
namespace {

// What a queued message holds, near enough for the queue's byte bound.
size_t MessageBytes(const MessageEvent& m) {
  // sizeof already covers the string and vector objects themselves, so only their text and
  // elements are added. Discriminators and avatar hashes are not counted.
  size_t n = sizeof(MessageEvent) + m.id.size() + m.channel_id.size() + m.guild_id.size() +
             m.content.size() + m.webhook_id.size() + m.author.id.size() + m.author.username.size();
  for (const User& u : m.mentions) n += sizeof(User) + u.id.size() + u.username.size();
  for (const std::string& r : m.mention_roles) n += sizeof(std::string) + r.size();
  return n;
}

}  // namespace

Result<std::shared_ptr<Session>> Session::New(std::string authorization, SessionOptions options) {
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative and
  // fail the test as if it were below 0x20.
  for (unsigned char ch : authorization) {
    if (ch < 0x20 || ch == 0x7f) return Fail(Error("the bot token holds a control character"));
  }
  std::string token = authorization;
  // The gateway gets the bare token and the REST client the full text: "Bot abc" gives "abc" and
  // "Bot abc". A text without the prefix goes to both unchanged.
  if (HasPrefix(token, "Bot ")) token.erase(0, 4);
  return std::shared_ptr<Session>(
      new Session(std::move(authorization), std::move(token), std::move(options)));
}

// Members are initialized in the order they are declared, so options_ must stay declared before
// rest_ and dispatcher_, which read it after the parameter has been moved from.
Session::Session(std::string authorization, std::string token, SessionOptions options)
    : options_(std::move(options)),
      token_(std::move(token)),
      rest_(std::move(authorization),
            RestOptions{options_.api_url, options_.ca_pem, options_.rest_timeout,
                        options_.max_rate_limit_wait, options_.clock}),
      dispatcher_(options_.timings.max_event_threads) {}

Session::~Session() { Close(1000); }

void Session::SetIntents(int intents) {
  // Open copies the value into the gateway's configuration, so a later change has no effect on the
  // connection.
  std::lock_guard lock(mu_);
  intents_ = intents;
}

void Session::OnReady(ReadyHandler handler) {
  std::lock_guard lock(mu_);
  on_ready_ = std::move(handler);
}

void Session::OnDisconnect(DisconnectHandler handler) {
  std::lock_guard lock(mu_);
  on_disconnect_ = std::move(handler);
}

void Session::OnMessageCreate(MessageCreateHandler handler) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(handler);
}

Status Session::Open(const ContextPtr& ctx) {
  internal::Gateway* gateway = nullptr;
  {
    std::lock_guard lock(mu_);
    // A session opens at most once: a second call is refused even if the first failed, and so is a
    // call after Close.
    if (open_called_ || closed_) return Fail(Error("discord session was already opened"));
    open_called_ = true;
    internal::GatewayConfig config{options_.gateway_url, token_, intents_, options_.ca_pem,
                                   options_.timings};
    internal::GatewayCallbacks callbacks;
    callbacks.ready = [this](const ReadyEvent& ev, bool first) { OnGatewayReady(ev, first); };
    // Nothing is done on a resume: the cached names stay, and no handler is told.
    callbacks.resumed = [] {};
    callbacks.disconnected = [this] { OnGatewayDisconnected(); };
    callbacks.dispatch = [this](const std::string& type, const JSONValue& data) {
      OnGatewayDispatch(type, data);
    };
    callbacks.open_failed = [this](const Error& err) { OnGatewayOpenFailed(err); };
    gateway_ = std::make_unique<internal::Gateway>(std::move(config), std::move(callbacks));
    gateway = gateway_.get();
  }
  // Started after mu_ is released, because the callbacks lock it too and it is not recursive.
  gateway->Start();

  const Clock& clock = options_.clock ? *options_.clock : *SystemClock::Instance();
  SteadyTime deadline = clock.After(options_.timings.open_timeout);
  bool own_deadline = true;
  uint64_t cancel_token = 0;
  if (ctx) {
    // The earlier deadline wins and decides the error text. With an open_timeout of 10 s and 3 s
    // left in the context, the wait ends after 3 s with kDeadlineExceeded; on a tie the READY
    // message is used.
    if (auto d = ctx->DeadlineOn(clock); d && *d < deadline) {
      deadline = *d;
      own_deadline = false;
    }
    cancel_token = ctx->OnCancel([wake = open_wake_] { wake->Wake(); });
  }
  std::optional<Error> failure;
  // A wake-up only says that something may have changed, so each round checks the state again.
  // READY is tested first and therefore wins over a cancel or a deadline that has passed by the
  // same round.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (open_ready_) break;
      if (open_error_) {
        failure = *open_error_;
        break;
      }
      if (closed_) {
        failure = Error("discord session was closed while opening");
        break;
      }
    }
    if (ctx) {
      if (auto err = ctx->Err()) {
        failure = *err;
        break;
      }
    }
    if (clock.SteadyNow() >= deadline) {
      failure = own_deadline ? Errorf("no READY from the gateway within {}ms",
                                      options_.timings.open_timeout.count())
                             : Error(kDeadlineExceeded);
      break;
    }
    (void)clock.WaitUntil(*open_wake_, std::stop_token{}, deadline);
  }
  if (ctx) ctx->RemoveOnCancel(cancel_token);
  if (!failure) return {};
  // Must run without mu_, which Close locks. The failure was copied beforehand, so the caller gets
  // the original cause.
  Close(1000);
  return Fail(*failure);
}

void Session::ReleaseEvents() { dispatcher_.Release(); }

void Session::Close(int code) {
  internal::Gateway* gateway = nullptr;
  {
    std::lock_guard lock(mu_);
    // Only the first caller does the work; a later one returns at once, even while the first is
    // still in the handshake.
    if (closed_) return;
    closed_ = true;
    gateway = gateway_.get();
  }
  open_wake_->Wake();
  // Called without mu_, since callbacks arriving meanwhile may need it. The dispatcher is closed
  // afterwards, so that a disconnect reported during this call can still be queued.
  if (gateway != nullptr) gateway->Close(code);
  dispatcher_.Close();
}

bool Session::Ready() const {
  internal::Gateway* gateway = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // The pointer stays valid after the unlock: gateway_ is set once and destroyed only with the
    // session.
    gateway = gateway_.get();
  }
  return gateway != nullptr && gateway->Ready();
}

bool Session::Idle() const {
  {
    std::lock_guard lock(mu_);
    if (!closed_) return false;
  }
  return dispatcher_.Idle();
}

Result<Guild> Session::LookupGuild(const ContextPtr& ctx, const std::string& guild_id) {
  if (auto g = cache_.FindGuild(guild_id)) return *g;
  // The REST answer is not put into cache_, so the next lookup goes to rest_ again unless the
  // gateway has supplied the name by then.
  return rest_.GetGuild(ctx, guild_id);
}

Result<Channel> Session::LookupChannel(const ContextPtr& ctx, const std::string& channel_id) {
  if (auto c = cache_.FindChannel(channel_id)) return *c;
  return rest_.GetChannel(ctx, channel_id);
}

Status Session::SendGateway(int op, std::string_view d_json) {
  internal::Gateway* gateway = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!closed_) gateway = gateway_.get();
  }
  if (gateway == nullptr) return Fail(Error("discord gateway is not connected"));
  return gateway->Send(op, d_json);
}

Status Session::UpdatePresence(const std::vector<Activity>& activities) {
  internal::Gateway* gateway = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!closed_) gateway = gateway_.get();
  }
  if (gateway == nullptr) return Fail(Error("discord gateway is not connected"));
  return gateway->TrySend(3, EncodePresence(activities));
}

void Session::OnGatewayReady(const ReadyEvent& event, bool first) {
  // A new gateway session: the guilds follow as GUILD_CREATE.
  cache_.Clear();
  // Only the first READY settles Open. Later ones still clear the names and run the ready handler.
  if (first) {
    {
      std::lock_guard lock(mu_);
      open_ready_ = true;
    }
    open_wake_->Wake();
  }
  // The event is copied because the reference need not outlive this callback.
  dispatcher_.Post(
      [this, event] {
        ReadyHandler handler;
        {
          std::lock_guard lock(mu_);
          handler = on_ready_;
        }
        if (handler) handler(*this, event);
      },
      true);
}

void Session::OnGatewayDisconnected() {
  dispatcher_.Post(
      [this] {
        DisconnectHandler handler;
        {
          std::lock_guard lock(mu_);
          handler = on_disconnect_;
        }
        if (handler) handler(*this);
      },
      true);
}

// Names are applied here at once while messages are queued, so a message's handler runs after the
// name changes dispatched before it. Other event types are ignored, and a payload that fails to
// decode is dropped without a log line.
void Session::OnGatewayDispatch(const std::string& type, const JSONValue& data) {
  if (type == "GUILD_CREATE" || type == "GUILD_UPDATE") {
    if (auto g = DecodeGuildEvent(data)) cache_.PutGuild(*g);
  } else if (type == "GUILD_DELETE") {
    // An outage (unavailable) keeps the names; leaving the guild drops them.
    auto g = DecodeGuildEvent(data);
    if (g && !g->unavailable) cache_.RemoveGuild(g->guild.id);
  } else if (type == "CHANNEL_CREATE" || type == "CHANNEL_UPDATE") {
    if (auto c = DecodeChannel(data)) cache_.PutChannel(*c);
  } else if (type == "CHANNEL_DELETE") {
    if (auto c = DecodeChannel(data)) cache_.RemoveChannel(c->id);
  } else if (type == "MESSAGE_CREATE") {
    auto m = DecodeMessageEvent(data);
    if (!m) return;
    // Measured before the Post call: its arguments are evaluated in no fixed order, so the message
    // might already have been moved from.
    const size_t bytes = MessageBytes(*m);
    dispatcher_.Post(
        [this, message = std::move(*m)] {
          MessageCreateHandler handler;
          {
            std::lock_guard lock(mu_);
            handler = on_message_;
          }
          if (handler) handler(*this, message);
        },
        false, bytes);
  }
}

void Session::OnGatewayOpenFailed(const Error& err) {
  {
    // The error is stored before the wake-up; the other way round, Open could find nothing new and
    // go back to waiting.
    std::lock_guard lock(mu_);
    open_error_ = err;
  }
  open_wake_->Wake();
}

}  // namespace vesk::discord
