// The event manager over a real store: the compiled-plan cache, the dispatch of candidates,
// the definition runs and their records, the runs that pause on their own threads, the
// start-up check of stored scripts, and shutdown.
#include "eventing/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "db/event_definitions.h"
#include "db/event_snapshots.h"
#include "db/scheduled_tasks.h"
#include "db/script_globals.h"
#include "db/store.h"
#include "eventing/script_backend_store.h"
#include "fake_backend.h"
#include "script/limits.h"
#include "script/specs.h"
#include "script/wait.h"
#include "service_fixture.h"
#include "support/db_store_fixture.h"
#include "support/process_stats.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::eventing {

using script::kWaitCapacityFullMessage;
using script::ScriptWrapperInvocation;

namespace {

using namespace std::chrono_literals;
using vesk::testing::Scaled;
using vesk::testing::WaitUntil;

class ManagerTest : public testing::ManagerStoreTest {
 protected:
  // A definition named and identified by `id`; the manager's cache is rebuilt after it.
  std::string Define(const std::string& id, const std::string& key, const std::string& script,
                     int64_t position, bool enabled = true, const std::string& version = "NS.v1") {
    db::EventDefinition d = db::NewUserEventDefinition();
    d.id = id;
    d.name = id;
    d.enabled = enabled;
    d.event_type_key = key;
    d.sort_order = position;
    d.script = script;
    d.script_version = version;
    d.created_at = clock_->Now();
    d.updated_at = clock_->Now();
    auto st = db::CreateEventDefinition(*store_, d);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    // As the definitions service does after every change.
    if (manager_ && refresh_on_define_) manager_->RefreshExecutionCacheBestEffort();
    return id;
  }

  db::EventDefinition Get(const std::string& id) {
    auto d = db::GetEventDefinitionByID(*store_, id);
    EXPECT_TRUE(d.has_value());
    return d ? *d : db::EventDefinition{};
  }

  // "status|error" of a definition's last run.
  std::string Outcome(const std::string& id) {
    db::EventDefinition d = Get(id);
    return d.last_execution_status + "|" + d.last_execution_error;
  }

