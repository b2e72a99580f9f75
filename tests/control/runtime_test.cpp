// control::Runtime's operations as callers without an HTTP request use them (the scheduler, the
// script backend, the backups): start and stop of the managed server, stop of a server running
// outside the system, the forced stop's fallback to ending the process, and the intentional-
// stop mark put back whenever an operation fails. Real processes: copies of the fake game server.
#include "control/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/runtime_fixture.h"
#include "control/server_views.h"
#include "games/palworld/rcon.h"
#include "games/palworld/startup_args.h"
#include "runtime/recording_control.h"
#include "support/fake_clock.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

const Time kEarlier = FromUnixNanos(1772352309LL * 1000000000LL);

class RuntimeTest : public RuntimeFixture {
 protected:
  Status Stop(control::StopRequest request) { return Rt().Stop(nullptr, request, owner_); }

  // The runtime on a fake clock with a "second" of an hour: a graceful stop's wait for an outside
  // server lasts 30 hours of that clock, so it passes only when a test moves the clock there.
  void BootOnFakeClock() {
    control::RuntimeOptions options = FastRuntimeOptions();
    options.runtime.second = std::chrono::hours(1);
    options.clock = clock_;
    BootRuntime(options);
    // The reconcile and keep-alive loops, asleep between their ticks.
    ASSERT_TRUE(clock_->AwaitSleepers(kLoops));
  }
  // Runs `op` while a helper moves the clock on by the outside-stop wait's poll each time that
  // wait sleeps (beside the runtime's loops), so that it looks again without a real-time rhythm.
  Status WhileThePollsMove(const std::function<Status()>& op) {
    std::atomic<bool> done{false};
    std::jthread mover([&] {
      while (!done.load()) {
        if (!clock_->AwaitSleepers(kLoops + 1, 20ms)) continue;
        const uint64_t ended = clock_->Expirations();
        clock_->Advance(FastRuntimeOptions().runtime.external_stop_poll);
        // The sleep it ended is over before the next move.
        WaitUntil([&] { return done.load() || clock_->Expirations() > ended; });
      }
    });
    Status st = op();
    done = true;
    return st;
  }

  static constexpr size_t kLoops = 2;
  const std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  int64_t Count(const std::string& type) {
    int64_t n = 0;
    for (const auto& t : MessageTypes()) n += t == type;
    return n;
  }
};

TEST_F(RuntimeTest, StartAndStopTheManagedServer) {
  BootRuntime();
  SaveRecord();
  ConfigureManagedServer();
  SetMark({true, "earlier", kEarlier});

  ASSERT_TRUE(Rt().Start(nullptr, owner_).has_value());
  EXPECT_FALSE(Mark().active);
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  root_.Track(server);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == server; }));
  EXPECT_EQ(Rt().View().status, "running");
  EXPECT_EQ(CountAudit("runtime.start"), 1);

  // A graceful stop asks the game over RCON with the default message and waits for it to go.
  ClearMessages();
  ASSERT_TRUE(Stop({.warning_seconds = 0, .message = "  "}).has_value());
  EXPECT_NE(ManagedLog().find("RCON command: shutdown 0 Server shutdown requested by an operator."),
            std::string::npos)
      << ManagedLog();
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(server); }));
  EXPECT_EQ(Rt().View().status, "stopped");
  EXPECT_TRUE(Mark().active);
  EXPECT_EQ(Mark().by, "owner");
  EXPECT_EQ(CountAudit("runtime.stop"), 1);
  EXPECT_GE(Count("runtime.status_changed"), 1);
  EXPECT_GE(Count("audit.created"), 1);
}

// "doexit" cannot get through (the game's RCON port is closed): the forced stop ends the process
// tree instead.
TEST_F(RuntimeTest, AForcedStopOfTheManagedServerFallsBackToEndingTheProcess) {
  BootRuntime();
  SaveRecord();
  ConfigureManagedServer("rcon=off\n");
  ASSERT_TRUE(Rt().Start(nullptr, owner_).has_value());
  const int server = ServingPid();
  root_.Track(server);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == server; }));

  ASSERT_TRUE(Stop({.force = true}).has_value());
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(server); }));
  EXPECT_EQ(supervisor_->Snapshot().status, "stopped");
  EXPECT_EQ(ManagedLog().find("RCON command"), std::string::npos);
  EXPECT_EQ(Mark().by, "owner");
  EXPECT_EQ(CountAudit("runtime.stop"), 1);
}

