/*
 * One background thread drives the connection: at each tick it reads the settings, picks a state
 * and opens, keeps or drops the session, whose own events then move the state to connected or back
 * to connecting. State, session and channel health sit under mu_, which is released before a
 * session is closed or a listener told. Events and notices run on other threads and pass the gate,
 * so the destructor can wait them out. Closed sessions are parked and let go later. Start works
 * once, and not after Stop.
 */
#include "discord/manager.h"

namespace vesk::discord {

// Lets handlers and notifications into the manager while it lives; Shut waits for those
// inside and keeps later ones out.
struct Manager::Gate {
  bool Enter() {
    std::lock_guard lock(mu);
    if (!open) return false;
    ++active;
    return true;
  }
  void Exit() {
    std::lock_guard lock(mu);
    if (--active == 0) cv.notify_all();
  }
  void Shut() {
    std::unique_lock lock(mu);
    // Closed before the wait, which releases mu: calls that arrive meanwhile are refused and
    // cannot keep active above zero. Calling this from inside the gate would wait for itself.
    open = false;
    cv.wait(lock, [this] { return active == 0; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool open = true;  // guarded by mu
  int active = 0;    // guarded by mu
};

namespace {

// Runs `fn` inside the gate, or not at all once it is shut.
template <class F>
void Gated(Manager::Gate& gate, F&& fn) {
  if (!gate.Enter()) return;
  fn();
  gate.Exit();
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kDisabled:
      return "disabled";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kDegraded:
      return "degraded";
    case State::kManualDisconnect:
      return "manual_disconnect";
  }
  return "disabled";
}

Manager::Manager(std::shared_ptr<SettingsProvider> settings, std::shared_ptr<TokenProvider> token,
                 ManagerOptions options)
    : options_(std::move(options)),
      settings_provider_(std::move(settings)),
      token_provider_(std::move(token)),
      gate_(std::make_shared<Gate>()) {}

// The order matters: the loop ends first so that no new session is installed, then the gate shuts
// out handlers, and only then are the held and retired sessions released. Notices are joined last,
// because the loop and the handlers may have started some.
Manager::~Manager() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  loop_stop_.request_stop();
  // A pass under way (an open waiting for READY) ends at once.
  if (loop_cancel_) loop_cancel_();
  if (loop_.joinable()) loop_.join();
  gate_->Shut();
  Disconnect();
  ReapRetired(true);
  std::list<ServiceThread> notifiers;
  {
    // Moved out so the joins run without notify_mu_, which each notice takes as its last step;
    // joining under it would deadlock.
    std::lock_guard lock(notify_mu_);
    notifiers = std::move(notifiers_);
    notifiers_.clear();
  }
  for (ServiceThread& t : notifiers) {
    if (t.joinable()) t.join();
  }
}

Status Manager::Start(const ContextPtr& ctx) {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return Fail(Error("manager already stopped"));
  if (loop_.joinable()) return Fail(Error("manager already started"));
  auto [loop_ctx, cancel] = Context::WithCancel(ctx ? ctx : Context::Background());
  loop_ctx_ = loop_ctx;
  loop_cancel_ = cancel;
  loop_ = ServiceThread("discord reconcile", FailurePolicy::Passes(), [this] { ReconcileLoop(); });
  return {};
}

Status Manager::Stop(const ContextPtr& ctx) {
  bool started = false;
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return {};
    stopped_ = true;
    started = loop_.joinable();
  }
  // This ends the sleep and keeps another pass from starting. A pass under way is not cancelled,
  // since loop_ctx_ stays live until the destructor cancels it.
  loop_stop_.request_stop();
  Disconnect();
  // Without a loop nothing would ever set loop_done_, and the wait below would have no end of its
  // own.
  if (!started) return {};
  // The loop's end or the caller's cancel wakes this wait; the caller's deadline ends it on the
  // caller's clock.
  const Clock& clock = ctx ? ctx->clock() : *SystemClock::Instance();
  const uint64_t token = ctx ? ctx->OnCancel([wake = loop_done_wake_] { wake->Wake(); }) : 0;
  for (;;) {
    {
      std::lock_guard lock(loop_mu_);
      if (loop_done_) break;
    }
    if (ctx) {
      if (auto err = ctx->Err()) {
        ctx->RemoveOnCancel(token);
        return Fail(*err);
      }
    }
    // The 24 hours are no limit: without a deadline the wait just wakes, checks again and goes on.
    const SteadyTime until =
        (ctx ? ctx->Deadline() : std::nullopt).value_or(clock.After(std::chrono::hours(24)));
    (void)clock.WaitUntil(*loop_done_wake_, std::stop_token{}, until);
  }
  if (ctx) ctx->RemoveOnCancel(token);
  // Joined here, not only by the destructor: the process may end while something still holds
  // the manager, and a thread that ended unjoined is a leak.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  return {};
}

bool Manager::Stopped() {
  std::lock_guard lock(stop_mu_);
  return stopped_;
}

void Manager::ReconcileLoop() {
  const Clock& clock = *options_.clock;
  const std::stop_token stop = loop_stop_.get_token();
  SteadyTime next = clock.After(options_.reconcile_interval);
  // The tick or the stop request, whichever comes first.
  while (clock.SleepUntil(stop, next)) {
    GuardedPass("discord reconcile", [this] {
      Reconcile(loop_ctx_);
      ReapRetired(false);
    });
    // Ticks keep to a fixed grid. With 30 s, a pass begun at 30 and done at 42 is followed by one
    // at 60; a pass done at 65 finds 60 already past, and the next is due at 95.
    next += options_.reconcile_interval;
    const SteadyTime now = clock.SteadyNow();
    if (next <= now) next = now + options_.reconcile_interval;  // a long pass skips ticks
  }
  ReapRetired(false);
  {
    std::lock_guard lock(loop_mu_);
    loop_done_ = true;
  }
  loop_done_wake_->Wake();
}

void Manager::Reconcile(const ContextPtr& ctx) {
  auto settings = settings_provider_->GetDiscordSettings(ctx);
  // A failed read drops a working session as well, since SetDegraded disconnects.
  if (!settings) {
    SetDegraded(fmt::format("failed to read settings: {}", settings.error()));
    return;
  }
  bool manual;
  {
    std::shared_lock lock(mu_);
    manual = manual_disconnect_active_;
  }
  // Disabled is tested before the manual flag and so wins when both hold. Repeating either branch
  // at each tick is quiet: SetState reports only a change, and Disconnect does nothing without a
  // session.
  if (!settings->enabled) {
    SetState(State::kDisabled, "");
    Disconnect();
    return;
  }
  if (manual) {
    SetState(State::kManualDisconnect, "manually disconnected by operator");
    Disconnect();
    return;
  }
  // The ID checks come before the test for a live connection, so emptying either ID ends a
  // connected session at the next pass, while other changes wait.
  if (settings->guild_id.empty()) {
    SetDegraded("guild ID is required");
    return;
  }
  if (settings->application_id.empty()) {
    SetDegraded("application ID is required");
    return;
  }
  EnsureConnection(ctx, *settings);
}

void Manager::EnsureConnection(const ContextPtr& ctx, const db::DiscordSettings& settings) {
  {
    std::shared_ptr<Session> held;
    State state;
    {
      std::shared_lock lock(mu_);
      held = session_;
      state = state_;
    }
    // While connected, changed settings take effect only with the next session.
    if (held && state == State::kConnected && held->Ready()) return;
  }
  // A retry goes from degraded to connecting and, if it fails again, back to degraded, so each
  // such pass causes two notices.
  SetState(State::kConnecting, "");

  auto token = token_provider_->GetDiscordToken();
  if (!token || token->empty()) {
    SetDegraded("bot token not available");  // the provider's text may name the file's bytes
    return;
  }
  auto created = Session::New("Bot " + *token, options_.session);
  if (!created) {
    SetDegraded(fmt::format("failed to create session: {}", created.error()));
    return;
  }
  std::shared_ptr<Session> session = std::move(*created);
  session->SetIntents(kSessionIntents);
  // ActiveSession hands sessions out, so one may outlive the manager; with their own hold on the
  // gate, late handlers are refused before they touch this. The settings are copied too, so a
  // session's handlers keep those it was opened with.
  std::shared_ptr<Gate> gate = gate_;
  session->OnReady([this, gate, settings](Session& s, const ReadyEvent&) {
    Gated(*gate, [&] { HandleReady(s, settings); });
  });
  session->OnDisconnect([this, gate](Session& s) { Gated(*gate, [&] { HandleDisconnect(s); }); });
  session->OnMessageCreate([this, gate, ctx, settings](Session& s, const MessageEvent& ev) {
    Gated(*gate, [&] { HandleMessageCreate(ctx, s, ev, settings); });
  });

  if (auto st = session->Open(ctx); !st) {
    SetDegraded(fmt::format("connection failed: {}", st.error()));
    return;
  }
  if (options_.after_open_for_testing) options_.after_open_for_testing();

  std::shared_ptr<Session> previous;
  bool install = false;
  {
    // mu_ is taken before stop_mu_ here, so no code may take mu_ while holding stop_mu_. Stop sets
    // stopped_ and then calls Disconnect: either this test sees the flag, or Disconnect finds the
    // session installed here.
    std::unique_lock lock(mu_);
    // Stop may have run while this pass opened the session: then it is not kept.
    if (!Stopped()) {
      previous = std::move(session_);
      session_ = session;
      guild_id_ = settings.guild_id;
      install = true;
    }
  }
  if (previous) {
    previous->Close(1000);
    Retire(std::move(previous));
  }
  if (!install) {
    session->Close(1000);
    return;
  }
  // Set again because the old session's events could still change the state during the open. It
  // must come before the release, or it could overwrite the connected state that READY sets.
  SetState(State::kConnecting, "");
  // Only now may the session's events run: READY, which may have come already, finds the
  // session held and its state set.
  session->ReleaseEvents();
}

void Manager::HandleReady(Session& session, const db::DiscordSettings& settings) {
  const Session* self = &session;
  {
    std::shared_lock lock(mu_);
    if (session_.get() != self) return;  // a replaced or released session changes nothing
  }
  // The look-ups run without mu_, so the session is compared again before anything is stored. The
  // destructor cancels loop_ctx_ before it waits at the gate.
  auto guild = session.LookupGuild(loop_ctx_, settings.guild_id);
  if (!guild) {
    if (SetStateForSession(self, State::kDegraded,
                           fmt::format("guild not found: {}", guild.error()))) {
      Disconnect();
    }
    return;
  }
  std::vector<ChannelStatus> statuses;
  for (const db::DiscordChannelMapping& m : settings.channel_mappings) {
    ChannelStatus s;
    s.key = m.key;
    s.channel_id = m.channel_id;
    auto channel = session.LookupChannel(loop_ctx_, m.channel_id);
    if (channel) {
      s.channel_name = channel->name;
      s.healthy = true;
    } else {
      s.error_msg = fmt::format("channel not found: {}", channel.error());
    }
    // A later mapping with the same key replaces the earlier one.
    auto same = std::find_if(statuses.begin(), statuses.end(),
                             [&](const ChannelStatus& c) { return c.key == s.key; });
    // The replacement keeps the earlier place: keys a, b, a give a, b, with a carrying the last
    // channel.
    if (same != statuses.end()) {
      *same = std::move(s);
    } else {
      statuses.push_back(std::move(s));
    }
  }
  {
    std::unique_lock lock(mu_);
    if (session_.get() != self) return;
    guild_name_ = guild->name;
    guild_id_ = settings.guild_id;
    channel_statuses_ = std::move(statuses);
  }
  // Connected even when some mappings are unhealthy; those are refused one by one in
  // ResolveChannelID.
  SetStateForSession(self, State::kConnected, "");
}

// The session stays held and may recover through a new READY. If it has not by the next tick,
// EnsureConnection opens another to replace it.
void Manager::HandleDisconnect(Session& session) {
  SetStateForSession(&session, State::kConnecting, "reconnecting after disconnect");
}

// Taking the pointer under mu_ lets just one of several concurrent callers close and retire the
// session; the others find none.
void Manager::Disconnect() {
  std::shared_ptr<Session> taken;
  {
    std::unique_lock lock(mu_);
    taken = std::move(session_);
    session_ = nullptr;
  }
  if (!taken) return;
  taken->Close(1000);
  Retire(std::move(taken));
}

void Manager::Retire(std::shared_ptr<Session> session) {
  // Closed before it is retired: its count of dropped messages is final.
  dropped_retired_ += session->DroppedMessages();
  std::lock_guard lock(retired_mu_);
  retired_.push_back(std::move(session));
}

void Manager::ReapRetired(bool wait) {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard lock(retired_mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (wait || (*it)->Idle()) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // outside the lock: destroying a session joins its threads
}

void Manager::SetDegraded(const std::string& text) {
  SetState(State::kDegraded, text);
  Disconnect();
}

void Manager::SetState(State state, const std::string& text) {
  {
    std::unique_lock lock(mu_);
    if (state_ == state && state_error_ == text) return;
    state_ = state;
    state_error_ = text;
  }
  NotifyStatus();
}

// True means the session is still held, even if the state was already as asked. Test and write
// share one lock, so a replaced session cannot alter its successor's state.
bool Manager::SetStateForSession(const Session* session, State state, const std::string& text) {
  {
    std::unique_lock lock(mu_);
    if (session_.get() != session) return false;
    if (state_ == state && state_error_ == text) return true;
    state_ = state;
    state_error_ = text;
  }
  NotifyStatus();
  return true;
}

// Call without mu_, which is taken here and is not recursive. The listener runs on a thread of its
// own, so the caller does not wait for it.
void Manager::NotifyStatus() {
  std::shared_ptr<StatusChangeCallback> callback;
  {
    std::shared_lock lock(mu_);
    callback = status_callback_;
  }
  if (!callback) return;
  std::vector<ServiceThread> finished;
  {
    std::lock_guard lock(notify_mu_);
    for (std::thread::id id : notify_finished_) {
      for (auto it = notifiers_.begin(); it != notifiers_.end(); ++it) {
        if (it->get_id() == id) {
          finished.push_back(std::move(*it));
          notifiers_.erase(it);
          break;
        }
      }
    }
    notify_finished_.clear();
    // Each notice reads the status when it runs, so the listener sees the newest one.
    notifiers_.emplace_back("discord status notice", FailurePolicy::Passes(), [this, callback] {
      GuardedPass("discord status notice", [&] {
        Gated(*gate_, [&] {
          auto [ctx, cancel] =
              Context::WithTimeout(Context::Background(), options_.notify_deadline, options_.clock);
          DiscordStatus status = GetStatus(ctx);
          (void)callback->OnStatusChange(ctx, status);
          cancel();
        });
      });
      // Recorded as the last step, so a status change made from within the callback never joins
      // its own thread. The lock also makes a fast notice wait until it is in notifiers_.
      std::lock_guard lock(notify_mu_);
      notify_finished_.push_back(std::this_thread::get_id());
    });
  }
  for (ServiceThread& t : finished) t.join();
}

DiscordStatus Manager::GetStatus(const ContextPtr&) const {
  std::shared_lock lock(mu_);
  DiscordStatus s;
  s.state = std::string(StateName(state_));
  s.enabled = state_ != State::kDisabled;
  s.connected = state_ == State::kConnected;
  // Guild name and channel health stem from a ready event; Disconnect does not clear them, so a
  // degraded status can still show them.
  s.guild_name = guild_name_;
  s.guild_id = guild_id_;
  for (const ChannelStatus& c : channel_statuses_) {
    s.channel_statuses.push_back(
        {c.key, c.channel_id, c.channel_name, true, c.healthy, c.error_msg});
  }
  s.error_msg = state_error_;
  s.dropped_messages = dropped_retired_.load() + (session_ ? session_->DroppedMessages() : 0);
  return s;
}

void Manager::SetManualDisconnect(bool active) {
  std::unique_lock lock(mu_);
  // Only the flag changes here; the next reconcile pass drops the session or, once the flag is
  // cleared, may connect again.
  manual_disconnect_active_ = active;
}

void Manager::SetStatusChangeCallback(std::shared_ptr<StatusChangeCallback> callback) {
  std::unique_lock lock(mu_);
  status_callback_ = std::move(callback);
}

void Manager::SetMessageCallback(std::shared_ptr<MessageCallback> callback) {
  std::unique_lock lock(mu_);
  message_callback_ = std::move(callback);
}

std::string Manager::GuildID() const {
  std::shared_lock lock(mu_);
  return guild_id_;
}

Result<std::shared_ptr<Session>> Manager::ActiveSession() const {
  std::shared_lock lock(mu_);
  // Stop drops the session but leaves the state, so connected with no session is possible. The
  // returned pointer keeps the object alive past Disconnect, though the session is closed by then.
  if (state_ == State::kConnected) {
    if (session_) return session_;
    return Fail(kSessionNotAvailable);
  }
  return Fail(Error(kNotConnected)
                  .Rewrite(fmt::format("{} (state: {})", kNotConnected.text, StateName(state_))));
}

}  // namespace vesk::discord