  // Waits (real time, scaled) until the definition's status is `status`.
  bool AwaitStatus(const std::string& id, std::string_view status) {
    const auto until = std::chrono::steady_clock::now() + Scaled(10s);
    while (Get(id).last_execution_status != status) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::optional<std::string> Global(const std::string& name) {
    auto all = db::ListEventScriptGlobals(*store_);
    EXPECT_TRUE(all.has_value());
    for (const db::EventScriptGlobalValue& g : *all) {
      if (g.name != name) continue;
      if (g.kind == db::kGlobalKindNumber) return fmt::format("{}", g.number_value);
      return g.string_value;
    }
    return std::nullopt;
  }

  // Another writer's change of a global, as a run without a definition makes it.
  void StoreGlobal(const std::string& name, const std::string& text) {
    auto st = db::ExecuteEventScriptGlobals(*store_, "", clock_->Now(),
                                            [&](db::EventScriptGlobalScope& scope) -> Status {
                                              db::EventScriptGlobalValue v;
                                              v.kind = std::string(db::kGlobalKindString);
                                              v.string_value = text;
                                              scope.Set(name, v);
                                              return {};
                                            });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::vector<db::EventScriptSnapshot> Snapshots(const std::string& key) {
    auto all = db::ListEventScriptSnapshots(*store_, key, 100);
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<db::EventScriptSnapshot>{};
  }

  // The envelope's instant: an hour before the store's clock.
  Time EventTime() const { return vesk::testing::DbTestStart() - 1h; }

  Candidate Chat(std::string key = "player.chat") {
    Candidate c;
    c.key = std::move(key);
    c.occurred_at = EventTime();
    c.source = "quento_dispatch";
    c.raw_line = "chat line";
    c.tokens = {
        {"$event_type", "player.chat"}, {"$chat_content", "hello world"}, {"$player.name", "Ann"}};
    return c;
  }

  bool refresh_on_define_ = true;
};

TEST_F(ManagerTest, RunsDefinitionsInPlanOrderAndRecordsEachOutcome) {
  Manager& m = Make();
  const std::string ok = Define("ok", "player.chat",
                                "set global.greeting = $chat_content\nset global.who = "
                                "$player.name\nlog(\"hi \" + $player.name)",
                                0);
  const std::string boom =
      Define("boom", "player.chat", "set global.lost = 1\nset local.x = 1 / 0", 1);
  const std::string bad = Define("bad", "player.chat", "set local.x = $nope", 2);
  const std::string off = Define("off", "player.chat", "set global.off = 1", 3, false);
  const std::string upper = Define("upper", "Player.Chat", "set global.upper = 1", 0);
  ASSERT_TRUE(m.RefreshExecutionCache().has_value());

  m.DispatchCandidate(Context::Background(), Chat());

  db::EventDefinition d = Get(ok);
  EXPECT_EQ(d.last_execution_status, "success");
  EXPECT_EQ(d.last_successful_summary, "1 output; 2 shared-state changes; last log: hi Ann");
  EXPECT_EQ(d.last_execution_at, EventTime());
  EXPECT_EQ(d.last_successful_at, EventTime());
  EXPECT_EQ(Global("greeting"), "hello world");
  auto globals = db::ListEventScriptGlobals(*store_);
  ASSERT_TRUE(globals.has_value());
  for (const db::EventScriptGlobalValue& g : *globals) {
    EXPECT_EQ(g.updated_at, EventTime()) << g.name;
    EXPECT_EQ(g.updated_by_event_definition_id, ok) << g.name;
  }

  EXPECT_EQ(Outcome(boom), "runtime_error|line 2: division by zero");
  EXPECT_EQ(Get(boom).last_execution_at, EventTime());
  EXPECT_FALSE(Global("lost").has_value());
  EXPECT_EQ(Outcome(bad).substr(0, 22), "invalid_script|line 1:");
  EXPECT_EQ(Outcome(off), "never|");
  EXPECT_EQ(Outcome(upper), "never|");
  EXPECT_FALSE(Global("off").has_value());

  std::vector<db::EventScriptSnapshot> snaps = Snapshots("player.chat");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].source, "quento_dispatch");
  EXPECT_EQ(snaps[0].occurred_at, EventTime());
  EXPECT_EQ(snaps[0].captured_at, clock_->Now());
  EXPECT_EQ(snaps[0].tokens, Chat().tokens);
}

TEST_F(ManagerTest, SnapshotTrimsKeySourceAndLineAndDropsUnknownTypes) {
  Manager& m = Make();
  Candidate c = Chat("  player.join \t");
  c.source = "  ";
  c.raw_line = "  a line  ";
  c.occurred_at = kZeroTime;
  m.DispatchCandidate(Context::Background(), c);
  std::vector<db::EventScriptSnapshot> snaps = Snapshots("player.join");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].source, "quento_dispatch");
  EXPECT_EQ(snaps[0].raw_line, "a line");
  EXPECT_EQ(snaps[0].occurred_at, clock_->Now());

  m.DispatchCandidate(Context::Background(), Chat("world.save"));
  m.DispatchCandidate(Context::Background(), Chat("   "));
  EXPECT_TRUE(Snapshots("world.save").empty());
  EXPECT_EQ(Log(), "");
}

TEST_F(ManagerTest, LetterCaseFollowsTheCacheState) {
  Manager& m = Make();
  const std::string lower = Define("lower", "player.chat", "set global.lower = 1", 0);
  const std::string upper = Define("upper", "Player.Chat", "set global.upper = 1", 0);
  ASSERT_TRUE(m.RefreshExecutionCache().has_value());
  // Ready: exact keys only, so a candidate spelled otherwise is dropped without a trace.
  EXPECT_TRUE(m.KnowsEventType(" player.chat "));
  EXPECT_FALSE(m.KnowsEventType("Player.Chat"));
  m.DispatchCandidate(Context::Background(), Chat("Player.Chat"));
  EXPECT_TRUE(Snapshots("Player.Chat").empty());
  EXPECT_EQ(Outcome(upper), "never|");

  // Not ready: the catalogue is compared ignoring case, plans still by exact key.
  m.ClearExecutionCache();
  EXPECT_FALSE(m.CachedExecutionPlans("player.chat").has_value());
  EXPECT_TRUE(m.KnowsEventType("Player.Chat"));
  m.DispatchCandidate(Context::Background(), Chat("Player.Chat"));
  EXPECT_EQ(Snapshots("Player.Chat").size(), 1u);
  EXPECT_EQ(Outcome(upper), "success|");
  EXPECT_EQ(Outcome(lower), "never|");
  // The dispatch rebuilt the cache.
  ASSERT_TRUE(m.CachedExecutionPlans("player.chat").has_value());
  EXPECT_EQ((*m.CachedExecutionPlans("player.chat"))->size(), 1u);
}