TEST(StopManagedRuntimeImmediatelyTest, FallsBackToTheHardStopOnlyWhenRCONCannotHelp) {
  struct Case {
    Status graceful;
    bool hard_called;
    bool ok;
  };
  const Case cases[] = {
      {Status(), false, true},
      {Fail(WithDetail(palworld::kRCONRequestFailed, "connection refused")), true, true},
      {Fail(palworld::kRCONAuthorizationFailed), true, true},
      {Fail(palworld::kManagedSettingsUnavailable), true, true},
      {Fail(runtime::kManagedRuntimeAlreadyStopped), false, false},
      {Fail(runtime::kManagedRuntimeBusy), false, false},
  };
  for (const Case& c : cases) {
    bool hard_called = false;
    std::chrono::nanoseconds grace_seen{};
    Status st = control::StopManagedRuntimeImmediately(
        Context::Background(), 5s,
        [&](const ContextPtr&, std::chrono::nanoseconds grace, runtime::Supervisor::StopSender) {
          grace_seen = grace;
          return c.graceful;
        },
        [&](const ContextPtr&) {
          hard_called = true;
          return Status();
        },
        nullptr);
    EXPECT_EQ(hard_called, c.hard_called) << (c.graceful ? "ok" : c.graceful.error().message());
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(grace_seen, 5s);
  }
}

// A server the system did not launch is asked over RCON and waited for; the supervisor has
// nothing to do with it.
TEST_F(RuntimeTest, StopOfAnOutsideServer) {
  // The wait for it to go runs on the runtime's clock: however long the server takes in real
  // time, the wait's limit never passes, as the clock moves only by the wait's polls.
  BootOnFakeClock();
  SaveRecord();
  auto fake = StartOutside();
  ASSERT_TRUE(fake);
  ASSERT_EQ(Rt().View().status, "external");

  ClearMessages();
  ASSERT_TRUE(WhileThePollsMove([&] {
                return Stop({.warning_seconds = 0, .message = "Back soon."});
              }).has_value());
  EXPECT_NE(OutsideLog().find("RCON command: shutdown 0 Back soon."), std::string::npos)
      << OutsideLog();
  EXPECT_EQ(OutsideLog().find("RCON command: doexit"), std::string::npos) << OutsideLog();
  EXPECT_TRUE(fake->WaitExit(5s).has_value());
  EXPECT_EQ(Rt().View().status, "stopped");
  EXPECT_EQ(supervisor_->Snapshot().status, "stopped");
  EXPECT_EQ(Mark().by, "owner");
  EXPECT_EQ(CountAudit("runtime.stop"), 1);
  EXPECT_GE(Count("runtime.status_changed"), 1);
}

// An outside server that takes its time (a ten-second warning) is waited for until the test moves
// the runtime's clock past the graceful-shutdown wait; then "doexit" ends it at once.
TEST_F(RuntimeTest, TheGracefulWaitForAnOutsideServerEndsWhenTheClockPassesIt) {
  BootOnFakeClock();
  SaveRecord();
  auto fake = StartOutside();
  ASSERT_TRUE(fake);
  ASSERT_EQ(Rt().View().status, "external");

  std::jthread limit([&] {
    // Once the shutdown was asked for, the wait's 30 "seconds" (hours of this clock) pass.
    // The wait has begun once it sleeps beside the loops.
    if (!WaitUntil([&] { return OutsideLog().find("shutdown 10") != std::string::npos; })) return;
    if (!clock_->AwaitSleepers(kLoops + 1)) return;
    clock_->Advance(std::chrono::hours(30));
  });
  Status stopped =
      WhileThePollsMove([&] { return Stop({.warning_seconds = 10, .message = "Later."}); });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_NE(OutsideLog().find("RCON command: shutdown 10 Later."), std::string::npos)
      << OutsideLog();
  EXPECT_NE(OutsideLog().find("RCON command: doexit"), std::string::npos) << OutsideLog();
  EXPECT_TRUE(fake->WaitExit(5s).has_value());
  EXPECT_EQ(Rt().View().status, "stopped");
}

// Forced, but its RCON port is closed and it does not run from the install root: nothing can end
// it. The failure is the RCON step's, the mark found before is put back and published.
TEST_F(RuntimeTest, AFailedStopOfAnOutsideServerPutsTheMarkBack) {
  BootRuntime();
  SaveRecord();
  auto fake = StartOutside({"--fake-rcon=off"});
  ASSERT_TRUE(fake);
  SetMark({true, "earlier", kEarlier});
  ClearMessages();

  Status stopped = Stop({.force = true});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(IsError(stopped.error(), control::kRCONStepFailed));
  EXPECT_TRUE(IsError(stopped.error(), palworld::kRCONRequestFailed)) << stopped.error().message();
  EXPECT_TRUE(fake->Running());
  EXPECT_EQ(Mark().by, "earlier");
  EXPECT_EQ(Mark().at, kEarlier);
  EXPECT_EQ(CountAudit("runtime.stop"), 0);
  EXPECT_EQ(Count("runtime.status_changed"), 1);
}

