// Scripts that take more than their share: the stored globals bounded as a whole (runs that
// would pass the bound commit nothing; loads, previews and listings stay within it), and
// previews bounded in number.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "eventing/preview_globals.h"
#include "fake_backend.h"
#include "script/preview.h"
#include "service_fixture.h"
#include "support/time_scale.h"

namespace vesk::eventing {

using script::PreviewResultJSON;
using script::ScriptValue;

namespace {

using testing::ServiceTest;

constexpr int64_t kMiB = int64_t{1} << 20;

// A script that stores `count` texts of one MiB (the text cap) under names "<prefix>_<i>".
std::string StoreMiBs(const std::string& prefix, int count) {
  std::string script;
  for (int i = 0; i < count; ++i) {
    script += "set global." + prefix + "_" + std::to_string(i) + " = pad_left(\"\", " +
              std::to_string(kMiB - 16) + ", \"a\")\n";
  }
  return script;
}

class GlobalsBoundTest : public ServiceTest {
 protected:
  int64_t StoredBytes() {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto total = conn->QueryInt(
        "SELECT COALESCE(SUM(length(CAST(name AS BLOB)) + "
        "COALESCE(length(CAST(string_value AS BLOB)), 0)), 0) FROM event_script_globals");
    EXPECT_TRUE(total.has_value());
    return total ? *total : -1;
  }

  // Rows written past the event system, as another program on the machine might.
  void WriteForeignRows(int count, int64_t bytes_each) {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    const std::string text(static_cast<size_t>(bytes_each), 'z');
    for (int i = 0; i < count; ++i) {
      auto st = conn->Exec(
          "INSERT INTO event_script_globals (name, value_kind, string_value, updated_at) "
          "VALUES (?, 'string', ?, '2026-01-01T00:00:00Z')",
          {"foreign_" + std::to_string(100 + i), text});
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
  }
};

// Ten scheduled runs, each within its own memory budget and each storing 12 MiB: the first
// fits, the nine others would pass the 16 MiB bound and fail whole, so what is stored stays
// the first run's; a preview and the listing then hold no more than the bound.
TEST_F(GlobalsBoundTest, RunsThatWouldPassTheBoundCommitNothing) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    ScriptExecutionResult r = manager_->ExecuteScheduledScript(
        Context::Background(), StoreMiBs("r" + std::to_string(run), 12), "NS.v1");
    if (run == 0) {
      EXPECT_TRUE(r.success) << r.message;
    } else {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.message, "script globals exceed the 16 MiB storage limit");
    }
  }
  const int64_t stored = StoredBytes();
  EXPECT_GT(stored, 11 * kMiB);
  EXPECT_LE(stored, db::kMaxStoredGlobalsBytes);
  auto names = db::ListEventScriptGlobals(*store_);
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 12u);
  for (const auto& g : *names) EXPECT_TRUE(g.name.starts_with("r0_")) << g.name;

  // A run that only reads still runs; one that adds a little within the bound commits.
  EXPECT_TRUE(manager_
                  ->ExecuteScheduledScript(Context::Background(),
                                           "set global.small = length(global.r0_0)", "NS.v1")
                  .success);

  // The preview's answer shows each large value by its display form only.
  PreviewOutcome preview = manager_->PreviewScript(Context::Background(), "player.chat",
                                                   "log(\"x\")", "NS.v1", {}, kZeroTime);
  ASSERT_TRUE(preview.status.has_value()) << preview.status.error().message();
  ASSERT_TRUE(preview.result.succeeded);
  EXPECT_EQ(preview.result.globals.size(), 13u);
  EXPECT_LT(PreviewResultJSON(preview.result).size(), size_t{64} << 10);

  // The listing holds every value whole (all within the bound) and short display values.
  auto views = manager_->ListScriptGlobals();
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 13u);
  for (const auto& v : *views) {
    EXPECT_LE(v.display_value.size(), kGlobalDisplayBytes + 3) << v.name;
    EXPECT_FALSE(v.string_value_shortened) << v.name;
  }
  EXPECT_EQ((*views)[0].string_value->size(), static_cast<size_t>(kMiB - 16));
}

// A refused commit writes none of the run's changes, not even the small ones.
TEST_F(GlobalsBoundTest, TheRefusedCommitIsWhole) {
  ASSERT_TRUE(
      manager_->ExecuteScheduledScript(Context::Background(), StoreMiBs("a", 10), "NS.v1").success);
  const int64_t before = StoredBytes();
  ScriptExecutionResult r = manager_->ExecuteScheduledScript(
      Context::Background(), "set global.a_0 = 1\n" + StoreMiBs("b", 8), "NS.v1");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(StoredBytes(), before);
  auto a0 = db::ListEventScriptGlobals(*store_);
  ASSERT_TRUE(a0.has_value());
  EXPECT_EQ((*a0)[0].kind, "string");  // the change of a_0 was not written either
}