// What the event_definitions table looks like to the store when the full listing fails but the
// listing of one type does not: a view over the rows in which the script of one disabled row
// of another type raises an error when read.
void BreakFullListing(const std::function<void(const std::string&)>& exec) {
  const std::string columns =
      "id, name, enabled, source, event_type_key, managed_event_key, retired_unsupported, "
      "managed_override, sort_order, revision, description, script, script_version, created_at, "
      "updated_at, last_execution_at, last_execution_status, last_execution_error, "
      "last_successful_at, last_successful_summary";
  std::string view_columns = columns;
  view_columns.replace(
      view_columns.find(" script,"), 8,
      " CASE WHEN id = 'poison' THEN abs(-9223372036854775807 - 1 + length(id) * 0) ELSE script "
      "END AS script,");
  exec("ALTER TABLE event_definitions RENAME TO event_definitions_rows");
  exec("CREATE VIEW event_definitions AS SELECT " + view_columns + " FROM event_definitions_rows");
  exec(
      "CREATE TRIGGER event_definitions_update INSTEAD OF UPDATE ON event_definitions BEGIN "
      "UPDATE event_definitions_rows SET last_execution_at = NEW.last_execution_at, "
      "last_execution_status = NEW.last_execution_status, last_execution_error = "
      "NEW.last_execution_error, last_successful_at = NEW.last_successful_at, "
      "last_successful_summary = NEW.last_successful_summary WHERE id = OLD.id; END");
}

TEST_F(ManagerTest, FallbackRunsWithoutTheCacheAndNormalisesScripts) {
  Manager& m = Make();
  const std::string crlf =
      Define("crlf", "player.chat", "  set global.a = 1\r\nset global.b = 2\r\n", 0, true, " ");
  Define("poison", "player.join", "set global.p = 1", 0, false);
  BreakFullListing([this](const std::string& sql) { Exec(sql); });
  m.RefreshExecutionCacheBestEffort();
  EXPECT_NE(Log().find("eventing: refresh execution cache: "), std::string::npos) << Log();
  EXPECT_FALSE(m.CachedExecutionPlans("player.chat").has_value());

  m.DispatchCandidate(Context::Background(), Chat());
  EXPECT_EQ(Outcome(crlf), "success|");
  EXPECT_EQ(Global("b"), "2");
}

TEST_F(ManagerTest, FailedListingIsLoggedAndTheNextDispatchRecovers) {
  Manager& m = Make();
  const std::string a = Define("a", "player.chat", "set global.a = 1", 0);
  Exec("ALTER TABLE event_definitions RENAME TO moved_away");
  EXPECT_FALSE(m.RefreshExecutionCache().has_value());
  EXPECT_FALSE(m.CachedExecutionPlans("player.chat").has_value());
  m.DispatchCandidate(Context::Background(), Chat());
  EXPECT_NE(Log().find("eventing: list definitions for player.chat: "), std::string::npos) << Log();
  // The snapshot was kept all the same.
  EXPECT_EQ(Snapshots("player.chat").size(), 1u);

  Exec("ALTER TABLE moved_away RENAME TO event_definitions");
  m.DispatchCandidate(Context::Background(), Chat());
  EXPECT_EQ(Outcome(a), "success|");
  EXPECT_TRUE(m.CachedExecutionPlans("player.chat").has_value());
}

// A run whose record cannot be written (another process kept the file locked past the wait)
// is logged once, with the definition's id and the engine's error; the next run is recorded.
TEST_F(ManagerTest, ARunRecordThatCannotBeWrittenIsLogged) {
  busy_timeout_ = 50ms;
  ReopenStore();
  Manager& m = Make();
  const std::string id = Define("chat-log", "player.chat", "log(1)", 0);
  ASSERT_TRUE(m.RefreshExecutionCache().has_value());
  auto other = db::Database::Open(DbPath());
  ASSERT_TRUE(other.has_value());
  {
    auto read = (*other)->Acquire();
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->Exec("BEGIN").has_value());
    ASSERT_TRUE(read->QueryInt("SELECT COUNT(*) FROM event_definitions").has_value());
    m.DispatchCandidate(Context::Background(), Chat());
    ASSERT_TRUE(read->Exec("COMMIT").has_value());
  }
  const std::string line = "eventing: record the run of definition chat-log: database is locked";
  const std::string log = Log();
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << log;
  EXPECT_EQ(Outcome(id), "never|");

  m.DispatchCandidate(Context::Background(), Chat());
  EXPECT_EQ(Outcome(id), "success|");
  ASSERT_TRUE((*other)->Close().has_value());
}