// The same server started by hand inside the install root: adopted as "external", and the
// forced stop's fallback (the supervisor's hard stop) ends it.
TEST_F(RuntimeTest, AForcedStopOfAnOutsideServerInTheInstallRootEndsItsProcess) {
  BootRuntime();
  SaveRecord();
  ConfigureManagedServer("rcon=off\n");
  auto by_hand = FakeGameProcess::Start({.executable = root_.server()});
  ASSERT_TRUE(by_hand.has_value()) << by_hand.error().message();
  ASSERT_EQ(Rt().View().status, "external");
  ASSERT_TRUE(Stop({.force = true}).has_value());
  EXPECT_TRUE((*by_hand)->WaitExit(5s).has_value());
  EXPECT_EQ(Rt().View().status, "stopped");
  EXPECT_EQ(CountAudit("runtime.stop"), 1);
}

// The launcher lingers after starting its server, and the server outlives being ended (its
// kills do nothing, as for a process this program may not signal). A script's stop and a forced
// stop fail saying the server still runs, the mark is not kept, and the server is followed as
// "external".
TEST_F(RuntimeTest, AStopThatLeavesTheServerRunningKeepsNoMark) {
  auto control = std::make_shared<RecordingControl>();
  processes_ = control;
  BootRuntime();
  SaveRecord();
  std::ofstream(root_.launcher() + ".fakeconf") << "exit-after-ms=30000\n";
  const std::pair<const char*, std::function<Status()>> stops[] = {
      {"gs_stop", [&] { return Rt().StopForScript(nullptr); }},
      {"forced stop", [&] { return Stop({.force = true}); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    ConfigureManagedServer("rcon=off\n");
    Status started = Rt().Start(nullptr, owner_);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const int launcher = supervisor_->Snapshot().pid.value_or(0);
    const int server = ServingPid();
    ASSERT_GT(server, 0);
    root_.Track(launcher);
    root_.Track(server);
    control->Spare(server);

    Status stopped = stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(IsError(stopped.error(), runtime::kManagedRuntimeStillRunning))
        << stopped.error().message();
    EXPECT_TRUE(ProcAlive(server));
    EXPECT_FALSE(ProcAlive(launcher));
    EXPECT_FALSE(Mark().active);
    EXPECT_EQ(Rt().View().status, "external");
    EXPECT_EQ(CountAudit("runtime.stop"), 0);

    root_.Cleanup();
    // Stopped as the next start sees it: the supervisor and the probes of a server outside it.
    ASSERT_TRUE(WaitUntil([&] { return Rt().View().status == "stopped"; }));
  }
}

// A launch that fails clears the mark for the attempt, then puts it back; nothing is audited.
TEST_F(RuntimeTest, AFailedStartPutsTheMarkBack) {
  BootRuntime();
  SaveRecord();
  ASSERT_EQ(::chmod(root_.launcher().c_str(), 0644), 0);
  SetMark({true, "earlier", kEarlier});
  ClearMessages();
  Status started = Rt().Start(nullptr, owner_);
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(IsError(started.error(), control::kLaunchConfigFailed));
  EXPECT_EQ(Mark().by, "earlier");
  EXPECT_EQ(CountAudit("runtime.start"), 0);
  // The supervisor's own change (mark cleared), then the recovery (mark back).
  EXPECT_EQ(Count("runtime.status_changed"), 2);
}

// Refusals that come before any write: the mark stays as it was and nothing is published.
TEST_F(RuntimeTest, RefusalsLeaveTheMarkAlone) {
  BootRuntime();
  SetMark({true, "earlier", kEarlier});
  auto refused = [&](const Status& st, const ErrorKind& want) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsError(st.error(), want)) << st.error().message();
    EXPECT_EQ(Mark().by, "earlier");
    EXPECT_TRUE(Messages().empty());
  };
  // No record: no launch configuration.
  refused(Rt().Start(nullptr, owner_), control::kLaunchConfigFailed);
  SaveRecord();
  refused(Stop({.warning_seconds = -5}), control::kShutdownWarningInvalid);
  auto fake = StartOutside();
  ASSERT_TRUE(fake);
  refused(Rt().Start(nullptr, owner_), control::kRuntimeExternalActive);
}

TEST_F(RuntimeTest, WithoutASupervisorNothingStarts) {
  BootRuntime(FastRuntimeOptions(), /*with_supervisor=*/false);
  SaveRecord();
  SetMark({true, "earlier", kEarlier});
  Status started = Rt().Start(nullptr, owner_);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(IsError(started.error(), control::kNoSupervisor));
  EXPECT_EQ(Mark().by, "earlier");
  EXPECT_EQ(control::RuntimeStatusForScripts(Rt()), "unknown");
}

}  // namespace
}  // namespace vesk::testing
