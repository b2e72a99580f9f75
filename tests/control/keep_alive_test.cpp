// The keep-alive pass and loop over a real store and a fake supervisor: every row of the state
// table, the back-off after failed starts, when the attempt count resets, what is published,
// overlapping passes, and a failed audit write. The loop runs on a fake clock: its ticks come
// when the test moves the clock.
#include "control/keep_alive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/wake_queue.h"
#include "control/control_fixture.h"
#include "control/server_views.h"
#include "db/managed_server_settings.h"
#include "db/pending_changes.h"
#include "support/fake_clock.h"
#include "support/install_root.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using control::KeepAliveStateSnapshot;

const Time kT0 = FromUnixNanos(1772352309LL * 1000000000LL);  // 2026-03-01T08:05:09Z

// A supervisor as keep-alive sees it. Start keeps the supervisor's rules: one operation at a
// time (a second one is refused as busy) and no start while the server is active; a start may
// be held until the test releases it. Each publication records the keep-alive record it shows
// and wakes the loop, as the real supervisor's publication does.
class FakeRuntime : public control::KeepAliveRuntime {
 public:
  explicit FakeRuntime(control::Runtime& rt) : rt_(rt) {}

  void SetStatus(std::string status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  void SetExternal(bool external) { external_ = external; }
  void SetLaunchFails(bool fails) { launch_fails_ = fails; }
  // The results of the next starts, in order; a start without one succeeds.
  void QueueStartResults(std::vector<Status> results) {
    std::lock_guard lock(mu_);
    for (auto& r : results) results_.push_back(std::move(r));
  }
  void HoldStarts(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  bool WaitStartHeld(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
  }
  int Starts() const { return starts_; }
  std::vector<KeepAliveStateSnapshot> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  void ClearPublished() {
    std::lock_guard lock(mu_);
    published_.clear();
  }

  runtime::Snapshot CurrentStatus() override {
    std::lock_guard lock(mu_);
    return runtime::Snapshot{status_};
  }
  bool ExternalRuntimeDetected(const ContextPtr&) override { return external_; }
  Result<control::RuntimeLaunchConfiguration> LaunchConfig() override {
    if (launch_fails_) return Fail(runtime::kManagedRuntimeNotConfigured);
    return control::RuntimeLaunchConfiguration{"/games/pal/PalServer.exe", {"-port=8211", "-x"}};
  }
  Status Start(const ContextPtr&, const std::string&, const std::vector<std::string>&) override {
    std::unique_lock op(op_mu_, std::try_to_lock);
    if (!op.owns_lock()) return Fail(runtime::kManagedRuntimeBusy);
    ++starts_;
    std::unique_lock lock(mu_);
    if (status_ == "running") return Fail(runtime::kManagedRuntimeAlreadyActive);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    --held_;
    Status result;
    if (!results_.empty()) {
      result = results_.front();
      results_.pop_front();
    }
    status_ = result ? "running" : "error";
    return result;
  }
  void PublishStatus() override {
    {
      std::lock_guard lock(mu_);
      published_.push_back(rt_.keep_alive_state().Current());
    }
    control::PublishRuntimeStatus(rt_, CurrentStatus());
    rt_.keep_alive_wake().Wake();
  }

 private:
  control::Runtime& rt_;
  std::mutex op_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string status_ = "stopped";                 // guarded by mu_
  std::deque<Status> results_;                     // guarded by mu_
  std::vector<KeepAliveStateSnapshot> published_;  // guarded by mu_
  bool hold_ = false;                              // guarded by mu_
  int held_ = 0;                                   // guarded by mu_
  std::atomic<bool> external_{false};
  std::atomic<bool> launch_fails_{false};
  std::atomic<int> starts_{0};
};

class FakeInstaller : public control::InstallActivity {
 public:
  bool JobActive() override { return active; }
  std::atomic<bool> active{false};
};

class KeepAliveTest : public ControlFixture {
 protected:
  // The store and the runtime share one fake clock.
  void Boot(control::RuntimeOptions options = {}) {
    clock_ = std::make_shared<FakeClock>(kT0);
    installer_ = std::make_shared<FakeInstaller>();
    options.install_activity = installer_;
    // No supervisor: the runtime runs no loop of its own; the tests drive the fake.
    ControlFixture::Boot(options, clock_);
    fake_ = std::make_shared<FakeRuntime>(Rt());
  }
  void TearDown() override {
    loop_.reset();
    ControlFixture::TearDown();
  }

  void Pass() { control::ReconcileKeepAlive(Rt(), fake_.get(), Context::Background()); }
  KeepAliveStateSnapshot State() { return Rt().keep_alive_state().Current(); }
  // Starts the loop over the fake and waits until its first passes are done and it sleeps.
  void StartLoop() {
    loop_ = std::make_unique<control::KeepAliveLoop>(Rt(), fake_);
    ASSERT_TRUE(clock_->AwaitSleepers(1));
  }
  // Moves the clock on by `d`, which ends the loop's sleep, and waits until the passes that
  // follow are done and it sleeps again.
  void AdvanceLoop(std::chrono::milliseconds d) {
    const uint64_t expired = clock_->Expirations();
    clock_->Advance(d);
    ASSERT_TRUE(WaitUntil([&] { return clock_->Expirations() > expired; }));
    ASSERT_TRUE(clock_->AwaitSleepers(1));
  }

  void SetKeepAlive(bool on) {
    auto doc = db::GetManagedServerSettingsDocument(*store_);
    ASSERT_TRUE(doc.has_value());
    auto saved = db::ApplyManagedServerSettings(*store_, {doc->revision, {on, 30}}, owner_);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
  void SetMark(bool active) {
    ASSERT_TRUE(
        db::SetIntentionalStopState(*store_, active ? db::IntentionalStopState{true, "owner", kT0}
                                                    : db::IntentionalStopState{})
            .has_value());
  }
  void ExecSQL(const std::string& sql) {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec(sql).has_value()) << sql;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeInstaller> installer_;
  std::shared_ptr<FakeRuntime> fake_;
  std::unique_ptr<control::KeepAliveLoop> loop_;
};

TEST_F(KeepAliveTest, BackoffDelaysByAttempt) {
  const control::KeepAliveTimings defaults;
  const std::pair<int64_t, std::chrono::milliseconds> cases[] = {
      {-1, 5s}, {0, 5s}, {1, 5s}, {2, 10s}, {3, 30s}, {4, 60s}, {5, 60s}, {1000, 60s}};
  for (const auto& [attempt, delay] : cases) {
    EXPECT_EQ(control::KeepAliveBackoff(defaults, attempt), delay) << attempt;
  }
}

TEST_F(KeepAliveTest, NoRuntimeNoPass) {
  Boot();
  SetKeepAlive(true);
  control::ReconcileKeepAlive(Rt(), nullptr, Context::Background());
  control::ReconcileKeepAlive(Rt(), Context::Background());  // the runtime has no supervisor
  EXPECT_EQ(State(), KeepAliveStateSnapshot{});
}

// Each row of the state table from a record that shows earlier attempts: the blocked and
// disabled states reset the count and drop both instants; the mirrored ones keep count and last
// attempt and drop the next.
TEST_F(KeepAliveTest, StateTable) {
  Boot();
  const KeepAliveStateSnapshot earlier{"waiting_backoff", 3, kT0 - 1min, kT0 + 1h, "earlier"};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    KeepAliveStateSnapshot want;
  };
  const Case cases[] = {
      {"disabled",
       [&] { SetKeepAlive(false); },
       {"disabled", 0, {}, {}, "Keep alive is disabled."}},
      {"settings unreadable",
       [&] { ExecSQL("UPDATE managed_server_settings SET intentional_stop_at = 'not a time'"); },
       {"blocked", 0, {}, {}, "Keep alive settings could not be loaded."}},
      {"intentional stop",
       [&] { SetMark(true); },
       {"blocked_intentional_stop",
        0,
        {},
        {},
        "Keep alive is standing down after an intentional stop."}},
      {"installing",
       [&] { installer_->active = true; },
       {"blocked_installing",
        0,
        {},
        {},
        "Keep alive is paused while install or update work is running."}},
      {"adopted outside server",
       [&] { fake_->SetStatus("external"); },
       {"blocked_external_runtime",
        0,
        {},
        {},
        "Keep alive will not take over while the game server is running outside VESK."}},
      {"probed outside server",
       [&] { fake_->SetExternal(true); },
       {"blocked_external_runtime",
        0,
        {},
        {},
        "Keep alive will not take over while the game server is running outside VESK."}},
      {"unconfigured",
       [&] { fake_->SetLaunchFails(true); },
       {"blocked_unconfigured",
        0,
        {},
        {},
        "Keep alive is waiting for the managed runtime configuration to be ready."}},
      {"running",
       [&] { fake_->SetStatus("running"); },
       {"running", 3, kT0 - 1min, {}, "Keep alive is monitoring the managed server."}},
      {"starting",
       [&] { fake_->SetStatus("starting"); },
       {"starting",
        3,
        kT0 - 1min,
        {},
        "Keep alive is waiting for the current runtime action to finish."}},
      {"stopping",
       [&] { fake_->SetStatus("stopping"); },
       {"stopping",
        3,
        kT0 - 1min,
        {},
        "Keep alive is waiting for the current runtime action to finish."}},
      {"restarting",
       [&] { fake_->SetStatus("restarting"); },
       {"restarting",
        3,
        kT0 - 1min,
        {},
        "Keep alive is waiting for the current runtime action to finish."}},
      {"still waiting",
       [] {},
       {"waiting_backoff", 3, kT0 - 1min, kT0 + 1h,
        "Keep alive will retry at 2026-03-01T09:05:09Z."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecSQL("UPDATE managed_server_settings SET intentional_stop_at = NULL");
    SetKeepAlive(true);
    SetMark(false);
    installer_->active = false;
    fake_->SetStatus("stopped");
    fake_->SetExternal(false);
    fake_->SetLaunchFails(false);
    Rt().keep_alive_state().Set(earlier);
    c.arrange();
    Pass();
    EXPECT_EQ(State(), c.want);
    EXPECT_EQ(fake_->Starts(), 0);
  }
}

// The server found stopped: "starting" is published before the start, then "running" with the
// restart summary; the two runtime-bound pending changes go and the audit entry has no actor.
TEST_F(KeepAliveTest, RestartsAStoppedServer) {
  Boot();
  SetKeepAlive(true);
  ExecSQL(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) VALUES "
      "('a', 'settings', 's', 0, 1), ('b', 'runtime_args', 'r', 0, 1), ('c', 'install', 'i', 0, "
      "0)");
  fake_->SetStatus("error");
  Pass();
  const KeepAliveStateSnapshot starting{
      "starting", 1, kT0, {}, "Keep alive is starting the managed server."};
  const KeepAliveStateSnapshot restarted{
      "running", 1, kT0, {}, "Keep alive restarted the managed server."};
  EXPECT_EQ(fake_->Published(), (std::vector<KeepAliveStateSnapshot>{starting, restarted}));
  EXPECT_EQ(fake_->Starts(), 1);
  auto pending = db::GetPendingChangeSummary(*store_);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->items.size(), 1u);
  EXPECT_EQ(pending->items[0].area, "install");

  auto conn = store_->Acquire();
  ASSERT_TRUE(conn.has_value());
  auto st = conn->Query(
      "SELECT actor_username, paired_client_id, detail_json FROM audit_events WHERE action = ?",
      {std::string("runtime.auto_restart")});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_FALSE(st->NullableText(0).has_value());
  EXPECT_FALSE(st->NullableText(1).has_value());
  auto detail = ParseJSON(st->Text(2));
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ((*detail)["attemptCount"], 1);
  EXPECT_EQ((*detail)["executablePath"], "/games/pal/PalServer.exe");
  EXPECT_EQ((*detail)["arguments"], JSONValue::array({"-port=8211", "-x"}));
  EXPECT_FALSE(st->Step().value_or(true));
}

TEST_F(KeepAliveTest, AnUnchangedPassPublishesNothing) {
  Boot();
  SetKeepAlive(true);
  fake_->SetStatus("running");
  Pass();
  Pass();
  EXPECT_EQ(fake_->Published().size(), 1u);
}

TEST(KeepAliveStatesEqualTest, ComparesEveryFieldAndInstantsByValue) {
  const KeepAliveStateSnapshot base{"waiting_backoff", 2, kT0, kT0 + 10s, "s"};
  EXPECT_TRUE(control::KeepAliveStatesEqual(base, base));
  const std::function<void(KeepAliveStateSnapshot&)> changes[] = {
      [](KeepAliveStateSnapshot& s) { s.state = "running"; },
      [](KeepAliveStateSnapshot& s) { s.attempt_count = 3; },
      [](KeepAliveStateSnapshot& s) { s.summary = "t"; },
      [](KeepAliveStateSnapshot& s) { s.last_attempt_at.reset(); },
      [](KeepAliveStateSnapshot& s) { s.next_attempt_at = kT0 + 11s; },
  };
  for (const auto& change : changes) {
    KeepAliveStateSnapshot other = base;
    change(other);
    EXPECT_FALSE(control::KeepAliveStatesEqual(base, other));
  }
  EXPECT_TRUE(control::TimePointersEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(control::TimePointersEqual(kT0, std::nullopt));
  EXPECT_FALSE(control::TimePointersEqual(std::nullopt, kT0));
  EXPECT_TRUE(control::TimePointersEqual(kT0, FromUnixNanos(UnixNanos(kT0))));
  // The record stores only a change.
  control::KeepAliveStateRecord record;
  EXPECT_TRUE(record.SetIfChanged(base));
  EXPECT_FALSE(record.SetIfChanged(base));
  EXPECT_TRUE(record.SetIfChanged({}));
}

// Failed starts wait 5, 10, 30, 60 and then 60 seconds; no start happens before the next
// attempt time, and the summaries name it in UTC.
TEST_F(KeepAliveTest, FailedStartsBackOff) {
  Boot();
  SetKeepAlive(true);
  const std::chrono::seconds delays[] = {5s, 10s, 30s, 60s, 60s};
  Time attempt_at = kT0;
  int64_t attempt = 0;
  for (auto delay : delays) {
    ++attempt;
    SCOPED_TRACE(attempt);
    fake_->QueueStartResults({Fail(Errorf("exec format error"))});
    Pass();
    EXPECT_EQ(fake_->Starts(), attempt);
    const Time next = attempt_at + delay;
    EXPECT_EQ(State(), (KeepAliveStateSnapshot{
                           "waiting_backoff", attempt, attempt_at, next,
                           "Keep alive could not restart the managed server and will retry at " +
                               FormatRFC3339Seconds(next) + "."}));
    // Just before the next attempt time: still waiting, nothing started.
    clock_->Set(next - 1ms);
    Pass();
    EXPECT_EQ(fake_->Starts(), attempt);
    EXPECT_EQ(State().summary, "Keep alive will retry at " + FormatRFC3339Seconds(next) + ".");
    clock_->Set(next);
    attempt_at = next;
  }
  EXPECT_EQ(FormatRFC3339Seconds(kT0 + 5s), "2026-03-01T08:05:14Z");
}

// The count grows across successful restarts and resets only in a blocked or disabled state.
TEST_F(KeepAliveTest, AttemptCountResetsOnlyWhenBlockedOrDisabled) {
  Boot();
  SetKeepAlive(true);
  fake_->QueueStartResults({Fail(Errorf("boom"))});
  Pass();  // attempt 1 fails
  clock_->Advance(5s);
  Pass();  // attempt 2 starts the server
  EXPECT_EQ(State().state, "running");
  EXPECT_EQ(State().attempt_count, 2);
  Pass();  // monitoring keeps the count
  EXPECT_EQ(State().summary, "Keep alive is monitoring the managed server.");
  EXPECT_EQ(State().attempt_count, 2);

  // The server exits on its own; attempt 3 fails and waits 30 s.
  fake_->SetStatus("stopped");
  fake_->QueueStartResults({Fail(Errorf("boom"))});
  clock_->Advance(1min);
  const Time third = clock_->Now();
  Pass();
  EXPECT_EQ(State().attempt_count, 3);
  EXPECT_EQ(State().next_attempt_at, third + 30s);

  // An operator stop resets the count; after the start the next attempt is 1 at once.
  SetMark(true);
  Pass();
  EXPECT_EQ(State().attempt_count, 0);
  SetMark(false);
  Pass();
  EXPECT_EQ(State().state, "running");
  EXPECT_EQ(State().attempt_count, 1);
  EXPECT_EQ(fake_->Starts(), 4);
}

// Another start got there first: the record stays "starting" until the next pass.
TEST_F(KeepAliveTest, AlreadyActiveLeavesStarting) {
  Boot();
  SetKeepAlive(true);
  fake_->QueueStartResults({Fail(runtime::kManagedRuntimeAlreadyActive)});
  Pass();
  EXPECT_EQ(State(), (KeepAliveStateSnapshot{
                         "starting", 1, kT0, {}, "Keep alive is starting the managed server."}));
  EXPECT_EQ(db::GetPendingChangeSummary(*store_)->items.size(), 0u);
}

TEST_F(KeepAliveTest, AFailedAuditWriteIsLoggedAndTheServerStillCountsAsRestarted) {
  Boot();
  SetKeepAlive(true);
  ExecSQL(
      "CREATE TRIGGER refuse_auto_restart BEFORE INSERT ON audit_events WHEN NEW.action = "
      "'runtime.auto_restart' BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  std::mutex mu;
  std::string log;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  });
  Pass();
  SetLogSinkForTesting(nullptr);
  EXPECT_EQ(State().state, "running");
  EXPECT_EQ(State().summary, "Keep alive restarted the managed server.");
  std::lock_guard lock(mu);
  EXPECT_NE(log.find("record audit runtime.auto_restart: "), std::string::npos) << log;
  EXPECT_NE(log.find("audit refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("PalServer.exe"), std::string::npos) << log;  // never the detail
}

// The loop: a pass at once, then on each tick; every publication wakes it for one more pass,
// which finds the same state and publishes nothing.
TEST_F(KeepAliveTest, LoopRunsAtOnceOnTicksAndOnWakes) {
  Boot();
  fake_->SetStatus("running");
  StartLoop();
  EXPECT_EQ(State().state, "disabled");
  // Switched on behind the loop's back: not seen before the tick, seen at it.
  SetKeepAlive(true);
  clock_->Advance(15s - 1ms);
  EXPECT_EQ(State().state, "disabled");
  AdvanceLoop(1ms);
  EXPECT_EQ(State().state, "running");
  for (int i = 0; i < 3; ++i) AdvanceLoop(15s);  // several ticks
  EXPECT_EQ(fake_->Published().size(), 2u);
  // The server exits; the next tick restarts it. The restart's publication wakes the loop once
  // more, which turns the summary back to monitoring and then stays quiet.
  fake_->SetStatus("stopped");
  AdvanceLoop(15s);
  EXPECT_EQ(fake_->Starts(), 1);
  AdvanceLoop(15s);
  std::vector<std::string> summaries;
  for (const auto& p : fake_->Published()) summaries.push_back(p.summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"Keep alive is disabled.",
                                                 "Keep alive is monitoring the managed server.",
                                                 "Keep alive is starting the managed server.",
                                                 "Keep alive restarted the managed server.",
                                                 "Keep alive is monitoring the managed server."}));
  EXPECT_EQ(fake_->Starts(), 1);
  loop_.reset();
  EXPECT_FALSE(Rt().keep_alive_wake().Pending());
}

// Through the loop on its clock: failed starts are retried 5, 10, 30 and then 60 seconds apart,
// never sooner, whatever the tick in between.
TEST_F(KeepAliveTest, TheLoopRetriesAfterEachBackOff) {
  control::RuntimeOptions options;
  options.keep_alive.tick = 5s;
  Boot(options);
  SetKeepAlive(true);
  fake_->QueueStartResults({Fail(Errorf("boom")), Fail(Errorf("boom")), Fail(Errorf("boom")),
                            Fail(Errorf("boom")), Fail(Errorf("boom"))});
  StartLoop();
  ASSERT_EQ(fake_->Starts(), 1);  // at once
  std::vector<std::chrono::seconds> retries;
  for (auto at = 5s; at <= 105s; at += 5s) {
    const int before = fake_->Starts();
    AdvanceLoop(5s);
    if (fake_->Starts() > before) retries.push_back(at);
  }
  EXPECT_EQ(retries, (std::vector<std::chrono::seconds>{5s, 15s, 45s, 105s}));
  EXPECT_EQ(State().attempt_count, 5);
  EXPECT_EQ(State().next_attempt_at, kT0 + 105s + 60s);
}

TEST_F(KeepAliveTest, AWakeRunsAPassBeforeTheTick) {
  Boot();
  SetKeepAlive(true);
  fake_->SetStatus("running");
  StartLoop();
  EXPECT_EQ(State().state, "running");
  SetMark(true);
  EXPECT_TRUE(Rt().keep_alive_wake().Wake());
  EXPECT_TRUE(WaitUntil([&] { return State().state == "blocked_intentional_stop"; }, 2s));
  EXPECT_EQ(clock_->Expirations(), 0u);  // no tick came
}

// A request-thread pass while the loop's own start is under way: the second start is refused,
// and whichever state is stored last, the pass its publication wakes ends in "running".
TEST_F(KeepAliveTest, OverlappingPassesEndInTheServersState) {
  Boot();
  SetKeepAlive(true);
  fake_->HoldStarts(true);
  loop_ = std::make_unique<control::KeepAliveLoop>(Rt(), fake_);
  ASSERT_TRUE(fake_->WaitStartHeld());
  Pass();  // refused as busy: counted as a failed attempt
  EXPECT_EQ(State().state, "waiting_backoff");
  EXPECT_EQ(State().attempt_count, 2);
  fake_->HoldStarts(false);
  // Settled: the loop sleeps with no wake-up left, before any tick.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_FALSE(Rt().keep_alive_wake().Pending());
  EXPECT_EQ(clock_->Expirations(), 0u);
  EXPECT_EQ(State().state, "running");
  EXPECT_EQ(fake_->CurrentStatus().status, "running");
  EXPECT_FALSE(State().next_attempt_at.has_value());
}

}  // namespace
}  // namespace vesk::testing