TEST_F(ManagerTest, InlineAndWaitingRunsInPlanOrder) {
  Manager& m = Make();
  const std::string a = Define("A", "player.chat", "set global.a = 1", 0);
  const std::string b =
      Define("B", "player.chat", "wait(1000)\nset global.b = global.a + global.c", 1);
  const std::string c = Define("C", "player.chat", "set global.c = 2", 2);

  m.DispatchCandidate(Context::Background(), Chat());
  // A and C ran on this thread; B is paused on a thread of its own.
  EXPECT_EQ(Outcome(a), "success|");
  EXPECT_EQ(Outcome(c), "success|");
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(Outcome(b), "never|");
  EXPECT_EQ(m.waits()->PendingFor(b), 1);

  clock_->Advance(1s);
  ASSERT_TRUE(AwaitStatus(b, "success"));
  // B read the globals again after its pause, so it saw C's write.
  EXPECT_EQ(Global("b"), "3");
  EXPECT_EQ(Get(b).last_execution_at, EventTime());
  EXPECT_TRUE(m.WaitForRuns(Scaled(10s)));
  EXPECT_EQ(m.waits()->Pending(), 0);
}

TEST_F(ManagerTest, WaitFlushesBeforeAndReloadsAfterThePause) {
  Manager& m = Make();
  const std::string w = Define("W", "player.chat",
                               "set global.x = 1\nwait(500)\nset global.z = global.y\n"
                               "set global.q = 1\nset local.n = 1 / 0",
                               0);
  m.DispatchCandidate(Context::Background(), Chat());
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // Written before the pause; another writer changes a global meanwhile.
  EXPECT_EQ(Global("x"), "1");
  StoreGlobal("y", "from elsewhere");
  clock_->Advance(500ms);
  ASSERT_TRUE(AwaitStatus(w, "runtime_error"));
  EXPECT_EQ(Get(w).last_execution_error, "line 5: division by zero");
  // The flushed change stays; what came after the pause is lost with the failure.
  EXPECT_EQ(Global("x"), "1");
  EXPECT_FALSE(Global("z").has_value());
  EXPECT_FALSE(Global("q").has_value());
}

TEST_F(ManagerTest, WaitReloadSeesOtherWrites) {
  Manager& m = Make();
  const std::string w = Define("W", "player.chat", "wait(500)\nset global.z = global.y", 0);
  m.DispatchCandidate(Context::Background(), Chat());
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  StoreGlobal("y", "seen");
  clock_->Advance(500ms);
  ASSERT_TRUE(AwaitStatus(w, "success"));
  EXPECT_EQ(Global("z"), "seen");
  EXPECT_EQ(Get(w).last_successful_summary, "1 shared-state change");
}