// A file already holding more than the bound (written by someone else): runs and previews
// refuse to load it rather than hold it all; the listing still answers, whole values while
// the bound lasts and the start of each value after it, marked.
TEST_F(GlobalsBoundTest, LoadsStopAtTheBound) {
  WriteForeignRows(24, kMiB);
  auto loaded = db::ListEventScriptGlobals(*store_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(IsError(loaded.error(), db::kGlobalsOverLimit));

  ScriptExecutionResult run =
      manager_->ExecuteScheduledScript(Context::Background(), "log(1)", "NS.v1");
  EXPECT_FALSE(run.success);
  EXPECT_EQ(run.message, "script globals exceed the 16 MiB storage limit");
  PreviewOutcome preview = manager_->PreviewScript(Context::Background(), "player.chat", "log(1)",
                                                   "NS.v1", {}, kZeroTime);
  EXPECT_FALSE(preview.status.has_value());

  auto views = manager_->ListScriptGlobals();
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 24u);
  size_t whole = 0;
  size_t bytes = 0;
  for (const auto& v : *views) {
    ASSERT_TRUE(v.string_value.has_value());
    bytes += v.string_value->size() + v.display_value.size();
    if (!v.string_value_shortened) {
      ++whole;
      EXPECT_EQ(v.string_value->size(), static_cast<size_t>(kMiB));
    } else {
      EXPECT_EQ(v.string_value->size(), kGlobalDisplayBytes);
    }
  }
  EXPECT_EQ(whole, 15u);
  EXPECT_LE(bytes, static_cast<size_t>(db::kMaxStoredGlobalsBytes));
  // Removing globals brings the file back within the bound.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(manager_->UnsetScriptGlobal("foreign_" + std::to_string(100 + i)).has_value());
  }
  EXPECT_TRUE(manager_->ExecuteScheduledScript(Context::Background(), "log(1)", "NS.v1").success);
}

// A caller who may not list the stored globals previews as if none were stored: neither the
// answer nor the script's outputs show them; its own writes still show.
TEST_F(GlobalsBoundTest, PreviewWithoutStoredGlobals) {
  ASSERT_TRUE(manager_
                  ->ExecuteScheduledScript(Context::Background(), "set global.secret = \"hunter2\"",
                                           "NS.v1")
                  .success);
  const std::string script = "log(global.secret)\nset global.mine = 1\n";
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    PreviewOutcome out = manager_->PreviewScript(Context::Background(), "player.chat", script,
                                                 "NS.v1", {}, kZeroTime, allowed);
    ASSERT_TRUE(out.status.has_value());
    const std::string json = PreviewResultJSON(out.result);
    EXPECT_EQ(json.find("hunter2") != std::string::npos, allowed) << json;
    EXPECT_EQ(json.find("\"secret\"") != std::string::npos, allowed) << json;
    EXPECT_NE(json.find("\"mine\""), std::string::npos) << json;
  }
}

TEST_F(GlobalsBoundTest, PreviewsBeyondTheSlotsAreRefusedAtOnce) {
  auto backend = std::make_shared<testing::BlockingBackend>();
  auto manager = NewManager(store_, {.backend = backend, .max_running_previews = 2});
  ASSERT_TRUE(manager->SyncCatalog().has_value());
  auto preview = [&] {
    return manager->PreviewScript(Context::Background(), "player.chat", "log($uptime_seconds)",
                                  "NS.v1", {}, kZeroTime);
  };
  std::vector<std::future<PreviewOutcome>> running;
  for (int i = 0; i < 2; ++i) running.push_back(std::async(std::launch::async, preview));
  ASSERT_TRUE(backend->WaitEntered(2));
  for (int i = 0; i < 3; ++i) {
    PreviewOutcome refused = preview();
    ASSERT_FALSE(refused.status.has_value());
    EXPECT_TRUE(IsError(refused.status.error(), kPreviewsBusy));
  }
  backend->Release();
  for (auto& f : running) EXPECT_TRUE(f.get().status.has_value());
  // The slots are given back.
  EXPECT_TRUE(preview().status.has_value());
  EXPECT_GE(DefaultPreviewSlots(), 1u);
  manager->Shutdown();
}

// Half the CPUs the thread may run on, at least one, whatever the machine has: a thread pinned
// to one or two CPUs gets one slot, to four two.
TEST(PreviewSlotsTest, HalfTheCPUsTheThreadMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  EXPECT_EQ(DefaultPreviewSlots(), std::max<size_t>(1, cpus.size() / 2));
  for (size_t n : {1, 2, 3, 4}) {
    if (n > cpus.size()) break;
    size_t slots = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) slots = PreviewSlots(0).capacity();
    }).join();
    EXPECT_EQ(slots, std::max<size_t>(1, n / 2)) << n;
  }
}

}  // namespace
}  // namespace vesk::eventing