TEST_F(ManagerTest, ShutdownEndsSuspendedPausesAndRefusesLaterOnes) {
  Manager& m = Make();
  const std::string w = Define("W", "player.chat", "set global.before = 1\nwait(60000)", 0);
  m.DispatchCandidate(Context::Background(), Chat());
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  m.Shutdown();
  ASSERT_TRUE(m.WaitForRuns(Scaled(10s)));
  EXPECT_EQ(Outcome(w), "runtime_error|line 2: Pending wait was cancelled during shutdown.");
  EXPECT_NE(Log().find("eventing: event definition W: Pending wait was cancelled during "
                       "shutdown.\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Global("before"), "1");

  m.DispatchCandidate(Context::Background(), Chat());
  ASSERT_TRUE(m.WaitForRuns(Scaled(10s)));
  EXPECT_EQ(Outcome(w),
            "runtime_error|line 2: wait(...) is unavailable because the scheduler is shutting "
            "down");
}

// One statement of some 35 s of work (the truth of a megabyte of white space, ten thousand
// times): shutting the manager down ends a definition's run, a scheduled script and a preview
// inside it, each at its budget's next reading of the clock, and later runs at their first;
// WaitForRuns waits for all of them, each with its outcome recorded.
TEST_F(ManagerTest, ShutdownEndsRunsInsideALongStatement) {
  std::string spin = "set local.s = pad_left(\"\", 1048576, \" \")\nset local.x = coalesce(";
  for (int i = 0; i < 10000; ++i) spin += i == 0 ? "not local.s" : ", not local.s";
  spin += ")\n";
  Manager& m = Make({.max_running_previews = 1});
  const std::string d = Define("spin", "player.chat", spin, 0);
  ASSERT_TRUE(m.RefreshExecutionCache().has_value());

  auto definition =
      std::async(std::launch::async, [&] { m.DispatchCandidate(Context::Background(), Chat()); });
  auto scheduled = std::async(std::launch::async, [&] {
    return m.ExecuteScheduledScript(Context::Background(), spin, "NS.v1");
  });
  // A quick preview below may hold the slot for a moment: then the spinning one asks again.
  auto preview = std::async(std::launch::async, [&] {
    PreviewOutcome out;
    do {
      out = m.PreviewScript(Context::Background(), "player.chat", spin, "NS.v1", {}, kZeroTime);
    } while (!out.status.has_value() && IsError(out.status.error(), kPreviewsBusy));
    return out;
  });
  // The preview holds the one slot once it runs.
  ASSERT_TRUE(WaitUntil(
      [&] {
        PreviewOutcome other =
            m.PreviewScript(Context::Background(), "player.chat", "log(1)", "NS.v1", {}, kZeroTime);
        return !other.status.has_value() && IsError(other.status.error(), kPreviewsBusy);
      },
      Scaled(10s)));

  // Every run going on counts, not only the threads of runs that pause: the shutdown waits for
  // them all before the store closes.
  EXPECT_FALSE(m.WaitForRuns(0ms));

  const auto shutdown = std::chrono::steady_clock::now();
  m.Shutdown();
  ASSERT_TRUE(m.WaitForRuns(Scaled(2s)));
  // Done means recorded: the definition's outcome is in the store.
  EXPECT_EQ(Get(d).last_execution_status, "runtime_error");
  ASSERT_EQ(preview.wait_for(Scaled(2s)), std::future_status::ready);
  ASSERT_EQ(scheduled.wait_for(Scaled(2s)), std::future_status::ready);
  ASSERT_EQ(definition.wait_for(Scaled(2s)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - shutdown, Scaled(2s));

  // A run may still have been making its text (line 1) when the shutdown came.
  auto ended = [](std::string_view error) {
    return error == "line 1: context canceled" || error == "line 2: context canceled";
  };
  PreviewOutcome previewed = preview.get();
  ASSERT_TRUE(previewed.status.has_value());
  EXPECT_FALSE(previewed.result.succeeded);
  ASSERT_TRUE(previewed.result.runtime_error.has_value());
  EXPECT_EQ(previewed.result.runtime_error->message, "context canceled");
  ScriptExecutionResult ran = scheduled.get();
  EXPECT_FALSE(ran.success);
  EXPECT_TRUE(ended(ran.message)) << ran.message;
  definition.get();
  EXPECT_EQ(Get(d).last_execution_status, "runtime_error");
  EXPECT_TRUE(ended(Get(d).last_execution_error)) << Get(d).last_execution_error;

  // A run that starts after the shutdown ends at its first reading of the clock.
  EXPECT_EQ(m.ExecuteScheduledScript(Context::Background(), spin, "NS.v1").message,
            "line 1: context canceled");
}

TEST_F(ManagerTest, WaitingRunsBeyondTheThreadCapAreRecordedAsRefused) {
  ManagerOptions options;
  options.max_waiting_run_threads = 1;
  Manager& m = Make(std::move(options));
  const std::string w = Define("W", "player.chat", "wait(1000)\nset global.w = 1", 0);
  m.DispatchCandidate(Context::Background(), Chat());
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  Candidate later = Chat();
  later.occurred_at = EventTime() + 1min;
  m.DispatchCandidate(Context::Background(), later);
  EXPECT_EQ(Outcome(w), std::string("runtime_error|") + std::string(kWaitCapacityFullMessage));
  EXPECT_EQ(Get(w).last_execution_at, EventTime() + 1min);
  clock_->Advance(1s);
  ASSERT_TRUE(m.WaitForRuns(Scaled(10s)));
  EXPECT_EQ(Outcome(w), "success|");
}

// Waiting runs side by side draw their memory from the one budget of all script work: 40 runs
// that each hold 50 MB while paused never hold more than that budget together; the runs it
// could not cover end at once with its message, the others complete after their pause.
TEST_F(ManagerTest, WaitingRunsSideBySideDrawFromTheBudgetOfAllScriptWork) {
  // Each megabyte on pages of its own, given back when freed: the threads' heaps keep none of
  // it for the programs this test process starts later (they count the pages it is forked
  // with).
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Manager& m = Make();
  std::string script = "set local.t = pad_left(\"\", 1048576, \"x\")\n";
  for (int i = 0; i < 49; ++i) script += fmt::format("set local.a{} = local.t + \"\"\n", i);
  script += "wait(1000)\nset local.done = true\n";
  constexpr int kRuns = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i)
    ids.push_back(Define(fmt::format("D{:02}", i), "player.chat", script, i));
  m.DispatchCandidate(Context::Background(), Chat());
  int paused = 0;
  int failed = 0;
  auto settled = [&] {
    paused = 0;
    failed = 0;
    for (const std::string& id : ids) {
      if (m.waits()->PendingFor(id) == 1) ++paused;
      if (HasPrefix(Outcome(id), "runtime_error|")) ++failed;
    }
    return paused + failed == kRuns;
  };
  ASSERT_TRUE(WaitUntil(settled, Scaled(60s), 10ms))
      << paused << " paused, " << failed << " failed";
  EXPECT_LE(script::ScriptWorkMemoryInUse(), script::kScriptWorkMemoryLimit);
  // Runs draw as they grow: beside load (or instrumented) all may meet the bound part-way and
  // none pause; the bound holds either way.
  EXPECT_GT(failed, 0);
  for (const std::string& id : ids) {
    if (m.waits()->PendingFor(id) == 0) {
      EXPECT_EQ(Outcome(id).substr(0, 14), "runtime_error|");
      EXPECT_NE(Outcome(id).find("(256 MiB for all script work at once)"), std::string::npos)
          << Outcome(id);
    }
  }
  clock_->Advance(1s);
  ASSERT_TRUE(m.WaitForRuns(Scaled(30s)));
  int succeeded = 0;
  for (const std::string& id : ids) succeeded += Outcome(id) == "success|" ? 1 : 0;
  EXPECT_EQ(succeeded, paused);
  // What the runs held goes back, and the process's peak with it: the programs this test
  // process starts later count the peak they were forked from.
  ::malloc_trim(0);
  (void)vesk::testing::ResetPeakSize(::getpid());
}

TEST_F(ManagerTest, RunBudgetDeadlineMovesWithCompletedWaits) {
  // The budget's clock: the first reading (the run's start) is the fake clock, every later one
  // 31 seconds past that start.
  struct Readings {
    std::mutex mu;
    std::optional<SteadyTime> start;
  };
  auto readings = std::make_shared<Readings>();
  ManagerOptions options;
  options.limits_clock = [readings, clock = clock_] {
    std::lock_guard lock(readings->mu);
    if (!readings->start) {
      readings->start = clock->SteadyNow();
      return *readings->start;
    }
    return *readings->start + 31s;
  };
  Manager& m = Make(std::move(options));
  std::vector<std::string> body = {"for each local.i in $payload"};
  for (int i = 0; i < 4; ++i) body.push_back("set local.x = 1");
  body.push_back("end");
  std::string loop = JoinStrings(body, "\n");
  const std::string slow = Define("slow", "player.chat", loop, 0);
  Candidate c = Chat();
  for (int i = 0; i < 100; ++i) c.tokens[fmt::format("$payload.k{:04}", i)] = "1";
  m.DispatchCandidate(Context::Background(), c);
  EXPECT_EQ(Outcome(slow), "runtime_error|line 4: script exceeded the 30s execution time limit");

  // The same statements after a completed 5-second pause pass.
  {
    std::lock_guard lock(readings->mu);
    readings->start.reset();
  }
  const std::string waited = Define("waited", "player.join", "wait(5000)\n" + loop, 0);
  ASSERT_TRUE(m.RefreshExecutionCache().has_value());
  Candidate join = c;
  join.key = "player.join";
  m.DispatchCandidate(Context::Background(), join);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(5s);
  ASSERT_TRUE(AwaitStatus(waited, "success")) << Outcome(waited);
}

TEST_F(ManagerTest, StatementBudgetOfARun) {
  Manager& m = Make();
  // 1 loop statement + 1000 x 49 body statements + the trailing ones.
  auto script = [](int trailing) {
    std::vector<std::string> lines = {"for each local.i in $payload"};
    for (int i = 0; i < 49; ++i) lines.push_back("set local.x = 1");
    lines.push_back("end");
    for (int i = 0; i < trailing; ++i) lines.push_back("set local.y = 1");
    return JoinStrings(lines, "\n");
  };
  const std::string fits = Define("fits", "player.chat", script(999), 0);
  const std::string over = Define("over", "player.chat", script(1000), 1);
  ASSERT_TRUE(m.RefreshExecutionCache().has_value());
  Candidate c = Chat();
  for (int i = 0; i < 1000; ++i) c.tokens[fmt::format("$payload.k{:04}", i)] = "1";
  m.DispatchCandidate(Context::Background(), c);
  EXPECT_EQ(Outcome(fits), "success|");
  EXPECT_EQ(Outcome(over),
            "runtime_error|line 1051: script exceeded the 50000 statement execution limit");
}

// Records each audited call; the mend: calls are audited in order also when the run fails.
TEST_F(ManagerTest, EffectfulCallsAreAuditedInOrderAlsoWhenTheRunFails) {
  struct Audit {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto audit = std::make_shared<Audit>();
  ManagerOptions options;
  options.backend = std::make_shared<testing::CountingBackend>();
  options.wrapper_audit = [audit](const ContextPtr&, const db::EventDefinition& def,
                                  std::span<const ScriptWrapperInvocation> calls,
                                  script::FunctionRef<Status()> charge) -> Status {
    std::lock_guard lock(audit->mu);
    for (const ScriptWrapperInvocation& call : calls) {
      VESK_RETURN_IF_ERROR(charge());
      audit->lines.push_back(def.id + ":" + call.name + ":" + call.status);
    }
    return {};
  };
  Manager& m = Make(std::move(options));
  const std::string fails =
      Define("fails", "player.chat",
             "copy_file(\"a.txt\", \"b\")\ncopy_dir(\"c\", \"d\")\nset local.x = 1 / 0", 0);
  const std::string ok = Define("ok", "player.chat", "copy_file(\"e.txt\", \"f\")", 1);
  m.DispatchCandidate(Context::Background(), Chat());
  EXPECT_EQ(Outcome(fails), "runtime_error|line 3: division by zero");
  // The call statement's result is the run's one output.
  EXPECT_TRUE(HasSuffix(Get(ok).last_successful_summary,
                        "...; 1 wrapper call; last wrapper: copy_file failed "
                        "(file_copy_unavailable)"))
      << Get(ok).last_successful_summary;
  std::lock_guard lock(audit->mu);
  EXPECT_EQ(audit->lines,
            (std::vector<std::string>{"fails:copy_file:failed", "fails:copy_dir:failed",
                                      "ok:copy_file:failed"}));
}

// The calls of a run are audited in one transaction within the run's deadline and a second:
// an audit that meets it stops there, what it wrote stays, the rest is counted in the log, and
// the run's record is the run's own. The budget's clock stands still during the run and moves
// 20 s at each reading during the audit, which reads it about every 64 calls, so the audit
// meets its deadline before it has written the most entries a run may write.
TEST_F(ManagerTest, TheAuditOfARunEndsWithinItsDeadlineAndASecond) {
  auto backend = std::make_shared<StoreScriptBuiltinBackend>(store_);
  auto auditing = std::make_shared<std::atomic<int>>(0);
  ManagerOptions options;
  options.backend = backend;
  options.limits_clock = [auditing, clock = clock_] {
    const int readings = auditing->load() == 0 ? 0 : auditing->fetch_add(1);
    return clock->SteadyNow() + readings * 20s;
  };
  options.wrapper_audit = [backend, auditing](const ContextPtr&, const db::EventDefinition& def,
                                              std::span<const ScriptWrapperInvocation> calls,
                                              script::FunctionRef<Status()> charge) {
    auditing->store(1);
    return backend->RecordWrapperAudits(
        {.id = def.id, .name = def.name, .event_type_key = def.event_type_key}, calls, charge);
  };
  Manager& m = Make(std::move(options));
  std::string calls = "set local.r = coalesce(";
  for (int i = 0; i < 1000; ++i)
    calls += i == 0 ? "discord_send(\"a\", \"x\")" : ", discord_send(\"a\", \"x\")";
  const std::string id = Define("sends", "player.chat", calls + ")", 0);
  m.DispatchCandidate(Context::Background(), Chat());

  EXPECT_EQ(Outcome(id), "success|");
  const int64_t audited =
      QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = 'eventing.wrapper.discord_send'");
  EXPECT_GT(audited, 64);  // written until the deadline's second was over
  EXPECT_LT(audited, 1000);
  EXPECT_NE(Log().find(fmt::format("eventing: audit the calls of definition sends: {} of 1000 "
                                   "effectful calls were not audited: script exceeded the 30s "
                                   "execution time limit",
                                   1000 - audited)),
            std::string::npos)
      << Log();
}

TEST_F(ManagerTest, ARebuildThatReadEarlierNeverWinsOverALaterOne) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int reads = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  Manager& m = Make();
  refresh_on_define_ = false;
  Define("a", "player.chat", "set global.a = 1", 0);
  m.ClearExecutionCache();
  m.SetRebuildHookForTesting([gate] {
    std::unique_lock lock(gate->mu);
    const int read = ++gate->reads;
    gate->cv.notify_all();
    if (read == 1) gate->cv.wait(lock, [&] { return gate->release; });
  });
  // The first rebuild reads one definition and is held before it installs.
  auto first = std::async(std::launch::async, [&m] { return m.RefreshExecutionCache(); });
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->reads == 1; });
  }
  Define("b", "player.chat", "set global.b = 1", 1);
  auto second = std::async(std::launch::async, [&m] { return m.RefreshExecutionCache(); });
  {
    // Rebuilds run one at a time: the second must not read while the first is held.
    std::unique_lock lock(gate->mu);
    EXPECT_FALSE(gate->cv.wait_for(lock, 200ms, [&] { return gate->reads == 2; }));
    gate->release = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  ASSERT_TRUE(m.CachedExecutionPlans("player.chat").has_value());
  EXPECT_EQ((*m.CachedExecutionPlans("player.chat"))->size(), 2u);
}

TEST_F(ManagerTest, ARebuildThatReadBeforeAClearLeavesTheCacheCleared) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  Manager& m = Make();
  Define("a", "player.chat", "set global.a = 1", 0);
  m.SetRebuildHookForTesting([gate] {
    std::unique_lock lock(gate->mu);
    gate->reading = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
  });
  auto rebuild = std::async(std::launch::async, [&m] { return m.RefreshExecutionCache(); });
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->reading; });
  }
  m.ClearExecutionCache();
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(rebuild.get().has_value());
  EXPECT_FALSE(m.CachedExecutionPlans("player.chat").has_value());
}

TEST_F(ManagerTest, RuntimeStateGetter) {
  Manager& m = Make();
  EXPECT_EQ(m.CurrentRuntimeState(), "unknown");
  m.SetRuntimeStateGetter([] { return std::string(" \t"); });
  EXPECT_EQ(m.CurrentRuntimeState(), "unknown");
  m.SetRuntimeStateGetter([] { return std::string(" running\n"); });
  EXPECT_EQ(m.CurrentRuntimeState(), "running");
}

TEST_F(ManagerTest, RevalidationLogsWhatNoLongerValidates) {
  Manager& m = Make();
  Define("Greeter \"A\"", "player.chat", "set local.x = $nope", 0);
  Define("Old", "player.join", "log(1)", 0, true, "v9");
  Define("Fine", "player.join", "log(1)\r\n", 1, true, "qor5.v2");
  Define("Empty", "player.join", "  \r\n", 2, true, "v9");
  Define("Off", "player.join", "set local.x = $nope", 3, false);
  db::ScheduledTaskUpsertInput task;
  task.name = "Nightly";
  task.script = "log($chat_content)";
  task.script_version = "NS.v1";
  task.recurrence_type = "daily";
  task.recurrence_at = "03:00";
  task.recurrence_timezone = "UTC";
  auto created = db::CreateScheduledTask(*store_, task, clock_->Now());
  ASSERT_TRUE(created.has_value()) << created.error().message();

  m.RevalidateStoredScripts();
  const std::string log = Log();
  EXPECT_NE(log.find("eventing: definition \"Greeter \\\"A\\\"\" (player.chat) no longer "
                     "validates: line 1: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("eventing: definition \"Old\" uses unsupported script version \"v9\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("eventing: scheduled task \"Nightly\" no longer validates: line 1: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Fine"), std::string::npos) << log;
  EXPECT_EQ(log.find("Empty"), std::string::npos) << log;
  EXPECT_EQ(log.find("Off"), std::string::npos) << log;
}

// Dispatches from several threads with inline and waiting runs and rebuilds in between: every
// run is recorded and nothing races (the TSan build checks the latter).
TEST_F(ManagerTest, ConcurrentDispatchesAndRebuilds) {
  Manager& m = Make();
  Define("inline", "player.chat", "set global.n = 1", 0);
  const std::string w = Define("waiting", "player.chat", "wait(10)\nset global.w = 1", 1);
  std::vector<std::thread> threads;
  // 15 waiting runs: below the 16 pauses one definition may have at once.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&m, this] {
      for (int i = 0; i < 5; ++i) {
        m.DispatchCandidate(Context::Background(), Chat());
        if (i % 2 == 0) m.RefreshExecutionCacheBestEffort();
        if (i == 3) m.ClearExecutionCache();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // Move the clock until every paused run has ended.
  const auto until = std::chrono::steady_clock::now() + Scaled(10s);
  while (m.waits()->Pending() > 0 || !m.WaitForRuns(0ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    clock_->Advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Outcome(w), "success|");
  EXPECT_EQ(Snapshots("player.chat").size(), 15u);
}

}  // namespace
}  // namespace vesk::eventing
